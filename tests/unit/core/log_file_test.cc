#include "core/log_file.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "support/log_capture.h"

namespace corvida::logging {
namespace {

namespace fs = std::filesystem;
using corvida::testing::LogCapture;
using corvida::testing::ReadFile;
using corvida::testing::TempDir;
using corvida::testing::WriteFile;

// A local wall-clock time, as the log names show it.
std::chrono::system_clock::time_point Local(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

Record Numbered(int n) {
  return Record{std::chrono::system_clock::now(), Level::kInfo, "line", {{"n", n}, {"pad", std::string(40, 'x')}}};
}

// The "n" attributes of the JSON lines of a file, in order.
std::vector<int> Numbers(const fs::path& p) {
  std::vector<int> out;
  std::string text = ReadFile(p);
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    out.push_back(nlohmann::json::parse(text.substr(at, eol - at))["n"].get<int>());
    at = eol + 1;
  }
  return out;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LogFile, Names) {
  struct Case {
    std::chrono::system_clock::time_point t;
    std::string file, backup;
  } cases[] = {
      {Local(2026, 12, 15, 10, 11, 12, 123), "app_2026-12-15.log", "app_2026-12-15-2026-12-15T10-11-12.123.log"},
      {Local(2025, 3, 1, 0, 0, 0, 7), "app_2025-03-01.log", "app_2025-03-01-2025-03-01T00-00-00.007.log"},
      {Local(2024, 2, 29, 23, 59, 59, 999), "app_2024-02-29.log", "app_2024-02-29-2024-02-29T23-59-59.999.log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogFileName(c.t), c.file);
    EXPECT_EQ(BackupFileName(c.file, c.t), c.backup);
  }
}

TEST(LogFile, CreatesPrivateFolderAndFileAndAppends) {
  TempDir tmp;
  const fs::path dir = tmp / "a/b/logs";
  const auto t = Local(2026, 1, 2, 3, 4, 5, 6);
  {
    FileSink sink(dir, {.now = [t] { return t; }});
    EXPECT_EQ(sink.path(), dir / "app_2026-01-02.log");
    EXPECT_FALSE(fs::exists(dir));  // nothing is created before the first record
    sink.Write(Numbered(1));
  }
  for (const fs::path& d : {tmp / "a", tmp / "a/b", dir}) {
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all) << d;
  }
  const fs::path file = dir / "app_2026-01-02.log";
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  FileSink again(dir, {.now = [t] { return t; }});
  again.Write(Numbered(2));
  EXPECT_EQ(Numbers(file), (std::vector<int>{1, 2}));
  auto line = nlohmann::json::parse(ReadFile(file).substr(0, ReadFile(file).find('\n')));
  EXPECT_EQ(line["msg"], "line");
  EXPECT_EQ(line["level"], "INFO");
}

TEST(LogFile, RotationKeepsTheNewestCopies) {
  struct Case {
    int max_backups;
    int records;
  } cases[] = {{2, 30}, {6, 40}, {0, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_backups);
    TempDir tmp;
    std::atomic<int> tick{0};
    const auto base = Local(2026, 5, 6, 7, 8, 9, 0);
    const int64_t line_size = static_cast<int64_t>(FormatJSON(Numbered(10)).size()) + 1;
    FileSink sink(tmp.path(), {.max_bytes = 3 * line_size,
                               .max_backups = c.max_backups,
                               .now = [&] { return base + std::chrono::seconds(tick++); }});
    for (int i = 10; i < 10 + c.records; ++i) sink.Write(Numbered(i));

    std::vector<std::string> names = Names(tmp.path());
    ASSERT_EQ(names.size(), static_cast<size_t>(c.max_backups) + 1);
    EXPECT_EQ(names.back(), "app_2026-05-06.log");  // '.' sorts after '-'
    // Backups (oldest first) then the current file hold an unbroken tail of
    // the records, and no file grew past the limit.
    std::vector<int> seen;
    for (const auto& n : names) {
      EXPECT_LE(static_cast<int64_t>(fs::file_size(tmp / n)), 3 * line_size) << n;
      auto nums = Numbers(tmp / n);
      seen.insert(seen.end(), nums.begin(), nums.end());
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 10 + c.records - 1);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1);
    EXPECT_EQ(seen.size(), static_cast<size_t>(3 * (c.max_backups + 1) - (c.records % 3 == 0 ? 0 : 3 - c.records % 3)));
  }
}

TEST(LogFile, RotatesAFullFileFoundAtStart) {
  TempDir tmp;
  const auto t = Local(2026, 5, 6, 7, 8, 9, 10);
  WriteFile(tmp / "app_2026-05-06.log", std::string(100, 'x') + "\n");
  FileSink sink(tmp.path(), {.max_bytes = 120, .now = [t] { return t; }});
  sink.Write(Numbered(1));
  EXPECT_EQ(Names(tmp.path()),
            (std::vector<std::string>{"app_2026-05-06-2026-05-06T07-08-09.010.log", "app_2026-05-06.log"}));
  EXPECT_EQ(Numbers(tmp / "app_2026-05-06.log"), std::vector<int>{1});
}

TEST(LogFile, RotationsWithinOneMillisecondKeepEveryCopy) {
  TempDir tmp;
  const auto t = Local(2026, 5, 6, 7, 8, 9, 10);
  FileSink sink(tmp.path(), {.max_bytes = 1, .max_backups = 3, .now = [t] { return t; }});
  for (int i = 0; i < 4; ++i) sink.Write(Numbered(i));
  EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"app_2026-05-06-2026-05-06T07-08-09.010.log",
                                                         "app_2026-05-06-2026-05-06T07-08-09.011.log",
                                                         "app_2026-05-06-2026-05-06T07-08-09.012.log",
                                                         "app_2026-05-06.log"}));
}

