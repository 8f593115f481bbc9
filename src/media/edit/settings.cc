#include "media/edit/settings.h"

#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "core/records/client_codes.h"
#include "core/records/json_fields.h"

namespace corvida::media::edit {

using records::Key;

CORVIDA_JSON_RECORD(VideoEditSceneFillSettings, Key("type", &R::Type), Key("arg", &R::Arg))
CORVIDA_JSON_RECORD(VideoEditSceneSettings, Key("horizontalMirror", &R::HorizontalMirror), Key("scale", &R::Scale),
                    Key("fill", &R::Fill))
CORVIDA_JSON_RECORD(VideoEditFilterSettings, Key("lutsPath", &R::LutsPath))
CORVIDA_JSON_RECORD(VideoEditAudioSettings, Key("mute", &R::Mute), Key("removeSilence", &R::RemoveSilence),
                    Key("minSilenceTime", &R::MinSilenceTime))
CORVIDA_JSON_RECORD(VideoEditOpeningEndingSettings, Key("trim", &R::Trim), Key("startDuration", &R::StartDuration),
                    Key("endDuration", &R::EndDuration), Key("openingFileinfo", &R::OpeningFileinfo),
                    Key("endingFileinfo", &R::EndingFileinfo))
CORVIDA_JSON_RECORD(VideoEditElementSettings, Key("elementFilePath", &R::ElementFilePath),
                    Key("positionX", &R::PositionX), Key("positionY", &R::PositionY), Key("size", &R::Size),
                    Key("transparency", &R::Transparency), Key("width", &R::Width), Key("height", &R::Height))
CORVIDA_JSON_RECORD(VideoEditSpeedSettings, Key("speed", &R::Speed))
CORVIDA_JSON_RECORD(VideoEditSettings, Key("scene", &R::Scene), Key("filter", &R::Filter), Key("audio", &R::Audio),
                    Key("videoEditOpeningEndingSettings", &R::OpeningEnding),
                    Key("videoEditElementSettings", &R::Element), Key("videoEditSpeedSettings", &R::Speed))

const std::vector<LutEntry>& LutsCatalog() {
  static const std::vector<LutEntry> kEntries = {
      {"None", "无"},           {"F-8130-STD", "自然原色"}, {"W-8200-STD", "清透日常"}, {"F-8630-STD", "柔和肤色"},
      {"W-8650-STD", "暖光生活"}, {"F-8900-STD", "明亮人像"}, {"W-9200-STD", "清亮通透"}, {"F-9550-STD", "通透肤感"},
      {"C-8690-STD", "柔暖胶片"}, {"C-9350-STD", "冷调胶片"}, {"X-9330-STD", "质感对比"}, {"X-8580-STD", "冷感层次"},
      {"H-9010-STD", "复古氛围"},
  };
  return kEntries;
}

namespace {

std::optional<double> PositiveNumber(std::string_view text) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  for (char c : text) {
    if ((c < '0' || c > '9') && c != '.') return std::nullopt;
  }
  try {
    size_t used = 0;
    double v = std::stod(std::string(text), &used);
    if (used != text.size() || !std::isfinite(v) || v <= 0) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Box-blur parameters: up to six numbers separated by ':'.
bool IsValidBlurArg(std::string_view arg) {
  if (arg.empty() || arg.size() > 40) return false;
  int parts = 1;
  bool digit = false;
  for (char c : arg) {
    if (c == ':') {
      if (!digit) return false;
      digit = false;
      ++parts;
    } else if ((c >= '0' && c <= '9') || c == '.') {
      digit = digit || c != '.';
    } else {
      return false;
    }
  }
  return digit && parts <= 6;
}

Status Invalid(std::string detail) {
  return Fail(NewJSError(codes::kInvalidParameterError).WithDetail(std::move(detail)));
}

bool InRange(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

}  // namespace

std::optional<std::pair<double, double>> ParseRatio(std::string_view scale) {
  auto colon = scale.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto w = PositiveNumber(scale.substr(0, colon));
  auto h = PositiveNumber(scale.substr(colon + 1));
  if (!w || !h) return std::nullopt;
  double r = *w / *h;
  if (r < 0.1 || r > 10) return std::nullopt;
  return std::pair{*w, *h};
}

bool IsValidColor(std::string_view color) {
  if (color.empty()) return false;
  if (color.front() == '#') {
    if (color.size() != 7 && color.size() != 9) return false;
    for (char c : color.substr(1)) {
      if (!Hex(c)) return false;
    }
    return true;
  }
  if (color.size() > 32) return false;
  for (char c : color) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

Status Validate(const VideoEditSettings& s) {
  const auto& scene = s.Scene;
  if (scene.Scale != "origin" && !ParseRatio(scene.Scale)) {
    return Invalid("scene.scale must be \"origin\" or two positive numbers \"w:h\" with a ratio between 0.1 and 10");
  }
  if (scene.Fill.Type == kFillColor && !scene.Fill.Arg.empty() && !IsValidColor(scene.Fill.Arg)) {
    return Invalid("scene.fill.arg must be a colour name or #RRGGBB[AA]");
  }
  if (scene.Fill.Type == kFillBlur && !scene.Fill.Arg.empty() && !IsValidBlurArg(scene.Fill.Arg)) {
    return Invalid("scene.fill.arg must be box-blur numbers separated by \":\"");
  }
  if (s.Audio.RemoveSilence && !InRange(s.Audio.MinSilenceTime, 0.1, 3600)) {
    return Invalid("audio.minSilenceTime must be between 0.1 and 3600");
  }
  const auto& oe = s.OpeningEnding;
  if (oe.Trim && (!InRange(oe.StartDuration, 0, 86400) || !InRange(oe.EndDuration, 0, 86400))) {
    return Invalid("videoEditOpeningEndingSettings.startDuration and endDuration must be between 0 and 86400");
  }
  for (const auto* clip : {&oe.OpeningFileinfo, &oe.EndingFileinfo}) {
    if (*clip && ((*clip)->FilePath.empty() || (*clip)->Duration < 0)) {
      return Invalid("videoEditOpeningEndingSettings opening and ending need a file path and a duration");
    }
  }
  const auto& el = s.Element;
  if (!el.ElementFilePath.empty()) {
    if (!InRange(el.PositionX, 0, 100) || !InRange(el.PositionY, 0, 100)) {
      return Invalid("videoEditElementSettings.positionX and positionY must be between 0 and 100");
    }
    if (!InRange(el.Size, 0.1, 100)) return Invalid("videoEditElementSettings.size must be between 0.1 and 100");
    if (!InRange(el.Transparency, 0, 100)) {
      return Invalid("videoEditElementSettings.transparency must be between 0 and 100");
    }
    if (el.Width <= 0 || el.Height <= 0 || el.Width > 100000 || el.Height > 100000) {
      return Invalid("videoEditElementSettings.width and height must be between 1 and 100000");
    }
  }
  if (!InRange(s.Speed.Speed, 0.25, 16)) return Invalid("videoEditSpeedSettings.speed must be between 0.25 and 16");
  return {};
}

std::string VideoEditSettings::String() const {
  std::vector<std::string> parts;
  if (Scene.HorizontalMirror) parts.push_back("水平镜像");
  parts.push_back("画面比例=" + Scene.Scale);
  if (Scene.Scale != "origin") {
    if (Scene.Fill.Type == kFillColor) parts.push_back("颜色背景");
    if (Scene.Fill.Type == kFillBlur) parts.push_back("模糊虚化");
    if (Scene.Fill.Type == kFillImage) parts.push_back("图片背景");
  }
  if (!Filter.LutsPath.empty()) {
    std::string id = std::filesystem::path(Filter.LutsPath).filename().string();
    if (id.size() > 5 && id.ends_with(".cube")) id.resize(id.size() - 5);
    std::string name;
    for (const auto& e : LutsCatalog()) {
      if (e.id == id) name = e.name;
    }
    parts.push_back("滤镜=" + name);
  }
  if (Audio.Mute) parts.push_back("原视频静音");
  if (Audio.RemoveSilence) parts.push_back(fmt::format("剔除无声片段={:f}", Audio.MinSilenceTime));
  if (OpeningEnding.Trim) parts.push_back("去除片头片尾");
  if (OpeningEnding.OpeningFileinfo) parts.push_back("添加片头");
  if (OpeningEnding.EndingFileinfo) parts.push_back("添加片尾");
  if (Speed.Speed != 1) parts.push_back(fmt::format("视频倍速={:f}", Speed.Speed));
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

}  // namespace corvida::media::edit
