#include "transcribe/prepare.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/jsonx.h"
#include "core/logging.h"
#include "core/records/client_codes.h"
#include "media/ffmpeg/tools.h"
#include "platform/subprocess.h"

namespace corvida::transcribe {
namespace {

namespace fs = std::filesystem;

// The probe's answer is a few hundred bytes per stream; error output is only
// kept for messages.
constexpr size_t kMaxProbeOutput = 4u << 20;
constexpr size_t kMaxToolErrors = 64u << 10;
constexpr uint64_t kFreeSpaceMargin = 16u << 20;
constexpr double kLargestEstimate = 9.223372036837999e18;

Error Coded(std::string_view code, std::string text) { return NewJSError(code).Wrap(Error::New(std::move(text))); }

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<double> ParseDouble(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Precision of a stream: raw bits when they parse to a positive number, else bits per sample.
int64_t Precision(const AudioStream& s) {
  if (auto raw = ParseInt(s.BitsPerRawSample); raw && *raw > 0) return *raw;
  return s.BitsPerSample;
}

// A text field that may be missing or null; anything else must be text.
bool TextField(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool IntField(const nlohmann::json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

struct ProbeFailure {
  Error err;
  std::string stderr_text;
  bool undecodable = false;
};

std::expected<AudioProbe, ProbeFailure> RunProbe(const Context& ctx, const fs::path& path) {
  platform::ProcessOptions o;
  o.argv = {media::ResolveTool("ffprobe", media::CurrentToolVersions().FFProbe).string(),
            "-v",
            "error",
            "-show_entries",
            "format=duration:stream=codec_type,codec_name,sample_rate,channels,channel_layout,sample_fmt,"
            "bits_per_sample,bits_per_raw_sample",
            "-of",
            "json",
            path.string()};
  o.max_output = kMaxProbeOutput;
  auto run = platform::Run(ctx, o);
  if (!run) return std::unexpected(ProbeFailure{run.error(), "", false});
  if (!run->status.ok()) {
    return std::unexpected(
        ProbeFailure{Error::Format("exit status {}", run->status.code), run->err.substr(0, kMaxToolErrors), false});
  }
  auto probe = ParseAudioProbe(run->out);
  if (!probe) return std::unexpected(ProbeFailure{Error::New("invalid ffprobe output"), run->err, true});
  return *probe;
}

const AudioStream* FirstAudio(const AudioProbe& p) {
  for (const auto& s : p.Streams) {
    if (s.CodecType == "audio") return &s;
  }
  return nullptr;
}

Result<uint64_t> VolumeFreeSpace(const fs::path& dir) {
  std::error_code ec;
  const auto info = fs::space(dir, ec);
  if (ec) return Fail(Error::New(ec.message()));
  return static_cast<uint64_t>(info.available);
}

// The checks of a finished file against the stream it was made from.
Status VerifyOutput(const Context& ctx, const fs::path& out, const AudioStream& in, bool copied,
                    const FLACFormat& flac) {
  std::error_code ec;
  const auto size = fs::file_size(out, ec);
  if (ec) return Fail(NewJSError(codes::kFileReadFileError).Wrap(Error::New(ec.message())));
  if (size == 0) return Fail(Coded(codes::kConvertError, "prepared audio is empty"));
  auto probe = RunProbe(ctx, out);
  if (!probe) {
    if (ctx.Done()) return Fail(NewJSError(codes::kDownloadCanceledError).Wrap(ctx.Err()));
    return Fail(NewJSError(codes::kConvertError).Wrap(Error::Wrap("probe prepared audio", probe.error().err)));
  }
  if (probe->Streams.size() != 1 || probe->Streams[0].CodecType != "audio") {
    return Fail(Coded(codes::kConvertError, "unexpected output streams"));
  }
  const AudioStream& o = probe->Streams[0];
  if (o.SampleRate != in.SampleRate || o.Channels != in.Channels ||
      (!in.ChannelLayout.empty() && o.ChannelLayout != in.ChannelLayout)) {
    return Fail(Coded(codes::kConvertError, "audio rate or channel layout changed"));
  }
  if (copied && o.CodecName != in.CodecName) return Fail(Coded(codes::kConvertError, "audio codec changed during copy"));
  if (!copied && (o.CodecName != "flac" || Precision(o) < flac.Bits)) {
    return Fail(Coded(codes::kConvertError, "flac precision changed"));
  }
  return {};
}

}  // namespace

std::optional<AudioProbe> ParseAudioProbe(std::string_view json_text) {
  auto j = jsonx::TryParseOutside(json_text);
  if (!j || !j->is_object()) return std::nullopt;
  AudioProbe p;
  if (auto it = j->find("streams"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& sj : *it) {
      if (!sj.is_object()) return std::nullopt;
      AudioStream s;
      if (!TextField(sj, "codec_name", s.CodecName) || !TextField(sj, "codec_type", s.CodecType) ||
          !TextField(sj, "sample_rate", s.SampleRate) || !IntField(sj, "channels", s.Channels) ||
          !TextField(sj, "channel_layout", s.ChannelLayout) || !TextField(sj, "sample_fmt", s.SampleFmt) ||
          !IntField(sj, "bits_per_sample", s.BitsPerSample) ||
          !TextField(sj, "bits_per_raw_sample", s.BitsPerRawSample)) {
        return std::nullopt;
      }
      p.Streams.push_back(std::move(s));
    }
  }
  if (auto it = j->find("format"); it != j->end() && !it->is_null()) {
    if (!it->is_object() || !TextField(*it, "duration", p.Duration)) return std::nullopt;
  }
  return p;
}

std::string_view CopyExtension(std::string_view codec) {
  struct Row {
    std::string_view codec, ext;
  };
  static constexpr Row kRows[] = {
      {"aac", ".m4a"},       {"alac", ".m4a"},      {"mp3", ".mp3"},       {"flac", ".flac"},
      {"opus", ".ogg"},      {"vorbis", ".ogg"},    {"pcm_u8", ".wav"},    {"pcm_s16le", ".wav"},
      {"pcm_s24le", ".wav"}, {"pcm_s32le", ".wav"}, {"pcm_f32le", ".wav"}, {"pcm_f64le", ".wav"},
  };
  for (const Row& r : kRows) {
    if (r.codec == codec) return r.ext;
  }
  return "";
}

Result<FLACFormat> TranscriptionFLACFormat(const AudioStream& s) {
  auto refuse = [](const char* why) { return Fail(Coded(codes::kUnsupportedConvertType, why)); };
  if (s.Channels < 1 || s.Channels > 8) return refuse("flac channel layout unsupported");
  if (StartsWith(s.CodecName, "pcm_f")) return refuse("floating point pcm cannot be preserved in flac");
  const int64_t p = Precision(s);
  if (StartsWith(s.CodecName, "pcm_")) {
    if (p < 1 || p > 24) return refuse("pcm precision unsupported by bundled flac encoder");
  } else if (p > 24) {
    return refuse("audio precision exceeds flac compatibility policy");
  }
  if (p >= 1 && p <= 16) return FLACFormat{"s16", 16};
  return FLACFormat{"s32", 24};
}

Result<fs::path> PrepareTranscriptionAudio(const Context& ctx, const fs::path& input, const fs::path& work_dir,
                                           const std::function<void(std::string_view)>& on_stage,
                                           const PrepareOptions& options) {
  auto canceled = [&] { return Fail(NewJSError(codes::kDownloadCanceledError).Wrap(ctx.Err())); };
  auto probe = RunProbe(ctx, input);
  if (!probe) {
    if (ctx.Done()) return canceled();
    if (probe.error().undecodable) return Fail(NewJSError(codes::kGetMediaInfoError).Wrap(probe.error().err));
    return Fail(NewJSError(codes::kGetMediaInfoError)
                    .Wrap(Error::Format("probe audio: {}: {}", probe.error().err, probe.error().stderr_text)));
  }
  const AudioStream* found = FirstAudio(*probe);
  if (!found) return Fail(NewJSError(codes::kNoAudioError));
  const AudioStream in = *found;
  if (in.SampleRate.empty() || in.Channels <= 0) {
    return Fail(Coded(codes::kGetMediaInfoError, "audio stream without sample rate or channels"));
  }

  std::vector<std::string> argv = {media::ResolveTool("ffmpeg", media::CurrentToolVersions().FFMpeg).string(),
                                   "-nostdin", "-hide_banner", "-v", "error", "-y", "-i", input.string(),
                                   "-map", "0:a:0", "-map_metadata", "-1", "-vn", "-sn", "-dn",
                                   "-fflags", "+bitexact"};
  const std::string_view copy_ext = CopyExtension(in.CodecName);
  const bool copied = !copy_ext.empty();
  FLACFormat flac;
  fs::path out;
  if (copied) {
    argv.insert(argv.end(), {"-c:a", "copy"});
    out = work_dir / ("audio" + std::string(copy_ext));
  } else {
    auto format = TranscriptionFLACFormat(in);
    if (!format) return Fail(format.error());
    flac = *format;
    if (on_stage) on_stage("converting");
    const auto rate = ParseDouble(in.SampleRate);
    const auto duration = ParseDouble(probe->Duration);
    if (!rate || !duration || !std::isfinite(*rate) || !std::isfinite(*duration) || *rate <= 0 || *duration <= 0) {
      return Fail(Coded(codes::kGetMediaInfoError, "audio duration or sample rate unknown"));
    }
    const double estimate = static_cast<double>(in.Channels) * *rate * *duration * 4;
    if (!(estimate < kLargestEstimate)) return Fail(NewJSError(codes::kDiskFullError));
    auto free = options.free_space ? options.free_space(work_dir) : VolumeFreeSpace(work_dir);
    if (!free) return Fail(NewJSError(codes::kDiskPermissionError).Wrap(free.error()));
    if (static_cast<double>(*free) < estimate + static_cast<double>(kFreeSpaceMargin)) {
      return Fail(NewJSError(codes::kDiskFullError));
    }
    argv.insert(argv.end(), {"-c:a", "flac", "-sample_fmt", flac.SampleFmt, "-bits_per_raw_sample",
                             std::to_string(flac.Bits)});
    out = work_dir / "audio.flac";
  }
  argv.push_back(out.string());

  platform::ProcessOptions o;
  o.argv = std::move(argv);
  o.max_output = kMaxToolErrors;
  auto run = platform::Run(ctx, o);
  if (!run || !run->status.ok()) {
    if (ctx.Done()) return canceled();
    const Error err = run ? Error::Format("exit status {}", run->status.code) : run.error();
    const std::string output = run ? run->out + run->err : "";
    logging::Error("转录音轨准备失败", {{"input", input.string()}, {"err", err}, {"output", output}});
    if (output.find("No space left on device") != std::string::npos) {
      return Fail(NewJSError(codes::kDiskFullError).Wrap(err));
    }
    return Fail(NewJSError(codes::kConvertError)
                    .Wrap(Error::Format("prepare transcription audio: {}: {}", err, output)));
  }
  if (auto st = VerifyOutput(ctx, out, in, copied, flac); !st) return Fail(st.error());
  return out;
}

}  // namespace corvida::transcribe
