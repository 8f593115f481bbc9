#include "utils/filename.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "utils/utf8.h"

namespace corvida::utils {
namespace fs = std::filesystem;

namespace {

enum class Probe { kMissing, kExists, kFailed };

// Looks at the entry itself (no link following): a name taken by a dangling
// link is taken, and a caller creating a file there never writes through it.
Probe ProbePath(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(p, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return Probe::kMissing;
    return Probe::kFailed;
  }
  return st.type() == fs::file_type::not_found ? Probe::kMissing : Probe::kExists;
}

std::string Base36(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v != 0);
  return out;
}

bool IsIllegal(unsigned char c) {
  if (c <= 0x1F) return true;
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return false;
  }
}

// White space as the regular-expression class \s of RE2: ASCII only.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Cuts the base of `name` (whole code points) until the name, extension
// included, has at most `max_bytes` bytes.
std::string FitNameBytes(std::string_view name, size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  const std::string_view ext = FileExt(name);
  const std::string_view base = name.substr(0, name.size() - ext.size());
  const size_t room = ext.size() < max_bytes ? max_bytes - ext.size() : 0;
  size_t keep = 0;
  for (size_t i = 0; i < base.size();) {
    i += utf8::SequenceLength(base, i);
    if (i > room) break;
    keep = i;
  }
  return std::string(base.substr(0, keep)) + std::string(ext);
}

// Names handed out by GetNotDuplicateFileName that have not appeared on disk yet.
struct Reservations {
  std::mutex mu;
  std::map<std::string, std::chrono::steady_clock::time_point> pending;  // path → when handed out
};

Reservations& NameReservations() {
  static auto* r = new Reservations();  // never destroyed: names may be chosen while the process exits
  return *r;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] may not be backtracked over
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string_view FileExt(std::string_view name) {
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/' || name[i] == '\\') return {};
    if (name[i] == '.') return name.substr(i);
  }
  return {};
}

std::string RemoveIllegalFilenameChars(std::string_view name) {
  if (name.starts_with(' ')) name.remove_prefix(1);
  if (name.ends_with(' ')) name.remove_suffix(1);

  // Every character touched below is ASCII, and bytes of multi-byte UTF-8
  // sequences are all ≥ 0x80, so byte-wise work never splits a character.
  std::string kept;
  kept.reserve(name.size());
  for (char c : name) {
    if (!IsIllegal(static_cast<unsigned char>(c))) kept.push_back(c);
  }
  while (!kept.empty() && (kept.back() == ' ' || kept.back() == '.')) kept.pop_back();

  std::string out;
  out.reserve(kept.size());
  for (size_t i = 0; i < kept.size();) {
    if (IsSpace(kept[i]) && i + 1 < kept.size() && IsSpace(kept[i + 1])) {
      while (i < kept.size() && IsSpace(kept[i])) ++i;
      out.push_back(' ');
    } else {
      out.push_back(kept[i++]);
    }
  }
  return out;
}

std::string TruncateFileName(std::string_view name, const fs::path& dir) {
  const auto d = static_cast<int64_t>(utf8::Count(dir.native()));
  const int64_t limit = 239 - d;  // negative for a folder of 240 code points
  std::string out(name);
  if (d <= 240 && static_cast<int64_t>(utf8::Count(name)) > limit) {
    const std::string_view ext = FileExt(name);
    const auto ext_len = static_cast<int64_t>(utf8::Count(ext));
    if (ext_len >= limit) {
      out = std::string(ext);
    } else {
      const std::string_view base = name.substr(0, name.size() - ext.size());
      out = std::string(utf8::Prefix(base, static_cast<size_t>(limit - ext_len))) + std::string(ext);
    }
  }
  return FitNameBytes(out, kMaxNameBytes);
}

std::string AddIndex(std::string_view name, int n) {
  if (n <= 0) return std::string(name);
  const std::string_view ext = FileExt(name);
  return fmt::format("{}({}){}", name.substr(0, name.size() - ext.size()), n, ext);
}

bool HasDuplicateFile(const fs::path& dir, std::string_view name, int n) {
  return FilePathExists(dir / AddIndex(name, n));
}

bool FilePathExists(const fs::path& path) { return ProbePath(path) != Probe::kMissing; }

std::string GetNotDuplicateFileName(std::string_view name, const fs::path& dir) {
  Reservations& res = NameReservations();
  std::lock_guard lock(res.mu);

  std::string clean = RemoveIllegalFilenameChars(name);
  if (clean.empty()) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    clean = Base36(static_cast<uint64_t>(us.count()));
  }
  clean = TruncateFileName(clean, dir);

  const auto now = std::chrono::steady_clock::now();
  std::erase_if(res.pending, [&](const auto& kv) { return now - kv.second >= kNameReservationTime; });

  for (int n = 0;; ++n) {
    std::string candidate = n == 0 ? clean : BaseName(AddIndex(clean, n));
    if (candidate.size() > kMaxNameBytes) {
      // Make room for the index in a name that already used every byte.
      const size_t index_bytes = candidate.size() - clean.size();
      candidate = BaseName(AddIndex(FitNameBytes(clean, kMaxNameBytes - index_bytes), n));
    }
    const std::string key = CleanPath((dir / candidate).string());
    const Probe probe = ProbePath(dir / candidate);
    auto it = res.pending.find(key);
    if (probe == Probe::kExists) {
      // The file is there now; the disk guards the name from here on.
      if (it != res.pending.end()) res.pending.erase(it);
      continue;
    }
    if (probe == Probe::kMissing && it != res.pending.end()) continue;
    res.pending[key] = now;
    return candidate;
  }
}

void ReleaseFileName(const fs::path& dir, std::string_view name) {
  Reservations& res = NameReservations();
  std::lock_guard lock(res.mu);
  res.pending.erase(CleanPath((dir / name).string()));
}

fs::path EnsureUniqueFilename(const fs::path& path) {
  if (ProbePath(path) == Probe::kMissing) return path;
  const std::string& p = path.native();
  const std::string file = BaseName(p);
  const std::string_view ext = FileExt(file);
  const std::string_view base = std::string_view(file).substr(0, file.size() - ext.size());
  const size_t slash = p.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : CleanPath(std::string_view(p).substr(0, slash + 1));
  for (int n = 1;; ++n) {
    fs::path candidate(CleanPath(fmt::format("{}/{} ({}){}", dir, base, n, ext)));
    if (ProbePath(candidate) != Probe::kExists) return candidate;
  }
}

std::string ReplaceFileExtension(std::string_view name, std::string_view ext) {
  std::string out(name.substr(0, name.size() - FileExt(name).size()));
  if (!ext.empty() && !ext.starts_with('.')) out.push_back('.');
  out += ext;
  return out;
}

}  // namespace corvida::utils
