#include "transcribe/prepare.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errs.h"
#include "core/records/client_codes.h"
#include "support/temp_dir.h"
#include "unit/media/fixtures.h"

namespace corvida::transcribe {
namespace {

namespace fs = std::filesystem;
using media::testing::Cat;
using media::testing::FFmpeg;
using media::testing::kAudioIn;

// The fields of the first stream of a file, as the preparation reads them.
AudioStream ProbeFirst(const fs::path& p) {
  platform::ProcessOptions o;
  o.argv = {"ffprobe", "-v", "error", "-show_entries",
            "stream=codec_type,codec_name,sample_rate,channels,channel_layout,sample_fmt,bits_per_sample,"
            "bits_per_raw_sample",
            "-of", "json", p.string()};
  auto r = platform::Run(Context::Background(), o);
  if (!r) return {};
  auto probe = ParseAudioProbe(r->out);
  if (!probe || probe->Streams.empty()) return {};
  return probe->Streams[0];
}

class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    media::SetToolVersionProvider([] { return media::ToolVersions{}; });
    fs::create_directories(work_);
  }
  void TearDown() override { media::SetToolVersionProvider(nullptr); }

  Result<fs::path> Prepare(const fs::path& input, const PrepareOptions& opts = {}) {
    return PrepareTranscriptionAudio(Context::Background(), input, work_, [this](std::string_view s) {
      stages_.emplace_back(s);
    }, opts);
  }

  testing::TempDir dir_;
  fs::path work_ = dir_ / "work";
  std::vector<std::string> stages_;
};

struct KeptCase {
  const char* name;
  std::vector<std::string> encode;  // codec options of the input
  const char* input;
  const char* codec;
  const char* output;
};

TEST_F(PrepareTest, AcceptedCodecsAreCopiedUnchanged) {
  const std::vector<KeptCase> cases = {
      {"aac", {"-c:a", "aac"}, "in.mp4", "aac", "audio.m4a"},
      {"mp3", {"-c:a", "libmp3lame"}, "in.mp3", "mp3", "audio.mp3"},
      {"opus", {"-c:a", "libopus"}, "in.webm", "opus", "audio.ogg"},
      {"pcm24le", {"-c:a", "pcm_s24le"}, "in.wav", "pcm_s24le", "audio.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = dir_ / c.input;
    FFmpeg(Cat(Cat(kAudioIn, c.encode), {in.string()}));
    stages_.clear();
    auto out = Prepare(in);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->filename(), c.output);
    EXPECT_EQ(ProbeFirst(*out).CodecName, c.codec);
    EXPECT_TRUE(stages_.empty());  // nothing was converted
  }
}

TEST_F(PrepareTest, AacWithVideoKeepsOnlyTheSoundInM4a) {
  const fs::path in = dir_ / "clip.mp4";
  media::testing::MakeMP4(in);
  auto out = Prepare(in);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->filename(), "audio.m4a");
  const AudioStream s = ProbeFirst(*out);
  EXPECT_EQ(s.CodecType, "audio");
  EXPECT_EQ(s.CodecName, "aac");
}

struct FlacCase {
  const char* codec;  // big-endian PCM in AIFF is not on the copy list
  const char* sample_fmt;
  const char* raw_bits;
};

TEST_F(PrepareTest, OtherPcmBecomesLosslessFlac) {
  for (const FlacCase& c : {FlacCase{"pcm_s24be", "s32", "24"}, FlacCase{"pcm_s16be", "s16", "16"}}) {
    SCOPED_TRACE(c.codec);
    const fs::path in = dir_ / (std::string(c.codec) + ".aiff");
    FFmpeg(Cat(kAudioIn, {"-c:a", c.codec, in.string()}));
    stages_.clear();
    auto out = Prepare(in);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->filename(), "audio.flac");
    const AudioStream s = ProbeFirst(*out);
    EXPECT_EQ(s.CodecName, "flac");
    EXPECT_EQ(s.SampleFmt, c.sample_fmt);
    EXPECT_EQ(s.BitsPerRawSample, c.raw_bits);
    EXPECT_EQ(stages_, std::vector<std::string>{"converting"});
  }
}

TEST_F(PrepareTest, RefusalsCarryTheirCodes) {
  const fs::path float_pcm = dir_ / "float.aiff";
  FFmpeg(Cat(kAudioIn, {"-c:a", "pcm_f32be", float_pcm.string()}));
  const fs::path silent = dir_ / "silent.mp4";
  media::testing::MakeVideoOnlyMP4(silent);
  const fs::path text = dir_ / "notes.txt";
  testing::WriteFile(text, "not media at all\n");

  struct Case {
    fs::path input;
    std::string_view code;
    const char* text;
  };
  for (const Case& c : {Case{float_pcm, codes::kUnsupportedConvertType, "floating point pcm cannot be preserved"},
                        Case{silent, codes::kNoAudioError, ""}, Case{text, codes::kGetMediaInfoError, "probe audio"},
                        Case{dir_ / "missing.wav", codes::kGetMediaInfoError, "probe audio"}}) {
    SCOPED_TRACE(c.input.string());
    auto out = Prepare(c.input);
    ASSERT_FALSE(out);
    EXPECT_TRUE(errs::Is(out.error(), c.code)) << out.error().Text();
    EXPECT_NE(errs::ErrorChain(out.error()).find(c.text), std::string::npos) << errs::ErrorChain(out.error());
  }
  EXPECT_TRUE(fs::is_empty(work_));
}

