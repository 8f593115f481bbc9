#pragma once
// DASH MPDs (ISO/IEC 23009-1), first Period only.

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/header.h"
#include "download/manifest/manifest.h"

namespace corvida::download::manifest {

/// Fetches and parses an MPD: the largest video representation and the
/// highest-bandwidth audio representation (as the one rendition). Failures:
/// classified transport/status JSErrors, "read body failed: ...", "mpd parse
/// failed: ...", "mpd type is nil", "no period found in mpd manifest",
/// "collect video segments failed: ...". Blocks; honours `ctx`.
Result<Manifest> ParseDASH(const Context& ctx, const std::string& url, const Header& headers);

/// Parses an MPD document already fetched from `url` (no network).
Result<Manifest> ParseMPD(std::string_view body, const std::string& url);

}  // namespace corvida::download::manifest
