#include "media/ffmpeg/error_watcher.h"

#include "core/records/client_codes.h"
#include "media/ffmpeg/line_reader.h"

namespace corvida::media {

void ErrorSlot::Deliver(Error err) {
  {
    std::lock_guard lk(mu_);
    if (result_) return;
    result_ = std::move(err);
  }
  cv_.notify_all();
}

std::optional<Error> ErrorSlot::WaitFor(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return result_.has_value(); });
  return result_;
}

void CheckError(io::Reader& stderr_stream, ErrorSlot& slot) {
  LineReader lines(stderr_stream);
  std::string collected;
  bool delivered = false;
  while (auto line = lines.Next()) {
    if (delivered || line->find("Error") == std::string::npos) continue;
    if (line->find("No space left on device") != std::string::npos) {
      slot.Deliver(NewJSError(codes::kDiskFullError));
      delivered = true;
    } else if (line->find("opening output") != std::string::npos &&
               line->find("o such file or directory") != std::string::npos) {
      slot.Deliver(NewJSError(codes::kFileWriteFileError).Wrap(Error::New("输出文件夹不存在")));
      delivered = true;
    } else {
      collected += *line;
      collected += '\n';
    }
  }
  if (!delivered) slot.Deliver(NewJSError(codes::kConvertError).Wrap(Error::New(collected)));
}

}  // namespace corvida::media
