#pragma once
// The sound track a transcription uploads: the first audio stream of a local
// file, copied unchanged when the service takes its codec as is, otherwise
// converted to FLAC without losing precision. Everything that cannot be kept
// lossless is refused rather than silently degraded.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace corvida::transcribe {

/// The fields of one ffprobe stream the preparation looks at.
struct AudioStream {
  std::string CodecName;
  std::string CodecType;
  std::string SampleRate;  ///< as ffprobe writes it (text)
  int64_t Channels = 0;
  std::string ChannelLayout;
  std::string SampleFmt;
  int64_t BitsPerSample = 0;
  std::string BitsPerRawSample;  ///< text
};

struct AudioProbe {
  std::vector<AudioStream> Streams;
  std::string Duration;  ///< format duration, seconds as text
};

/// Decodes the JSON answer of the probe; nullopt when it does not decode.
std::optional<AudioProbe> ParseAudioProbe(std::string_view json_text);

/// The output extension of a stream copied unchanged (".m4a", ".mp3",
/// ".flac", ".ogg", ".wav"), or "" when the codec must be converted.
std::string_view CopyExtension(std::string_view codec);

/// How a converted stream is stored in FLAC.
struct FLACFormat {
  std::string SampleFmt;  ///< "s16" or "s32"
  int Bits = 0;           ///< 16 or 24
};

/// The FLAC format that keeps `s` lossless; "unsupportedConvertType"
/// wrapping the reason when none does.
Result<FLACFormat> TranscriptionFLACFormat(const AudioStream& s);

/// Free bytes on the volume holding a folder.
using FreeSpaceFn = std::function<Result<uint64_t>(const std::filesystem::path&)>;

struct PrepareOptions {
  /// Null: the volume's real free space.
  FreeSpaceFn free_space;
};

/// Extracts the first audio stream of `input` into `work_dir` ("audio" + the
/// extension) and checks the result; returns its path. `on_stage` receives
/// "converting" before a conversion. Uses the ffmpeg and ffprobe of the
/// stored tool versions. Failures are JSErrors: "downloadCanceledError",
/// "getMediaInfoError", "noAudioError", "unsupportedConvertType",
/// "diskFullError", "diskPermissionError", "convertError", "fileReadFileError".
Result<std::filesystem::path> PrepareTranscriptionAudio(const Context& ctx, const std::filesystem::path& input,
                                                       const std::filesystem::path& work_dir,
                                                       const std::function<void(std::string_view)>& on_stage,
                                                       const PrepareOptions& options = {});

}  // namespace corvida::transcribe
