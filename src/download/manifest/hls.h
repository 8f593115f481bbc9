#pragma once
// HLS playlists (RFC 8216): master selection, renditions, media playlists.

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/header.h"
#include "download/manifest/manifest.h"

namespace corvida::download::manifest {

/// Fetches and parses an HLS playlist. A master playlist is followed to the
/// variant with the largest resolution (earlier wins on ties; the first when
/// none has one) plus its default audio rendition and subtitle renditions.
/// Failures: "parse url failed: ...", a classified transport JSError,
/// "proxyError"/"serverError" for a status other than 200, "m3u8 parse
/// failed: ...", "unsupported playlist type", "no valid variant found in
/// master playlist", "parse video variant failed: ...", "can not find any
/// segment". Blocks; honours `ctx`.
Result<Manifest> ParseHLS(const Context& ctx, const std::string& url, const Header& headers);

}  // namespace corvida::download::manifest
