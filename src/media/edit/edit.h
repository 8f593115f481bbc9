#pragma once
// Running one edit: silence detection, the H.264 encoder choice, the FFmpeg
// run into a new file beside the source, and the one-frame preview.

#include <filesystem>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "media/edit/graph.h"
#include "media/edit/settings.h"
#include "media/ffmpeg/progress_monitor.h"

namespace corvida::media::edit {

/// The H.264 encoder of edits, decided once per program run: "h264_vaapi"
/// when a VAAPI render node exists and a probe encode of a few frames
/// through it succeeds, else "libx264" (always available). The GPU
/// encoders other systems pick by adapter vendor (NVENC, AMF, QSV) are all
/// reached through VAAPI here. Logs "使用编码器" with "encoder" at every call.
std::string GetEncoder(const Context& ctx);

/// The silent intervals of `video` of at least `min_silence` seconds
/// (silencedetect at -30 dB on the audio alone). Fails with the runner's
/// error text when FFmpeg fails; ends with the context.
Result<std::vector<SilentInterval>> GetSilenceIntervals(const Context& ctx, const std::string& video,
                                                         double min_silence);

struct EditOptions {
  ReportCallback report;      ///< progress once a second, when set
  std::string encoder;        ///< empty: GetEncoder()
  std::string x264_preset;    ///< see BuildOptions
  task::TickerFactory ticker;  ///< tests
};

struct EditResult {
  std::filesystem::path output;  ///< the new file
  double seconds = 0;            ///< FFmpeg run time
  std::string encoder;
};

/// "[new]" + the source's name in the source's folder, made unique.
std::filesystem::path EditOutputPath(const std::filesystem::path& source);

/// Edits `src` into EditOutputPath (FFmpeg writes a temporary name beside
/// it, renamed once it succeeded). Fails with "fileNotFoundError" (source
/// missing), the build errors (graph.h), "videoEditError" wrapping a failed
/// silence detection, or the runner's errors ("videoEditCancelError" when
/// `ctx` ends). A failure leaves no new file.
Result<EditResult> StartEdit(const Context& ctx, const EditSource& src, const VideoEditSettings& s,
                             const EditOptions& opts = {});

/// Writes the preview frame (BuildPreviewCommand) as PNG to `png`.
Status RenderPreview(const Context& ctx, const EditSource& src, const VideoEditSettings& s, double at_seconds,
                     const std::filesystem::path& png);

}  // namespace corvida::media::edit
