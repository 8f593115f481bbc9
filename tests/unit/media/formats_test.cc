#include "media/convert/formats.h"

#include <gtest/gtest.h>

#include "core/stringx.h"

namespace corvida::media {
namespace {

using Strings = std::vector<std::string>;

std::vector<std::string> Names(const std::vector<FormatInfo>& rows) {
  Strings out;
  for (const auto& r : rows) out.push_back(r.Name);
  return out;
}

TEST(FormatsTest, ListsHoldTheOfferedFormatsInOrder) {
  EXPECT_EQ(Names(VideoFormats()), (Strings{"MP4", "MKV", "MOV", "WEBM", "AVI", "FLV", "TS", "MPG", "MPEG", "WMV",
                                            "OGV", "3GP", "SWF", "VOB", "3G2"}));
  EXPECT_EQ(Names(AudioFormats()), (Strings{"MP3", "AAC", "M4A", "WAV", "FLAC", "OPUS", "OGG", "OGA", "AIF", "AIFF",
                                            "WMA", "ALAC", "iPhone Ringtone", "MP2", "AMR", "MMF"}));
  EXPECT_EQ(Names(ImageFormats()), (Strings{"JPEG", "JPG", "PNG", "BMP", "TIFF", "WEBP", "GIF", "TGA", "AVIF", "EXR",
                                            "ICO", "HEIC", "HEICS", "HEIF", "HEIFS", "HIF"}));
}

TEST(FormatsTest, RowsDeriveIdentifierValueAndExtensionFromTheName) {
  for (const auto* rows : {&VideoFormats(), &AudioFormats(), &ImageFormats()}) {
    for (const auto& r : *rows) {
      std::string id = r.Name == "iPhone Ringtone" ? "m4r" : stringx::AsciiLower(r.Name);
      EXPECT_EQ(r.Identifier, id) << r.Name;
      EXPECT_EQ(r.Value, id) << r.Name;
      EXPECT_EQ(r.Extension, "." + id) << r.Name;
    }
  }
}

TEST(FormatsTest, OnlyTheListedRowsCarryExtraOptions) {
  std::map<std::string, Strings> extras;
  for (const auto* rows : {&VideoFormats(), &AudioFormats(), &ImageFormats()}) {
    for (const auto& r : *rows) {
      if (!r.ExtraArgs.empty()) extras[r.Extension] = r.ExtraArgs;
    }
  }
  EXPECT_EQ(extras, (std::map<std::string, Strings>{
                        {".3g2", {"-s", "1408x1152", "-ar", "8000", "-ac", "1"}},
                        {".alac", {"-c:a", "alac"}},
                        {".m4r", {"-f", "ipod"}},
                        {".amr", {"-ar", "8000", "-ac", "1"}},
                        {".mmf", {"-ar", "8000", "-ac", "1"}},
                        {".ico", {"-vf", "scale='min(256,iw):min(256,ih)'"}},
                    }));
}

TEST(FormatsTest, CopyCodecTableRows) {
  const auto& t = FormatCopyCodecs();
  EXPECT_EQ(t.size(), 32u);
  EXPECT_EQ(t.at("mp4"), (Strings{"h264", "hevc", "av1", "aac", "mp3", "alac"}));
  EXPECT_EQ(t.at("mkv"), (Strings{"h264", "hevc", "vp8", "vp9", "av1", "aac", "opus", "flac", "alac", "mp3", "ac3"}));
  EXPECT_EQ(t.at("avi"), (Strings{"mpeg4", "h264", "mp3", "ac3"}));
  EXPECT_EQ(t.at("webm"), (Strings{"vp8", "vp9", "av1", "opus", "vorbis"}));
  EXPECT_EQ(t.at("mpg"), t.at("mpeg"));
  EXPECT_EQ(t.at("m4a"), t.at("m4r"));
  EXPECT_EQ(t.at("aif"), t.at("aiff"));
  EXPECT_EQ(t.at("mmf"), (Strings{"adpcm", "amr_nb"}));
  // Every offered video and audio format has a row.
  for (const auto* rows : {&VideoFormats(), &AudioFormats()}) {
    for (const auto& r : *rows) EXPECT_TRUE(t.contains(r.Identifier)) << r.Identifier;
  }
}

TEST(FormatsTest, ContainerAudioCodecsAndEncoders) {
  EXPECT_EQ(ContainerAudioCodecs().at("mp4"), (Strings{"aac", "mp3", "alac"}));
  EXPECT_EQ(ContainerAudioCodecs().at("webm"), (Strings{"libopus", "vorbis"}));
  EXPECT_EQ(ContainerAudioCodecs().at("mkv"), (Strings{"aac", "libopus", "flac", "alac", "mp3", "ac3"}));
  EXPECT_EQ(ContainerAudioCodecs().size(), 3u);

  const auto& e = FormatEncoders();
  struct Case {
    const char* ext;
    const char* encoder;
  };
  for (auto c : {Case{"mp4", "libx264"}, Case{"ts", "libx264"}, Case{"webm", "libvpx"}, Case{"avi", "mpeg4"},
                 Case{"swf", "flv"}, Case{"vob", "mpeg2video"}, Case{"wmv", "wmv2"}, Case{"ogv", "libtheora"},
                 Case{"3g2", "h263"}, Case{"gif", "gif"}, Case{"mp3", "libmp3lame"}, Case{"m4r", "aac"},
                 Case{"wav", "pcm_s16le"}, Case{"opus", "libopus"}, Case{"oga", "libvorbis"},
                 Case{"aiff", "pcm_s16be"}, Case{"wma", "wmav2"}, Case{"amr", "libopencore_amrnb"},
                 Case{"mmf", "adpcm_ms"}}) {
    EXPECT_EQ(e.at(c.ext), c.encoder) << c.ext;
  }
  EXPECT_EQ(e.size(), 32u);
  // The pipeline looks the encoder up with a container's first audio codec.
  EXPECT_EQ(e.at(ContainerAudioCodecs().at("mp4").front()), "aac");
  EXPECT_FALSE(e.contains(ContainerAudioCodecs().at("webm").front()));
}

TEST(FormatsTest, NeedTranscode) {
  struct Case {
    const char* codec;
    const char* ext;
    bool need;
  };
  for (auto c : {Case{"h264", "mp4", false}, Case{"H264", "MP4", false}, Case{"aac", "avi", true},
                 Case{"mp3", "avi", false}, Case{"opus", "mp4", true}, Case{"opus", "mkv", false},
                 Case{"vp9", "webm", false}, Case{"h264", "webm", true}, Case{"aac", "xyz", true},
                 Case{"gif", "gif", false}, Case{"", "mp4", true}}) {
    EXPECT_EQ(NeedTranscode(c.codec, c.ext), c.need) << c.codec << " -> " << c.ext;
  }
}

TEST(FormatsTest, OutputMediaType) {
  struct Case {
    const char* name;
    const char* type;
    bool ok;
  };
  for (auto c : {Case{"a.mp4", "video", true}, Case{"A.MKV", "video", true}, Case{"x.m4r", "audio", true},
                 Case{"song.flac", "audio", true}, Case{"p.HEIC", "image", true}, Case{"p.ico", "image", true},
                 Case{"noext", "", false}, Case{"a.txt", "", false}, Case{"dir.mp4/file", "", false}}) {
    auto [type, ok] = OutputMediaType(c.name);
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(ok, c.ok) << c.name;
  }
}

}  // namespace
}  // namespace corvida::media
