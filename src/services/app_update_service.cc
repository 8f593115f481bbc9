#include "services/app_update_service.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "core/contextx.h"
#include "core/errs.h"
#include "core/events.h"
#include "core/id.h"
#include "core/logging.h"
#include "core/records/client_codes.h"
#include "core/records/types.h"
#include "core/stringx.h"
#include "core/telemetry.h"
#include "core/urlx.h"
#include "corvida/installer_config.h"
#include "download/segment/client.h"
#include "platform/open.h"
#include "platform/paths.h"
#include "platform/subprocess.h"
#include "utils/version.h"
#include "utils/zip.h"

namespace corvida::services {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kDebMagic = "!<arch>\ndebian-binary";

// The hex digests of the file at `path`, one per digest of `mds`, read in blocks.
Result<std::vector<std::string>> FileDigests(const Context& ctx, const fs::path& path,
                                             const std::vector<const EVP_MD*>& mds) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: cannot read", path.string());
  std::vector<EVP_MD_CTX*> ctxs;
  struct Free {
    std::vector<EVP_MD_CTX*>& c;
    ~Free() {
      for (EVP_MD_CTX* x : c) EVP_MD_CTX_free(x);
    }
  } free_ctxs{ctxs};
  for (const EVP_MD* md : mds) {
    ctxs.push_back(EVP_MD_CTX_new());
    if (!ctxs.back() || EVP_DigestInit_ex(ctxs.back(), md, nullptr) != 1) return Failf("digest init failed");
  }
  std::array<char, 1 << 16> buf{};
  while (in) {
    if (ctx.Done()) return Fail(ctx.Err());
    in.read(buf.data(), buf.size());
    if (in.gcount() > 0) {
      for (EVP_MD_CTX* c : ctxs) EVP_DigestUpdate(c, buf.data(), static_cast<size_t>(in.gcount()));
    }
  }
  if (in.bad()) return Failf("read {}: I/O error", path.string());
  std::vector<std::string> out;
  for (EVP_MD_CTX* c : ctxs) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(c, md.data(), &n);
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
    out.push_back(std::move(hex));
  }
  return out;
}

// A failure to reach or hear the server (the next address may answer), as
// opposed to an answer the server gave or a local fault.
bool IsNetworkFailure(const Error& err) {
  for (std::string_view code : {codes::kNetworkError, codes::kConnectionRefusedError, codes::kHostNotFoundError,
                                codes::kRequestTimeoutError}) {
    if (errs::Is(err, code)) return true;
  }
  return false;
}

void Remove(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

int CompareAppVersion(std::string_view a, std::string_view b) { return utils::VersionCompare(a, b); }

bool IsDebianPackage(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<char, kDebMagic.size()> head{};
  if (!in.read(head.data(), head.size())) return false;
  return std::string_view(head.data(), head.size()) == kDebMagic;
}

bool IsAllowedInstallerURL(std::string_view url) {
  auto u = urlx::Parse(url);
  if (!u || u->Host.empty()) return false;
  if (u->Scheme == "https") return true;
  if (u->Scheme != "http") return false;
  std::string host = u->Host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::array<unsigned char, 16> addr{};
  if (inet_pton(AF_INET, host.c_str(), addr.data()) == 1) return addr[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), addr.data()) == 1) {
    static constexpr std::array<unsigned char, 16> kLoop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return addr == kLoop;
  }
  return false;
}

Status VerifyInstallerDigest(const Context& ctx, const fs::path& path, const net::InstallerDigest& digest) {
  std::vector<const EVP_MD*> mds;
  std::vector<std::string> want;
  if (!digest.Hash.empty()) {
    mds.push_back(EVP_md5());
    want.push_back(stringx::AsciiLower(digest.Hash));
  }
  if (!digest.Sha256.empty()) {
    mds.push_back(EVP_sha256());
    want.push_back(stringx::AsciiLower(digest.Sha256));
  }
  if (mds.empty()) return {};
  auto got = FileDigests(ctx, path, mds);
  if (!got) return Fail(got.error());
  for (size_t i = 0; i < want.size(); ++i) {
    if ((*got)[i] != want[i]) {
      logging::Warn("安装包校验值不一致", {{"filePath", path.string()}, {"actual", (*got)[i]}, {"expected", want[i]}});
      return Fail(NewJSError(codes::kCorruptedFileError, fmt::format("installer digest {} != {}", (*got)[i], want[i])));
    }
  }
  return {};
}

