#include "core/log_file.h"

#include <algorithm>
#include <ctime>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/chrono.h>

namespace corvida::logging {
namespace {

namespace fs = std::filesystem;

// "2026-12-15T10-11-12.123": fixed width, so names sort in time order.
constexpr size_t kStampLength = 23;

std::string LocalStamp(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  std::tm tm = fmt::localtime(std::chrono::system_clock::to_time_t(t));
  return fmt::format("{:%Y-%m-%dT%H-%M-%S}.{:03}", tm, ms);
}

// Creates the missing folders of `dir` one level at a time so that each new
// one is private, not only the last.
void CreatePrivateDirs(const fs::path& dir) {
  std::error_code ec;
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    if (fs::create_directory(at, ec) && !ec) fs::permissions(at, fs::perms::owner_all, ec);
  }
}

bool IsLogFileName(std::string_view name) {
  return name.starts_with("app_") && name.find(".log", 4) != std::string_view::npos;
}

}  // namespace

std::string LogFileName(std::chrono::system_clock::time_point t, std::string_view prefix) {
  std::tm tm = fmt::localtime(std::chrono::system_clock::to_time_t(t));
  return fmt::format("{}{:%Y-%m-%d}.log", prefix, tm);
}

std::string BackupFileName(const std::string& file_name, std::chrono::system_clock::time_point t) {
  fs::path p(file_name);
  return p.stem().string() + "-" + LocalStamp(t) + p.extension().string();
}

FileSink::FileSink(std::filesystem::path dir, FileSinkOptions opts)
    : dir_(std::move(dir)), opts_(std::move(opts)), path_(dir_ / LogFileName(Now(), opts_.name_prefix)) {}

FileSink::~FileSink() {
  if (file_) std::fclose(file_);
}

std::chrono::system_clock::time_point FileSink::Now() const {
  return opts_.now ? opts_.now() : std::chrono::system_clock::now();
}

void FileSink::Write(const Record& r) {
  std::string line = opts_.text ? FormatText(r) : FormatJSON(r);
  line += '\n';
  const auto n = static_cast<int64_t>(line.size());
  std::lock_guard lk(mu_);
  if (!file_ && !OpenLocked(n)) return;
  if (size_ > 0 && size_ + n > opts_.max_bytes) {
    RotateLocked();
    if (!file_) return;
  }
  if (std::fwrite(line.data(), 1, line.size(), file_) == line.size()) size_ += n;
  std::fflush(file_);
}

bool FileSink::OpenLocked(int64_t next_write) {
  CreatePrivateDirs(dir_);
  std::error_code ec;
  auto existing = fs::file_size(path_, ec);
  if (!ec && existing > 0 && static_cast<int64_t>(existing) + next_write > opts_.max_bytes) {
    RotateLocked();
    return file_ != nullptr;
  }
  file_ = std::fopen(path_.c_str(), "ab");
  if (!file_) return false;
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write, ec);
  auto size = fs::file_size(path_, ec);
  size_ = ec ? 0 : static_cast<int64_t>(size);
  return true;
}

void FileSink::RotateLocked() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  std::error_code ec;
  auto t = Now();
  fs::path backup = dir_ / BackupFileName(path_.filename().string(), t);
  // Two rotations within one millisecond must not overwrite each other.
  for (int i = 0; i < 1000 && fs::symlink_status(backup, ec).type() != fs::file_type::not_found; ++i) {
    t += std::chrono::milliseconds(1);
    backup = dir_ / BackupFileName(path_.filename().string(), t);
  }
  fs::rename(path_, backup, ec);
  RemoveOldBackupsLocked();
  file_ = std::fopen(path_.c_str(), "ab");
  if (!file_) return;
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write, ec);
  size_ = 0;
}

void FileSink::RemoveOldBackupsLocked() {
  const std::string prefix = path_.stem().string() + "-";
  const std::string ext = path_.extension().string();
  std::vector<std::string> backups;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() == prefix.size() + kStampLength + ext.size() && name.starts_with(prefix) &&
        name.ends_with(ext) && name[prefix.size() + 10] == 'T') {
      backups.push_back(std::move(name));
    }
  }
  if (backups.size() <= static_cast<size_t>(std::max(opts_.max_backups, 0))) return;
  std::sort(backups.begin(), backups.end(), std::greater<>());
  for (size_t i = static_cast<size_t>(std::max(opts_.max_backups, 0)); i < backups.size(); ++i) {
    fs::remove(dir_ / backups[i], ec);
  }
}

void CleanOldLogs(const std::filesystem::path& dir, size_t keep) {
  struct Entry {
    fs::path path;
    fs::file_time_type mtime;
  };
  std::vector<Entry> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    std::error_code dir_ec;
    if (!IsLogFileName(p.filename().string()) || it->is_directory(dir_ec)) continue;
    std::error_code time_ec;
    auto t = fs::last_write_time(p, time_ec);
    files.push_back({p, time_ec ? fs::file_time_type::max() : t});
  }
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return;
    Error("获取日志文件列表失败", {{"err", ec.message()}});
    return;
  }
  if (files.size() <= keep) return;
  std::stable_sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
  for (size_t i = 0; i + keep < files.size(); ++i) {
    const std::string file = files[i].path.string();
    if (fs::remove(files[i].path, ec); ec) {
      Error("删除旧日志文件失败", {{"file", file}, {"err", ec.message()}});
    } else {
      Info("删除旧日志文件", {{"file", file}});
    }
  }
}

}  // namespace corvida::logging
