#include "utils/zip.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "support/temp_dir.h"

namespace corvida::utils {
namespace {

namespace fs = std::filesystem;
using corvida::testing::ReadFile;
using corvida::testing::TempDir;
using corvida::testing::WriteFile;

struct ZipEntry {
  std::string name;
  std::string content;
  uint32_t attributes = 0100644 << 16;  // external attributes as stored
  uint8_t opsys = ZIP_OPSYS_UNIX;
  bool dir = false;
};

ZipEntry Dir(std::string name, uint32_t mode = 040755) { return {std::move(name), "", mode << 16, ZIP_OPSYS_UNIX, true}; }
ZipEntry File(std::string name, std::string content, uint32_t mode = 0100644) {
  return {std::move(name), std::move(content), mode << 16};
}
ZipEntry Symlink(std::string name, std::string target) { return {std::move(name), std::move(target), 0120777u << 16}; }

// Writes an archive exactly as described, names unchecked: libzip stores
// whatever it is given, which is what a hostile archive looks like too.
void MakeZip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr) << code;
  for (const ZipEntry& e : entries) {
    zip_int64_t index = -1;
    if (e.dir) {
      index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
      ASSERT_NE(src, nullptr);
      index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(src);
    }
    ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(z);
    ASSERT_EQ(zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, e.opsys, e.attributes), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

using corvida::testing::PatternBytes;

unsigned Mode(const fs::path& p) { return static_cast<unsigned>(fs::symlink_status(p).permissions()) & 07777; }

std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UnzipTest, ExtractsFilesAndFoldersWithSafeModes) {
  TempDir tmp;
  const std::string big = PatternBytes(3 * 1024 * 1024 + 5);  // several copy chunks
  ZipEntry dos_read_only{"dos-readonly.txt", "r", 0x01, ZIP_OPSYS_DOS, false};
  MakeZip(tmp / "a.zip", {
                             Dir("docs/", 040700),
                             File("docs/readme.txt", "hello", 0100600),
                             File("bin/tool", "#!/bin/sh\n", 0100777),
                             File("big.bin", big),
                             File("setuid", "s", 0104775),
                             File("no-mode", "n", 0),
                             dos_read_only,
                         });
  Result<std::vector<fs::path>> got = Unzip(tmp / "a.zip", tmp / "out");
  ASSERT_TRUE(got) << got.error().Text();
  const fs::path out = tmp / "out";
  EXPECT_EQ(*got, (std::vector<fs::path>{out / "docs/readme.txt", out / "bin/tool", out / "big.bin", out / "setuid",
                                         out / "no-mode", out / "dos-readonly.txt"}));
  EXPECT_EQ(ReadFile(out / "docs/readme.txt"), "hello");
  EXPECT_EQ(ReadFile(out / "big.bin"), big);
  struct ModeCase {
    const char* path;
    unsigned mode;
  };
  const ModeCase modes[] = {
      {"docs", 0700},         {"docs/readme.txt", 0600}, {"bin", 0755},          {"bin/tool", 0755},
      {"setuid", 0755},       {"no-mode", 0644},         {"dos-readonly.txt", 0444},
  };
  for (const ModeCase& m : modes) EXPECT_EQ(Mode(out / m.path), m.mode) << m.path;
  EXPECT_EQ(Listing(out), (std::vector<std::string>{"big.bin", "bin", "bin/tool", "docs", "docs/readme.txt",
                                                    "dos-readonly.txt", "no-mode", "setuid"}));
}

TEST(UnzipTest, SkipsMacOSMetadata) {
  TempDir tmp;
  MakeZip(tmp / "a.zip", {Dir("__MACOSX/"), File("__MACOSX/._a.txt", "meta"), File("a.txt", "a")});
  Result<std::vector<fs::path>> got = Unzip(tmp / "a.zip", tmp / "out");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, std::vector<fs::path>{tmp / "out/a.txt"});
  EXPECT_EQ(Listing(tmp / "out"), std::vector<std::string>{"a.txt"});
}

TEST(UnzipTest, RefusesEntriesThatWouldLandOutsideTheTarget) {
  TempDir tmp;
  const fs::path outside = tmp / "outside";
  fs::create_directory(outside);
  const std::vector<ZipEntry> hostile = {
      File("../evil", "x"),
      File("a/../../evil", "x"),
      File("a/../b", "x"),  // stays inside, but ".." is never taken
      File((outside / "evil").string(), "x"),
      Dir("../evil-dir/"),
      Symlink("link", "../outside"),
      Symlink("inner-link", "docs"),
  };
  for (const ZipEntry& bad : hostile) {
    const fs::path target = tmp / "target";
    fs::remove_all(target);
    // A harmless entry first: nothing at all is written from a refused archive.
    MakeZip(tmp / "bad.zip", {File("first.txt", "ok"), bad, File("after.txt", "ok")});
    Result<std::vector<fs::path>> got = Unzip(tmp / "bad.zip", target);
    ASSERT_FALSE(got) << bad.name;
    EXPECT_NE(got.error().Text().find("refusing entry \"" + bad.name + "\""), std::string::npos)
        << got.error().Text();
    EXPECT_EQ(Listing(target), std::vector<std::string>{}) << bad.name;
    EXPECT_EQ(Listing(outside), std::vector<std::string>{}) << bad.name;
    EXPECT_FALSE(fs::exists(tmp / "evil") || fs::exists(tmp / "evil-dir")) << bad.name;
  }
}

