#pragma once
// Output file names: lexical path cleaning, removal of characters no file
// system accepts, length limits, de-duplication against what is already on
// disk and extension replacement.
//
// Lengths of names are counted in Unicode code points unless said otherwise.
// Every function may be called from any thread.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvida::utils {

/// The longest file name (one path element) this platform accepts, in bytes.
inline constexpr size_t kMaxNameBytes = 255;

/// Lexical path cleaning: repeated slashes become one, "." elements go, an
/// inner ".." removes the element before it, ".." right after the root goes,
/// a trailing slash goes. "" becomes ".". Never touches the disk.
/// "a//b/./../c/" → "a/c", "/../x" → "/x", "../x" stays.
std::string CleanPath(std::string_view path);

/// The last element of `path` ("/a/b/" → "b", "" → ".", "/" → "/").
std::string BaseName(std::string_view path);

/// The extension of `name`: from its last "." to the end, or "" when there is
/// no dot or a "/" or "\" comes after it ("a.dir/file" has none). Backslash
/// counts as a separator here as well so that names built elsewhere split the
/// same way on every system.
std::string_view FileExt(std::string_view name);

/// Makes `name` acceptable as a file name: one leading and one trailing space
/// go, control characters (0x00-0x1F) and < > : " / \ | ? * are deleted,
/// trailing spaces and dots are trimmed, and every run of two or more white
/// space characters becomes one space. A name of illegal characters only
/// becomes "". Multi-byte characters are never split.
std::string RemoveIllegalFilenameChars(std::string_view name);

/// Shortens `name` so that it fits a path limit of 239 code points below
/// `dir`. With d = code points of `dir`: when d > 240 or the name has at most
/// 239 − d code points it is kept; otherwise the base is cut to
/// 239 − d − (extension length) code points and the extension kept (when the
/// extension alone reaches 239 − d code points, only the extension is
/// returned). Finally, because a Linux file name holds at most
/// kMaxNameBytes bytes, the base is cut further, whole code points at a time,
/// until the name fits in that many bytes.
std::string TruncateFileName(std::string_view name, const std::filesystem::path& dir);

/// "base(n)ext" for n > 0 ("video.mp4", 2 → "video(2).mp4"); `name` for n ≤ 0.
std::string AddIndex(std::string_view name, int n);

/// True when something exists at `dir`/AddIndex(name, n).
bool HasDuplicateFile(const std::filesystem::path& dir, std::string_view name, int n);

/// True when an entry exists at `path`. The entry itself is looked at, so a
/// dangling symbolic link exists. A path that cannot exist (missing entry, or
/// a component that is not a folder) gives false; any other failure of the
/// query (no permission, ...) counts as existing.
bool FilePathExists(const std::filesystem::path& path);

/// A file name for `name` in `dir` that nothing uses yet: the cleaned name
/// (RemoveIllegalFilenameChars; the current Unix time in microseconds in
/// base 36 when nothing is left), shortened with TruncateFileName, and with
/// the smallest free index added by AddIndex ("video.mp4", "video(1).mp4",
/// "video(2).mp4", ...). Returns the name only, not the path. When the index
/// would push the name past kMaxNameBytes, the base is cut to make room.
///
/// The caller creates the file. So that concurrent callers never get the same
/// name before either has created its file, the choice is made under one
/// process-wide lock and every name handed out stays reserved until it shows
/// up on disk or is released (ReleaseFileName), or for kNameReservationTime
/// at most. When the disk cannot be
/// queried for a candidate (other than "does not exist"), that candidate is
/// returned: creating the file will then report the real problem.
std::string GetNotDuplicateFileName(std::string_view name, const std::filesystem::path& dir);

/// Ends the reservation of `name` in `dir`, handed out by
/// GetNotDuplicateFileName, once the caller has created its file (the disk
/// guards the name from then on) or given the name up. A file deleted later
/// frees its name at once.
void ReleaseFileName(const std::filesystem::path& dir, std::string_view name);

/// How long GetNotDuplicateFileName keeps a name it handed out reserved when
/// no file appears under that name.
inline constexpr std::chrono::minutes kNameReservationTime{10};

/// `path` when nothing exists there; otherwise the first of "base (1)ext",
/// "base (2)ext", ... (note the space) in the same folder that nothing uses,
/// lexically cleaned. As in GetNotDuplicateFileName, a candidate whose
/// query fails for another reason than "does not exist" is returned.
std::filesystem::path EnsureUniqueFilename(const std::filesystem::path& path);

/// `name` with its extension (FileExt) replaced by `ext`. A non-empty `ext`
/// gets a leading "." when it has none; an empty `ext` removes the extension.
/// "a.dir/file", "mp4" → "a.dir/file.mp4".
std::string ReplaceFileExtension(std::string_view name, std::string_view ext);

}  // namespace corvida::utils
