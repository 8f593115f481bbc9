#include "utils/zip.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <zip.h>

#include "utils/filename.h"

namespace corvida::utils {
namespace fs = std::filesystem;

namespace {

constexpr size_t kChunk = 256 * 1024;

// Unix file-type bits as stored in the upper half of the external attributes.
constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kTypeSymlink = 0120000;
constexpr uint32_t kTypeDir = 0040000;
// MS-DOS attribute bits.
constexpr uint32_t kDosReadOnly = 0x01;
constexpr uint32_t kDosDir = 0x10;

constexpr unsigned kParentDirMode = 0755;
// Group and others never get write access to what an archive brings in.
constexpr unsigned kModeMask = 0755;

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

Result<ZipPtr> OpenArchive(const fs::path& path) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!z) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return Failf("open zip {}: {}", path.string(), text);
  }
  return ZipPtr(z);
}

struct Entry {
  zip_uint64_t index = 0;
  std::string name;
  std::vector<std::string> elements;  // of the cleaned relative path
  bool dir = false;
  unsigned mode = 0;  // permission bits to give the created file or folder
  int64_t size = 0;   // as the archive states it, extracted
};

std::vector<std::string> SplitElements(std::string_view path) {
  std::vector<std::string> out;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Reads type and permissions the way the creating system stored them.
Result<Entry> DescribeEntry(zip_t* z, zip_uint64_t index, const fs::path& archive) {
  Entry e;
  e.index = index;
  const char* name = zip_get_name(z, index, ZIP_FL_ENC_GUESS);
  if (!name) return Failf("read zip {}: {}", archive.string(), zip_strerror(z));
  e.name = name;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
    e.size = st.size > static_cast<zip_uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(st.size);
  }

  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attr) != 0) {
    return Failf("read zip {}: {}", archive.string(), zip_strerror(z));
  }
  bool symlink = false;
  unsigned perm = 0;
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X: {
      const uint32_t mode = attr >> 16;
      symlink = (mode & kTypeMask) == kTypeSymlink;
      e.dir = (mode & kTypeMask) == kTypeDir;
      perm = mode & 0777;
      break;
    }
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT:
      e.dir = (attr & kDosDir) != 0;
      perm = e.dir ? 0777 : 0666;
      if (attr & kDosReadOnly) perm &= ~0222u;
      break;
    default:
      break;
  }
  if (e.name.ends_with('/')) e.dir = true;
  if (perm == 0) perm = e.dir ? 0755 : 0644;  // no permissions recorded
  e.mode = e.dir ? ((perm & kModeMask) | 0700) : (perm & kModeMask);

  const auto refuse = [&](std::string_view why) {
    return Failf("unzip {}: refusing entry \"{}\": {}", archive.string(), e.name, why);
  };
  if (symlink) return refuse("symbolic links are not extracted");
  if (e.name.empty()) return refuse("empty name");
  if (e.name.starts_with('/')) return refuse("absolute path");
  for (const std::string& element : SplitElements(e.name)) {
    if (element == "..") return refuse("\"..\" would lead outside the target folder");
  }
  const std::string rel = CleanPath(e.name);
  if (rel != ".") e.elements = SplitElements(rel);
  if (e.elements.empty() && !e.dir) return refuse("a file entry without a name");
  return e;
}

// Walks `elements` below `target`, creating what is missing: the first
// `count` - 1 with kParentDirMode, the last with `last_mode`. Refuses to pass
// through a symbolic link, so nothing lands outside `target`.
Status MakeDirs(const fs::path& target, const std::vector<std::string>& elements, size_t count, unsigned last_mode) {
  fs::path cur = target;
  for (size_t k = 0; k < count; ++k) {
    cur /= elements[k];
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(cur, ec);
    if (st.type() == fs::file_type::not_found) {
      if (!fs::create_directory(cur, ec) && ec) return Failf("mkdir {}: {}", cur.string(), ec.message());
      const unsigned mode = k + 1 == count ? last_mode : kParentDirMode;
      fs::permissions(cur, static_cast<fs::perms>(mode), ec);
      if (ec) return Failf("chmod {}: {}", cur.string(), ec.message());
    } else if (ec) {
      return Failf("stat {}: {}", cur.string(), ec.message());
    } else if (fs::is_symlink(st)) {
      return Failf("unzip: {} is a symbolic link; refusing to extract through it", cur.string());
    } else if (!fs::is_directory(st)) {
      return Failf("mkdir {}: not a directory", cur.string());
    }
  }
  return {};
}