TEST(UnzipTest, DoesNotWriteThroughALinkAlreadyInTheTarget) {
  TempDir tmp;
  fs::create_directories(tmp / "outside");
  fs::create_directories(tmp / "target");
  fs::create_directory_symlink(tmp / "outside", tmp / "target/sub");
  MakeZip(tmp / "a.zip", {File("sub/x.txt", "x")});
  Result<std::vector<fs::path>> got = Unzip(tmp / "a.zip", tmp / "target");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("symbolic link"), std::string::npos) << got.error().Text();
  EXPECT_EQ(Listing(tmp / "outside"), std::vector<std::string>{});
}

TEST(UnzipTest, ReplacesAnExistingFileWithoutWritingIntoItsOtherNames) {
  TempDir tmp;
  WriteFile(tmp / "keep.txt", "old");
  fs::create_directories(tmp / "target");
  fs::create_hard_link(tmp / "keep.txt", tmp / "target/a.txt");
  fs::create_symlink(tmp / "keep.txt", tmp / "target/b.txt");
  MakeZip(tmp / "a.zip", {File("a.txt", "new a"), File("b.txt", "new b")});
  Result<std::vector<fs::path>> got = Unzip(tmp / "a.zip", tmp / "target");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(ReadFile(tmp / "target/a.txt"), "new a");
  EXPECT_EQ(ReadFile(tmp / "target/b.txt"), "new b");
  EXPECT_FALSE(fs::is_symlink(tmp / "target/b.txt"));
  EXPECT_EQ(ReadFile(tmp / "keep.txt"), "old");
  EXPECT_EQ(Listing(tmp / "target"), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST(UnzipTest, AnArchiveLargerThanAllowedIsRefusedBeforeAnythingIsWritten) {
  // Zeros compress about a thousandfold: 3 MiB of them make a small archive.
  TempDir tmp;
  const std::string mib(1 << 20, '\0');
  MakeZip(tmp / "a.zip", {File("a.bin", mib), File("b.bin", mib), File("c.bin", mib)});
  ASSERT_LT(fs::file_size(tmp / "a.zip"), 64u * 1024);
  struct Case {
    UnzipLimits limits;
    std::string says;
  } cases[] = {
      {{.max_total_bytes = 3 * (1 << 20) - 1}, "more than the 3145727 bytes allowed"},
      {{.max_entries = 2}, "3 entries, more than the 2 allowed"},
  };
  for (const auto& c : cases) {
    Result<std::vector<fs::path>> got = Unzip(tmp / "a.zip", tmp / "out", c.limits);
    ASSERT_FALSE(got) << c.says;
    EXPECT_NE(got.error().Text().find(c.says), std::string::npos) << got.error().Text();
    EXPECT_EQ(Listing(tmp / "out"), std::vector<std::string>{}) << c.says;
  }
  auto got = Unzip(tmp / "a.zip", tmp / "out", {.max_total_bytes = 3 << 20, .max_entries = 3});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 3u);
}

TEST(UnzipTest, NotAnArchive) {
  TempDir tmp;
  WriteFile(tmp / "a.zip", "plain text");
  Result<std::vector<fs::path>> got = Unzip(tmp / "a.zip", tmp / "out");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("open zip " + (tmp / "a.zip").string() + ": "))
      << got.error().Text();
  EXPECT_FALSE(fs::exists(tmp / "out"));
}

TEST(IsZipFileTest, NeedsAnArchiveWithEntries) {
  TempDir tmp;
  MakeZip(tmp / "one.zip", {File("a", "a")});
  // End-of-central-directory record only: a valid archive without entries.
  WriteFile(tmp / "empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  WriteFile(tmp / "text.zip", "not a zip");
  EXPECT_TRUE(IsZipFile(tmp / "one.zip"));
  EXPECT_FALSE(IsZipFile(tmp / "empty.zip"));
  EXPECT_FALSE(IsZipFile(tmp / "text.zip"));
  EXPECT_FALSE(IsZipFile(tmp / "missing.zip"));
}

}  // namespace
}  // namespace corvida::utils
