#pragma once
// The default variants of a post: the video quality and the audio track the
// user's preferences ask for. Pure functions; thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/records/garden.h"
#include "storage/preferences.h"

namespace corvida::extract {

/// The variant of quality `preferred`; else the lowest quality above it
/// (scanning from the last variant back); else the first below it; else none.
std::optional<size_t> GetDefaultVideoIndex(const std::vector<garden::MediaVariant>& variants, int64_t preferred);

/// None when the user keeps the source's own track (`is_original`) or names
/// no language. Else the variant tagged `language` (any case); else one of
/// the same primary language ("en" for "en-US"); else, when no variant is
/// marked default, the first; else none.
std::optional<size_t> GetDefaultAudioIndex(const std::vector<garden::MediaVariant>& variants, bool is_original,
                                           std::string_view language);

/// Marks the default video variant and audio track of `post` by the
/// preferences, gives the video variants the chosen track, and names ".m4s"
/// audio ".m4a".
void SetMediaDefaultInfo(garden::Post& post, const storage::PreferencesGeneral& prefs);

}  // namespace corvida::extract