TEST_F(PrepareTest, ConversionNeedsRoomForTheEstimate) {
  const fs::path in = dir_ / "pcm.aiff";
  FFmpeg(Cat(kAudioIn, {"-c:a", "pcm_s24be", in.string()}));
  // 1 s of mono 44.1 kHz: 176400 bytes estimated, plus the 16 MiB margin.
  const uint64_t needed = 44100 * 4 + (16u << 20);
  fs::path seen;
  PrepareOptions tight{[&](const fs::path& d) -> Result<uint64_t> {
    seen = d;
    return needed - 1;
  }};
  auto out = Prepare(in, tight);
  ASSERT_FALSE(out);
  EXPECT_TRUE(errs::Is(out.error(), codes::kDiskFullError)) << out.error().Text();
  EXPECT_EQ(seen, work_);

  PrepareOptions unreadable{[](const fs::path&) -> Result<uint64_t> { return Fail(Error::New("denied")); }};
  out = Prepare(in, unreadable);
  ASSERT_FALSE(out);
  EXPECT_TRUE(errs::Is(out.error(), codes::kDiskPermissionError)) << out.error().Text();

  PrepareOptions enough{[&](const fs::path&) -> Result<uint64_t> { return needed + 1; }};
  out = Prepare(in, enough);
  ASSERT_TRUE(out) << out.error().Text();
}

TEST_F(PrepareTest, CancelledContextIsACancel) {
  const fs::path in = dir_ / "in.m4a";
  media::testing::MakeM4A(in);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel.Cancel();
  auto out = PrepareTranscriptionAudio(ctx, in, work_, nullptr);
  ASSERT_FALSE(out);
  EXPECT_TRUE(errs::Is(out.error(), codes::kDownloadCanceledError)) << out.error().Text();
}

TEST(FlacFormat, PrecisionRules) {
  struct Case {
    AudioStream s;
    std::string fmt;     // "" = refused
    std::string reason;  // text of the refusal
  };
  auto stream = [](std::string codec, int64_t channels, int64_t bits, std::string raw) {
    AudioStream s;
    s.CodecName = std::move(codec);
    s.Channels = channels;
    s.BitsPerSample = bits;
    s.BitsPerRawSample = std::move(raw);
    return s;
  };
  const std::vector<Case> cases = {
      {stream("pcm_s16be", 2, 16, ""), "s16/16", ""},
      {stream("pcm_s24be", 2, 24, ""), "s32/24", ""},
      {stream("pcm_s24be", 2, 32, "24"), "s32/24", ""},  // raw bits win
      {stream("pcm_s32be", 2, 32, ""), "", "pcm precision unsupported by bundled flac encoder"},
      {stream("pcm_s16be", 2, 0, ""), "", "pcm precision unsupported by bundled flac encoder"},
      {stream("pcm_f32be", 2, 32, ""), "", "floating point pcm cannot be preserved in flac"},
      {stream("wmav2", 2, 0, ""), "s32/24", ""},  // unknown precision: the wide format
      {stream("wmalossless", 2, 0, "16"), "s16/16", ""},
      {stream("truehd", 2, 0, "32"), "", "audio precision exceeds flac compatibility policy"},
      {stream("ac3", 9, 0, ""), "", "flac channel layout unsupported"},
      {stream("ac3", 0, 0, ""), "", "flac channel layout unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s.CodecName + " " + c.s.BitsPerRawSample);
    auto f = TranscriptionFLACFormat(c.s);
    if (c.fmt.empty()) {
      ASSERT_FALSE(f);
      EXPECT_TRUE(errs::Is(f.error(), codes::kUnsupportedConvertType));
      EXPECT_NE(errs::ErrorChain(f.error()).find(c.reason), std::string::npos) << errs::ErrorChain(f.error());
    } else {
      ASSERT_TRUE(f) << f.error().Text();
      EXPECT_EQ(f->SampleFmt + "/" + std::to_string(f->Bits), c.fmt);
    }
  }
}

TEST(AudioProbe, WrongKindsDoNotDecode) {
  EXPECT_TRUE(ParseAudioProbe(R"({"streams":[{"codec_type":"audio","channels":2,"sample_rate":"48000"}],
                                  "format":{"duration":"1.5"}})"));
  EXPECT_FALSE(ParseAudioProbe(R"({"streams":[{"channels":"2"}]})"));
  EXPECT_FALSE(ParseAudioProbe(R"({"streams":{}})"));
  EXPECT_FALSE(ParseAudioProbe("not json"));
}

}  // namespace
}  // namespace corvida::transcribe
