#include "components/update_manager.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/contextx.h"
#include "core/errs.h"
#include "core/hash.h"
#include "core/logging.h"
#include "core/records/client_codes.h"
#include "core/stringx.h"
#include "core/urlx.h"
#include "download/segment/client.h"
#include "download/segment/diskerror.h"
#include "platform/fs.h"
#include "task/progress.h"
#include "task/retry.h"
#include "utils/zip.h"

namespace corvida::components {
namespace fs = std::filesystem;
namespace {

constexpr unsigned kDirMode = 0755;
constexpr unsigned kExecMode = 0755;
constexpr int kMoveAttempts = 4;
constexpr auto kMoveDelay = std::chrono::seconds(5);
// Longest name or version taken as a folder name.
constexpr size_t kMaxNameLength = 128;

// Names and versions become folder names: one plain path element only.
bool IsPlainName(std::string_view s) {
  if (s.empty() || s.size() > kMaxNameLength || s == "." || s == "..") return false;
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '/' || c == '\\' || c == '\0'; });
}

Error FsError(std::string_view op, const fs::path& p, const std::error_code& ec) {
  return download::segment::FileError(op, p, ec);
}

// Removes a folder tree; "does not exist" is not a failure.
Status RemoveAll(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(FsError("remove", p, ec));
  return {};
}

