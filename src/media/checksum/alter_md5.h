#pragma once
// Copies of a file whose MD5 digest differs from the source's: the source's
// bytes followed by one random byte, saved beside the source under a name
// that begins with "[MD5]".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/records/types.h"

namespace corvida::media {

/// The name prefix of every altered copy.
inline constexpr std::string_view kAlterMD5Prefix = "[MD5]";

/// What AlterMD5 tells its caller while it works. Every hook is optional and
/// runs on the calling thread.
struct AlterMD5Hooks {
  /// Once, before any byte is read: the bytes the three passes will process
  /// (3 × size + 1: the source twice, then the copy).
  std::function<void(int64_t total)> on_total;
  /// After every chunk read or copied, with its size.
  std::function<void(int64_t bytes)> on_bytes;
  /// Once the source's digest is known.
  std::function<void(const std::string& old_md5)> on_old_md5;
};

/// Makes the altered copy of the regular file `path`: pass 1 hashes the
/// source, pass 2 copies it inside the kernel to a hidden temporary file
/// beside it and appends one byte from the cryptographic random source
/// (flushed to disk), pass 3 hashes the copy; the copy is then renamed to
/// the first free name of "[MD5]" + the source's name
/// (utils::GetNotDuplicateFileName). The temporary file is removed on every
/// failure and on cancellation, so no half copy ever carries the final name.
///
/// Fails with "alterMD5Error" wrapping the cause (a folder: the cause
/// "不支持对文件夹进行修改"); when `ctx` ends, with the context's error
/// wrapped the same way (tell it apart with Error::Is(ErrCanceled())).
/// Blocks; any thread.
Result<types::ChecksumStatus> AlterMD5(const Context& ctx, const std::filesystem::path& path,
                                       const AlterMD5Hooks& hooks = {});

}  // namespace corvida::media
