#include "shell/file_route.h"

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/logging.h"
#include "support/temp_dir.h"
#include "support/log_capture.h"

namespace corvida::shell {
namespace {

namespace fs = std::filesystem;
using corvida::testing::LogCapture;
using corvida::testing::TempDir;
using corvida::testing::WriteFile;
using nlohmann::json;

constexpr const char* kStamp = "Sat, 01 Mar 2025 12:34:56 GMT";
const auto kMtime = std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) + std::chrono::hours(12) +
                    std::chrono::minutes(34) + std::chrono::seconds(56);

std::string FormEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += fmt::format("%{:02x}", c);
  }
  return out;
}

HttpRequest Post(const std::string& path, std::initializer_list<std::pair<const char*, std::string>> headers = {}) {
  HttpRequest r{"POST", std::string(kFileReadPath), {}, "path=" + FormEscape(path)};
  r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  for (const auto& [k, v] : headers) r.headers.Set(k, v);
  return r;
}

// The JSError of an error answer: {"error": "<JSError JSON text>"}.
json ErrorOf(const HttpResponse& r) {
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(r.file);
  return json::parse(json::parse(r.body).at("error").get<std::string>());
}

// A 100-byte file with a known modification time.
fs::path Fixture(const TempDir& tmp, const std::string& name = "clip.mp4") {
  fs::path p = tmp / name;
  WriteFile(p, std::string(100, 'v'));
  fs::last_write_time(p, std::chrono::file_clock::from_sys(kMtime));
  return p;
}

TEST(ReadFileHandler, ErrorAnswers) {
  TempDir tmp;
  fs::create_directories(tmp / "folder");
  LogCapture logs;

  auto empty = ReadFileHandler(Post(""));
  EXPECT_EQ(empty.status, 400);
  auto e = ErrorOf(empty);
  EXPECT_EQ(e["clientCode"], "invalidParameterError");
  EXPECT_EQ(e["detail"], "path");

  const std::string missing = (tmp / "missing.mp4").string();
  auto nf = ReadFileHandler(Post(missing));
  EXPECT_EQ(nf.status, 404);
  e = ErrorOf(nf);
  EXPECT_EQ(e["clientCode"], "fileNotFoundError");
  EXPECT_EQ(e["detail"], missing);
  auto warn = logs.Find("文件不存在");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->level, logging::Level::kWarn);
  EXPECT_EQ(LogCapture::AttrText(*warn, "path"), missing);

  auto folder = ReadFileHandler(Post((tmp / "folder").string()));
  EXPECT_EQ(folder.status, 400);
  EXPECT_EQ(ErrorOf(folder)["clientCode"], "fileReadFileError");

  // A link to nothing is there, but its status cannot be read.
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  auto broken = ReadFileHandler(Post((tmp / "dangling").string()));
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(ErrorOf(broken)["clientCode"], "fileReadFileError");
  auto err = logs.Find("读取文件信息失败");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(LogCapture::AttrText(*err, "path"), (tmp / "dangling").string());
}

