#include "services/video_edit_service.h"

#include <atomic>
#include <iterator>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/constants.h"
#include "core/errs.h"
#include "core/events.h"
#include "core/hash.h"
#include "core/id.h"
#include "core/jsonx.h"
#include "core/logging.h"
#include "core/netaddr.h"
#include "core/records/client_codes.h"
#include "core/records/json_fields.h"
#include "core/stringx.h"
#include "core/telemetry.h"
#include "core/urlx.h"
#include "download/segment/client.h"
#include "media/convert/formats.h"
#include "media/edit/edit.h"
#include "media/edit/graph.h"
#include "media/ffmpeg/ffmpeg.h"
#include "media/ffmpeg/probe.h"
#include "media/ffmpeg/tools.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/subprocess.h"
#include "services/stream_event.h"
#include "utils/filename.h"
#include "utils/files.h"

namespace corvida::services {

using records::Key;

CORVIDA_JSON_RECORD(VideoEditTask, Key("taskID", &R::TaskID), Key("videoInfo", &R::VideoInfo))
CORVIDA_JSON_RECORD(VideoEditTaskReq, Key("tasks", &R::Tasks), Key("settings", &R::Settings))
CORVIDA_JSON_RECORD(VideoEditCancel, Key("taskID", &R::TaskID), Key("filePath", &R::FilePath))
CORVIDA_JSON_RECORD(VideoEditProgress, Key("total", &R::Total), Key("done", &R::Done), Key("speed", &R::Speed),
                    Key("remainingTime", &R::RemainingTime))
CORVIDA_JSON_RECORD(VideoEditLutsInfo, Key("id", &R::ID), Key("name", &R::Name), Key("thumbnail", &R::Thumbnail),
                    Key("installed", &R::Installed), Key("download_url", &R::DownloadURL),
                    Key("filename", &R::Filename), Key("fileDir", &R::FileDir), Key("filepath", &R::Filepath))
CORVIDA_JSON_RECORD(VideoEditPreviewReq, Key("videoInfo", &R::VideoInfo), Key("settings", &R::Settings),
                    Key("seconds", &R::Seconds))

namespace {

namespace fs = std::filesystem;
namespace edit = media::edit;

constexpr size_t kMaxPaths = 200;
constexpr size_t kProbesAtOnce = 4;
constexpr std::uintmax_t kMaxFileBytes = 64u << 20;

JSError InvalidParameter(std::string detail) {
  return std::move(NewJSError(codes::kInvalidParameterError).WithDetail(std::move(detail)));
}

bool InList(const std::vector<media::FormatInfo>& rows, const fs::path& p) {
  // Cameras and phones name their files "CLIP0001.MP4".
  const std::string ext = stringx::AsciiLower(p.extension().string());
  for (const auto& r : rows) {
    if (r.Extension == ext) return true;
  }
  return false;
}

// The folder of preview files, created on demand.
Result<fs::path> PreviewDir() {
  auto tmp = platform::TempDir();
  if (!tmp) return Fail(tmp.error());
  fs::path dir = *tmp / ".corvida" / "video_edit" / "preview";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    logging::Error("创建临时目录失败", {{"dir", dir.string()}, {"err", ec.message()}});
    return Failf("create {}: {}", dir.string(), ec.message());
  }
  return dir;
}

Result<types::Bytes> ReadBytes(const fs::path& p) {
  auto text = platform::ReadFile(p, kMaxFileBytes);
  if (!text) return Fail(text.error());
  return types::Bytes(text->begin(), text->end());
}

std::string Absolute(const std::string& p) {
  if (p.empty()) return p;
  std::error_code ec;
  auto abs = fs::absolute(p, ec);
  return ec ? p : abs.lexically_normal().string();
}

bool IsCancel(const Error& err) { return errs::Is(err, codes::kVideoEditCancelError); }

void EmitStatus(const Context& events, const std::string& id, const char* status,
                std::optional<VideoEditProgress> progress = std::nullopt) {
  nlohmann::json j = {{"taskId", id}, {"status", status}, {"progress", nullptr}};
  if (progress) j["progress"] = *progress;
  EmitEvent(events, VideoEditService::kStatusEvent, j);
}

}  // namespace

