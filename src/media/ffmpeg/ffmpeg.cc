#include "media/ffmpeg/ffmpeg.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/errs.h"
#include "core/logging.h"
#include "core/records/client_codes.h"
#include "media/ffmpeg/error_watcher.h"
#include "media/ffmpeg/tools.h"

namespace corvida::media {
namespace {

void Append(std::vector<std::string>& to, std::initializer_list<std::string_view> args) {
  for (auto a : args) to.emplace_back(a);
}

// FFmpeg writes into "<dir>/.<stem>.part-<random><ext>" (same folder, so the
// final rename is atomic; same extension, so FFmpeg picks the same muxer)
// and the file takes its final name only once FFmpeg succeeded: a file under
// the final name is always whole, also after a crash or a kill. Outputs that
// are no plain file (pipes, devices, URLs, numbered patterns) are written directly.
std::string TempOutputFor(const std::string& output) {
  if (output.empty() || output == "-" || output.starts_with("/dev/") || output.starts_with("pipe:") ||
      output.find("://") != std::string::npos || output.find('%') != std::string::npos) {
    return "";
  }
  const std::filesystem::path final_path(output);
  if (!final_path.has_filename()) return "";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string name = fmt::format(".{}.part-{:08x}{}", final_path.stem().string(),
                                       static_cast<uint32_t>(rng()), final_path.extension().string());
  return (final_path.parent_path() / name).string();
}

std::string StatusText(const platform::ExitStatus& st) {
  return st.signaled ? fmt::format("signal: {}", st.code - 128) : fmt::format("exit status {}", st.code);
}

}  // namespace

FFMpeg NewFFMpeg() { return FFMpeg(); }

FFMpeg& FFMpeg::AddInput(std::string path) {
  inputs_.push_back(std::move(path));
  return *this;
}
FFMpeg& FFMpeg::AddArgs(std::initializer_list<std::string_view> args) {
  Append(args_, args);
  return *this;
}
FFMpeg& FFMpeg::AddArgs(const std::vector<std::string>& args) {
  args_.insert(args_.end(), args.begin(), args.end());
  return *this;
}
FFMpeg& FFMpeg::SetOutput(std::string path) {
  output_ = std::move(path);
  return *this;
}
FFMpeg& FFMpeg::GlobalArgs(std::initializer_list<std::string_view> args) {
  Append(global_args_, args);
  return *this;
}
FFMpeg& FFMpeg::Override() { return GlobalArgs({"-y"}); }
FFMpeg& FFMpeg::Progress() { return GlobalArgs({"-progress", "pipe:1"}); }
FFMpeg& FFMpeg::Quiet() { return GlobalArgs({"-hide_banner", "-loglevel", "error"}); }
FFMpeg& FFMpeg::SetProgressTotal(int64_t total_us) {
  progress_total_ = total_us;
  return *this;
}
FFMpeg& FFMpeg::SetReportCallback(ReportCallback callback) {
  report_callback_ = std::move(callback);
  return *this;
}
FFMpeg& FFMpeg::SetTaskType(TaskType type) {
  task_type_ = std::move(type);
  return *this;
}
FFMpeg& FFMpeg::SetTickerFactory(task::TickerFactory factory) {
  ticker_factory_ = std::move(factory);
  return *this;
}

std::vector<std::string> FFMpeg::CommandArgs() const {
  std::vector<std::string> out;
  for (const auto& in : inputs_) {
    out.emplace_back("-i");
    out.push_back(in);
  }
  out.insert(out.end(), args_.begin(), args_.end());
  if (!output_.empty()) out.push_back(output_);
  out.insert(out.end(), global_args_.begin(), global_args_.end());
  if (report_callback_) Append(out, {"-progress", "pipe:1", "-hide_banner", "-loglevel", "error"});
  return out;
}

platform::ProcessOptions FFMpeg::Build(const Context&) const {
  platform::ProcessOptions o;
  o.argv.push_back(FFMpegExecutable().string());
  auto args = CommandArgs();
  if (const std::string tmp = TempOutputFor(output_); !tmp.empty()) {
    // The output's place: after the inputs and args, before the global args.
    const size_t at = 2 * inputs_.size() + args_.size();
    args[at] = tmp;
  }
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.pipe_stdin = false;
  o.pipe_stdout = static_cast<bool>(report_callback_);
  o.pipe_stderr = true;
  return o;
}

std::string JoinCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    if (a.empty() || a.find_first_of(" \t\"'") != std::string::npos) {
      out += '"';
      for (char c : a) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    } else {
      out += a;
    }
  }
  return out;
}

