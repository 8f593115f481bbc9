#include "extract/defaults.h"

#include <string>

#include "core/records/enums.h"
#include "core/stringx.h"

namespace corvida::extract {
namespace {

std::string Primary(std::string_view tag) { return stringx::AsciiLower(tag.substr(0, tag.find('-'))); }

garden::Media* FirstWithVariants(garden::Post& post, std::string_view type) {
  for (auto& m : post.Medias) {
    if (m.ResourceURLType != enums::kResourceURLTypePost && m.MediaType == type && !m.Variants.empty()) return &m;
  }
  return nullptr;
}

}  // namespace

std::optional<size_t> GetDefaultVideoIndex(const std::vector<garden::MediaVariant>& variants, int64_t preferred) {
  for (size_t i = 0; i < variants.size(); ++i) {
    if (variants[i].Quality == preferred) return i;
  }
  for (size_t i = variants.size(); i-- > 0;) {
    if (variants[i].Quality > preferred) return i;
  }
  for (size_t i = 0; i < variants.size(); ++i) {
    if (variants[i].Quality < preferred) return i;
  }
  return std::nullopt;
}

std::optional<size_t> GetDefaultAudioIndex(const std::vector<garden::MediaVariant>& variants, bool is_original,
                                           std::string_view language) {
  if (is_original || language.empty() || variants.empty()) return std::nullopt;
  const std::string want = stringx::AsciiLower(language);
  for (size_t i = 0; i < variants.size(); ++i) {
    if (stringx::AsciiLower(variants[i].LanguageTag) == want) return i;
  }
  const std::string primary = Primary(language);
  for (size_t i = 0; i < variants.size(); ++i) {
    if (Primary(variants[i].LanguageTag) == primary) return i;
  }
  for (const auto& v : variants) {
    if (v.IsDefault) return std::nullopt;
  }
  return 0;
}

void SetMediaDefaultInfo(garden::Post& post, const storage::PreferencesGeneral& prefs) {
  garden::Media* video = FirstWithVariants(post, enums::kMediaTypeVideo);
  if (video) {
    if (auto idx = GetDefaultVideoIndex(video->Variants, prefs.VideoDefaultResolution)) {
      for (size_t i = 0; i < video->Variants.size(); ++i) video->Variants[i].IsDefault = i == *idx;
    }
  }
  garden::Media* audio = FirstWithVariants(post, enums::kMediaTypeAudio);
  if (!audio) return;
  std::optional<garden::MediaVariant> chosen;
  if (auto idx = GetDefaultAudioIndex(audio->Variants, prefs.AudioTrackIsOriginal, prefs.AudioTrackDefaultLanguage)) {
    for (size_t i = 0; i < audio->Variants.size(); ++i) audio->Variants[i].IsDefault = i == *idx;
    chosen = audio->Variants[*idx];
  }
  for (auto& v : audio->Variants) {
    if (v.AudioExt.find("m4s") != std::string::npos) v.AudioExt = ".m4a";
  }
  if (!chosen || !video) return;
  for (auto& v : video->Variants) {
    if (v.AudioURL.empty()) continue;
    v.AudioURL = chosen->AudioURL;
    v.AudioCodec = chosen->AudioCodec;
    v.AudioFilesize = chosen->AudioFilesize;
    v.LanguageTag = chosen->LanguageTag;
    v.LanguageName = chosen->LanguageName;
  }
}

}  // namespace corvida::extract
