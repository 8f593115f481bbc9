#include "media/convert/convert.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/errs.h"
#include "core/logging.h"
#include "core/media.h"
#include "core/records/client_codes.h"
#include "core/stringx.h"
#include "media/convert/formats.h"
#include "media/image/jpeg.h"
#include "media/image/webp.h"
#include "utils/filename.h"
#include "utils/files.h"

namespace corvida::media {
namespace {

namespace fs = std::filesystem;

std::string_view NoDot(std::string_view ext) {
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  return ext;
}

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool HasStream(const std::vector<Stream>& streams, std::string_view type) {
  return std::any_of(streams.begin(), streams.end(), [&](const Stream& s) { return s.CodecType == type; });
}

bool SupportCopy(const MediaInfo& info, std::string_view ext, std::string_view kind) {
  if (info.Info.FileType != "video" && info.Info.FileType != "audio") return false;
  bool any = false;
  for (const auto& s : info.Streams) {
    if (s.CodecType != kind) continue;
    any = true;
    if (NeedTranscode(s.CodecName, NoDot(ext))) return false;
  }
  return any;
}

Status MakeDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Failf("mkdir {}: {}", dir, ec.message());
  return {};
}

// The error of a failed download conversion: a cancellation stays one.
Error DownloadConvertError(const Error& err) {
  if (errs::Is(err, codes::kConvertCancelError)) return NewJSError(codes::kDownloadCanceledError);
  logging::Error("转换失败", {{"err", errs::ErrorChain(err)}});
  return NewJSError(codes::kConvertError).Wrap(err);
}

// ".jpg" for a media type: true when the MIME type of `ext` starts with `top`.
bool MimeIs(std::string_view ext, std::string_view top) {
  return MimeTypeByExtension(ext).starts_with(std::string(top) + "/");
}

}  // namespace

Option NewOption(const std::vector<OptionFunc>& opts) {
  Option o;
  for (const auto& f : opts) {
    if (f) f(o);
  }
  return o;
}

OptionFunc WithReportCallback(ReportCallback callback) {
  return [cb = std::move(callback)](Option& o) { o.reportCallback = cb; };
}

OptionFunc WithDeleteVideoDefaultAudio(bool flag) {
  return [flag](Option& o) { o.deleteVideoDefaultAudio = flag; };
}

OptionFunc WithKeepContainer(bool flag) {
  return [flag](Option& o) { o.keepContainer = flag; };
}

Status Client::RunCommand(const Context& ctx, FFMpeg& cmd) const {
  return runner_ ? runner_(ctx, cmd) : cmd.Run(ctx);
}

Result<MediaInfo> Client::GetMediaInfo(const Context& ctx, const std::string& path) const {
  return media::GetMediaInfo(ctx, path);
}

Result<bool> Client::HasAudio(const Context& ctx, const std::string& path) const {
  auto streams = GetFilesStream(ctx, {path});
  if (!streams) return Fail(streams.error());
  return HasStream(streams->Streams, "audio");
}

std::string Client::DetectAudioCodec(const Context& ctx, const std::string& path) const {
  if (path.empty()) return "";
  auto streams = GetFilesStream(ctx, {path});
  if (!streams) {
    logging::Debug("获取音频编码失败", {{"err", streams.error()}, {"filePath", path}});
    return "";
  }
  for (const auto& s : streams->Streams) {
    if (s.CodecType == "audio") return stringx::AsciiLower(s.CodecName);
  }
  return "";
}

bool Client::VideoSupportCopy(const MediaInfo& info, std::string_view ext) { return SupportCopy(info, ext, "video"); }
bool Client::AudioSupportCopy(const MediaInfo& info, std::string_view ext) { return SupportCopy(info, ext, "audio"); }

bool Client::AlreadyInContainer(const MediaInfo& info, std::string_view ext) {
  if (info.Streams.empty() || !HasStream(info.Streams, "video")) return false;
  const std::string e = stringx::AsciiLower(NoDot(ext));
  const Format& format = info.Streams.front().Format;
  const std::string brand = stringx::AsciiLower(format.Tags.MajorBrand);
  bool container = false;
  if (e == "mp4") container = format.FormatName.starts_with("mov,mp4") && !brand.starts_with("qt");
  if (e == "mkv") container = format.FormatName.starts_with("matroska");
  if (e == "webm") container = format.FormatName == "matroska,webm";
  if (!container) return false;
  for (const auto& s : info.Streams) {
    if (s.CodecType != "video" && s.CodecType != "audio") return false;
    if (NeedTranscode(s.CodecName, e)) return false;
  }
  return true;
}

