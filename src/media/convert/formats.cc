#include "media/convert/formats.h"

#include <algorithm>
#include <cctype>

#include "core/stringx.h"
#include "utils/filename.h"

namespace corvida::media {
namespace {

FormatInfo Row(std::string name, std::vector<std::string> extra = {}) {
  std::string id = stringx::AsciiLower(name);
  return {name, id, id, std::move(extra), "." + id};
}

}  // namespace

const std::vector<FormatInfo>& VideoFormats() {
  static const std::vector<FormatInfo> kRows = {
      Row("MP4"), Row("MKV"), Row("MOV"), Row("WEBM"), Row("AVI"), Row("FLV"), Row("TS"), Row("MPG"),
      Row("MPEG"), Row("WMV"), Row("OGV"), Row("3GP"), Row("SWF"), Row("VOB"),
      Row("3G2", {"-s", "1408x1152", "-ar", "8000", "-ac", "1"}),
  };
  return kRows;
}

const std::vector<FormatInfo>& AudioFormats() {
  static const std::vector<FormatInfo> kRows = [] {
    std::vector<FormatInfo> rows = {
        Row("MP3"), Row("AAC"), Row("M4A"), Row("WAV"), Row("FLAC"), Row("OPUS"), Row("OGG"), Row("OGA"),
        Row("AIF"), Row("AIFF"), Row("WMA"), Row("ALAC", {"-c:a", "alac"}),
    };
    rows.push_back({"iPhone Ringtone", "m4r", "m4r", {"-f", "ipod"}, ".m4r"});
    rows.push_back(Row("MP2"));
    rows.push_back(Row("AMR", {"-ar", "8000", "-ac", "1"}));
    rows.push_back(Row("MMF", {"-ar", "8000", "-ac", "1"}));
    return rows;
  }();
  return kRows;
}

const std::vector<FormatInfo>& ImageFormats() {
  static const std::vector<FormatInfo> kRows = {
      Row("JPEG"), Row("JPG"), Row("PNG"), Row("BMP"), Row("TIFF"), Row("WEBP"), Row("GIF"), Row("TGA"),
      Row("AVIF"), Row("EXR"), Row("ICO", {"-vf", "scale='min(256,iw):min(256,ih)'"}), Row("HEIC"),
      Row("HEICS"), Row("HEIF"), Row("HEIFS"), Row("HIF"),
  };
  return kRows;
}

const std::map<std::string, std::vector<std::string>, std::less<>>& FormatCopyCodecs() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> kTable = {
      {"mp4", {"h264", "hevc", "av1", "aac", "mp3", "alac"}},
      {"mkv", {"h264", "hevc", "vp8", "vp9", "av1", "aac", "opus", "flac", "alac", "mp3", "ac3"}},
      {"mov", {"h264", "hevc", "aac", "alac", "mp3"}},
      {"webm", {"vp8", "vp9", "av1", "opus", "vorbis"}},
      {"avi", {"mpeg4", "h264", "mp3", "ac3"}},
      {"flv", {"flv1", "h264", "aac", "mp3"}},
      {"ts", {"h264", "hevc", "aac", "ac3", "mp2"}},
      {"mpg", {"mpeg1video", "mpeg2video", "mp2", "mp3"}},
      {"mpeg", {"mpeg1video", "mpeg2video", "mp2", "mp3"}},
      {"wmv", {"wmv1", "wmv2", "wmv3", "wma"}},
      {"ogv", {"theora", "vorbis"}},
      {"3gp", {"h263", "h264", "aac", "amr_nb", "amr_wb"}},
      {"swf", {"flv1", "mp3", "adpcm_swf"}},
      {"vob", {"mpeg2video", "ac3", "mp2", "mp3"}},
      {"3g2", {"h263", "h264", "aac", "amr_nb"}},
      {"gif", {"gif"}},
      {"mp3", {"mp3"}},
      {"aac", {"aac"}},
      {"m4a", {"aac", "alac"}},
      {"m4r", {"aac", "alac"}},
      {"wav", {"pcm_s16le", "pcm_s24le"}},
      {"flac", {"flac"}},
      {"opus", {"opus"}},
      {"ogg", {"vorbis", "opus", "flac"}},
      {"oga", {"vorbis", "opus"}},
      {"aif", {"pcm_s16be"}},
      {"aiff", {"pcm_s16be"}},
      {"wma", {"wma"}},
      {"alac", {"alac"}},
      {"mp2", {"mp2"}},
      {"amr", {"amr_nb"}},
      {"mmf", {"adpcm", "amr_nb"}},
  };
  return kTable;
}

const std::map<std::string, std::vector<std::string>, std::less<>>& ContainerAudioCodecs() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> kTable = {
      {"mp4", {"aac", "mp3", "alac"}},
      {"webm", {"libopus", "vorbis"}},
      {"mkv", {"aac", "libopus", "flac", "alac", "mp3", "ac3"}},
  };
  return kTable;
}

const std::map<std::string, std::string, std::less<>>& FormatEncoders() {
  static const std::map<std::string, std::string, std::less<>> kTable = {
      {"mp4", "libx264"},    {"mkv", "libx264"},   {"mov", "libx264"},    {"ts", "libx264"},
      {"webm", "libvpx"},    {"avi", "mpeg4"},     {"flv", "flv"},        {"swf", "flv"},
      {"mpg", "mpeg2video"}, {"mpeg", "mpeg2video"}, {"vob", "mpeg2video"}, {"wmv", "wmv2"},
      {"ogv", "libtheora"},  {"3gp", "h263"},      {"3g2", "h263"},       {"gif", "gif"},
      {"mp3", "libmp3lame"}, {"aac", "aac"},       {"m4a", "aac"},        {"m4r", "aac"},
      {"wav", "pcm_s16le"},  {"flac", "flac"},     {"opus", "libopus"},   {"ogg", "libvorbis"},
      {"oga", "libvorbis"},  {"aif", "pcm_s16be"}, {"aiff", "pcm_s16be"}, {"wma", "wmav2"},
      {"alac", "alac"},      {"mp2", "mp2"},       {"amr", "libopencore_amrnb"}, {"mmf", "adpcm_ms"},
  };
  return kTable;
}

bool NeedTranscode(std::string_view codec, std::string_view ext) {
  const auto& table = FormatCopyCodecs();
  auto it = table.find(stringx::AsciiLower(ext));
  if (it == table.end()) return true;
  const std::string c = stringx::AsciiLower(codec);
  return std::find(it->second.begin(), it->second.end(), c) == it->second.end();
}

std::pair<std::string, bool> OutputMediaType(std::string_view name) {
  const std::string ext = stringx::AsciiLower(utils::FileExt(name));
  if (ext.empty()) return {"", false};
  for (auto [type, rows] : {std::pair{"video", &VideoFormats()}, std::pair{"audio", &AudioFormats()},
                            std::pair{"image", &ImageFormats()}}) {
    for (const auto& r : *rows) {
      if (r.Extension == ext) return {type, true};
    }
  }
  return {"", false};
}

}  // namespace corvida::media