// Strict dotted IPv4 with a first byte of 127.
bool IsLoopbackIPv4(std::string_view host) {
  int parts = 0;
  int first = -1;
  size_t start = 0;
  while (true) {
    const size_t dot = host.find('.', start);
    const std::string_view piece = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    int v = -1;
    if (piece.empty() || piece.size() > 3) return false;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (ec != std::errc() || end != piece.data() + piece.size() || v < 0 || v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4 && first == 127;
}

}  // namespace

// ---- Records and errors ----

void to_json(nlohmann::json& j, const Component& c) {
  j = {{"name", c.Name}, {"version", c.Version}, {"urls", c.URLs}, {"hash", c.Hash}};
}

void to_json(nlohmann::json& j, const Event& e) {
  j = {{"type", e.Type}};
  if (!e.ComponentName.empty()) j["component_name"] = e.ComponentName;
  if (!e.Message.empty()) j["message"] = e.Message;
  if (e.Err) j["error"] = e.Err.Text();
  if (e.Progress != 0) j["progress"] = e.Progress;
  j["timestamp"] = std::chrono::duration_cast<std::chrono::milliseconds>(e.Timestamp.time_since_epoch()).count();
  if (!e.Data.is_null()) j["data"] = e.Data;
}

const Error& ErrNetwork() {
  static const Error e = Error::New("network error");
  return e;
}
const Error& ErrDownload() {
  static const Error e = Error::New("download error");
  return e;
}
const Error& ErrInstall() {
  static const Error e = Error::New("install error");
  return e;
}
const Error& ErrComponentValidation() {
  static const Error e = Error::New("component validation error");
  return e;
}

Error JoinKind(const Error& kind, Error detail) {
  if (!detail) return kind;
  return Error::Wrap(kind.Text(), std::move(detail));
}

bool IsKind(const Error& err, const Error& kind) {
  const std::string prefix = kind.Text() + ": ";
  for (Error e = err; e; e = e.Unwrap()) {
    if (e.SameAs(kind)) return true;
    // A JoinKind wrap: exactly "<kind>: " followed by its cause's text.
    const Error cause = e.Unwrap();
    if (cause && !e.AsJS() && !e.AsNetOp() && !e.AsUrlOp() && e.Text() == prefix + cause.Text()) return true;
  }
  return false;
}

// ---- Addresses ----

std::string GetFileExtFromURL(std::string_view address) {
  const auto parts = urlx::Parse(address);
  if (!parts) return {};
  const std::string& path = parts->Path;
  const std::string_view base = std::string_view(path).substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  return std::string(base.substr(dot));
}

bool IsArchiveFile(std::string_view address) {
  // The extension of the address as written: a query after ".zip" makes it
  // something else (a page that serves the archive is not trusted to be one).
  const std::string lower = stringx::AsciiLower(address);
  const std::string_view base = std::string_view(lower).substr(lower.rfind('/') == std::string::npos ? 0 : lower.rfind('/') + 1);
  const size_t dot = base.rfind('.');
  return (dot != std::string_view::npos && base.substr(dot) == ".zip") || lower.ends_with(".zip");
}

Status CheckDownloadAddress(std::string_view address) {
  const auto parts = urlx::Parse(address);
  if (!parts) return Failf("不支持的下载地址: {}", address);
  if (parts->Scheme == "https") return {};
  if (parts->Scheme != "http") return Failf("不支持的下载协议 {}: {}", parts->Scheme, address);
  auto host = urlx::FullDomain(address);
  if (!host) return Fail(host.error());
  const std::string h = stringx::AsciiLower(*host);
  if (h == "localhost" || h == "::1" || IsLoopbackIPv4(h)) return {};
  return Failf("非本机地址必须使用 https: {}", address);
}

// ---- The manager ----

struct UpdateManager::Impl {
  UpdateConfig cfg;
  std::shared_ptr<const download::segment::Client> client;

  fs::path Root() const { return cfg.TempDir / "component-update"; }
  fs::path WorkDir(const Component& c) const { return Root() / "downloading" / c.Name / c.Version; }
  fs::path PendingDir(const Component& c) const { return Root() / "download-completed" / c.Name / c.Version; }
  fs::path UnzipDir() const { return Root() / "unzip"; }

  void Emit(std::string_view type, std::string name = {}, std::string message = {}, Error err = {},
            double progress = 0, nlohmann::json data = nullptr) const {
    if (!cfg.OnEvent) return;
    Event e;
    e.Type = std::string(type);
    e.ComponentName = std::move(name);
    e.Message = std::move(message);
    e.Err = std::move(err);
    e.Progress = progress;
    e.Timestamp = std::chrono::system_clock::now();
    e.Data = std::move(data);
    cfg.OnEvent(e);
  }

  Status Run();
  Status Validate() const;
  Status DownloadComponents();
  DownloadResult DownloadComponent(const Context& ctx, const Component& c) const;
  Status DownloadFile(const Context& ctx, const std::string& address, const fs::path& path, const Component& c) const;
  std::optional<DownloadResult> TryReusePendingDownload(const Context& ctx, const Component& c) const;
  Result<fs::path> MoveDownloadCompletedFileToPendingInstall(const Context& ctx, const fs::path& work_dir,
                                                             const fs::path& file, const Component& c) const;
  Result<std::map<std::string, std::string>> InstallComponents(const std::vector<DownloadResult>& results) const;
  Result<fs::path> InstallComponent(const DownloadResult& r) const;
  Status Install(const fs::path& folder, const DownloadResult& r) const;
  void CleanupTempFiles(const std::vector<DownloadResult>& results) const;

  std::vector<DownloadResult> results;
};

UpdateManager::UpdateManager(UpdateConfig config, std::shared_ptr<const download::segment::Client> client)
    : impl_(std::make_unique<Impl>()) {
  impl_->cfg = std::move(config);
  if (impl_->cfg.MaxRetries < 1) impl_->cfg.MaxRetries = 1;
  if (impl_->cfg.TempDir.empty()) {
    std::error_code ec;
    impl_->cfg.TempDir = fs::temp_directory_path(ec);
    if (ec) impl_->cfg.TempDir = "/tmp";
  }
  impl_->client = client ? std::move(client) : std::make_shared<const download::segment::Client>();
}

UpdateManager::~UpdateManager() = default;

Status UpdateManager::Update() { return impl_->Run(); }

std::unique_ptr<UpdateManager> NewUpdateManager(std::vector<Component> components, fs::path target_dir,
                                                fs::path temp_dir, int max_retries, EventHandler handler, Context ctx,
                                                SuccessCallback on_success) {
  UpdateConfig c;
  c.Components = std::move(components);
  c.TargetDir = std::move(target_dir);
  c.TempDir = std::move(temp_dir);
  c.MaxRetries = max_retries;
  c.OnEvent = std::move(handler);
  c.Ctx = std::move(ctx);
  c.OnComponentSuccess = std::move(on_success);
  return std::make_unique<UpdateManager>(std::move(c));
}

Status UpdateManager::Impl::Validate() const {
  for (const Component& c : cfg.Components) {
    if (c.URLs.empty()) {
      logging::Error("没有下载链接", {{"component", c.Name}});
      return Fail(Error::Wrap("没有下载链接", ErrDownload()));
    }
    if (!IsPlainName(c.Name) || !IsPlainName(c.Version)) {
      logging::Error("组件名称或版本无效", {{"component", c.Name}, {"version", c.Version}});
      return Fail(JoinKind(ErrComponentValidation(), Error::Format("组件名称或版本无效: {:?} {:?}", c.Name, c.Version)));
    }
    if (c.Hash.empty()) {
      logging::Error("未提供 Hash 值，拒绝安装", {{"component", c.Name}});
      return Fail(JoinKind(ErrComponentValidation(), Error::Format("未提供 Hash 值: {}", c.Name)));
    }
  }
  return {};
}

Status UpdateManager::Impl::Run() {
  if (auto s = Validate(); !s) return s;
  const nlohmann::json total = {{"total_components", cfg.Components.size()}};

  Emit(events::kDownloadStart, {}, fmt::format("开始下载 {} 个组件", cfg.Components.size()), {}, 0, total);
  if (auto s = DownloadComponents(); !s) {
    Emit(events::kError, {}, "下载组件失败", s.error());
    return s;
  }
  Emit(events::kDownloadComplete, {}, fmt::format("所有组件下载完成，共 {} 个", cfg.Components.size()), {}, 0, total);

  Emit(events::kInstallStart, {}, fmt::format("开始安装 {} 个组件", cfg.Components.size()), {}, 0, total);
  auto installed = InstallComponents(results);
  if (!installed) {
    Emit(events::kError, {}, "安装组件失败", installed.error());
    return Fail(installed.error());
  }
  CleanupTempFiles(results);
  Emit(events::kInstallComplete, {}, fmt::format("所有组件安装完成，共 {} 个", cfg.Components.size()), {}, 0,
       {{"total_components", cfg.Components.size()}, {"install_paths", *installed}});
  return {};
}

Status UpdateManager::Impl::DownloadComponents() {
  auto [group, cancel] = Context::WithCancel(cfg.Ctx);
  results.assign(cfg.Components.size(), DownloadResult{});
  std::mutex mu;
  Error first;  // guarded by mu
  {
    std::vector<std::jthread> threads;
    threads.reserve(cfg.Components.size());
    for (size_t i = 0; i < cfg.Components.size(); ++i) {
      threads.emplace_back([&, i, group = group, cancel = cancel] {
        DownloadResult r = DownloadComponent(group, cfg.Components[i]);
        if (r.Err) {
          std::lock_guard lk(mu);
          if (!first) {
            first = r.Err;
            cancel.Cancel();
          }
        }
        results[i] = std::move(r);
      });
    }
  }
  cancel.Cancel();
  if (first) return Fail(first);
  for (const DownloadResult& r : results) {
    if (r.Err) return Fail(r.Err);
  }
  return {};
}

DownloadResult UpdateManager::Impl::DownloadComponent(const Context& ctx, const Component& c) const {
  Emit(events::kComponentDownloadStart, c.Name, fmt::format("开始下载组件: {} (版本 {})", c.Name, c.Version));
  if (auto reused = TryReusePendingDownload(ctx, c)) {
    logging::Debug("检测到已存在的下载产物，跳过重新下载",
                   {{"component", c.Name}, {"version", c.Version}, {"path", reused->DownloadPath.string()}});
    Emit(events::kComponentDownloadProgress, c.Name, {}, {}, 100);
    Emit(events::kComponentDownloadComplete, c.Name, fmt::format("组件下载已存在，复用缓存: {}", c.Name));
    return *reused;
  }

  DownloadResult result{c, {}, false, {}};
  const fs::path work = WorkDir(c);
  if (auto s = platform::EnsureDir(work, kDirMode); !s) {
    logging::Error("创建组件临时下载目录失败", {{"path", work.string()}, {"err", s.error()}});
    result.Err = JoinKind(ErrDownload(), Error::Wrap("创建组件临时下载目录失败", s.error()));
    return result;
  }

  Error last;
  for (const std::string& address : c.URLs) {
    if (auto s = CheckDownloadAddress(address); !s) {
      logging::Error("下载失败", {{"component", c.Name}, {"url", address}, {"error", s.error()}});
      last = JoinKind(ErrDownload(), s.error());
      continue;
    }
    std::string file_name;
    const bool archive = IsArchiveFile(address);
    if (archive) {
      std::string ext = GetFileExtFromURL(address);
      if (ext.empty()) ext = ".zip";
      file_name = fmt::format("{}-{}{}", c.Name, c.Version, ext);
    } else {
      const auto parts = urlx::Parse(address);
      const std::string path = parts ? parts->Path : std::string();
      file_name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    }
    // The name comes from the peer: never let it leave the working folder.
    if (!IsPlainName(file_name) || file_name.front() == '.') file_name = c.Name + "-" + c.Version;
    const fs::path file = work / file_name;

    auto attempt = [&](const Context& actx) -> Result<fs::path> {
      if (auto s = DownloadFile(actx, address, file, c); !s) return Fail(s.error());
      if (auto s = ValidateChecksum(actx, file, c.Hash); !s) {
        std::error_code ec;
        fs::remove(file, ec);
        return Fail(s.error());
      }
      auto moved = MoveDownloadCompletedFileToPendingInstall(actx, work, file, c);
      if (!moved) {
        std::error_code ec;
        fs::remove(file, ec);
      }
      return moved;
    };
    auto pending = task::Retry(ctx, cfg.MaxRetries, attempt);
    if (pending) {
      Emit(events::kComponentDownloadComplete, c.Name, fmt::format("组件下载完成: {}", c.Name));
      return {c, *pending, archive, {}};
    }
    last = pending.error();
    if (!IsKind(last, ErrNetwork()) && !IsKind(last, ErrDownload()) && !IsKind(last, ErrInstall()) &&
        !IsKind(last, ErrComponentValidation())) {
      last = JoinKind(ErrDownload(), last);  // a cancellation before an attempt
    }
    logging::Error("下载失败", {{"component", c.Name}, {"url", address}, {"error", last}});
    if (ctx.Done()) break;
  }
  result.Err = last;
  return result;
}

Status UpdateManager::Impl::DownloadFile(const Context& ctx, const std::string& address, const fs::path& path,
                                         const Component& c) const {
  const Context direct = ctx.WithValue(contextx::kProxyKey, std::string("direct"));
  download::segment::Request req;
  req.URL = address;
  req.Proxy = "direct";
  auto length = client->GetContentLength(direct, req);
  if (!length) {
    if (errs::Is(length.error(), codes::kNetworkError)) return Fail(JoinKind(ErrNetwork(), length.error()));
    logging::Error("获取文件长度失败", {{"component", c.Name}, {"url", address}, {"err", length.error()}});
    return Fail(JoinKind(ErrDownload(), length.error()));
  }
  const int64_t total = *length;
  if (total > cfg.MaxFileBytes) {
    logging::Error("组件文件过大", {{"component", c.Name}, {"url", address}, {"length", total}});
    return Fail(JoinKind(ErrDownload(), Error::Format("file of {} bytes is larger than {} bytes", total, cfg.MaxFileBytes)));
  }
  auto aggregator = std::make_shared<task::Aggregator>(total, [this, total, name = c.Name](const task::ProgressState& st) {
    // Without a known length the percentage stays 0 until the end.
    const double progress =
        total > 0 ? std::clamp(static_cast<double>(st.Done) * 100.0 / static_cast<double>(total), 0.0, 100.0) : 0.0;
    logging::Debug("组件下载进度", {{"total", total}, {"current", st.Done}, {"progress", progress}, {"name", name}});
    Emit(events::kComponentDownloadProgress, name, {}, {}, progress);
  });
  const Status s = client->Download(direct, address, path,
                                    {download::segment::WithMonitor(aggregator), download::segment::WithProxy("direct")});
  aggregator->Stop();
  if (!s) {
    if (errs::Is(s.error(), codes::kNetworkError)) return Fail(JoinKind(ErrNetwork(), s.error()));
    logging::Error("下载失败", {{"component", c.Name}, {"url", address}, {"err", s.error()}});
    return Fail(JoinKind(ErrDownload(), s.error()));
  }
  // A server that announced no length is held to the limit afterwards.
  std::error_code ec;
  if (const auto size = fs::file_size(path, ec); !ec && static_cast<int64_t>(size) > cfg.MaxFileBytes) {
    fs::remove(path, ec);
    return Fail(JoinKind(ErrDownload(), Error::Format("file of {} bytes is larger than {} bytes", size, cfg.MaxFileBytes)));
  }
  if (total <= 0) Emit(events::kComponentDownloadProgress, c.Name, {}, {}, 100);
  return {};
}

Status UpdateManager::ValidateChecksum(const Context& ctx, const fs::path& path, std::string_view expected) {
  if (expected.empty()) {
    logging::Error("未提供 Hash 值，拒绝使用", {{"path", path.string()}});
    return Fail(JoinKind(ErrComponentValidation(), Error::Format("未提供 Hash 值: {}", path.string())));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Error err = Error::Format("open {}: cannot read", path.string());
    logging::Error("读取文件md5值失败", {{"path", path.string()}, {"err", err}});
    return Fail(JoinKind(ErrComponentValidation(), err));
  }
  hash::MD5Hasher h;
  std::array<char, 1 << 16> buf{};
  while (in) {
    if (ctx.Done()) return Fail(ctx.Err());
    in.read(buf.data(), buf.size());
    if (in.gcount() > 0) h.Update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) {
    Error err = Error::Format("read {}: I/O error", path.string());
    logging::Error("读取文件md5值失败", {{"path", path.string()}, {"err", err}});
    return Fail(JoinKind(ErrComponentValidation(), err));
  }
  const std::string actual = h.HexDigest();
  if (actual != stringx::AsciiLower(expected)) {
    logging::Warn("文件md5值不一致", {{"actualHash", actual}, {"expectedHash", std::string(expected)}});
    return Fail(Error::Wrap(fmt::format("文件md5值不一致: 实际 {}，应为 {}", actual, expected), ErrComponentValidation()));
  }
  logging::Info("文件 MD5 校验通过", {{"path", path.string()}, {"hash", actual}});
  return {};
}

std::optional<DownloadResult> UpdateManager::Impl::TryReusePendingDownload(const Context& ctx,
                                                                           const Component& c) const {
  const fs::path dir = PendingDir(c);
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      logging::Warn("读取待安装目录失败",
                    {{"component", c.Name}, {"version", c.Version}, {"path", dir.string()}, {"error", ec.message()}});
    }
    return std::nullopt;
  }
  const std::string name = stringx::AsciiLower(c.Name);
  for (const fs::directory_entry& e : entries) {
    std::error_code sec;
    const fs::file_status st = e.symlink_status(sec);
    if (sec || !fs::is_regular_file(st)) continue;
    const std::string file_name = e.path().filename().string();
    if (stringx::AsciiLower(file_name).find(name) == std::string::npos) continue;
    const auto size = fs::file_size(e.path(), sec);
    if (sec) {
      logging::Warn("读取已下载文件信息失败，忽略", {{"path", e.path().string()}, {"error", sec.message()}});
      continue;
    }
    if (size == 0) {
      logging::Warn("检测到空的已下载文件，忽略", {{"path", e.path().string()}});
      continue;
    }
    if (auto s = UpdateManager::ValidateChecksum(ctx, e.path(), c.Hash); !s) {
      logging::Warn("下载文件hash不一致，忽略", {{"path", e.path().string()}, {"error", s.error()}});
      continue;
    }
    if (auto s = RemoveAll(WorkDir(c)); !s) logging::Debug("清理残留下载工作目录失败（忽略）", {{"error", s.error()}});
    return DownloadResult{c, e.path(), IsArchiveFile(file_name), {}};
  }
  if (auto s = RemoveAll(dir); !s) logging::Warn("删除异常的待安装目录组件失败, 忽略", {{"error", s.error()}});
  return std::nullopt;
}

