#pragma once
// Merging chosen streams of several local files into one new file with one
// FFmpeg command: stream copy where the container allows it, re-encoding of
// the streams it cannot hold otherwise.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/records/types.h"
#include "media/ffmpeg/ffmpeg.h"
#include "media/ffmpeg/probe.h"

namespace corvida::media {

/// The "-map" values of the chosen streams: "<input position>:<stream id>",
/// inputs in request order, ids in their order.
std::vector<std::string> CreateInputMappings(const std::vector<types::MediaStreamSelectionInput>& inputs);

/// The options placed between the inputs and the output, and the duration
/// they cut the output to (0: no "-t").
struct MergeOutputOptions {
  std::vector<std::string> args;
  double duration = 0;
};

/// "-map" for every map; "-t" with the container duration of the first
/// chosen video stream's file (when it parses), printed in the shortest form
/// that reads back exactly; then the codecs: ".mkv" copies video and audio
/// and writes subtitles as "srt"; any other container writes "mov_text"
/// subtitles, copies video unless a chosen video codec is neither H.264 nor
/// HEVC (then "libx264") and copies audio unless a chosen audio codec is
/// neither AAC nor MP3 (then "aac"). `probes` holds one result per input, in
/// order; ids outside a file's streams are ignored.
MergeOutputOptions ConfigureOutputOptions(const std::vector<std::string>& maps, std::string_view ext,
                                          const std::vector<types::MediaStreamSelectionInput>& inputs,
                                          const std::vector<FFProbeRes>& probes);

/// Creates `folder` (with its parents) and returns the first free path for
/// `prefix` + `name` in it: "<folder>/<prefix><name>", then
/// "<folder>/<prefix><stem>_1<ext>", "_2", ... where stem is the name without
/// `ext`. Fails when the folder cannot be created.
Result<std::filesystem::path> PrepareMergeOutputPath(const std::filesystem::path& folder, std::string_view prefix,
                                                     std::string_view name, std::string_view ext);

/// What a merge needs besides the request.
struct MergeRun {
  std::string output_dir;   ///< absolute; the final file goes here
  std::string name_prefix;  ///< "[Merged]" or "[合并]"
  std::vector<FFProbeRes> probes;  ///< one per input, in order
  ReportCallback report;    ///< FFmpeg's progress, once a second
};

/// Runs the merge: FFmpeg writes into "<output_dir>/.corvida/<task id>/"
/// (cleared first), the result is moved to a free name in the output folder
/// and the temporary folder removed. Every failure is a "mergeError" wrapping
/// the cause (the runner's "convertCancelError" when `ctx` ended); the
/// temporary folder is removed then too, and ".corvida" when it is left
/// empty. Blocks; any thread.
Result<std::string> Merge(const Context& ctx, const types::MediaMergeTask& task, const MergeRun& run);

}  // namespace corvida::media