Status FFMpeg::Run(const Context& ctx) {
  const platform::ProcessOptions opts = Build(ctx);
  const std::string cmd = JoinCommandLine(opts.argv);
  // The output is written under a temporary name (Build) and renamed once whole.
  std::string tmp_output;
  if (!TempOutputFor(output_).empty()) tmp_output = opts.argv[1 + 2 * inputs_.size() + args_.size()];
  struct TempOutput {
    const std::string& path;
    ~TempOutput() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove(path, ec);
    }
  } temp_guard{tmp_output};
  logging::Info(fmt::format("[{}]FFMpeg执行命令", task_type_), {{"cmd", cmd}});

  auto proc = platform::Process::Start(opts);
  if (!proc) {
    logging::Error(fmt::format("[{}]FFMpeg命令启动失败", task_type_), {{"err", proc.error()}, {"cmd", cmd}});
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(NewJSError(codes::kConvertError).Wrap(proc.error()));
  }

  // The threads read the child's pipes, which the Process owns: they are
  // joined (after the child's group is gone, so the pipes are at their end)
  // before the Process goes away.
  auto slot = std::make_shared<ErrorSlot>();
  std::thread watcher([slot, &err = proc->Stderr()] { CheckError(err, *slot); });
  std::unique_ptr<FFmpegProgressMonitor> monitor;
  if (report_callback_) {
    monitor = std::make_unique<FFmpegProgressMonitor>(proc->Stdout(), progress_total_, report_callback_,
                                                      ticker_factory_);
    monitor->Start();
  }
  auto finish = [&] {
    if (monitor) monitor->Stop();
    if (watcher.joinable()) watcher.join();
  };  // idempotent
  struct Finally {
    std::function<void()> f;
    ~Finally() { f(); }
  } guard{finish};

  auto st = proc->Wait(ctx);
  if (st && st->ok()) {
    // Some FFmpeg builds exit with 0 when writing the trailer fails on a full
    // disk: the file is then cut short, which must not pass as a success.
    finish();
    if (auto err = slot->WaitFor(std::chrono::seconds(0)); err && errs::Is(*err, codes::kDiskFullError)) {
      logging::Error(fmt::format("[{}]FFMpeg命令执行失败", task_type_), {{"err", errs::ErrorChain(*err)}, {"cmd", cmd}});
      return Fail(*err);
    }
    if (!tmp_output.empty()) {
      std::error_code ec;
      std::filesystem::rename(tmp_output, output_, ec);
      if (ec) {
        logging::Error(fmt::format("[{}]FFMpeg输出重命名失败", task_type_), {{"err", ec.message()}, {"cmd", cmd}});
        return Fail(NewJSError(codes::kFileWriteFileError).Wrap(Error::Format("rename {}: {}", output_, ec.message())));
      }
    }
    return {};
  }

  if (!st || ctx.Done()) {
    Error cause = st ? Error::New(StatusText(*st)) : st.error();
    auto code = task_type_ == kTaskTypeVideoEdit ? codes::kVideoEditCancelError : codes::kConvertCancelError;
    return Fail(NewJSError(code).Wrap(cause));
  }

  if (auto err = slot->WaitFor(std::chrono::seconds(1))) {
    errs::NewSentryEventBuilder(*err).SetLevel("error").SetMessage(err->Text()).SetExtra("exec", cmd).Send();
    logging::Error(fmt::format("[{}]FFMpeg命令执行失败", task_type_), {{"err", errs::ErrorChain(*err)}, {"cmd", cmd}});
    return Fail(*err);
  }
  logging::Error(fmt::format("[{}]FFMpeg命令执行失败,原因未知", task_type_), {{"cmd", cmd}});
  return Fail(NewJSError(codes::kConvertError));
}

}  // namespace corvida::media