Status Client::Convert(const Context& ctx, const std::string& input, const std::string& output_dir,
                       const std::string& output_name, const std::vector<OptionFunc>& opts) const {
  const Option opt = NewOption(opts);
  if (!utils::FilePathExists(input)) {
    JSError e = NewJSError(codes::kFileNotFoundError);
    e.Detail = input;
    return Fail(e);
  }
  auto info = GetMediaInfo(ctx, input);
  if (!info) {
    logging::Error("获取媒体信息失败", {{"err", info.error()}, {"filePath", input}});
    return Fail(NewJSError(codes::kGetMediaInfoError).Wrap(info.error()));
  }
  const std::string output = (fs::path(output_dir) / output_name).string();
  const std::string ext(utils::FileExt(output_name));

  if (stringx::AsciiLower(info->Info.Format).find("webp") != std::string::npos) {
    auto animated = IsAnimatedWebP(input);
    if (!animated) {
      logging::Warn("检查动图失败", {{"err", animated.error()}, {"filePath", input}});
      return Fail(NewJSError(codes::kConvertError).Wrap(animated.error()));
    }
    if (*animated && ext == ".gif") {
      if (auto s = MakeDir(output_dir); !s) {
        logging::Error("创建输出文件夹失败", {{"err", s.error()}, {"dir", output_dir}});
        return Fail(NewJSError(codes::kFileWriteFileError).Wrap(Error::New("创建输出文件夹失败")));
      }
      return WebpToGIF(input, output);
    }
  }

  if (auto s = MakeDir(output_dir); !s) {
    logging::Error("创建输出文件夹失败", {{"err", s.error()}, {"dir", output_dir}});
    return Fail(NewJSError(codes::kFileWriteFileError).Wrap(Error::New("创建输出文件夹失败")));
  }

  FFMpeg cmd = NewFFMpeg();
  cmd.Override();
  if (opt.reportCallback) {
    cmd.SetProgressTotal(info->Info.Duration);
    cmd.SetReportCallback(opt.reportCallback);
  }
  cmd.AddInput(input);
  cmd.SetOutput(output);

  if (VideoSupportCopy(*info, ext)) cmd.AddArgs({"-c:v", "copy"});
  if (AudioSupportCopy(*info, ext)) cmd.AddArgs({"-c:a", "copy"});
  if (ext.find("ico") != std::string::npos) {
    cmd.AddArgs({"-vf", "scale='min(256,iw):min(256,ih)'"});
  } else if (ext.find("mmf") != std::string::npos || ext.find("amr") != std::string::npos) {
    cmd.AddArgs({"-ar", "8000", "-ac", "1"});
  } else if (ext.find("m4r") != std::string::npos) {
    cmd.AddArgs({"-f", "ipod"});
  } else if (ext.find("3g2") != std::string::npos) {
    cmd.AddArgs({"-s", "1408x1152", "-ar", "8000", "-ac", "1"});
  } else if (ext.find("alac") != std::string::npos) {
    return Fail(NewJSError(codes::kUnsupportedConvertType));
  }

  if (auto s = RunCommand(ctx, cmd); !s) {
    logging::Error("格式转换失败", {{"err", s.error()}});
    return Fail(NewJSError(codes::kConvertError).Wrap(s.error()));
  }
  return {};
}

