#include "utils/filename.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "utils/utf8.h"

namespace corvida::utils {
namespace {

namespace fs = std::filesystem;
using corvida::testing::TempDir;
using corvida::testing::WriteFile;

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CleanPathTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {".", "."},           {"/", "/"},          {"//", "/"},
      {"abc/", "abc"},    {"a//b", "a/b"},      {"a/./b", "a/b"},    {"a/b/..", "a"},
      {"a/../..", ".."},  {"../../a", "../../a"}, {"/../a", "/a"},   {"/a/b/../../..", "/"},
      {"a/../b/./c/", "b/c"}, {"..a/b..", "..a/b.."}, {"./../x", "../x"}, {"a/b/../../../c", "../c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << '"' << in << '"';
}

TEST(FileExtTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"video.mp4", ".mp4"}, {"a.b.c", ".c"},      {"noext", ""},  {"dir.d/file", ""},
      {"dir.d\\file", ""},   {"trailing.", "."}, {".hidden", ".hidden"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FileExt(in), want) << in;
}

TEST(BaseNameTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."}, {"/", "/"}, {"a/b", "b"}, {"/a/b/", "b"}, {"b", "b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(BaseName(in), want) << in;
}

TEST(RemoveIllegalFilenameCharsTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"<>:\"/\\|?*", ""},
      {std::string("\x01\x1f\0", 3), ""},
      {"a  b", "a b"},
      {" title ", "title"},
      {"  a  ", " a"},           // one space off each end, then the trailing run
      {"name. . .", "name"},
      {"a\tb", "ab"},            // control characters go before runs are collapsed
      {"a \n b", "a b"},
      {"a:  :b", "a b"},
      {"中文:标题?", "中文标题"},
      {"全角｜竖线", "全角｜竖线"},  // multi-byte characters are left whole
      {"What? Why*", "What Why"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RemoveIllegalFilenameChars(in), want) << in;
}

TEST(TruncateFileNameTest, Table) {
  const std::string dir20(20, 'd');
  struct Case {
    const char* what;
    std::string name;
    std::string dir;
    std::string want;
  };
  const Case cases[] = {
      {"300 characters below a 20-character folder", std::string(296, 'n') + ".mp4", dir20,
       std::string(215, 'n') + ".mp4"},
      {"short enough", "video.mp4", dir20, "video.mp4"},
      {"exactly at the limit", std::string(219, 'n'), dir20, std::string(219, 'n')},
      {"folder of 240: the extension alone", "abc.mp4", std::string(240, 'd'), ".mp4"},
      {"folder longer than 240", std::string(250, 'n'), std::string(241, 'd'), std::string(250, 'n')},
      {"but never more bytes than a file name holds", std::string(300, 'n') + ".mp4", std::string(241, 'd'),
       std::string(251, 'n') + ".mp4"},
      {"extension alone too long", "x." + std::string(230, 'e'), dir20, "." + std::string(230, 'e')},
      {"dot inside a folder is no extension", "a.dir/" + std::string(250, 'f'), dir20,
       "a.dir/" + std::string(213, 'f')},
  };
  for (const Case& c : cases) EXPECT_EQ(TruncateFileName(c.name, c.dir), c.want) << c.what;

  EXPECT_EQ(utf8::Count(TruncateFileName(std::string(296, 'n') + ".mp4", dir20)), 219u);
}

TEST(TruncateFileNameTest, MultiByteNamesFitALinuxFileName) {
  // 219 Chinese characters would be 657 bytes; a file name holds 255.
  const std::string got = TruncateFileName(Repeat("字", 300) + ".mp4", fs::path(std::string(20, 'd')));
  EXPECT_EQ(got, Repeat("字", 83) + ".mp4");  // 249 + 4 bytes; one more would be 256
  const std::string short_dir = TruncateFileName(Repeat("字", 100), "d");
  EXPECT_EQ(short_dir, Repeat("字", 85));
}

