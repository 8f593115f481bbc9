#include "utils/open_location.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/records/client_codes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace corvida::utils {
namespace {

namespace fs = std::filesystem;
using corvida::testing::LogCapture;
using corvida::testing::TempDir;

// Only the failures are exercised: a success starts the desktop's file manager.

TEST(OpenFileLocationTest, EmptyPath) {
  Status got = OpenFileLocation(Context::Background(), "");
  ASSERT_FALSE(got);
  const JSError* js = got.error().AsJS();
  ASSERT_TRUE(js);
  EXPECT_EQ(js->ClientCode, codes::kInvalidParameterError);
  EXPECT_EQ(js->Detail, "path");
}

TEST(OpenFileLocationTest, MissingPath) {
  TempDir tmp;
  LogCapture logs;
  const std::string path = (tmp / "gone.mp4").string();
  Status got = OpenFileLocation(Context::Background(), path);
  ASSERT_FALSE(got);
  const JSError* js = got.error().AsJS();
  ASSERT_TRUE(js);
  EXPECT_EQ(js->ClientCode, codes::kFileNotFoundError);
  EXPECT_EQ(js->Detail, path);
  auto record = logs.Find("文件不存在");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->level, logging::Level::kWarn);
  EXPECT_EQ(LogCapture::AttrText(*record, "path"), path);
}

TEST(OpenFileLocationTest, PathThatCannotBeInspected) {
  TempDir tmp;
  LogCapture logs;
  fs::create_symlink("loop", tmp / "loop");  // resolving it never ends
  const std::string path = (tmp / "loop").string();
  Status got = OpenFileLocation(Context::Background(), path);
  ASSERT_FALSE(got);
  const JSError* js = got.error().AsJS();
  ASSERT_TRUE(js);
  EXPECT_EQ(js->ClientCode, codes::kOpenFileLocationError);
  ASSERT_TRUE(js->Cause);
  EXPECT_TRUE(js->Cause.Text().starts_with("stat " + path + ": ")) << js->Cause.Text();
  auto record = logs.Find("读取文件信息失败");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->level, logging::Level::kError);
  EXPECT_EQ(LogCapture::AttrText(*record, "path"), path);
  EXPECT_EQ(LogCapture::AttrText(*record, "err"), js->Cause.Text());
}

}  // namespace
}  // namespace corvida::utils
