#pragma once
// Plain HTTP resources, split into byte ranges when the server supports them.

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/header.h"
#include "download/manifest/manifest.h"

namespace corvida::download::manifest {

inline constexpr int64_t kMiB = 1024 * 1024;

/// Bytes of a body looked at to recognise a playlist or an MPD.
inline constexpr size_t kSniffBytes = 4096;

/// The source type a Content-Type names: kTypeHLS (application/vnd.apple.mpegurl,
/// application/x-mpegurl, audio/mpegurl, audio/x-mpegurl), kTypeDASH
/// (application/dash+xml), else "".
std::string_view TypeFromContentType(std::string_view content_type);

/// The source type the first bytes of a body show: kTypeHLS for "#EXTM3U",
/// kTypeDASH for an "MPD" root element (after an optional BOM, white space,
/// XML declaration and comments), else "".
std::string_view TypeFromPrefix(std::string_view prefix);

/// Chunk size for a resource of `total` bytes: < 50 MiB → 2 MiB, < 200 MiB →
/// 5 MiB, < 1000 MiB → 10 MiB, < 2000 MiB → 20 MiB, else 50 MiB.
int64_t AutoChunkSize(int64_t total);

/// Consecutive ranges of AutoChunkSize(total) covering [0, total) (the last
/// one shorter), each with `url`, its offset and length and duration -1.
std::vector<Segment> SplitHTTPSegments(const std::string& url, int64_t total);

/// Probes `url` with "Range: bytes=0-0" (plus `headers`), reading no body
/// beyond a small one. Failures: "create http request failed: ...", a
/// classified transport JSError (logged "获取header失败"), "proxyError" (407)
/// or "serverError" for a status outside 200-299. Blocks; honours `ctx`.
Result<ResponseHeader> GetHTTPResponseHeader(const Context& ctx, const std::string& url, const Header& headers);

/// The manifest of a plain resource: ranges when the server supports them,
/// one whole segment when it does not, and a live open-ended segment when
/// it gives no length. The probe is taken from the task cache when present.
/// A resource whose Content-Type or first bytes show a playlist or an MPD is
/// parsed as one; when the probe's bytes cannot tell and the resource may be
/// a document (not video/audio/image, not larger than a document may be),
/// at most kSniffBytes of it are read to decide.
Result<Manifest> ParseHTTP(const Context& ctx, const std::string& url, const Header& headers);

}  // namespace corvida::download::manifest