TEST(ReadFileHandler, ServesTheWholeFileWithHeaders) {
  TempDir tmp;
  struct Case {
    std::string name, disposition, type;
  } cases[] = {
      {"clip.mp4", "attachment; filename=\"clip.mp4\"; filename*=UTF-8''clip.mp4", "video/mp4"},
      {"视频 片段.mp4", "attachment; filename=\"视频 片段.mp4\"; filename*=UTF-8''%E8%A7%86%E9%A2%91+%E7%89%87%E6%AE%B5.mp4",
       "video/mp4"},
      {"a\"b.corvidaunknown", "attachment; filename=\"a_b.corvidaunknown\"; filename*=UTF-8''a%22b.corvidaunknown",
       "application/octet-stream"},
      {"noext", "attachment; filename=\"noext\"; filename*=UTF-8''noext", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = Fixture(tmp, c.name);
    auto r = ReadFileHandler(Post(p.string()));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Content-Disposition"), c.disposition);
    EXPECT_EQ(r.headers.Get("Content-Type"), c.type);
    EXPECT_EQ(r.headers.Get("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.headers.Get("Last-Modified"), kStamp);
    EXPECT_TRUE(r.body.empty());
    ASSERT_TRUE(r.file);
    EXPECT_EQ(r.file->path, p);
    EXPECT_EQ(r.file->offset, 0);
    EXPECT_EQ(r.file->length, 100);
  }
}

TEST(ReadFileHandler, PathFromQueryAndMultipartBodies) {
  TempDir tmp;
  fs::path p = Fixture(tmp, "my clip&1.mp4");

  HttpRequest query{"POST", std::string(kFileReadPath) + "?x=1&path=" + FormEscape(p.string()), {}, ""};
  EXPECT_EQ(ReadFileHandler(query).status, 200);

  HttpRequest multi{"POST", std::string(kFileReadPath), {}, ""};
  multi.headers.Set("Content-Type", "multipart/form-data; boundary=\"XyZ\"");
  multi.body = "--XyZ\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nno\r\n"
               "--XyZ\r\nContent-Disposition: form-data; name=\"path\"; filename=\"x.txt\"\r\n\r\nnot this\r\n"
               "--XyZ\r\ncontent-disposition: form-data; name=\"path\"\r\nContent-Type: text/plain\r\n\r\n" +
               p.string() + "\r\n--XyZ--\r\n";
  auto r = ReadFileHandler(multi);
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(r.file);
  EXPECT_EQ(r.file->path, p);

  // The body's field wins over the query's.
  HttpRequest both = Post(p.string());
  both.target += "?path=%2Fnowhere";
  EXPECT_EQ(ReadFileHandler(both).status, 200);
}

TEST(ReadFileHandler, ByteRanges) {
  TempDir tmp;
  fs::path p = Fixture(tmp);
  struct Case {
    std::string range;
    int status;
    int64_t offset, length;
    std::string content_range;
  } cases[] = {
      {"bytes=0-9", 206, 0, 10, "bytes 0-9/100"},
      {"bytes=10-", 206, 10, 90, "bytes 10-99/100"},
      {"bytes=-20", 206, 80, 20, "bytes 80-99/100"},
      {"bytes=-200", 206, 0, 100, "bytes 0-99/100"},
      {"bytes=90-200", 206, 90, 10, "bytes 90-99/100"},
      {"bytes=99-99", 206, 99, 1, "bytes 99-99/100"},
      {"bytes= 5 - 6 ", 206, 5, 2, "bytes 5-6/100"},
      {"bytes=100-,0-4", 206, 0, 5, "bytes 0-4/100"},
      {"bytes=0-1,5-6", 200, 0, 100, ""},
      {"bytes=100-", 416, 0, 0, "bytes */100"},
      {"bytes=200-300", 416, 0, 0, "bytes */100"},
      {"bytes=-0", 416, 0, 0, "bytes */100"},
      {"bytes=5-2", 416, 0, 0, "bytes */100"},
      {"bytes=x-2", 416, 0, 0, "bytes */100"},
      {"bytes=7", 416, 0, 0, "bytes */100"},
      {"items=0-1", 416, 0, 0, "bytes */100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = ReadFileHandler(Post(p.string(), {{"Range", c.range}}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.Get("Content-Range"), c.content_range);
    if (c.status == 416) {
      EXPECT_FALSE(r.file);
      continue;
    }
    ASSERT_TRUE(r.file);
    EXPECT_EQ(r.file->offset, c.offset);
    EXPECT_EQ(r.file->length, c.length);
  }
}

TEST(ReadFileHandler, EmptyFileHasNoSatisfiableRange) {
  TempDir tmp;
  WriteFile(tmp / "empty.bin", "");
  auto whole = ReadFileHandler(Post((tmp / "empty.bin").string()));
  EXPECT_EQ(whole.status, 200);
  ASSERT_TRUE(whole.file);
  EXPECT_EQ(whole.file->length, 0);
  for (const char* range : {"bytes=0-", "bytes=-5"}) {
    auto r = ReadFileHandler(Post((tmp / "empty.bin").string(), {{"Range", range}}));
    EXPECT_EQ(r.status, 416) << range;
    EXPECT_EQ(r.headers.Get("Content-Range"), "bytes */0");
  }
}

// Files whose length the file system does not give: refused, and a pipe
// without a writer does not hold the caller.
TEST(ReadFileHandler, RefusesFilesOfUnknownLength) {
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  for (const std::string& path : {std::string("/proc/self/status"), (tmp / "pipe").string()}) {
    auto r = ReadFileHandler(Post(path));
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(ErrorOf(r)["clientCode"], "fileReadFileError") << path;
  }
}

// The answer holds the file it examined: replacing the name afterwards
// changes nothing about what is sent.
TEST(ReadFileHandler, AnswerHoldsTheOpenedFile) {
  TempDir tmp;
  fs::path p = Fixture(tmp);
  auto r = ReadFileHandler(Post(p.string(), {{"Range", "bytes=10-19"}}));
  ASSERT_EQ(r.status, 206);
  ASSERT_TRUE(r.file && r.file->fd);
  fs::remove(p);
  WriteFile(p, std::string(100, 'x'));
  std::string got(10, '\0');
  ASSERT_EQ(::pread(*r.file->fd, got.data(), got.size(), r.file->offset), 10);
  EXPECT_EQ(got, std::string(10, 'v'));
}

TEST(ReadFileHandler, ModificationTimeChecks) {
  TempDir tmp;
  fs::path p = Fixture(tmp);
  struct Case {
    const char* header;
    std::string value;
    const char* range;
    int status;
  } cases[] = {
      {"If-Modified-Since", kStamp, "", 304},
      {"If-Modified-Since", "Sun, 02 Mar 2025 00:00:00 GMT", "", 304},
      {"If-Modified-Since", "Sat, 01 Mar 2025 12:34:55 GMT", "", 200},
      {"If-Modified-Since", "yesterday", "", 200},
      {"If-Unmodified-Since", kStamp, "", 200},
      {"If-Unmodified-Since", "Sat, 01 Mar 2025 12:34:55 GMT", "", 412},
      {"If-Range", kStamp, "bytes=0-9", 206},
      {"If-Range", "Sat, 01 Mar 2025 12:34:55 GMT", "bytes=0-9", 200},
      {"If-Range", "\"some-etag\"", "bytes=0-9", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + ": " + c.value);
    auto req = Post(p.string(), {{c.header, c.value}});
    if (*c.range) req.headers.Set("Range", c.range);
    auto r = ReadFileHandler(req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.file.has_value(), c.status == 200 || c.status == 206);
    if (c.status == 304) {
      EXPECT_EQ(r.headers.Get("Content-Type"), "");
      EXPECT_EQ(r.headers.Get("Last-Modified"), kStamp);
      EXPECT_TRUE(r.body.empty());
    }
  }
}

TEST(RouteRequest, RoutesOnlyPostOfTheFileRoute) {
  TempDir tmp;
  fs::path p = Fixture(tmp);
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/api/file/read", 200, ""},
      {"POST", "/api/file/read?token=abc", 200, ""},
      {"GET", "/api/file/read", 405, R"({"error":"method not allowed"})"},
      {"POST", "/api/file/other", 404, R"({"error":"not found"})"},
      {"GET", "/", 404, R"({"error":"not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpRequest req = Post(p.string());
    req.method = c.method;
    req.target = c.target;
    auto r = RouteRequest(req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.file.has_value(), c.status == 200);
  }
}

TEST(RouteRequest, LogsMultipartRequests) {
  LogCapture logs;
  logging::SetLevel(logging::Level::kDebug);
  HttpRequest req{"POST", "/api/file/read", {}, ""};
  req.headers.Set("Content-Type", "multipart/form-data; boundary=b");
  req.headers.Set("Transfer-Encoding", "chunked");
  auto r = RouteRequest(req);

  HttpRequest plain = Post("");
  RouteRequest(plain);
  logging::SetLevel(logging::Level::kInfo);

  EXPECT_EQ(r.status, 400);  // passed on unchanged: the handler finds no path
  auto d = logs.Find("处理 multipart 请求");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->level, logging::Level::kDebug);
  EXPECT_EQ(LogCapture::AttrText(*d, "Content-Type"), "multipart/form-data; boundary=b");
  EXPECT_EQ(LogCapture::AttrText(*d, "ContentLength"), "-1");
  EXPECT_EQ(LogCapture::AttrText(*d, "TransferEncoding"), R"(["chunked"])");
  EXPECT_EQ(LogCapture::AttrText(*d, "Method"), "POST");
  EXPECT_EQ(LogCapture::AttrText(*d, "URL"), "/api/file/read");
  EXPECT_EQ(LogCapture::AttrText(*d, "BodyIsNil"), "true");
  auto e = logs.Find("multipart 请求的请求体为 nil");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->level, logging::Level::kError);
  // Only the multipart request was logged.
  int multipart_logs = 0;
  for (const auto& rec : logs.Records()) multipart_logs += rec.message == "处理 multipart 请求";
  EXPECT_EQ(multipart_logs, 1);
}

}  // namespace
}  // namespace corvida::shell
