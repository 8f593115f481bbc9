/*
 * Maps file extensions to MIME types and back, and sorts frame sizes into quality classes. Two
 * tables are built on first use and kept for the life of the process, so later edits to the system
 * file go unnoticed. Extension lookups go through Table, and TypeByExtension builds on
 * MimeTypeByExtension. ExtensionByMimeType checks a short list of preferred extensions before it
 * turns to ReverseTable. The quality functions are pure arithmetic and share no state with the
 * tables.
 */
#include "core/media.h"
#include "core/stringx.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace corvida::media {
namespace {

constexpr const char* kMimeTypesPath = "/etc/mime.types";

// Used only when the system table is missing (the media-types package is not
// installed): the extensions the downloader itself produces or meets.
constexpr std::pair<std::string_view, std::string_view> kFallbackTypes[] = {
    {"3gp", "video/3gpp"},   {"aac", "audio/aac"},        {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},  {"bmp", "image/bmp"},        {"flac", "audio/flac"},
    {"flv", "video/x-flv"},  {"gif", "image/gif"},        {"heic", "image/heic"},
    {"jpeg", "image/jpeg"},  {"jpg", "image/jpeg"},       {"m3u8", "application/vnd.apple.mpegurl"},
    {"m4a", "audio/mp4"},    {"m4v", "video/mp4"},        {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"}, {"mp3", "audio/mpeg"},    {"mp4", "video/mp4"},
    {"mpd", "application/dash+xml"}, {"oga", "audio/ogg"}, {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},    {"opus", "audio/ogg"},       {"png", "image/png"},
    {"srt", "application/x-subrip"}, {"ts", "video/mp2t"}, {"vtt", "text/vtt"},
    {"wav", "audio/wav"},    {"weba", "audio/webm"},      {"webm", "video/webm"},
    {"webp", "image/webp"},  {"wmv", "video/x-ms-wmv"},
};

std::unordered_map<std::string, std::string> LoadTable() {
  std::ifstream in(kMimeTypesPath);
  if (!in) {
    std::unordered_map<std::string, std::string> fallback;
    for (auto [ext, type] : kFallbackTypes) fallback.emplace(ext, type);
    return fallback;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return detail::ParseMimeTypes(text.str());
}

const std::unordered_map<std::string, std::string>& Table() {
  static const auto& table = *new std::unordered_map<std::string, std::string>(LoadTable());  // never destroyed
  return table;
}

// Type → first extension listed for it.
const std::unordered_map<std::string, std::string>& ReverseTable() {
  static const auto& table = *new std::unordered_map<std::string, std::string>([] {
    std::unordered_map<std::string, std::string> out;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      // Cuts a comment off the line, whether it fills the line or follows the fields.
      if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
      std::istringstream fields(line);
      std::string type, ext;
      // Types listed without an extension are skipped. Since emplace never overwrites, a type
      // named on two lines keeps the extension from the first.
      if (fields >> type && fields >> ext) out.emplace(stringx::AsciiLower(type), "." + stringx::AsciiLower(ext));
    }
    return out;
  }());  // never destroyed
  return table;
}

}  // namespace

namespace detail {

// Splits each line on whitespace: the first field is the type and the rest are its extensions. The
// line "video/mp4 mp4 mpg4" therefore adds two entries with the same value. The type keeps the
// case it has in the text; only the keys are lowered.
std::unordered_map<std::string, std::string> ParseMimeTypes(std::string_view text) {
  std::unordered_map<std::string, std::string> table;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    std::string type, ext;
    // Blank and comment-only lines yield no type.
    if (!(fields >> type)) continue;
    while (fields >> ext) table.emplace(stringx::AsciiLower(ext), type);
  }
  return table;
}

}  // namespace detail

std::string MimeTypeByExtension(std::string_view ext) {
  // Removes one dot at most, so "." ends up empty and returns "" below.
  if (ext.starts_with('.')) ext.remove_prefix(1);
  if (ext.empty()) return {};
  const auto& table = Table();
  auto it = table.find(stringx::AsciiLower(ext));
  return it == table.end() ? std::string() : it->second;
}

std::string ExtensionByMimeType(std::string_view content_type) {
  // Without a semicolon, find returns npos and substr keeps the whole text. "Video/MP4 ; x=1"
  // becomes "video/mp4 " here, and the trimming below removes the space.
  std::string type = stringx::AsciiLower(content_type.substr(0, content_type.find(';')));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(type.begin());
  // mime.types lists some types' rare extensions first.
  static constexpr std::pair<std::string_view, std::string_view> kPreferred[] = {
      {"audio/mpeg", ".mp3"}, {"image/jpeg", ".jpg"}, {"audio/mp4", ".m4a"}, {"video/mp2t", ".ts"},
      {"video/quicktime", ".mov"}, {"audio/ogg", ".ogg"}, {"video/x-matroska", ".mkv"}, {"text/vtt", ".vtt"}};
  // The comparison is exact against the lowered type, so entries in kPreferred must be lower-case.
  for (const auto& [t, ext] : kPreferred) {
    if (type == t) return std::string(ext);
  }
  const auto& table = ReverseTable();
  auto it = table.find(type);
  return it == table.end() ? std::string() : it->second;
}

std::string TypeByExtension(std::string_view ext) {
  // Lowered because ParseMimeTypes leaves the type's case alone, and the comparisons below are
  // exact.
  std::string mime = stringx::AsciiLower(MimeTypeByExtension(ext));
  // HLS playlists are registered as application types but hold video.
  if (mime == "application/x-mpegurl" || mime == "application/vnd.apple.mpegurl") return "video";
  // An unknown extension gives an empty string, which passes through unchanged.
  return mime.substr(0, mime.find('/'));
}

std::string GetVideoQualityText(int64_t quality) {
  switch (quality) {
    case 0: return "Unknown";
    case 1440: return "2K";
    case 2160: return "4K";
    case 4320: return "8K";
    // Takes any other number, not just the standard classes: 718 gives "718p".
    default: return fmt::format("{}p", quality);
  }
}

int64_t CalculateVideoQuality(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return 0;
  // The shorter side makes orientation irrelevant: 1080×1920 and 1920×1080 both give 1080.
  const int64_t side = std::min(width, height);
  int64_t best = kStandardQualities.front();
  int64_t best_distance = std::abs(side - best);
  for (int64_t q : kStandardQualities) {
    // The strict comparison keeps the earlier, larger entry on a tie, which relies on
    // kStandardQualities being sorted largest first. A side of 900 is 180 away from both 1080 and
    // 720 and gives 1080. The final 0 competes as well: a side of 60 is 84 from 144 but 60 from 0,
    // so it gives 0.
    if (const int64_t d = std::abs(side - q); d < best_distance) {
      best = q;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace corvida::media