Result<fs::path> UpdateManager::Impl::MoveDownloadCompletedFileToPendingInstall(const Context& ctx,
                                                                                const fs::path& work_dir,
                                                                                const fs::path& file,
                                                                                const Component& c) const {
  const fs::path dir = PendingDir(c);
  if (auto s = RemoveAll(dir); !s) {
    logging::Error("清理待安装目录失败", {{"error", s.error()}, {"dir", dir.string()}});
    return Fail(JoinKind(ErrInstall(), Error::Wrap("清理待安装目录失败", s.error())));
  }
  if (auto s = platform::EnsureDir(dir, kDirMode); !s) {
    logging::Error("创建待安装目录失败", {{"error", s.error()}, {"dir", dir.string()}});
    return Fail(JoinKind(ErrInstall(), Error::Wrap("创建待安装目录失败", s.error())));
  }
  const fs::path final_path = dir / file.filename();
  auto moved = task::Retry(
      ctx, kMoveAttempts - 1,
      [&](const Context&) -> Status {
        std::error_code ec;
        fs::rename(file, final_path, ec);
        if (ec) return Fail(FsError("rename", file, ec));
        return {};
      },
      task::WithDelay(kMoveDelay));
  if (!moved) {
    logging::Error("将下载的文件移动到待安装目录失败",
                   {{"error", moved.error()}, {"downloadPath", file.string()}, {"finalPath", final_path.string()}});
    return Fail(JoinKind(ErrInstall(), Error::Wrap("将下载的文件移动到待安装目录失败", moved.error())));
  }
  if (auto s = RemoveAll(work_dir); !s) logging::Warn("清理下载工作目录失败", {{"error", s.error()}});
  logging::Info("组件下载产物已移动至待安装目录",
                {{"component", c.Name}, {"version", c.Version}, {"path", final_path.string()}});
  return final_path;
}

