#pragma once
// Conversion rules: the user's "convert this file" (Convert), the download
// pipeline's "make this download the wished file" (DownloadConvert) and the
// audio extraction (ToAudio), all deciding between stream copy and
// transcoding from ffprobe data and the codec tables of formats.h.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "media/ffmpeg/ffmpeg.h"
#include "media/ffmpeg/probe.h"

namespace corvida::media {

/// Options of a conversion.
struct Option {
  ReportCallback reportCallback;                    ///< progress of the FFmpeg run
  std::map<std::string, std::string> fileLanguage;  ///< file → language (not read by the rules here)
  bool deleteVideoDefaultAudio = false;             ///< (the explicit stream maps already drop it)
  bool keepContainer = false;                       ///< see WithKeepContainer
};
using OptionFunc = std::function<void(Option&)>;
/// The options, applied in order.
Option NewOption(const std::vector<OptionFunc>& opts);
OptionFunc WithReportCallback(ReportCallback callback);
OptionFunc WithDeleteVideoDefaultAudio(bool flag);
/// The input was served as the output's own format (its name or type said
/// so): when its content really is that container with codecs it accepts,
/// the file is kept as it is instead of being copied stream by stream.
OptionFunc WithKeepContainer(bool flag);

/// Runs one prepared command. The default is FFMpeg::Run; tests wrap it to
/// see the command.
using CommandRunner = std::function<Status(const Context& ctx, FFMpeg& cmd)>;

/// The converter. Holds no state besides the command runner; every method
/// may be called from any thread at the same time.
class Client {
 public:
  Client() = default;
  explicit Client(CommandRunner runner) : runner_(std::move(runner)) {}

  /// media::GetMediaInfo.
  Result<MediaInfo> GetMediaInfo(const Context& ctx, const std::string& path) const;
  /// Whether any collected stream of `path` is audio.
  Result<bool> HasAudio(const Context& ctx, const std::string& path) const;
  /// The lower-cased codec of the first audio stream of `path`; "" for an
  /// empty path, no audio stream, or a failed probe (logged at debug level).
  std::string DetectAudioCodec(const Context& ctx, const std::string& path) const;

  /// The file is "video" or "audio", has a video stream, and no video stream
  /// needs transcoding into `ext` (leading dot optional).
  static bool VideoSupportCopy(const MediaInfo& info, std::string_view ext);
  /// The same for audio streams.
  static bool AudioSupportCopy(const MediaInfo& info, std::string_view ext);
  /// The file is a video already in the container of `ext` (".mp4" — not
  /// QuickTime —, ".mkv", ".webm") and every stream may stay in it as it is.
  static bool AlreadyInContainer(const MediaInfo& info, std::string_view ext);

  /// Converts `input` into `output_dir`/`output_name`, the format given by the
  /// name's extension: streams are copied where the target accepts them;
  /// an animated WebP to ".gif" is converted without FFmpeg. Fails with
  /// "fileNotFoundError", "getMediaInfoError", "convertError" (FFmpeg's own
  /// code, such as "convertCancelError" or "diskFullError", in its chain),
  /// "fileWriteFileError" (output folder) or "unsupportedConvertType"
  /// (".alac", refused before FFmpeg starts).
  Status Convert(const Context& ctx, const std::string& input, const std::string& output_dir,
                 const std::string& output_name, const std::vector<OptionFunc>& opts = {}) const;

  /// Turns a download (`video_path` and optionally a separate `audio_path`)
  /// into the file `output_path` asks for and returns the extension it really
  /// got (the result is at `output_path` with that extension): video becomes
  /// MP4, WebM or Matroska, audio-only becomes an audio format (".m4a" when
  /// the wish is not one), still HEIF/AVIF/WebP images become JPEG, animated
  /// WebP and files without media streams are moved as they are. `kind` is
  /// the download output type ("video", "audio", "image", ...). Fails with
  /// "downloadCanceledError" when cancelled, else "convertError".
  Result<std::string> DownloadConvert(const Context& ctx, const std::string& video_path,
                                      const std::string& audio_path, const std::string& output_path,
                                      std::string_view kind, const std::vector<OptionFunc>& opts = {}) const;

  /// Extracts the first audio stream of `input` into `output` (copied when
  /// the output format accepts the codec). Fails with "convertError" when
  /// the input has no audio, else as DownloadConvert.
  Status ToAudio(const Context& ctx, const std::string& input, const std::string& output) const;

 private:
  Status RunCommand(const Context& ctx, FFMpeg& cmd) const;
  CommandRunner runner_;
};

}  // namespace corvida::media
