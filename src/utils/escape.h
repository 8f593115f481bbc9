#pragma once
// Output paths that fit a length limit: a path is described as segments
// (folder levels and the file name), each made of prioritised parts, and the
// least important parts are shortened first until the whole path fits.

#include <string>
#include <vector>

#include "core/error.h"

namespace corvida::escape {

/// The limit JoinWithTruncation uses when it is given none (bytes).
inline constexpr int kDefaultMaxPathLen = 240;

/// One piece of a segment's text.
struct NamePart {
  std::string Text;
  int Priority = 0;        ///< higher is shortened first
  bool NeverTrim = false;  ///< never shortened and not cleaned
};

/// One folder or file level of a path.
struct PathSegment {
  std::string Name;              ///< the text when Parts is empty
  std::vector<NamePart> Parts;   ///< pieces whose concatenation forms the segment
  int Priority = 0;              ///< shortening priority of Name
  bool NeverTrim = false;        ///< Name is never shortened and not cleaned
  bool IsFile = false;           ///< a file name whose extension is protected
  std::string FileExt;           ///< the extension with its dot; "" = taken from the text
};

/// Joins `segments` into a path (lexically cleaned) of at most `max_len`
/// bytes (kDefaultMaxPathLen when `max_len` < 1).
///
/// Texts that may be shortened are cleaned first (parts: CleanPath, then
/// RemoveIllegalFilenameChars; names: RemoveIllegalFilenameChars). The
/// extension of a file segment is never shortened. While the path is too
/// long, the last code point of one shortenable, non-empty piece is removed:
/// the piece with the highest priority, then the one with more code points,
/// then the first in path order.
///
/// Fails with "cannot truncate to satisfy max path length with given
/// constraints" when nothing is left to shorten or after 1,000,000 removals.
/// Thread-safe (no shared state).
Result<std::string> JoinWithTruncation(const std::vector<PathSegment>& segments, int max_len);

}  // namespace corvida::escape