Result<types::Bytes> GetVideoThumbnail(const Context& ctx, const std::string& path, double seconds) {
  platform::ProcessOptions o;
  o.argv = {media::FFMpegExecutable().string(), "-hide_banner", "-loglevel", "error", "-y", "-ss",
            fmt::format("{:f}", seconds), "-i", path, "-frames:v", "1", "-f", "image2pipe", "-vcodec", "png", "-"};
  o.max_output = kMaxFileBytes;
  logging::Info("ffmpeg执行命令", {{"cmd", media::JoinCommandLine(o.argv)}});
  auto r = platform::Run(ctx, o);
  if (!r) return Fail(r.error());
  if (r->out.size() >= kMaxFileBytes) return Failf("thumbnail of {}: larger than {} bytes", path, kMaxFileBytes);
  if (!r->status.ok() || r->out.empty()) {
    logging::Error("获取视频封面图失败", {{"err", r->err}});
    return Failf("thumbnail of {}: {}", path, r->err.empty() ? "no frame" : r->err);
  }
  return types::Bytes(r->out.begin(), r->out.end());
}

VideoEditService::VideoEditService(VideoEditServiceOptions opts) : opts_(std::move(opts)) { queue_.Start(); }

VideoEditService::~VideoEditService() {
  // Jobs are children of the service context: ending it stops what waits or
  // runs, so the queue drains at once instead of finishing a whole batch.
  {
    std::lock_guard lk(mu_);
    stop_.Cancel();
  }
  queue_.Stop();
}

void VideoEditService::Start(Context ctx) {
  auto [child, cancel] = Context::WithCancel(ctx);
  std::lock_guard lk(mu_);
  ctx_ = std::move(child);
  stop_ = std::move(cancel);
}

Context VideoEditService::ServiceContext() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

fs::path VideoEditService::LutsDir() const {
  return opts_.luts_dir.empty() ? platform::DataDir() / "luts" : opts_.luts_dir;
}

void VideoEditService::Submit(const VideoEditTaskReq& request) {
  const VideoEditTaskReq req = request;
  const Context events = ServiceContext();
  if (auto tmp = platform::TempDir()) {
    std::lock_guard preview(preview_mu_);  // a preview may be writing there
    std::error_code ec;
    fs::remove_all(*tmp / ".corvida" / "video_edit", ec);
  }
  for (const auto& task : req.Tasks) {
    if (!id::IsValidTaskID(task.TaskID)) {
      EmitStream(events, kOutputEvent, task.TaskID, true, InvalidParameter("taskID").Error(), nullptr);
      continue;
    }
    auto job = task::NewJob(task.TaskID, events, [this, events, task, settings = req.Settings](const Context& ctx) {
      return RunJob(ctx, events, task, settings);
    });
    if (auto added = queue_.AddJob(std::move(job)); !added) {
      logging::Error("添加剪辑任务到队列失败", {{"task", task.TaskID}, {"err", added.error()}});
      EmitStream(events, kOutputEvent, task.TaskID, true, added.error().Text(), nullptr);
    }
  }
}

Status VideoEditService::RunJob(const Context& ctx, const Context& events, const VideoEditTask& task,
                                const edit::VideoEditSettings& settings) {
  auto info = Edit(ctx, events, task, settings);
  if (!info) {
    const Error& err = info.error();
    logging::Error("视频剪辑失败", {{"videoPath", task.VideoInfo.FilePath},
                                    {"width", task.VideoInfo.Width},
                                    {"height", task.VideoInfo.Height},
                                    {"settings", nlohmann::json(settings)},
                                    {"err", err}});
    if (!IsCancel(err)) telemetry::CaptureException(Error::Wrap("视频剪辑失败", err));
    EmitStream(events, kOutputEvent, task.TaskID, true, err.Text(), nullptr);
    return Fail(NewJSError(codes::kVideoEditError).Wrap(err));
  }
  EmitStream(events, kOutputEvent, task.TaskID, true, "", *info);
  return {};
}