TEST(LogFile, WriteFailureIsSwallowed) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  FileSink sink(tmp / "file/logs");
  sink.Write(Numbered(1));  // the folder cannot exist below a file
  sink.Write(Numbered(2));
  EXPECT_FALSE(fs::exists(tmp / "file/logs"));
}

// --- CleanOldLogs ---

// Creates `n` log files whose ages (in hours) are not in name order; returns
// the names of the `oldest` oldest.
std::set<std::string> MakeLogs(const fs::path& dir, int n, int oldest) {
  std::vector<std::pair<int, std::string>> by_age;
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < n; ++i) {
    std::string name = i % 2 ? "app_2026-01-" + std::to_string(10 + i) + ".log"
                             : "app_2026-01-01-2026-01-01T00-00-0" + std::to_string(i) + ".000.log";
    int age = (i * 7) % n + 1;
    WriteFile(dir / name, "x");
    fs::last_write_time(dir / name, now - std::chrono::hours(age));
    by_age.emplace_back(age, name);
  }
  std::sort(by_age.rbegin(), by_age.rend());
  std::set<std::string> out;
  for (int i = 0; i < oldest; ++i) out.insert(by_age[static_cast<size_t>(i)].second);
  return out;
}

TEST(CleanOldLogs, DeletesAllButTheSevenNewest) {
  struct Case {
    int files;
    int deleted;
  } cases[] = {{10, 3}, {8, 1}, {7, 0}, {3, 0}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    TempDir tmp;
    LogCapture logs;
    auto expected = MakeLogs(tmp.path(), c.files, c.deleted);
    // Not log files: kept whatever their age.
    for (const char* other : {"other.log", "app_notes.txt", "APP_2020.log"}) {
      WriteFile(tmp / other, "x");
      fs::last_write_time(tmp / other, fs::file_time_type::clock::now() - std::chrono::hours(1000));
    }
    CleanOldLogs(tmp.path());

    std::set<std::string> deleted;
    for (const auto& r : logs.Records()) {
      ASSERT_EQ(r.message, "删除旧日志文件");
      EXPECT_EQ(r.level, Level::kInfo);
      deleted.insert(fs::path(LogCapture::AttrText(r, "file")).filename().string());
    }
    EXPECT_EQ(deleted, expected);
    EXPECT_EQ(Names(tmp.path()).size(), static_cast<size_t>(c.files - c.deleted + 3));
    for (const auto& name : expected) EXPECT_FALSE(fs::exists(tmp / name)) << name;
  }
}

TEST(CleanOldLogs, ListingFailureIsLoggedAndMissingFolderIsNot) {
  TempDir tmp;
  LogCapture logs;
  CleanOldLogs(tmp / "missing");
  EXPECT_TRUE(logs.Records().empty());

  WriteFile(tmp / "file", "x");
  CleanOldLogs(tmp / "file");
  auto r = logs.Find("获取日志文件列表失败");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->level, Level::kError);
  EXPECT_FALSE(LogCapture::AttrText(*r, "err").empty());
}

}  // namespace
}  // namespace corvida::logging