AppUpdateConfig DefaultAppUpdateConfig() {
  AppUpdateConfig c;
  for (std::string_view a : build::kInstallerCommand) c.installer_command.emplace_back(a);
  return c;
}

UpdateService::UpdateService(UpdateComponentService& components, storage::ConfigStorage& config, AppUpdateConfig cfg)
    : components_(components), config_(config), cfg_(std::move(cfg)) {}

UpdateService::~UpdateService() {
  std::vector<Worker> threads;
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  threads.clear();  // joins
}

void UpdateService::Inject(const Context& ctx, std::shared_ptr<net::Client> api, shell::PageSignal* page) {
  std::lock_guard lk(mu_);
  ctx_ = ctx;
  api_ = std::move(api);
  page_ = page;
}

Context UpdateService::ShellContext() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

Result<fs::path> UpdateService::InstallerPath(std::string_view version) const {
  auto dir = cfg_.temp_dir ? cfg_.temp_dir() : platform::TempDir();
  if (!dir) return Fail(dir.error());
  return *dir / fmt::format("{}_{}_{}", "Corvida", version, "amd64.deb");
}

void UpdateService::CheckUpdate() {
  std::lock_guard lk(mu_);
  if (page_) page_->DomStarted();
  std::erase_if(threads_, [](const Worker& w) { return w.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back({done, std::jthread([this, done, ctx = ctx_, id = id::NewUUID()] {
                        (void)Check(ctx, id);
                        done->store(true);
                      })});
}

void UpdateService::StartComponentCheck() {
  if (cfg_.component_check) {
    cfg_.component_check();
    return;
  }
  (void)components_.CheckComponentUpdate();
}

void UpdateService::Emit(const std::string& task_id, bool done, std::string_view event, bool no_close,
                         nlohmann::json optional) const {
  types::JSStreamResp r;
  r.TaskID = task_id;
  r.Done = done;
  types::AppUpdateData data;
  data.DialogNoClosed = no_close;
  data.Event = std::string(event);
  data.OptionalData = std::move(optional);
  r.Data = data;
  EmitEvent(ShellContext(), kEvent, r);
}

Status UpdateService::Check(const Context& task_ctx, const std::string& task_id) {
  const Context ctx = task_ctx.WithValue(contextx::kProxyKey, std::string("direct"));
  if (running_.exchange(true)) {
    logging::Debug("应用更新检查已在进行中");
    return {};
  }
  struct Clear {
    std::atomic<bool>& f;
    ~Clear() { f.store(false); }
  } clear{running_};

  std::shared_ptr<net::Client> api;
  {
    std::lock_guard lk(mu_);
    api = api_;
  }
  const std::string current = config_.GetPreferences().App.AppVersion;
  auto conf = api ? api->GetDesktopConfig(ctx) : Result<net::DesktopConfigResp>(Fail(Error::New("no API client")));
  if (!conf || CompareAppVersion(current, conf->LatestVersion) >= 0) {
    if (!conf) logging::Warn("获取桌面配置失败", {{"err", conf.error()}});
    StartComponentCheck();
    return {};
  }
  const std::vector<std::string>& urls = conf->DownloadUrls.Linux;
  net::InstallerDigest digest;
  if (auto it = conf->DownloadDigests.find(std::string(net::kComponentOSKey)); it != conf->DownloadDigests.end()) {
    digest = it->second;
  }
  const nlohmann::json service = conf->CustomerService;

  if (CompareAppVersion(current, conf->ForcedUpgradeVersion) < 0) {
    auto s = Mandatory(ctx, task_id, conf->LatestVersion, urls, digest);
    if (!s) {
      logging::Debug("显示不可关闭的去官网下载弹窗", {{"taskID", task_id}, {"customerService", service}});
      Emit(task_id, true, "jumpWebDialog", true, service);
      telemetry::CaptureException(Error::Wrap("应用强制更新失败", s.error()));
      logging::Error("强制更新失败", {{"err", s.error()}});
    }
    return s;
  }
  StartComponentCheck();
  auto s = Optional(ctx, task_id, conf->LatestVersion, urls, digest);
  if (!s) {
    logging::Debug("显示跳转官网按钮");
    Emit("", false, "jumpWebButton", false);
    telemetry::CaptureException(Error::Wrap("应用普通更新失败", s.error()));
    logging::Error("普通更新失败", {{"err", s.error()}});
  }
  return s;
}

bool UpdateService::Usable(const fs::path& path) const {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  if (IsDebianPackage(path)) return true;
  logging::Warn("已下载的安装包不是软件包，重新下载", {{"filePath", path.string()}});
  Remove(path);
  return false;
}

Result<fs::path> UpdateService::Target(std::string_view version, const std::vector<std::string>& urls) const {
  if (urls.empty()) {
    logging::Error("不支持的操作系统", {{"os", std::string(net::kComponentOSKey)}});
    return Fail(NewJSError(codes::kInvalidParameterError).WithDetail("不支持的操作系统"));
  }
  return InstallerPath(version);
}

Status UpdateService::Mandatory(const Context& ctx, const std::string& task_id, const std::string& version,
                                const std::vector<std::string>& urls, const net::InstallerDigest& digest) {
  logging::Info("开始强制更新", {{"version", version}});
  auto path = Target(version, urls);
  if (!path) return Fail(path.error());
  if (Usable(*path)) {
    logging::Debug("存在已下载的安装包，显示强制安装弹窗", {{"filePath", path->string()}});
    Emit("", true, "installDialog", true, path->string());
    return {};
  }
  logging::Debug("显示安装包下载进度弹窗");
  Emit(task_id, false, "progressDialog", true);

  int64_t total = 0;
  for (const std::string& url : urls) {
    if (!IsAllowedInstallerURL(url)) continue;
    download::segment::Request req;
    req.URL = url;
    if (auto n = download::segment::Client().GetContentLength(ctx, req); n) {
      total = *n;
      break;
    }
  }
  const Context shell = ShellContext();
  auto aggregator = std::make_shared<task::Aggregator>(
      total,
      [shell, task_id](const task::ProgressState& p) {
        types::JSStreamResp r;
        r.TaskID = task_id;
        types::DownloadProgress d;
        d.Total = p.Total;
        d.Done = p.Done;
        d.Speed = p.Speed;
        d.RemainingTime = p.RemainingTime;
        r.Data = d;
        logging::Debug("下载进度更新", {{"data", r.Data}});
        EmitEvent(shell, kProgressEvent, r);
      },
      cfg_.progress_options);
  auto fetched = Fetch(ctx, urls, *path, digest, aggregator);
  aggregator->Stop();
  if (!fetched) return fetched;

  logging::Debug("开始强制安装Corvida安装包", {{"filePath", path->string()}});
  if (auto s = InstallSoftware(path->string()); !s) {
    logging::Error("安装Corvida安装包失败", {{"err", s.error()}});
    return s;
  }
  logging::Info("新版本安装完成，程序退出", {{"version", version}});
  if (cfg_.exit) cfg_.exit(0);
  else std::exit(0);
  return {};
}

Status UpdateService::Optional(const Context& ctx, const std::string&, const std::string& version,
                               const std::vector<std::string>& urls, const net::InstallerDigest& digest) {
  logging::Info("开始后台更新", {{"version", version}});
  auto path = Target(version, urls);
  if (!path) return Fail(path.error());
  if (Usable(*path)) {
    logging::Debug("存在已下载好的安装包");
  } else {
    if (auto s = Fetch(ctx, urls, *path, digest, nullptr); !s) return s;
    logging::Debug("下载Corvida安装包成功，显示安装按钮");
  }
  logging::Debug("显示安装按钮", {{"filePath", path->string()}});
  Emit("", false, "installButton", false, path->string());
  return {};
}

Status UpdateService::Fetch(const Context& ctx, const std::vector<std::string>& urls, const fs::path& path,
                            const net::InstallerDigest& digest, std::shared_ptr<task::Monitor> monitor) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const download::segment::Client client;
  Error last;
  bool done = false;
  for (const std::string& url : urls) {
    Status s;
    if (!IsAllowedInstallerURL(url)) {
      s = Fail(NewJSError(codes::kInvalidParameterError, "installer address must be https").WithDetail(url));
    } else {
      std::vector<download::segment::Option> opts;
      if (monitor) opts.push_back(download::segment::WithMonitor(monitor));
      s = client.Download(ctx, url, path, opts);
    }
    if (s) {
      done = true;
      break;
    }
    if (!IsNetworkFailure(s.error())) {
      logging::Error("下载Corvida安装包失败", {{"下载链接", url}, {"err", s.error()}});
      return s;
    }
    logging::Warn("下载Corvida安装包失败，尝试下一个链接", {{"下载链接", url}, {"err", s.error()}});
    Remove(path);
    last = s.error();
  }
  if (!done) {
    logging::Error("下载Corvida安装包失败", {{"err", last}});
    return Fail(last);
  }
  if (auto s = VerifyInstallerDigest(ctx, path, digest); !s) {
    Remove(path);
    return s;
  }
  // A ZIP holding the package: the first file inside takes the archive's name.
  if (utils::IsZipFile(path)) {
    auto dir = cfg_.temp_dir ? cfg_.temp_dir() : platform::TempDir();
    if (!dir) return Fail(dir.error());
    const fs::path out = *dir / id::NewUUID();
    struct Drop {
      fs::path p;
      ~Drop() {
        std::error_code e;
        fs::remove_all(p, e);
      }
    } drop{out};
    auto files = utils::Unzip(path, out);
    if (!files) {
      logging::Error("解压Corvida安装包失败", {{"err", files.error()}});
      return Fail(files.error());
    }
    if (files->empty()) {
      logging::Error("解压Corvida安装包失败", {{"filePath", path.string()}});
      return Fail(NewJSError(codes::kFileNotFoundError).WithDetail(path.string()));
    }
    logging::Debug("压缩包解压后有多个文件，只保留第一个", {{"filePath", path.string()}});
    Remove(path);
    fs::rename(files->front(), path, ec);
    if (ec) {
      logging::Error("解压Corvida安装包失败", {{"err", ec.message()}});
      return Failf("move {} to {}: {}", files->front().string(), path.string(), ec.message());
    }
  }
  if (!IsDebianPackage(path)) {
    logging::Error("下载的安装包不是软件包", {{"filePath", path.string()}});
    Remove(path);
    return Fail(NewJSError(codes::kCorruptedFileError, "the installer is not a Debian package"));
  }
  // Read by the installer, which may run as another user; nobody else writes it.
  fs::permissions(path, fs::perms(0644), ec);
  if (ec) logging::Warn("权限授权失败", {{"err", ec.message()}});
  return {};
}

Status UpdateService::InstallSoftware(const std::string& path) {
  if (path.empty()) return Fail(NewJSError(codes::kInvalidParameterError).WithDetail("filePath"));
  if (!IsDebianPackage(path)) {
    return Fail(Error::Wrap("启动安装程序失败", NewJSError(codes::kCorruptedFileError, "not a Debian package")
                                                     .WithDetail(path)));
  }
  std::vector<std::string> argv = cfg_.installer_command;
  const bool have_installer = !argv.empty() && (argv[0].find('/') != std::string::npos
                                                    ? fs::exists(argv[0])
                                                    : platform::LookPath(argv[0]).has_value());
  if (!have_installer) {
    logging::Info("没有安装程序，用系统的软件包安装器打开", {{"filePath", path}});
    auto s = cfg_.open_file ? cfg_.open_file(path) : platform::OpenPath(path);
    if (!s) return Fail(Error::Wrap("启动安装程序失败", s.error()));
    return {};
  }
  argv.push_back(path);
  logging::Info("启动安装程序", {{"argv", argv}});
  // The installer outlives the program: a package manager is never cut off
  // half-way. The program waits for its verdict.
  auto proc = platform::Process::Start(
      {.argv = argv, .pipe_stdin = false, .pipe_stdout = false, .pipe_stderr = false, .die_with_parent = false});
  if (!proc) return Fail(Error::Wrap("启动安装程序失败", proc.error()));
  auto st = proc->Wait(ShellContext());
  if (!st) return Fail(Error::Wrap("启动安装程序失败", st.error()));
  if (!st->ok()) return Fail(Error::Wrap("启动安装程序失败", Error::Format("installer exited with status {}", st->code)));
  return {};
}

void UpdateService::Register(shell::Bindings& b) {
  b.Bind("UpdateService.CheckUpdate", [this] { CheckUpdate(); });
  b.Bind("UpdateService.InstallSoftware", [this](std::string path) { return InstallSoftware(path); });
  b.Bind("UpdateService.CheckComponentUpdate", [this] { return CheckComponentUpdate(); });
  b.Bind("UpdateService.GetComponents", [this] { return components_.GetComponents(Context::Background()); });
}

}  // namespace corvida::services