Result<types::VideoInfo> VideoEditService::Edit(const Context& ctx, const Context& events, const VideoEditTask& task,
                                                edit::VideoEditSettings s) {
  EmitStatus(events, task.TaskID, "pending");
  const auto& v = task.VideoInfo;
  edit::EditSource src{.path = Absolute(v.FilePath), .duration_us = v.Duration, .width = v.Width,
                       .height = v.Height, .has_audio = v.HasVideo};
  // Every input is an absolute path: FFmpeg reads "name:" prefixes of relative ones as protocols.
  s.Filter.LutsPath = Absolute(s.Filter.LutsPath);
  s.Element.ElementFilePath = Absolute(s.Element.ElementFilePath);
  if (s.Scene.Fill.Type == edit::kFillImage) s.Scene.Fill.Arg = Absolute(s.Scene.Fill.Arg);
  for (auto* clip : {&s.OpeningEnding.OpeningFileinfo, &s.OpeningEnding.EndingFileinfo}) {
    if (*clip) (*clip)->FilePath = Absolute((*clip)->FilePath);
  }
  if (!s.Element.ElementFilePath.empty() && (s.Element.Width <= 0 || s.Element.Height <= 0)) {
    if (auto wh = GetMediaWH(s.Element.ElementFilePath)) std::tie(s.Element.Width, s.Element.Height) = *wh;
  }

  edit::EditOptions opts;
  opts.x264_preset = opts_.x264_preset;
  opts.report = [events, id = task.TaskID](const task::ProgressState& p) {
    logging::Info("剪辑进度", {{"total", p.Total}, {"done", p.Done}, {"speed", p.Speed}});
    EmitStatus(events, id, "processing",
               VideoEditProgress{.Total = p.Total, .Done = p.Done, .Speed = p.Speed, .RemainingTime = p.RemainingTime});
  };
  auto run = edit::StartEdit(ctx, src, s, opts);

  nlohmann::json props = {{"视频时长（秒）", v.Duration / 1'000'000}, {"剪辑功能", s.String()}};
  Result<types::VideoInfo> out = Fail(Error::New("edit did not run"));
  if (!run) {
    if (IsCancel(run.error())) {
      telemetry::TrackEvent("用户取消剪辑", props);
    } else {
      props["失败原因"] = run.error().Text();
      telemetry::TrackEvent("视频剪辑失败", props);
    }
    out = Fail(run.error());
  } else {
    props["剪辑耗时（秒）"] = run->seconds;
    props["编码器"] = run->encoder.empty() ? "copy" : run->encoder;
    telemetry::TrackEvent("视频剪辑成功", props);
    auto infos = GetVideoInfo({run->output.string()});
    if (!infos || infos->empty()) {
      logging::Error("获取剪辑后的视频信息失败", {{"err", infos ? std::string("empty video info") : infos.error().Text()}});
      std::error_code ec;
      fs::remove(run->output, ec);
      auto e = NewJSError(codes::kVideoEditError);
      if (!infos) e.Wrap(infos.error());
      out = Fail(std::move(e));
    } else {
      out = std::move(infos->front());
    }
  }
  EmitStatus(events, task.TaskID, out ? "complete" : "failed");
  return out;
}

void VideoEditService::Cancel(const std::vector<VideoEditCancel>& tasks) {
  for (const auto& t : tasks) queue_.CancelJob(t.TaskID);
}

Result<std::vector<types::VideoInfo>> VideoEditService::GetVideoInfo(const std::vector<std::string>& paths) {
  if (paths.empty()) return Fail(InvalidParameter("filePaths is empty"));
  if (paths.size() > kMaxPaths) return Fail(InvalidParameter(fmt::format("more than {} files", kMaxPaths)));
  for (const auto& p : paths) {
    if (p.empty() || !utils::FilePathExists(p)) {
      logging::Error("文件不存在", {{"filePath", p}});
      return Fail(NewJSError(codes::kFileNotFoundError).WithDetail(p));
    }
  }
  const bool single = paths.size() == 1;
  auto [group, cancel] = Context::WithCancel(ServiceContext());
  std::mutex mu;
  Error first;
  std::vector<std::optional<types::VideoInfo>> slots(paths.size());
  std::vector<std::pair<size_t, std::string>> work;
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string path = Absolute(paths[i]);
    if (!InList(media::VideoFormats(), path)) {
      if (single) return Fail(NewJSError(codes::kGetMediaInfoError).WithDetail(paths[i]));
      continue;
    }
    work.emplace_back(i, std::move(path));
  }
  // A few probes at a time: each runs ffprobe and then ffmpeg.
  auto probe = [&, group = group, cancel = cancel](size_t i, const std::string& path) {
    auto fail = [&](Error e) {
      std::lock_guard lk(mu);
      if (!first) first = std::move(e);
      cancel.Cancel();
    };
    auto info = media::GetMediaInfo(group, path);
    if (!info) {
      logging::Error("获取视频媒体信息失败", {{"filePath", path}, {"err", info.error()}});
      return fail(NewJSError(codes::kGetMediaInfoError).Wrap(info.error()));
    }
    const auto& m = info->Info;
    auto thumb = GetVideoThumbnail(group, path, static_cast<double>(m.Duration) / 2e6);
    if (!thumb) {
      logging::Error("获取视频封面图失败", {{"filePath", path}, {"err", thumb.error()}});
      if (single) fail(NewJSError(codes::kGetMediaInfoError).Wrap(thumb.error()));
      return;
    }
    types::VideoInfo v{.FilePath = path, .Format = "", .Duration = m.Duration, .Size = m.Size, .Width = m.Width,
                       .Height = m.Height, .Thumbnail = std::move(*thumb), .HasVideo = m.HasAudio};
    std::string ext = fs::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    v.Format = ext.empty() ? "" : ext.substr(1);
    std::lock_guard lk(mu);
    slots[i] = std::move(v);
  };
  std::atomic<size_t> next{0};
  std::vector<std::jthread> probes;
  for (size_t n = std::min(work.size(), kProbesAtOnce); n > 0; --n) {
    probes.emplace_back([&] {
      for (size_t k = next++; k < work.size(); k = next++) probe(work[k].first, work[k].second);
    });
  }
  probes.clear();  // joins
  cancel.Cancel();
  if (first) return Fail(first);
  std::vector<types::VideoInfo> out;
  for (auto& s : slots) {
    if (s) out.push_back(std::move(*s));
  }
  return out;
}