std::string RandomSuffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

// Writes the entry beside its destination under a fresh name (created
// exclusively, so no existing file or link is followed) and renames it over
// the destination, which replaces whatever entry was there.
// `budget` is what the extraction may still write; it is spent as bytes come.
Status WriteEntry(zip_t* z, const Entry& e, const fs::path& dest, int64_t& budget) {
  std::unique_ptr<zip_file_t, ZipFileClose> in(zip_fopen_index(z, e.index, 0));
  if (!in) return Failf("unzip {}: {}", e.name, zip_strerror(z));

  const fs::path tmp = dest.parent_path() / fmt::format(".{}.{}.part", dest.filename().string(), RandomSuffix());
  std::unique_ptr<std::FILE, FileClose> out(std::fopen(tmp.c_str(), "wbx"));
  if (!out) return Failf("open {}: {}", tmp.string(), std::error_code(errno, std::generic_category()).message());

  const auto fail = [&](Error err) -> Status {
    out.reset();
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return Fail(std::move(err));
  };
  std::vector<char> buf(kChunk);
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
    if (n < 0) return fail(Error::Format("unzip {}: {}", e.name, zip_file_strerror(in.get())));
    if (n == 0) break;
    if (n > budget) return fail(Error::Format("unzip {}: the archive extracts to more than it is allowed to", e.name));
    budget -= n;
    if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), out.get()) != static_cast<size_t>(n)) {
      return fail(Error::Format("write {}: {}", tmp.string(),
                                std::error_code(errno, std::generic_category()).message()));
    }
  }
  if (std::fclose(out.release()) != 0) {
    return fail(Error::Format("write {}: {}", tmp.string(), std::error_code(errno, std::generic_category()).message()));
  }
  std::error_code ec;
  fs::permissions(tmp, static_cast<fs::perms>(e.mode), ec);
  if (ec) return fail(Error::Format("chmod {}: {}", tmp.string(), ec.message()));
  fs::rename(tmp, dest, ec);
  if (ec) return fail(Error::Format("rename {} {}: {}", tmp.string(), dest.string(), ec.message()));
  return {};
}

}  // namespace

bool IsZipFile(const fs::path& path) {
  auto z = OpenArchive(path);
  return z && zip_get_num_entries(z->get(), 0) > 0;
}

Result<std::vector<fs::path>> Unzip(const fs::path& archive, const fs::path& target, UnzipLimits limits) {
  auto z = OpenArchive(archive);
  if (!z) return Fail(z.error());

  const zip_int64_t count = zip_get_num_entries(z->get(), 0);
  if (count > limits.max_entries) {
    return Failf("unzip {}: {} entries, more than the {} allowed", archive.string(), count, limits.max_entries);
  }
  std::vector<Entry> entries;
  int64_t stated = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(z->get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (name && std::string_view(name).starts_with("__MACOSX")) continue;
    auto e = DescribeEntry(z->get(), static_cast<zip_uint64_t>(i), archive);
    if (!e) return Fail(e.error());
    stated += std::min(e->size, limits.max_total_bytes + 1);
    if (stated > limits.max_total_bytes) {
      return Failf("unzip {}: its files come to more than the {} bytes allowed", archive.string(), limits.max_total_bytes);
    }
    entries.push_back(std::move(*e));
  }

  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return Failf("mkdir {}: {}", target.string(), ec.message());

  std::vector<fs::path> written;
  int64_t budget = limits.max_total_bytes;
  for (const Entry& e : entries) {
    if (e.dir) {
      if (auto s = MakeDirs(target, e.elements, e.elements.size(), e.mode); !s) return Fail(s.error());
      continue;
    }
    if (auto s = MakeDirs(target, e.elements, e.elements.size() - 1, kParentDirMode); !s) return Fail(s.error());
    fs::path dest = target;
    for (const std::string& element : e.elements) dest /= element;
    if (auto s = WriteEntry(z->get(), e, dest, budget); !s) return Fail(s.error());
    written.push_back(std::move(dest));
  }
  return written;
}

}  // namespace corvida::utils
