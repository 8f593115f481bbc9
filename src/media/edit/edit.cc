#include "media/edit/edit.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/logging.h"
#include "core/records/client_codes.h"
#include "media/ffmpeg/ffmpeg.h"
#include "media/ffmpeg/tools.h"
#include "platform/subprocess.h"
#include "utils/filename.h"
#include "utils/files.h"

namespace corvida::media::edit {
namespace {

namespace fs = std::filesystem;

constexpr const char kRenderNode[] = "/dev/dri/renderD128";
// A driver that hangs must not hold every edit back.
constexpr auto kEncoderProbeTimeout = std::chrono::seconds(20);

bool ProbeVaapi(const Context& ctx) {
  std::error_code ec;
  if (!fs::exists(kRenderNode, ec)) return false;
  platform::ProcessOptions o;
  o.argv = {FFMpegExecutable().string(), "-hide_banner", "-loglevel", "error", "-vaapi_device", kRenderNode,
            "-f", "lavfi", "-i", "testsrc2=s=128x72:r=10", "-frames:v", "3", "-vf", "format=nv12,hwupload",
            "-c:v", "h264_vaapi", "-f", "null", "-"};
  auto r = platform::Run(ctx, o);
  return r && r->status.ok();
}

}  // namespace

std::string GetEncoder(const Context& ctx) {
  // The answer is kept for the life of the program, unless the probe was cut
  // short: a cancelled edit says nothing about the hardware.
  static std::mutex mu;
  static std::optional<std::string> known;
  std::string encoder;
  {
    std::lock_guard lock(mu);
    if (!known) {
      auto [probe_ctx, cancel] = Context::WithTimeout(ctx, kEncoderProbeTimeout);
      const bool vaapi = ProbeVaapi(probe_ctx);
      cancel.Cancel();
      encoder = vaapi ? "h264_vaapi" : "libx264";
      if (vaapi) logging::Info("检测到显卡：vaapi，使用：h264_vaapi编码器加速");
      if (!ctx.Done()) known = encoder;
    } else {
      encoder = *known;
    }
  }
  logging::Info("使用编码器", {{"encoder", encoder}});
  return encoder;
}

// ffmpeg's report of silences (a few lines each, plus its banner); a cut
// report would silently lose the last ones.
constexpr size_t kMaxSilenceReport = 8u << 20;

Result<std::vector<SilentInterval>> GetSilenceIntervals(const Context& ctx, const std::string& video,
                                                         double min_silence) {
  platform::ProcessOptions o;
  o.argv = {FFMpegExecutable().string(), "-hide_banner", "-nostats", "-y", "-i", video, "-vn",
            "-af", fmt::format("silencedetect=n=-30dB:d={:f}", min_silence), "-f", "null", "-"};
  o.pipe_stdout = false;
  o.max_output = kMaxSilenceReport;
  auto r = platform::Run(ctx, o);
  if (!r) return Fail(r.error());
  if (r->err.size() >= kMaxSilenceReport) return Failf("silence detection: more than {} bytes of report", kMaxSilenceReport);
  if (!r->status.ok()) {
    logging::Error("获取视频静音片段失败", {{"err", r->err}});
    return Failf("silence detection failed: {}", r->err);
  }
  auto intervals = ParseSilenceIntervals(r->err);
  for (const auto& iv : intervals) logging::Info("无声片段区间", {{"start", iv.Start}, {"end", iv.End}});
  return intervals;
}

fs::path EditOutputPath(const fs::path& source) {
  return utils::EnsureUniqueFilename(source.parent_path() / ("[new]" + source.filename().string()));
}

Result<EditResult> StartEdit(const Context& ctx, const EditSource& src, const VideoEditSettings& s,
                             const EditOptions& opts) {
  if (src.path.empty() || !utils::FilePathExists(src.path)) {
    return Fail(NewJSError(codes::kFileNotFoundError).WithDetail(src.path));
  }
  logging::Info("开始剪辑", {{"videoPath", src.path},
                            {"width", src.width},
                            {"height", src.height},
                            {"settings", nlohmann::json(s)}});
  EditResult result;
  Result<EditCommand> cmd;
  if (!NeedsFilter(s)) {
    cmd = BuildSimpleCommand(s, src);
  } else {
    if (auto ok = Validate(s); !ok) return Fail(ok.error());
    std::vector<SilentInterval> silences;
    if (s.Audio.RemoveSilence && src.has_audio) {
      auto found = GetSilenceIntervals(ctx, src.path, s.Audio.MinSilenceTime);
      if (!found) {
        if (ctx.Done()) return Fail(NewJSError(codes::kVideoEditCancelError).Wrap(found.error()));
        return Fail(NewJSError(codes::kVideoEditError).Wrap(found.error()));
      }
      silences = std::move(*found);
    }
    result.encoder = opts.encoder.empty() ? GetEncoder(ctx) : opts.encoder;
    cmd = BuildFilterCommand(s, src, silences, {.encoder = result.encoder, .x264_preset = opts.x264_preset});
  }
  if (!cmd) return Fail(cmd.error());

  result.output = EditOutputPath(src.path);
  FFMpeg ff = NewFFMpeg();
  ff.Override().SetTaskType(std::string(kTaskTypeVideoEdit)).AddArgs(cmd->args).SetOutput(result.output.string());
  ff.SetProgressTotal(cmd->total_us);
  if (opts.report) ff.SetReportCallback(opts.report);
  if (opts.ticker) ff.SetTickerFactory(opts.ticker);
  const auto began = std::chrono::steady_clock::now();
  if (auto ran = ff.Run(ctx); !ran) {
    std::error_code ec;
    fs::remove(result.output, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      logging::Error("删除剪辑输出文件失败", {{"output", result.output.string()}, {"err", ec.message()}});
    }
    return Fail(ran.error());
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return result;
}

Status RenderPreview(const Context& ctx, const EditSource& src, const VideoEditSettings& s, double at_seconds,
                     const fs::path& png) {
  auto cmd = BuildPreviewCommand(s, src, at_seconds);
  if (!cmd) return Fail(cmd.error());
  platform::ProcessOptions o;
  o.argv = {FFMpegExecutable().string(), "-hide_banner", "-loglevel", "error", "-y"};
  o.argv.insert(o.argv.end(), cmd->args.begin(), cmd->args.end());
  o.argv.push_back(png.string());
  o.pipe_stdout = false;
  auto r = platform::Run(ctx, o);
  if (!r) return Fail(r.error());
  if (!r->status.ok()) return Failf("preview frame: {}", r->err);
  return {};
}

}  // namespace corvida::media::edit
