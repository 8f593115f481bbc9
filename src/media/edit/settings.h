#pragma once
// What the user chose in the editor for a batch of videos: the records the
// page sends, their checks, and the one-line description used in usage
// events.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/records/types.h"

namespace corvida::media::edit {

inline constexpr int64_t kFillColor = 1;
inline constexpr int64_t kFillBlur = 2;
inline constexpr int64_t kFillImage = 3;

/// The area around the picture when the canvas has another shape.
struct VideoEditSceneFillSettings {
  int64_t Type = 0;  ///< "type": 1 colour, 2 blurred copy, 3 image, other: none
  std::string Arg;   ///< "arg": colour, box-blur parameters or image path
};

struct VideoEditSceneSettings {
  bool HorizontalMirror = false;        ///< "horizontalMirror"
  std::string Scale = "origin";         ///< "scale": "origin" or "W:H" ("9:16", "21:9", ...)
  VideoEditSceneFillSettings Fill;      ///< "fill"
};

struct VideoEditFilterSettings {
  std::string LutsPath;  ///< "lutsPath": a 3D look-up table file, empty for none
};

struct VideoEditAudioSettings {
  bool Mute = false;           ///< "mute"
  bool RemoveSilence = false;  ///< "removeSilence"
  double MinSilenceTime = 1;   ///< "minSilenceTime", seconds
};

struct VideoEditOpeningEndingSettings {
  bool Trim = false;                               ///< "trim"
  double StartDuration = 0;                        ///< "startDuration", seconds cut at the start
  double EndDuration = 0;                          ///< "endDuration", seconds cut at the end
  std::optional<types::VideoInfo> OpeningFileinfo;  ///< "openingFileinfo"
  std::optional<types::VideoInfo> EndingFileinfo;   ///< "endingFileinfo"
};

/// A picture or video laid over the frame.
struct VideoEditElementSettings {
  std::string ElementFilePath;  ///< "elementFilePath", empty for none
  double PositionX = 50;        ///< "positionX": percent of the frame width where its centre goes
  double PositionY = 50;        ///< "positionY"
  double Size = 20;             ///< "size": percent of the frame
  double Transparency = 100;    ///< "transparency": percent opacity (alpha = value / 100)
  int64_t Width = 0;            ///< "width": the element's own size
  int64_t Height = 0;           ///< "height"
};

struct VideoEditSpeedSettings {
  double Speed = 1;  ///< "speed": 1 = normal
};

struct VideoEditSettings {
  VideoEditSceneSettings Scene;                          ///< "scene"
  VideoEditFilterSettings Filter;                        ///< "filter"
  VideoEditAudioSettings Audio;                          ///< "audio"
  VideoEditOpeningEndingSettings OpeningEnding;          ///< "videoEditOpeningEndingSettings"
  VideoEditElementSettings Element;                      ///< "videoEditElementSettings"
  VideoEditSpeedSettings Speed;                          ///< "videoEditSpeedSettings"

  /// The description of usage events: "水平镜像", "画面比例=<scale>", the
  /// fill, "滤镜=<catalogue name>", "原视频静音", "剔除无声片段=<s>",
  /// "去除片头片尾", "添加片头", "添加片尾", "视频倍速=<x>", joined by ",".
  std::string String() const;
};

void to_json(nlohmann::json& j, const VideoEditSceneFillSettings& v);
void from_json(const nlohmann::json& j, VideoEditSceneFillSettings& v);
void to_json(nlohmann::json& j, const VideoEditSceneSettings& v);
void from_json(const nlohmann::json& j, VideoEditSceneSettings& v);
void to_json(nlohmann::json& j, const VideoEditFilterSettings& v);
void from_json(const nlohmann::json& j, VideoEditFilterSettings& v);
void to_json(nlohmann::json& j, const VideoEditAudioSettings& v);
void from_json(const nlohmann::json& j, VideoEditAudioSettings& v);
void to_json(nlohmann::json& j, const VideoEditOpeningEndingSettings& v);
void from_json(const nlohmann::json& j, VideoEditOpeningEndingSettings& v);
void to_json(nlohmann::json& j, const VideoEditElementSettings& v);
void from_json(const nlohmann::json& j, VideoEditElementSettings& v);
void to_json(nlohmann::json& j, const VideoEditSpeedSettings& v);
void from_json(const nlohmann::json& j, VideoEditSpeedSettings& v);
void to_json(nlohmann::json& j, const VideoEditSettings& v);
void from_json(const nlohmann::json& j, VideoEditSettings& v);

/// A canvas ratio as two positive numbers; nullopt for "origin" or text
/// that is not "<w>:<h>" with 0.1 <= w/h <= 10.
std::optional<std::pair<double, double>> ParseRatio(std::string_view scale);

/// True for a colour the filter graph may carry: a name of 1-32 ASCII
/// letters, or "#RRGGBB" / "#RRGGBBAA".
bool IsValidColor(std::string_view color);

/// Checks every setting before anything runs. Fails with
/// "invalidParameterError" whose detail names the field and the rule, e.g.
/// "videoEditSpeedSettings.speed must be between 0.25 and 16".
Status Validate(const VideoEditSettings& s);

/// One entry of the look-up-table catalogue: its id (the file name without
/// ".cube") and display name.
struct LutEntry {
  std::string_view id;
  std::string_view name;
};
/// The 13 entries, "None" first.
const std::vector<LutEntry>& LutsCatalog();

}  // namespace corvida::media::edit
