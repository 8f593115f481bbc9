/*
 * Recognises disk-full and permission failures by text, since file errors here are built as
 * strings and keep no error code. FileError puts the system message last, and the two tests walk
 * the cause chain comparing each text's ending.
 */
#include "download/segment/diskerror.h"

#include <cerrno>
#include <string>
#include <system_error>

namespace corvida::download::segment {
namespace {

std::string Message(std::errc e) { return std::make_error_code(e).message(); }

bool ChainHas(const Error& err, std::initializer_list<std::string> messages) {
  for (Error e = err; e; e = e.Unwrap()) {
    // Wrap elements repeat their causes' text; looking at each element's
    // own text is enough because the cause is visited next.
    const std::string text = e.Text();
    for (const std::string& m : messages) {
      // Only the ending counts, so a path that contains the same words does not match. The size
      // test keeps the start position from wrapping below zero on a shorter text.
      if (text.size() >= m.size() && text.compare(text.size() - m.size(), m.size(), m) == 0) return true;
    }
  }
  return false;
}

}  // namespace

bool IsDiskFull(const Error& err) {
  static const std::string kNoSpace = Message(std::errc::no_space_on_device);
  // std::errc has no name for an exceeded quota, so its text comes from the raw errno value.
  static const std::string kQuota = std::generic_category().message(EDQUOT);
  return ChainHas(err, {kNoSpace, kQuota});
}

bool IsPermission(const Error& err) {
  static const std::string kAccess = Message(std::errc::permission_denied);
  static const std::string kPerm = Message(std::errc::operation_not_permitted);
  static const std::string kReadOnly = Message(std::errc::read_only_file_system);
  return ChainHas(err, {kAccess, kPerm, kReadOnly});
}

Error FileError(std::string_view op, const std::filesystem::path& path, int errnum) {
  return Error::Format("{} {}: {}", op, path.string(), std::generic_category().message(errnum));
}

Error FileError(std::string_view op, const std::filesystem::path& path, const std::error_code& ec) {
  return Error::Format("{} {}: {}", op, path.string(), ec.message());
}

}  // namespace corvida::download::segment