Result<std::string> Client::DownloadConvert(const Context& ctx, const std::string& video_path,
                                            const std::string& audio_path, const std::string& output_path,
                                            std::string_view kind, const std::vector<OptionFunc>& opts) const {
  const Option opt = NewOption(opts);
  auto info = GetMediaInfo(ctx, video_path);
  if (!info) {
    logging::Error("获取媒体信息失败", {{"err", info.error()}, {"filePath", video_path}});
    return Fail(NewJSError(codes::kConvertError).Wrap(info.error()));
  }
  const std::string out_dir = fs::path(output_path).parent_path().string();
  auto make_out_dir = [&]() -> Status {
    if (out_dir.empty()) return {};
    return MakeDir(out_dir);
  };

  if (stringx::AsciiLower(info->Info.Format).find("webp") != std::string::npos) {
    auto animated = IsAnimatedWebP(video_path);
    if (!animated) {
      logging::Warn("检查动图失败", {{"err", animated.error()}, {"filePath", video_path}});
      return Fail(NewJSError(codes::kConvertError).Wrap(animated.error()));
    }
    if (*animated) {
      if (auto s = utils::FileRename(video_path, utils::ReplaceFileExtension(output_path, ".webp")); !s) {
        logging::Error("重命名失败", {{"err", s.error()}});
        return Fail(NewJSError(codes::kConvertError).Wrap(s.error()));
      }
      return std::string(".webp");
    }
  }

  std::string ext = stringx::AsciiLower(utils::FileExt(output_path));
  if (opt.keepContainer && audio_path.empty() && kind == "video" && AlreadyInContainer(*info, ext)) {
    if (auto s = make_out_dir(); !s) return Fail(DownloadConvertError(s.error()));
    if (auto s = utils::FileRename(video_path, output_path); !s) return Fail(DownloadConvertError(s.error()));
    return ext;
  }
  auto write_jpeg = [&]() -> Status {
    if (auto s = make_out_dir(); !s) return s;
    return ToJPEG(video_path, utils::ReplaceFileExtension(output_path, ".jpg"));
  };
  if (kind == "image" && (ext == ".jpg" || ext == ".jpeg")) {
    if (auto s = write_jpeg(); !s) {
      logging::Error("转换为jpg失败", {{"err", s.error()}, {"filePath", video_path}});
      return Fail(NewJSError(codes::kConvertError).Wrap(s.error()));
    }
    return std::string(".jpg");
  }

  FFMpeg cmd = NewFFMpeg();
  cmd.Override();
  if (!audio_path.empty()) {
    cmd.AddArgs({"-i", video_path, "-i", audio_path, "-map", "0:v:0", "-map", "1:a:0"});
  } else {
    cmd.AddArgs({"-i", video_path});
  }

  if (opt.reportCallback) {
    auto streams = GetFilesStream(ctx, {video_path});
    if (!streams) return Fail(NewJSError(codes::kConvertError).Wrap(streams.error()));
    const Stream* pick = nullptr;
    for (const auto& s : streams->Streams) {
      if (s.CodecType == "video") {
        pick = &s;
        break;
      }
    }
    if (!pick) {
      for (const auto& s : streams->Streams) {
        if (s.CodecType == "audio") {
          pick = &s;
          break;
        }
      }
    }
    int64_t total = pick ? ParseDurationMicros(pick->Duration) : 0;
    cmd.SetProgressTotal(total > 0 ? total : 0);
    cmd.SetReportCallback(opt.reportCallback);
  }

  const bool has_video = HasStream(info->Streams, "video");
  const bool has_audio = HasStream(info->Streams, "audio");
  const bool has_image = HasStream(info->Streams, "image");
  bool copy_all = false, copy_video = false;
  std::string audio_encoder;

  if (!has_video && !has_audio && !has_image) {
    if (auto s = make_out_dir(); !s) return Fail(DownloadConvertError(s.error()));
    if (auto s = utils::FileRename(video_path, output_path); !s) {
      logging::Error("转换文件直接重命名失败", {{"err", s.error()}});
      return Fail(NewJSError(codes::kConvertError).Wrap(s.error()));
    }
    return ext;
  }
  if (!has_video && !has_audio) {
    static const std::vector<std::string> kToJpeg = {".heic", ".heics", ".hif", ".heif", ".heifs", ".avif", ".webp", ""};
    if (Contains(kToJpeg, ext)) {
      if (auto s = write_jpeg(); s) return std::string(".jpg");
      ext = ".jpg";
    }
  } else if (!has_video) {
    if (ext == ".m4s" || !MimeIs(ext, "audio")) ext = ".m4a";
    auto it = FormatCopyCodecs().find(NoDot(ext));
    std::string codec;
    for (const auto& s : info->Streams) {
      if (s.CodecType == "audio") {
        codec = s.CodecName;
        break;
      }
    }
    copy_all = it != FormatCopyCodecs().end() && Contains(it->second, codec);
  } else {
    if (ext == ".flv" || ext == ".f4v" || ext == ".m4s") ext = ".mp4";
    if (!MimeIs(ext, "video")) ext = ".mp4";
    if (ext != ".mp4" && ext != ".webm" && ext != ".mkv") ext = ".mkv";
    copy_all = true;
    if (ext != ".mkv" && !audio_path.empty()) {
      std::vector<std::string> allowed;
      if (auto it = ContainerAudioCodecs().find(NoDot(ext)); it != ContainerAudioCodecs().end()) allowed = it->second;
      if (std::string codec = DetectAudioCodec(ctx, audio_path); !codec.empty()) copy_all = Contains(allowed, codec);
      if (!copy_all) {
        copy_video = true;
        if (!allowed.empty()) {
          if (auto enc = FormatEncoders().find(allowed.front()); enc != FormatEncoders().end()) audio_encoder = enc->second;
        }
      }
    }
  }

  const std::string final_path = utils::ReplaceFileExtension(output_path, ext);
  if (copy_all) {
    cmd.AddArgs({"-c", "copy"});
  } else if (copy_video) {
    cmd.AddArgs({"-c:v", "copy"});
    if (!audio_encoder.empty()) cmd.AddArgs({"-c:a", audio_encoder});
  }
  cmd.SetOutput(final_path);
  if (auto s = make_out_dir(); !s) return Fail(DownloadConvertError(s.error()));
  if (auto s = RunCommand(ctx, cmd); !s) return Fail(DownloadConvertError(s.error()));
  return ext;
}

Status Client::ToAudio(const Context& ctx, const std::string& input, const std::string& output) const {
  std::vector<std::string> codecs;
  if (auto it = FormatCopyCodecs().find(stringx::AsciiLower(NoDot(utils::FileExt(output)))); it != FormatCopyCodecs().end()) {
    codecs = it->second;
  }
  const std::string codec = DetectAudioCodec(ctx, input);
  if (codec.empty()) {
    logging::Warn("没有音频", {{"filePath", input}});
    return Fail(NewJSError(codes::kConvertError));
  }
  FFMpeg cmd = NewFFMpeg();
  cmd.Override();
  cmd.AddArgs({"-i", input});
  cmd.AddArgs({"-map", "0:a:0"});
  if (Contains(codecs, codec)) cmd.AddArgs({"-c:a", "copy"});
  cmd.SetOutput(output);
  if (auto s = RunCommand(ctx, cmd); !s) return Fail(DownloadConvertError(s.error()));
  return {};
}

}  // namespace corvida::media