Result<types::FileInfo> VideoEditService::GetFileinfo(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) {
    logging::Error("读取文件内容失败", {{"filePath", path}, {"err", ec.message()}});
    return Fail(NewJSError(codes::kFileReadFileError).Wrap(Error::New(ec.message())));
  }
  types::FileInfo info{.Filename = fs::path(path).filename().string(), .Filepath = path, .Filebytes = {},
                       .Filesize = static_cast<int64_t>(size), .Filetype = "", .Width = 0, .Height = 0};
  if (InList(media::VideoFormats(), path)) {
    info.Filetype = "video";
    if (auto clip = GetPreviewVideoBytes(path)) info.Filebytes = std::move(*clip);
  } else {
    if (InList(media::ImageFormats(), path)) info.Filetype = "image";
    auto bytes = ReadBytes(path);
    if (!bytes) {
      logging::Error("读取文件内容失败", {{"filePath", path}, {"err", bytes.error()}});
      return Fail(NewJSError(codes::kFileReadFileError).Wrap(bytes.error()));
    }
    info.Filebytes = std::move(*bytes);
  }
  auto wh = GetMediaWH(path);
  if (!wh) {
    logging::Error("获取水印文件宽高失败", {{"filePath", path}, {"err", wh.error()}});
    return Fail(wh.error());
  }
  std::tie(info.Width, info.Height) = *wh;
  return info;
}

Result<std::pair<int64_t, int64_t>> VideoEditService::GetMediaWH(const std::string& path) {
  platform::ProcessOptions o;
  o.argv = {media::ResolveTool("ffprobe", media::CurrentToolVersions().FFProbe).string(),
            "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of", "json",
            Absolute(path)};
  auto r = platform::Run(ServiceContext(), o);
  if (!r) return Fail(r.error());
  if (!r->status.ok()) return Failf("ffprobe: {}", r->err);
  const auto j = jsonx::TryParseOutside(r->out);
  if (!j || !j->is_object()) return Failf("ffprobe: unreadable answer");
  const auto streams = j->value("streams", nlohmann::json::array());
  if (!streams.is_array() || streams.empty() || !streams[0].is_object()) return Failf("no video stream found");
  const auto& s = streams[0];
  if (!s.value("width", nlohmann::json()).is_number_integer() ||
      !s.value("height", nlohmann::json()).is_number_integer()) {
    return Failf("no video stream found");
  }
  return std::pair{s["width"].get<int64_t>(), s["height"].get<int64_t>()};
}

std::vector<VideoEditLutsInfo> VideoEditService::GetLutsList() const {
  std::string host = opts_.luts_host.empty() ? constant::CurrentServerConfig().WebsiteURL : opts_.luts_host;
  while (!host.empty() && host.back() == '/') host.pop_back();
  const fs::path dir = LutsDir();
  std::vector<VideoEditLutsInfo> out;
  for (const auto& e : edit::LutsCatalog()) {
    const std::string id(e.id);
    VideoEditLutsInfo info;
    info.ID = id;
    info.Name = std::string(e.name);
    info.FileDir = dir.string();
    if (id == "None") {
      info.Thumbnail = host + "/wrenfetch/luts/thumbnail/none.png";
      info.Installed = true;
    } else {
      info.Thumbnail = host + "/wrenfetch/luts/thumbnail/" + id + ".png";
      info.DownloadURL = host + "/wrenfetch/luts/" + id + ".cube";
      info.Filename = id;
      info.Filepath = (dir / (id + ".cube")).string();
      std::error_code ec;
      info.Installed = fs::is_regular_file(info.Filepath, ec);
    }
    out.push_back(std::move(info));
  }
  return out;
}

