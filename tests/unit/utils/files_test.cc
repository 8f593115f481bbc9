#include "utils/files.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/hash.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace corvida::utils {
namespace {

namespace fs = std::filesystem;
using corvida::testing::LogCapture;
using corvida::testing::ReadFile;
using corvida::testing::TempDir;
using corvida::testing::WriteFile;

using corvida::testing::PatternBytes;

class FailingReader : public io::Reader {
 public:
  Result<size_t> Read(std::span<char> buf) override {
    if (calls_++ == 0) {
      buf[0] = 'x';
      return size_t{1};
    }
    return Failf("connection reset");
  }

 private:
  int calls_ = 0;
};

TEST(MD5Test, FileAndReaderMatchTheWholeContentDigest) {
  TempDir tmp;
  for (size_t size : {size_t{0}, size_t{1}, size_t{256 * 1024}, size_t{256 * 1024 + 1}, size_t{3 * 1024 * 1024 + 7}}) {
    const std::string data = PatternBytes(size);
    WriteFile(tmp / "f", data);
    Result<std::string> from_file = MD5FromFile(tmp / "f");
    ASSERT_TRUE(from_file) << from_file.error().Text();
    EXPECT_EQ(*from_file, hash::MD5Hex(data)) << size;
    io::StringReader reader(data);
    Result<std::string> from_reader = MD5FromReader(reader);
    ASSERT_TRUE(from_reader);
    EXPECT_EQ(*from_reader, hash::MD5Hex(data)) << size;
  }
  EXPECT_EQ(MD5("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(MD5Test, Failures) {
  TempDir tmp;
  Result<std::string> missing = MD5FromFile(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + (tmp / "missing").string() + ": No such file or directory");

  Result<std::string> dir = MD5FromFile(tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().Text().starts_with("read ")) << dir.error().Text();

  FailingReader failing;
  Result<std::string> reader = MD5FromReader(failing);
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().Text(), "connection reset");
}

TEST(GetFileLenghtTest, SizeOrError) {
  TempDir tmp;
  WriteFile(tmp / "f", std::string(1234, 'x'));
  Result<int64_t> size = GetFileLenght(tmp / "f");
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 1234);
  Result<int64_t> missing = GetFileLenght(tmp / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("stat " + (tmp / "nope").string() + ": "));
}

TEST(FileRenameTest, CreatesTheTargetFoldersAndReplaces) {
  TempDir tmp;
  WriteFile(tmp / "a", "new");
  WriteFile(tmp / "x/y/z/b", "old");
  ASSERT_TRUE(FileRename(tmp / "a", tmp / "x/y/z/b"));
  EXPECT_EQ(ReadFile(tmp / "x/y/z/b"), "new");
  EXPECT_FALSE(fs::exists(tmp / "a"));

  WriteFile(tmp / "c", "moved");
  ASSERT_TRUE(FileRename(tmp / "c", tmp / "new/dirs/c"));
  EXPECT_EQ(ReadFile(tmp / "new/dirs/c"), "moved");

  Status missing = FileRename(tmp / "gone", tmp / "d");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("rename ")) << missing.error().Text();
}

TEST(FileRenameTest, MovesAcrossFileSystems) {
  // /dev/shm is a separate memory file system on most Linux systems.
  std::error_code ec;
  const fs::path shm = "/dev/shm";
  TempDir tmp;
  if (!fs::is_directory(shm, ec)) GTEST_SKIP() << "no /dev/shm";
  const fs::path src_dir = shm / ("corvida-utils-test-" + tmp.path().filename().string());
  fs::create_directory(src_dir);
  const std::string data = PatternBytes(300 * 1024);
  WriteFile(src_dir / "video.mp4", data);
  fs::permissions(src_dir / "video.mp4", fs::perms(0640));
  Status moved = FileRename(src_dir / "video.mp4", tmp / "out/video.mp4");
  const bool src_left = fs::exists(src_dir / "video.mp4");
  fs::remove_all(src_dir, ec);
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(ReadFile(tmp / "out/video.mp4"), data);
  EXPECT_FALSE(src_left);
  EXPECT_EQ(fs::status(tmp / "out/video.mp4").permissions(), fs::perms(0640));
  size_t entries = 0;  // no temporary file left beside the target
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp / "out")) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(GetSubdirectoriesTest, OnlyRealFoldersSortedByName) {
  TempDir tmp;
  fs::create_directories(tmp / "zeta");
  fs::create_directories(tmp / "alpha/inner");
  fs::create_directories(tmp / "Mid");
  WriteFile(tmp / "file", "");
  fs::create_directory_symlink(tmp / "alpha", tmp / "link-to-alpha");
  Result<std::vector<std::string>> got = GetSubdirectories(tmp.path());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<std::string>{"Mid", "alpha", "zeta"}));
}

TEST(GetSubdirectoriesTest, UnreadableFolder) {
  TempDir tmp;
  Result<std::vector<std::string>> got = GetSubdirectories(tmp / "missing");
  ASSERT_FALSE(got);
  const std::string dir = (tmp / "missing").string();
  EXPECT_EQ(got.error().Text(), "无法读取目录 " + dir + ": open " + dir + ": No such file or directory");
}

TEST(IsImageFileTest, DecidesByContent) {
  const std::string png(
      "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\nIDATx\x9c"
      "c\0\x01\0\0\x05\0\x01\r\n-\xb4\0\0\0\0IEND\xae\x42`\x82",
      67);
  const std::string gif("GIF89a\x01\0\x01\0\x80\0\0\0\0\0\xff\xff\xff!\xf9\x04\x01\0\0\0\0,\0\0\0\0\x01\0\x01\0\0\x02\x02"
                        "D\x01\0;",
                        42);
  struct Case {
    const char* file;
    std::string content;
    bool image;
  };
  const Case cases[] = {
      {"picture.txt", png, true},
      {"anim.bin", gif, true},
      {"notes.png", "just some text\n", false},
      {"empty.jpg", "", false},
  };
  TempDir tmp;
  for (const Case& c : cases) {
    WriteFile(tmp / c.file, c.content);
    Result<bool> got = IsImageFile(tmp / c.file);
    ASSERT_TRUE(got) << c.file << ": " << got.error().Text();
    EXPECT_EQ(*got, c.image) << c.file;
  }
}

TEST(IsImageFileTest, DetectionFailureIsLoggedAndReturned) {
  TempDir tmp;
  LogCapture logs;
  Result<bool> got = IsImageFile(tmp / "missing.png");
  ASSERT_FALSE(got);
  auto record = logs.Find("mimetype解析文件失败");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->level, logging::Level::kError);
  EXPECT_EQ(LogCapture::AttrText(*record, "filePath"), (tmp / "missing.png").string());
  EXPECT_EQ(LogCapture::AttrText(*record, "err"), got.error().Text());
  EXPECT_NE(got.error().Text().find("No such file or directory"), std::string::npos) << got.error().Text();
}

}  // namespace
}  // namespace corvida::utils
