#pragma once
// ffprobe: the JSON description of a media file that every media decision
// rests on, the image detection beside it, and the file summary MediaInfo.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "core/records/types.h"

namespace corvida::media {

struct Disposition {
  int64_t Default = 0, Dub = 0, Original = 0, Comment = 0, Lyrics = 0, Karaoke = 0, Forced = 0,
          HearingImpaired = 0, VisualImpaired = 0, CleanEffects = 0, AttachedPic = 0, TimedThumbnails = 0,
          NonDiegetic = 0, Captions = 0, Descriptions = 0, Metadata = 0, Dependent = 0, StillImage = 0,
          Multilayer = 0;
};

struct StreamTags {
  std::string Language, Title, HandlerName, VendorID;
};

struct FormatTags {
  std::string MinorVersion, MajorBrand, CompatibleBrands, Comment, Encoder;
};

/// The container as ffprobe reports it ("format").
struct Format {
  std::string Filename;
  int64_t NbStreams = 0, NbPrograms = 0, NbStreamGroups = 0;
  std::string FormatName, FormatLongName, StartTime, Duration, Size, BitRate;
  int64_t ProbeScore = 0;
  FormatTags Tags;
};

/// One stream as ffprobe reports it. CodecType is "video", "audio",
/// "subtitle", "data", ... and "image" for streams of a detected image file.
struct Stream {
  int64_t Index = 0;
  std::string CodecName, CodecLongName, Profile, CodecType, CodecTagString, CodecTag;
  int64_t Width = 0, Height = 0, CodedWidth = 0, CodedHeight = 0, ClosedCaptions = 0, FilmGrain = 0,
          HasBFrames = 0;
  std::string SampleAspectRatio, DisplayAspectRatio, PixFmt;
  int64_t Level = 0;
  std::string ColorRange, ColorSpace, ColorTransfer, ColorPrimaries, ChromaLocation, FieldOrder;
  int64_t Refs = 0;
  std::string ViewIdsAvailable, ViewPosAvailable, ID, RFrameRate, AvgFrameRate, TimeBase;
  int64_t StartPts = 0;
  std::string StartTime;
  int64_t DurationTs = 0;
  std::string Duration, BitRate;
  int64_t ExtradataSize = 0;
  media::Disposition Disposition;
  StreamTags Tags;
  /// A copy of the file's format record (not part of the stream's JSON).
  media::Format Format;
};

/// `ffprobe -show_format -show_streams` output.
struct FFProbeRes {
  std::vector<Stream> Streams;
  std::optional<media::Format> Format;
};

/// Decodes ffprobe's JSON. A value of the wrong kind for a known field
/// (a number where text is expected, a fraction or text where an integer is
/// expected, ...) fails the whole decode; null and missing keys keep the
/// defaults. Each stream gets a copy of the format record.
Result<FFProbeRes> ParseFFProbeOutput(std::string_view json_text);

/// Runs the ffprobe of `version` (ResolveTool) on `path`. Fails with
/// "ffprobe binary not found at <bin>: <cause>", "target file not found at
/// <path>: <cause>", "run ffprobe: <cause>, stderr: <text>", "ffprobe
/// returned empty output, stderr: <text>" or "unmarshal ffprobe response:
/// <cause>"; each failure is logged. Ends with the context. Any thread.
Result<FFProbeRes> GetFFProbeRes(const Context& ctx, const std::string& path, const std::string& version);

/// A summary of a media file and the streams it was built from.
struct MediaInfo {
  types::FileMediaInfo Info;
  std::vector<Stream> Streams;
};

/// The streams of an image file: when the content is detected (libmagic) as
/// image/*, ffprobe's streams with their codec type set to "image". Images
/// ffprobe cannot read (HEIF, AVIF with the system's FFmpeg) are described
/// from the image decoder's header instead: one "image" stream with the size
/// and the decoder's format name. nullopt for anything else.
std::optional<std::vector<Stream>> GetImageNativeStream(const Context& ctx, const std::string& path);

/// Streams of several files, in order.
struct FilesStreams {
  std::vector<Stream> Streams;                ///< video, audio, subtitle and image streams
  std::vector<std::string> PathsWithoutStream;  ///< files for which ffprobe listed nothing
};
/// Image streams (GetImageNativeStream), else ffprobe's video, audio and
/// subtitle streams of each path. The first ffprobe failure ends the call.
Result<FilesStreams> GetFilesStream(const Context& ctx, const std::vector<std::string>& paths);

/// The summary of `path` (format, duration in microseconds, size, bit rate,
/// size of the first video or image stream, file type "video" / "audio" /
/// "image", HasAudio). A file without streams gives a summary with only the
/// path. Fails with "getMediaInfoError" wrapping the probe failure.
Result<MediaInfo> GetMediaInfo(const Context& ctx, const std::string& path);

/// ffprobe's "duration" text (seconds) in microseconds, truncated; 0 when
/// it is not a finite decimal number.
int64_t ParseDurationMicros(const std::string& seconds);

/// The summary built from already collected streams (GetMediaInfo's rules).
MediaInfo SummarizeStreams(const std::string& path, std::vector<Stream> streams);

}  // namespace corvida::media