TEST(AddIndexTest, Table) {
  struct Case {
    const char* name;
    int n;
    const char* want;
  };
  const Case cases[] = {
      {"video.mp4", 0, "video.mp4"}, {"video.mp4", -1, "video.mp4"}, {"video.mp4", 2, "video(2).mp4"},
      {"noext", 1, "noext(1)"},      {"a.b.c", 3, "a.b(3).c"},      {"d.x/f", 1, "d.x/f(1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(AddIndex(c.name, c.n), c.want) << c.name << " " << c.n;
}

TEST(ReplaceFileExtensionTest, Table) {
  struct Case {
    const char* name;
    const char* ext;
    const char* want;
  };
  const Case cases[] = {
      {"video.webm", "mp4", "video.mp4"},  {"video.webm", ".mp4", "video.mp4"},
      {"video.webm", "", "video"},         {"video", "mp3", "video.mp3"},
      {"a.dir/file", "mp4", "a.dir/file.mp4"}, {"a.b.c", ".d", "a.b.d"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplaceFileExtension(c.name, c.ext), c.want) << c.name;
}

TEST(FilePathExistsTest, Entries) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  fs::create_symlink(tmp / "missing-target", tmp / "dangling");
  EXPECT_TRUE(FilePathExists(tmp / "file"));
  EXPECT_TRUE(FilePathExists(tmp.path()));
  EXPECT_TRUE(FilePathExists(tmp / "dangling"));  // the name is taken
  EXPECT_FALSE(FilePathExists(tmp / "missing"));
  EXPECT_FALSE(FilePathExists(tmp / "file" / "below-a-file"));
  EXPECT_TRUE(HasDuplicateFile(tmp.path(), "file", 0));
  EXPECT_FALSE(HasDuplicateFile(tmp.path(), "file", 1));
}

TEST(GetNotDuplicateFileNameTest, SkipsTakenIndexes) {
  TempDir tmp;
  WriteFile(tmp / "video.mp4", "");
  WriteFile(tmp / "video(1).mp4", "");
  EXPECT_EQ(GetNotDuplicateFileName("video.mp4", tmp.path()), "video(2).mp4");
  EXPECT_EQ(GetNotDuplicateFileName("free.mp4", tmp.path()), "free.mp4");
  EXPECT_EQ(GetNotDuplicateFileName(" bad:name?.mp4 ", tmp.path()), "badname.mp4");
}

TEST(GetNotDuplicateFileNameTest, IndexNeverMakesTheNameTooLongForLinux) {
  TempDir tmp;
  const std::string full = Repeat("字", 85);  // 255 bytes: the longest name there is
  WriteFile(tmp / full, "");
  const std::string got = GetNotDuplicateFileName(Repeat("字", 100), tmp.path());
  EXPECT_EQ(got, Repeat("字", 84) + "(1)");
  std::ofstream(tmp / got) << "x";
  EXPECT_TRUE(fs::exists(tmp / got));
}

TEST(GetNotDuplicateFileNameTest, NameOfIllegalCharactersOnlyBecomesTheTimeInBase36) {
  TempDir tmp;
  const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const std::string got = GetNotDuplicateFileName("<>?*", tmp.path());
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos) << got;
  const long long value = std::stoll(got, nullptr, 36);
  EXPECT_GE(value, before.count());
  EXPECT_LT(value, before.count() + 60'000'000);
}

TEST(GetNotDuplicateFileNameTest, NameHandedOutStaysTakenUntilTheFileAppears) {
  TempDir tmp;
  const std::string first = GetNotDuplicateFileName("clip.mp4", tmp.path());
  const std::string second = GetNotDuplicateFileName("clip.mp4", tmp.path());
  EXPECT_EQ(first, "clip.mp4");
  EXPECT_EQ(second, "clip(1).mp4");
  // Once the file exists and is later removed, the name is free again.
  WriteFile(tmp / first, "");
  EXPECT_EQ(GetNotDuplicateFileName("clip.mp4", tmp.path()), "clip(2).mp4");
  fs::remove(tmp / first);
  EXPECT_EQ(GetNotDuplicateFileName("clip.mp4", tmp.path()), "clip.mp4");
}

// A finished download deleted by its user leaves its name free for the next.
TEST(GetNotDuplicateFileNameTest, ReleasedNameIsFreeOnceItsFileIsDeleted) {
  TempDir tmp;
  const std::string name = GetNotDuplicateFileName("clip.mp4", tmp.path());
  WriteFile(tmp / name, "");
  ReleaseFileName(tmp.path(), name);
  fs::remove(tmp / name);
  EXPECT_EQ(GetNotDuplicateFileName("clip.mp4", tmp.path()), "clip.mp4");
}

TEST(GetNotDuplicateFileNameTest, ConcurrentCallersGetDistinctNames) {
  TempDir tmp;
  constexpr int kThreads = 8;
  std::vector<std::string> names(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        names[i] = GetNotDuplicateFileName("same.mp4", tmp.path());
        std::ofstream(tmp / names[i]) << i;
      });
    }
  }
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), static_cast<size_t>(kThreads));
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++files;
  EXPECT_EQ(files, static_cast<size_t>(kThreads));
}

TEST(EnsureUniqueFilenameTest, AddsASpacedIndex) {
  TempDir tmp;
  EXPECT_EQ(EnsureUniqueFilename(tmp / "video.mp4"), tmp / "video.mp4");
  WriteFile(tmp / "video.mp4", "");
  EXPECT_EQ(EnsureUniqueFilename(tmp / "video.mp4"), tmp / "video (1).mp4");
  WriteFile(tmp / "video (1).mp4", "");
  EXPECT_EQ(EnsureUniqueFilename(tmp / "video.mp4"), tmp / "video (2).mp4");
  fs::create_directory(tmp / "folder.d");
  EXPECT_EQ(EnsureUniqueFilename(tmp / "folder.d"), tmp / "folder (1).d");
}

}  // namespace
}  // namespace corvida::utils