Result<types::Bytes> VideoEditService::GetPreviewVideoBytes(const std::string& video) {
  std::lock_guard preview(preview_mu_);
  auto dir = PreviewDir();
  if (!dir) return Fail(dir.error());
  const fs::path out = *dir / ("video_priview_temp" + fs::path(video).extension().string());
  media::FFMpeg ff = media::NewFFMpeg();
  ff.Override().SetTaskType(std::string(media::kTaskTypeVideoEdit));
  ff.AddArgs({"-ss", "2", "-i", Absolute(video), "-t", "3", "-preset", "ultrafast", "-crf", "35"});
  ff.SetOutput(out.string());
  if (auto ran = ff.Run(ServiceContext()); !ran) {
    logging::Error("生成预览视频错误", {{"videoPath", video}, {"err", ran.error()}});
    return Fail(ran.error());
  }
  auto bytes = ReadBytes(out);
  if (!bytes) {
    logging::Error("读取预览文件失败", {{"filePath", out.string()}, {"err", bytes.error()}});
    return Fail(bytes.error());
  }
  return bytes;
}

Result<types::Bytes> VideoEditService::GetLutsPreviewVideoBytes(const std::string& video, const std::string& luts) {
  if (luts.empty()) return GetPreviewVideoBytes(video);
  std::lock_guard preview(preview_mu_);
  auto dir = PreviewDir();
  if (!dir) return Fail(NewJSError(codes::kVideoEditPreviewError).Wrap(dir.error()));
  const fs::path out = *dir / ("luts_priview_temp" + fs::path(video).extension().string());
  media::FFMpeg ff = media::NewFFMpeg();
  ff.Override().SetTaskType(std::string(media::kTaskTypeVideoEdit));
  ff.AddArgs({"-ss", "2", "-i", Absolute(video), "-vf", "lut3d=file=" + edit::EscapeVFPath(Absolute(luts)), "-t",
              "3", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "35"});
  ff.SetOutput(out.string());
  if (auto ran = ff.Run(ServiceContext()); !ran) {
    logging::Error("生成滤镜预览视频错误", {{"videoPath", video}, {"lutsPath", luts}, {"err", ran.error()}});
    return Fail(NewJSError(codes::kVideoEditPreviewError).Wrap(ran.error()));
  }
  auto bytes = ReadBytes(out);
  if (!bytes) {
    logging::Error("读取预览文件失败", {{"filePath", out.string()}, {"err", bytes.error()}});
    return Fail(NewJSError(codes::kFileReadFileError).Wrap(bytes.error()));
  }
  return bytes;
}

Result<types::Bytes> VideoEditService::GetPreviewFrame(const VideoEditPreviewReq& req) {
  edit::VideoEditSettings s = req.Settings;
  s.Filter.LutsPath = Absolute(s.Filter.LutsPath);
  s.Element.ElementFilePath = Absolute(s.Element.ElementFilePath);
  if (s.Scene.Fill.Type == edit::kFillImage) s.Scene.Fill.Arg = Absolute(s.Scene.Fill.Arg);
  if (!s.Element.ElementFilePath.empty() && (s.Element.Width <= 0 || s.Element.Height <= 0)) {
    if (auto wh = GetMediaWH(s.Element.ElementFilePath)) std::tie(s.Element.Width, s.Element.Height) = *wh;
  }
  if (auto ok = edit::Validate(s); !ok) return Fail(ok.error());
  const auto& v = req.VideoInfo;
  const edit::EditSource src{.path = Absolute(v.FilePath), .duration_us = v.Duration, .width = v.Width,
                             .height = v.Height, .has_audio = v.HasVideo};
  // Past the end there is no frame: stay a little inside the video.
  double at = std::max(0.0, req.Seconds);
  if (v.Duration > 0) at = std::min(at, std::max(0.0, static_cast<double>(v.Duration) / 1e6 - 0.1));
  std::lock_guard preview(preview_mu_);
  auto dir = PreviewDir();
  if (!dir) return Fail(NewJSError(codes::kVideoEditPreviewError).Wrap(dir.error()));
  const fs::path png = *dir / "edit_preview_frame.png";
  if (auto ok = edit::RenderPreview(ServiceContext(), src, s, at, png); !ok) {
    if (ok.error().FindJS()) return Fail(ok.error());
    logging::Error("生成预览画面错误", {{"videoPath", v.FilePath}, {"err", ok.error()}});
    return Fail(NewJSError(codes::kVideoEditPreviewError).Wrap(ok.error()));
  }
  auto bytes = ReadBytes(png);
  if (!bytes) return Fail(NewJSError(codes::kFileReadFileError).Wrap(bytes.error()));
  return bytes;
}

