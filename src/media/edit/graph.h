#pragma once
// One edit as FFmpeg arguments: the filter graph built from the settings
// (canvas and fill, mirror, look-up table, silence removal, trim, opening
// and ending clips, overlay element, speed), its stream maps and encoder
// options, and the one-frame preview through the same picture graph.
// Pure text: nothing here runs a program.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "media/edit/settings.h"

namespace corvida::media::edit {

/// The video being edited, as probed.
struct EditSource {
  std::string path;         ///< absolute
  int64_t duration_us = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool has_audio = false;
};

/// A silent stretch of the source, in seconds.
struct SilentInterval {
  double Start = 0;
  double End = 0;
};

/// Arguments of one edit, everything before the output path.
struct EditCommand {
  std::vector<std::string> args;
  std::string graph;        ///< the -filter_complex text; empty on the copy path
  std::string video_label;  ///< what "-map" takes for video ("" on the copy path)
  std::string audio_label;  ///< the graph's audio output, "" when audio is copied or dropped
  int64_t total_us = 0;     ///< progress total: source plus opening and ending
};

struct BuildOptions {
  std::string encoder = "libx264";  ///< GetEncoder()
  std::string x264_preset;          ///< "-preset" for libx264 when set
};

/// A path as one value inside a filter graph: escaped for the option parser
/// ('\\', '\'', ':') and then for the graph parser ('\\', '\'', '[', ']',
/// ',', ';'), so any file name reaches the filter unchanged and cannot end
/// the option, the filter or the chain.
std::string EscapeVFPath(std::string_view path);

/// The smallest frame of ratio `r` (width / height) that holds w×h, each
/// side rounded to the nearest integer and made even.
std::pair<int64_t, int64_t> CalculatePadding(int64_t w, int64_t h, double r);

/// The canvas size "W:H" for `scale` ("iw:ih" for "origin") given the source size.
std::string CanvasSize(std::string_view scale, int64_t w, int64_t h);

/// Silent intervals from the standard error of a silencedetect run: the
/// i-th "silence_start: <s>" paired with the i-th "silence_end: <s>".
std::vector<SilentInterval> ParseSilenceIntervals(std::string_view stderr_text);

/// The parts of [0, duration] that stay when the intervals are cut out;
/// gaps of 0.1 s or less between silences are dropped too.
std::vector<std::pair<double, double>> KeptSegments(const std::vector<SilentInterval>& intervals, double duration);

/// The silence-removal graph: one trim/atrim pair per kept segment and
/// their concat into [remove_out_v][remove_out_a], ending with ";". Empty
/// without intervals.
std::string GetRemoveSilenceFilterComplex(const std::vector<SilentInterval>& intervals, double duration);

/// False when the copy path does the edit (only mute and/or trim).
bool NeedsFilter(const VideoEditSettings& s);

/// The arguments of the copy path. Fails with "videoEditTrimTimeError" when
/// the trim leaves nothing and "invalidParameterError" when nothing changes.
Result<EditCommand> BuildSimpleCommand(const VideoEditSettings& s, const EditSource& src);

/// The arguments of the filter path. `silences` are the source's silent
/// intervals (used when removing silence from a source with audio). Fails
/// with "invalidParameterError" (Validate), "videoEditTrimTimeError" (the
/// trim leaves nothing) or "videoEditError" (nothing is left once silence is
/// removed), before anything runs.
Result<EditCommand> BuildFilterCommand(const VideoEditSettings& s, const EditSource& src,
                                       const std::vector<SilentInterval>& silences, const BuildOptions& opts = {});

/// One PNG frame of what the picture settings make of the source at
/// `at_seconds` (input seek; canvas, fill, mirror, look-up table and element
/// as in the edit; no time or audio changes). Fails as Validate.
Result<EditCommand> BuildPreviewCommand(const VideoEditSettings& s, const EditSource& src, double at_seconds);

}  // namespace corvida::media::edit
