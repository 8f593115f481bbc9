#include "services/file_service.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/telemetry.h"
#include "support/temp_dir.h"
#include "unit/services/recording_reporter.h"
#include "support/log_capture.h"

namespace corvida::services {
namespace {

namespace fs = std::filesystem;
using corvida::testing::LogCapture;
using corvida::testing::ReadFile;
using corvida::testing::TempDir;
using corvida::testing::WriteFile;
using nlohmann::json;

const JSError& JSOf(const Error& e) {
  static const JSError kNone;
  const JSError* js = e.FindJS();
  EXPECT_NE(js, nullptr) << e.Text();
  return js ? *js : kNone;
}

class FileServiceTest : public ::testing::Test {
 protected:
  TempDir tmp;
  task::Manager manager;
  FileService svc{manager};
};

TEST_F(FileServiceTest, SavesUnderUniqueNamesWithoutOverwriting) {
  LogCapture logs;
  const fs::path dir = tmp / "out/nested";
  auto first = svc.SaveFileFromBytes("first", "note.txt", dir.string());
  auto second = svc.SaveFileFromBytes("second!", "note.txt", dir.string());
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*first, (dir / "note.txt").string());
  EXPECT_EQ(*second, (dir / "note(1).txt").string());
  EXPECT_EQ(ReadFile(*first), "first");
  EXPECT_EQ(ReadFile(*second), "second!");
  EXPECT_EQ(fs::status(*second).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  auto ok = logs.Find("文件保存成功");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(LogCapture::AttrText(*ok, "path"), *first);
  EXPECT_EQ(LogCapture::AttrText(*ok, "size"), "5");
}

TEST_F(FileServiceTest, CleansTheNameAndInventsOneWhenNothingIsLeft) {
  auto cleaned = svc.SaveFileFromBytes("x", "a<b>:c.txt", tmp.path().string());
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(fs::path(*cleaned).filename(), "abc.txt");
  auto invented = svc.SaveFileFromBytes("x", "???", tmp.path().string());
  ASSERT_TRUE(invented);
  EXPECT_EQ(fs::path(*invented).parent_path(), tmp.path());
  EXPECT_FALSE(fs::path(*invented).filename().empty());
  EXPECT_EQ(ReadFile(*invented), "x");
}

TEST_F(FileServiceTest, RefusesBadArguments) {
  LogCapture logs;
  const std::string dir = tmp.path().string();
  struct Case {
    const char* name;
    Result<std::string> got;
    std::string detail;
  } cases[] = {
      {"no bytes", svc.SaveFileFromBytes("", "a.txt", dir), "fileData 不能为空"},
      {"no bytes, no dir", svc.SaveFileFromBytes("", "a.txt", ""), "fileData 不能为空"},
      {"no dir", svc.SaveFileFromBytes("x", "a.txt", ""), "saveDir 不能为空"},
      {"no text", svc.SaveFileFromBase64("", "a.txt", dir), "fileDataBase64 不能为空"},
      {"no dir for text", svc.SaveFileFromBase64("eA==", "a.txt", ""), "saveDir 不能为空"},
      {"not base64", svc.SaveFileFromBase64("eA=", "a.txt", dir), "Base64 数据格式错误"},
      {"line break", svc.SaveFileFromBase64("eA==\n", "a.txt", dir), "Base64 数据格式错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(JSOf(c.got.error()).ClientCode, "invalidParameterError");
    EXPECT_EQ(JSOf(c.got.error()).Detail, c.detail);
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  // The decode error is kept as the cause and logged.
  EXPECT_TRUE(JSOf(cases[5].got.error()).Cause);
  auto decode = logs.Find("Base64 解码失败");
  ASSERT_NE(decode, nullptr);
  EXPECT_NE(LogCapture::AttrText(*decode, "err").find("illegal base64 data"), std::string::npos);
}

TEST_F(FileServiceTest, DecodesBase64BeforeSaving) {
  auto saved = svc.SaveFileFromBase64("aGVsbG8=", "h.bin", tmp.path().string());
  ASSERT_TRUE(saved);
  EXPECT_EQ(ReadFile(*saved), "hello");
}

TEST_F(FileServiceTest, FolderCreationFailure) {
  LogCapture logs;
  WriteFile(tmp / "file", "x");
  const std::string dir = (tmp / "file/sub").string();
  auto r = svc.SaveFileFromBytes("x", "a.txt", dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(JSOf(r.error()).ClientCode, "fileWriteFileError");
  EXPECT_TRUE(JSOf(r.error()).Cause);
  auto e = logs.Find("创建目录失败");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(LogCapture::AttrText(*e, "dir"), dir);
}

TEST_F(FileServiceTest, WriteFailureIsReported) {
  auto reporter = std::make_shared<RecordingReporter>();
  telemetry::Install(reporter);
  LogCapture logs;
  // The folder exists, but no file can be created in it.
  auto r = svc.SaveFileFromBytes("x", "a.txt", "/proc");
  telemetry::Install(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(JSOf(r.error()).ClientCode, "fileWriteFileError");
  auto e = logs.Find("保存文件失败");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(LogCapture::AttrText(*e, "path"), "/proc/a.txt");
  ASSERT_EQ(reporter->exceptions.size(), 1u);
  EXPECT_TRUE(reporter->exceptions[0].starts_with("音视频转录保存文件到磁盘失败: ")) << reporter->exceptions[0];
}

TEST_F(FileServiceTest, ExistsAndRead) {
  WriteFile(tmp / "data.bin", std::string("a\0b", 3));
  fs::create_directories(tmp / "dir");
  struct Case {
    fs::path path;
    bool exists;
  } cases[] = {{tmp / "data.bin", true}, {tmp / "dir", true}, {tmp / "missing", false}, {tmp / "data.bin/x", false}};
  for (const auto& c : cases) EXPECT_EQ(svc.FileExists(c.path.string()), c.exists) << c.path;

  auto read = svc.ReadFile((tmp / "data.bin").string());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Data, (types::Bytes{'a', 0, 'b'}));
  auto missing = svc.ReadFile((tmp / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(JSOf(missing.error()).ClientCode, "fileReadFileError");
  EXPECT_TRUE(JSOf(missing.error()).Cause);
}

TEST_F(FileServiceTest, BoundMethods) {
  shell::Bindings b;
  svc.Register(b);
  const auto ctx = Context::Background();
  const std::string dir = tmp.path().string();

  struct Case {
    json data;
    std::string content;  // "" = refused
  } cases[] = {
      {json::array({104, 105}), "hi"},
      {"aGk=", "hi"},
      {json::array({0, 255}), std::string("\0\xff", 2)},
      {json::array({256}), ""},
      {json::array({-1}), ""},
      {json::array({"a"}), ""},
      {"not base64", ""},
      {json::object(), ""},
      {json::array(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    auto r = b.Call(ctx, "FileService.SaveFileFromBytes", {c.data, "b.bin", dir});
    if (c.content.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(JSOf(r.error()).ClientCode, "invalidParameterError");
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(ReadFile(r->get<std::string>()), c.content);
  }

  auto b64 = b.Call(ctx, "FileService.SaveFileFromBase64", {"aGk=", "c.bin", dir});
  ASSERT_TRUE(b64);
  EXPECT_EQ(b.Call(ctx, "FileService.FileExists", {b64->get<std::string>()}).value(), true);
  EXPECT_EQ(b.Call(ctx, "FileService.ReadFile", {b64->get<std::string>()}).value(), json({{"Data", "aGk="}}));

  auto task = task::WithContextTaskID(ctx, "task-1");
  ASSERT_TRUE(manager.Add(task));
  ASSERT_TRUE(b.Call(ctx, "FileService.Cancel", {"task-1"}));
  EXPECT_TRUE(task.Ctx.Done());
  EXPECT_EQ(manager.Size(), 0u);
  EXPECT_TRUE(b.Call(ctx, "FileService.Cancel", {"unknown"}));
}

}  // namespace
}  // namespace corvida::services