Result<std::map<std::string, std::string>> UpdateManager::Impl::InstallComponents(
    const std::vector<DownloadResult>& list) const {
  std::map<std::string, std::string> paths;
  for (const DownloadResult& r : list) {
    auto installed = InstallComponent(r);
    if (!installed) return Fail(installed.error());
    paths[r.Comp.Name] = installed->string();
  }
  return paths;
}

namespace {

// The first top-level file whose name holds the component's name becomes
// <folder>/<name>.
Status RenameComponentFile(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) {
    logging::Error("读取目录失败", {{"path", folder.string()}, {"err", ec.message()}});
    return Fail(JoinKind(ErrInstall(), FsError("read", folder, ec)));
  }
  std::sort(entries.begin(), entries.end());
  const std::string lower = stringx::AsciiLower(name);
  for (const fs::path& p : entries) {
    std::error_code sec;
    if (!fs::is_regular_file(fs::symlink_status(p, sec))) continue;
    const std::string file_name = p.filename().string();
    if (stringx::AsciiLower(file_name).find(lower) == std::string::npos) continue;
    if (file_name == name) {
      logging::Info("组件文件名已正确", {{"component", name}, {"filename", file_name}});
      return {};
    }
    const fs::path target = folder / name;
    fs::rename(p, target, sec);
    if (sec) {
      logging::Error("重命名组件文件失败", {{"oldPath", p.string()}, {"newPath", target.string()}, {"err", sec.message()}});
      return Fail(JoinKind(ErrInstall(), Error::Wrap("重命名组件文件失败", FsError("rename", p, sec))));
    }
    logging::Info("重命名组件文件", {{"component", name}, {"from", file_name}, {"to", name}});
    return {};
  }
  return Fail(Error::Wrap("没有找到已下载的组件", ErrInstall()));
}

}  // namespace

