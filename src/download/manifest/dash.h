#pragma once
// DASH MPDs (ISO/IEC 23009-1): SegmentTemplate (timeline or @duration),
// SegmentList and single-file representations, BaseURL at every level, and
// periods concatenated.

#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/header.h"
#include "download/manifest/manifest.h"

namespace corvida::download::manifest {

/// Fetches and parses an MPD: the largest video representation and the
/// highest-bandwidth audio representation (as the one rendition), each
/// followed through every period (by id, else the best of its kind). A
/// chosen representation under ContentProtection is refused with the
/// JSError "drmProtectedError". An MPD without video is its audio. Failures:
/// classified transport/status JSErrors, "read body failed: ...", "mpd parse
/// failed: ...", "mpd type is nil", "no period found in mpd manifest",
/// "collect video segments failed: ...". Blocks; honours `ctx`.
Result<Manifest> ParseDASH(const Context& ctx, const std::string& url, const Header& headers);

/// Parses an MPD document already fetched from `url` (no network).
Result<Manifest> ParseMPD(std::string_view body, const std::string& url);

/// Seconds of an xs:duration ("PT1H2M3.5S", "P1DT2H"); nothing for years,
/// months or malformed text.
std::optional<double> ParseISODuration(std::string_view s);

}  // namespace corvida::download::manifest