Status VideoEditService::Download(const std::string& address, const std::string& save_dir,
                                  const std::string& file_name) {
  const std::string url = stringx::TrimSpace(address);
  if (url.empty()) return Fail(InvalidParameter("url is empty"));
  if (stringx::TrimSpace(save_dir).empty()) return Fail(InvalidParameter("saveDir is empty"));
  auto parts = urlx::Parse(url);
  const bool secure = parts && parts->Scheme == "https";
  const bool loopback = parts && parts->Scheme == "http" && (parts->Host == "127.0.0.1" || parts->Host == "localhost");
  if (!parts || parts->Host.empty() || (!secure && !loopback)) {
    logging::Error("下载链接不合法", {{"url", url}, {"err", "need an https address"}});
    return Fail(InvalidParameter("invalid url"));
  }
  const fs::path dir = save_dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    logging::Error("创建下载目录失败", {{"saveDir", save_dir}, {"err", ec.message()}});
    return Fail(NewJSError(codes::kFileWriteFileError).Wrap(Error::New(ec.message())));
  }
  auto usable = [](const std::string& n) { return !n.empty() && n != "." && n != ".." && n != "\\"; };
  std::string name = fs::path(stringx::TrimSpace(file_name)).filename().string();
  if (!usable(name)) name = fs::path(parts->Path).filename().string();
  if (!usable(name)) name = hash::MD5Hex(url);
  const fs::path target = dir / name;
  // Into a hidden name first, so a table is never seen half written.
  const fs::path part = dir / ("." + name + ".download");
  fs::remove(part, ec);
  download::segment::Client client;
  if (auto got = client.Download(ServiceContext(), url, part); !got) {
    fs::remove(part, ec);
    logging::Error("下载文件失败", {{"url", url}, {"savePath", target.string()}, {"err", got.error()}});
    return Fail(got.error());
  }
  fs::rename(part, target, ec);
  if (ec) {
    logging::Error("覆盖已存在文件失败", {{"filePath", target.string()}, {"err", ec.message()}});
    fs::remove(part, ec);
    return Fail(NewJSError(codes::kFileWriteFileError).Wrap(Error::New(ec.message())));
  }
  return {};
}

void VideoEditService::Register(shell::Bindings& b) {
  b.Bind("VideoEditService.Submit", [this](VideoEditTaskReq r) { Submit(r); });
  b.Bind("VideoEditService.Cancel", [this](std::vector<VideoEditCancel> t) { Cancel(t); });
  b.Bind("VideoEditService.GetVideoInfo", [this](std::vector<std::string> p) { return GetVideoInfo(p); });
  b.Bind("VideoEditService.GetFileinfo", [this](std::string p) { return GetFileinfo(p); });
  b.Bind("VideoEditService.GetMediaWH", [this](std::string p) -> Result<nlohmann::json> {
    auto wh = GetMediaWH(p);
    if (!wh) return Fail(wh.error());
    return nlohmann::json::array({wh->first, wh->second});
  });
  b.Bind("VideoEditService.GetLutsList", [this]() { return GetLutsList(); });
  // Bytes reach the page as base64 text, as they do inside records.
  auto text = [](Result<types::Bytes> bytes) -> Result<std::string> {
    if (!bytes) return Fail(bytes.error());
    return base64::EncodeStd(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  };
  b.Bind("VideoEditService.GetPreviewVideoBytes", [this, text](std::string v) { return text(GetPreviewVideoBytes(v)); });
  b.Bind("VideoEditService.GetLutsPreviewVideoBytes",
         [this, text](std::string v, std::string l) { return text(GetLutsPreviewVideoBytes(v, l)); });
  b.Bind("VideoEditService.GetPreviewFrame", [this, text](VideoEditPreviewReq r) { return text(GetPreviewFrame(r)); });
  b.Bind("VideoEditService.Download",
         [this](std::string a, std::string d, std::string n) { return Download(a, d, n); });
}

}  // namespace corvida::services
