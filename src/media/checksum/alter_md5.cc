#include "media/checksum/alter_md5.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <openssl/rand.h>

#include "core/contextx.h"
#include "core/id.h"
#include "core/logging.h"
#include "core/records/client_codes.h"
#include "platform/fs.h"
#include "task/progress.h"
#include "utils/filename.h"
#include "utils/files.h"

namespace corvida::media {
namespace {

namespace fs = std::filesystem;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

Error SysError(std::string_view op, const fs::path& p, int err) {
  return Error::Format("{} {}: {}", op, p.string(), std::error_code(err, std::generic_category()).message());
}

class FileReader final : public io::Reader {
 public:
  FileReader(std::FILE* f, fs::path p) : f_(f), p_(std::move(p)) {}
  Result<size_t> Read(std::span<char> buf) override {
    const size_t n = std::fread(buf.data(), 1, buf.size(), f_);
    if (n == 0 && std::ferror(f_)) return Fail(SysError("read", p_, errno));
    return n;
  }

 private:
  std::FILE* f_;
  fs::path p_;
};

Error AlterError(Error cause) { return NewJSError(codes::kAlterMD5Error).Wrap(std::move(cause)); }

// The digest of the file at `p`, read through the job's cancellation and
// progress counting.
Result<std::string> HashFile(const Context& ctx, const fs::path& p, const AlterMD5Hooks& hooks) {
  FilePtr f(std::fopen(p.c_str(), "rbe"));
  if (!f) return Fail(SysError("open", p, errno));
  FileReader file(f.get(), p);
  contextx::Reader cancellable(ctx, file);
  task::ProgressReader counted(cancellable, [&hooks](int64_t n) {
    if (hooks.on_bytes) hooks.on_bytes(n);
  });
  return utils::MD5FromReader(counted);
}

// Removes the temporary copy unless it was renamed into place.
struct TempFile {
  fs::path path;
  bool keep = false;
  ~TempFile() {
    if (keep || path.empty()) return;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

}  // namespace

Result<types::ChecksumStatus> AlterMD5(const Context& ctx, const fs::path& path, const AlterMD5Hooks& hooks) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec) return Fail(AlterError(SysError("stat", path, ec.value())));
  if (fs::is_directory(st)) {
    logging::Error("批量修改MD5不支持对文件夹进行修改", {{"path", path.string()}});
    return Fail(AlterError(Error::New("不支持对文件夹进行修改")));
  }
  auto size = utils::GetFileLenght(path);
  if (!size) return Fail(AlterError(size.error()));
  if (hooks.on_total) hooks.on_total(3 * *size + 1);

  types::ChecksumStatus status;
  auto old_md5 = HashFile(ctx, path, hooks);
  if (!old_md5) return Fail(AlterError(old_md5.error()));
  status.OldMD5 = *old_md5;
  if (hooks.on_old_md5) hooks.on_old_md5(status.OldMD5);

  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string final_name =
      utils::GetNotDuplicateFileName(std::string(kAlterMD5Prefix) + path.filename().string(), dir);
  // Short whatever the source's name: a long name plus a suffix would pass the file system's limit.
  TempFile tmp{dir / (".md5-" + id::MustGenerateID(12) + ".part")};

  platform::ConcatFile out;
  if (auto s = out.Create(tmp.path); !s) {
    logging::Warn("打开新md5文件失败", {{"err", s.error()}});
    return Fail(AlterError(s.error()));
  }
  auto copied = out.Append(ctx, path, nullptr, hooks.on_bytes);
  if (!copied) return Fail(AlterError(copied.error()));
  unsigned char extra = 0;
  if (RAND_bytes(&extra, 1) != 1) return Fail(AlterError(Error::New("random source failed")));
  if (auto s = out.Write(std::string_view(reinterpret_cast<const char*>(&extra), 1)); !s) return Fail(AlterError(s.error()));
  if (auto s = out.Sync(); !s) return Fail(AlterError(s.error()));
  if (auto s = out.Close(); !s) return Fail(AlterError(s.error()));

  auto new_md5 = HashFile(ctx, tmp.path, hooks);
  if (!new_md5) return Fail(AlterError(new_md5.error()));
  if (ctx.Done()) return Fail(AlterError(ctx.Err()));

  const fs::path final_path = dir / final_name;
  fs::rename(tmp.path, final_path, ec);
  utils::ReleaseFileName(dir, final_name);
  if (ec) return Fail(AlterError(Error::Format("rename {} {}: {}", tmp.path.string(), final_path.string(), ec.message())));
  tmp.keep = true;
  status.NewMD5 = *new_md5;
  status.NewMD5FilePath = final_path.string();
  return status;
}

}  // namespace corvida::media