Result<fs::path> UpdateManager::Impl::InstallComponent(const DownloadResult& r) const {
  const Component& c = r.Comp;
  Emit(events::kComponentInstallStart, c.Name, fmt::format("开始安装组件: {}", c.Name));
  const fs::path parent = cfg.TargetDir / c.Name;
  if (auto s = platform::EnsureDir(parent, kDirMode); !s) {
    logging::Error("创建目标目录失败", {{"err", s.error()}, {"path", parent.string()}});
    return Fail(JoinKind(ErrInstall(), s.error()));
  }
  const fs::path folder = parent / c.Version;
  if (auto s = Install(folder, r); !s) return Fail(s.error());
  Emit(events::kComponentInstallComplete, c.Name, fmt::format("组件安装完成: {}", c.Name));
  return folder;
}

Status UpdateManager::Impl::Install(const fs::path& folder, const DownloadResult& r) const {
  const Component& c = r.Comp;
  if (auto s = RemoveAll(folder); !s) logging::Warn("删除目标安装目录失败，忽略", {{"error", s.error()}});
  Status result = [&]() -> Status {
    if (auto s = platform::EnsureDir(folder, kDirMode); !s) {
      return Fail(JoinKind(ErrInstall(), Error::Wrap("创建目标目录失败", s.error())));
    }
    const fs::path exe = folder / c.Name;
    if (r.IsArchive) {
      if (auto files = utils::Unzip(r.DownloadPath, folder); !files) {
        logging::Error("安装失败", {{"component", c.Name}, {"error", files.error()}});
        return Fail(JoinKind(ErrInstall(), Error::Wrap("安装失败", files.error())));
      }
      if (auto s = RenameComponentFile(folder, c.Name); !s) {
        logging::Warn("重命名组件文件失败（非致命错误）", {{"component", c.Name}, {"error", s.error()}});
      }
    } else {
      std::error_code ec;
      fs::rename(r.DownloadPath, exe, ec);
      if (ec) {
        logging::Error("移动目录失败", {{"error", ec.message()}, {"src", r.DownloadPath.string()}, {"dst", exe.string()}});
        return Fail(JoinKind(ErrInstall(), Error::Wrap("移动目录失败", FsError("rename", r.DownloadPath, ec))));
      }
    }
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(exe, ec))) {
      fs::permissions(exe, static_cast<fs::perms>(kExecMode), fs::perm_options::replace, ec);
      if (ec) return Fail(JoinKind(ErrInstall(), FsError("chmod", exe, ec)));
    }
    if (cfg.OnComponentSuccess) cfg.OnComponentSuccess(c.Name, c.Version);
    return {};
  }();
  if (!result) {
    if (auto s = RemoveAll(folder); !s) logging::Warn("安装失败后删除目标安装目录失败，忽略", {{"error", s.error()}});
  }
  return result;
}

void UpdateManager::Impl::CleanupTempFiles(const std::vector<DownloadResult>& list) const {
  for (const DownloadResult& r : list) {
    if (r.DownloadPath.empty()) continue;
    if (auto s = RemoveAll(r.DownloadPath.parent_path()); !s) logging::Warn("清理待安装目录失败", {{"error", s.error()}});
  }
  if (auto s = RemoveAll(UnzipDir()); !s) logging::Warn("清理解压目录失败", {{"error", s.error()}});
}

}  // namespace corvida::components
