#include "transcribe/upload.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <fstream>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "core/base64.h"
#include "core/contextx.h"
#include "core/errs.h"
#include "core/id.h"
#include "core/jsonx.h"
#include "core/logging.h"
#include "core/records/client_codes.h"
#include "core/records/enums.h"
#include "core/urlx.h"
#include "net/http_client.h"

namespace corvida::transcribe {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr size_t kHashPiece = 256u << 10;
constexpr size_t kMaxAnswer = 1u << 20;
constexpr size_t kMaxStorageBody = 64u << 10;
constexpr int kApiAttempts = 3;
constexpr int kPartAttempts = 3;
constexpr int kSingleRetries = 2;
constexpr int kPartWorkers = 3;
constexpr int64_t kMaxParts = 128;
constexpr std::string_view kStoragePrefix = "signed upload failed (";

Error Coded(std::string_view code, std::string text) { return NewJSError(code).Wrap(Error::New(std::move(text))); }
Error UploadError(std::string text) { return Coded(codes::kUploadFileError, std::move(text)); }
Error Canceled(const Context& ctx) { return NewJSError(codes::kDownloadCanceledError).Wrap(ctx.Err()); }

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Update(std::string_view b) { EVP_DigestUpdate(ctx_.get(), b.data(), b.size()); }
  std::string Digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &n);
    return std::string(reinterpret_cast<const char*>(md), n);
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

Error StorageError(int status, std::string_view body) {
  return Error::Format("{}{}): {}", kStoragePrefix, status, body.substr(0, kMaxStorageBody));
}

bool RetryableStatus(int64_t s) { return s == 408 || s == 429 || s >= 500; }
bool StorageRetryableStatus(int s) { return s == 403 || RetryableStatus(s); }

// https, or http to this machine only.
bool ValidSignedURL(std::string_view url) {
  auto u = urlx::Parse(url);
  if (!u || u->Host.empty()) return false;
  if (u->Scheme == "https") return true;
  return u->Scheme == "http" && (u->Host == "127.0.0.1" || u->Host == "localhost" || u->Host == "::1" ||
                                 u->Host == "[::1]");
}

// Streams [offset, offset + length) of a file, stopping when the context ends.
class RangeReader : public io::Reader {
 public:
  RangeReader(Context ctx, std::ifstream& in, int64_t length, std::function<void(int64_t)> on_sent)
      : ctx_(std::move(ctx)), in_(in), left_(length), on_sent_(std::move(on_sent)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (ctx_.Done()) return Fail(ctx_.Err());
    const auto want = static_cast<std::streamsize>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    if (want == 0) return 0;
    in_.read(buf.data(), want);
    const std::streamsize got = in_.gcount();
    if (got <= 0) return Fail(Error::New("unexpected EOF"));
    left_ -= got;
    sent_ += got;
    if (on_sent_) on_sent_(sent_);
    return static_cast<size_t>(got);
  }

 private:
  Context ctx_;
  std::ifstream& in_;
  int64_t left_;
  int64_t sent_ = 0;
  std::function<void(int64_t)> on_sent_;
};

// The upload part of an asset description.
struct UploadDesc {
  std::string mode, url, content_type, checksum;
  int64_t part_size = 0, part_count = 0;
};
struct AssetDesc {
  std::string asset_id, status;
  std::optional<UploadDesc> upload;
};

std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
int64_t Int(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

AssetDesc DecodeAsset(const json& j) {
  AssetDesc d;
  if (!j.is_object()) return d;
  d.asset_id = Text(j, "assetId");
  d.status = Text(j, "status");
  if (auto it = j.find("upload"); it != j.end() && it->is_object()) {
    UploadDesc u;
    u.mode = Text(*it, "mode");
    u.url = Text(*it, "url");
    u.content_type = Text(*it, "contentType");
    u.checksum = Text(*it, "checksumSha256");
    u.part_size = Int(*it, "partSize");
    u.part_count = Int(*it, "partCount");
    d.upload = u;
  }
  return d;
}

}  // namespace

void to_json(json& j, const TranscriptionMediaFileResp& r) {
  j = json{{"assetId", r.AssetID},   {"assetStatus", r.AssetStatus}, {"durationSeconds", r.DurationSeconds},
           {"fileURL", r.FileURL},   {"duration", r.Duration},       {"title", r.Title}};
}

std::optional<int> StorageStatus(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (e.AsJS() || e.Unwrap()) continue;
    const std::string t = e.Text();
    if (t.rfind(kStoragePrefix, 0) != 0) continue;
    int status = 0;
    const char* p = t.data() + kStoragePrefix.size();
    if (std::from_chars(p, t.data() + t.size(), status).ec == std::errc()) return status;
  }
  return std::nullopt;
}

bool TranscriptionRetryable(const Error& err) {
  if (!err || err.Is(ErrCanceled())) return false;
  if (err.Is(ErrDeadlineExceeded())) return true;
  for (Error e = err; e; e = e.Unwrap()) {
    if (const JSError* js = e.AsJS()) {
      if (js->ClientCode == codes::kNetworkError || js->ClientCode == codes::kRequestTimeoutError ||
          RetryableStatus(js->HttpCode)) {
        return true;
      }
    }
    if (e.AsUrlOp()) return true;
  }
  if (auto s = StorageStatus(err)) return StorageRetryableStatus(*s);
  return false;
}

AssetReporter::AssetReporter(ProgressFn fn, std::string stage, int64_t total)
    : fn_(std::move(fn)), stage_(std::move(stage)), total_(total), last_(std::chrono::steady_clock::now()) {
  if (fn_) fn_(stage_, total_, 0, 0, 0);
}

void AssetReporter::Report(int64_t done, bool final) {
  std::lock_guard lk(mu_);
  done = std::clamp<int64_t>(done, done_, total_);
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  if (!final && elapsed < 0.150) return;
  const double speed = elapsed > 0 ? static_cast<double>(done - done_) / elapsed : 0;
  const int64_t remaining = speed > 0 ? static_cast<int64_t>(static_cast<double>(total_ - done) / speed) : 0;
  done_ = done;
  last_ = now;
  if (fn_) fn_(stage_, total_, done, static_cast<int64_t>(speed), remaining);
}

struct Uploader::Session {
  explicit Session(std::string id) : request_id(std::move(id)) {}
  std::mutex mu;  // held by the call that uploads with this session
  // The fields below belong to the holder of `mu`; `parts` is also written by
  // its part workers, under `parts_mu`.
  std::string request_id;
  std::string asset_id;
  bool uploaded = false;
  std::string checksum;
  std::mutex parts_mu;
  std::map<int64_t, std::string> parts;
};

// One call: the file, its digest and the session it holds.
struct Uploader::Run {
  Uploader& up;
  Context ctx;
  fs::path path;
  int64_t size = 0;
  std::string sha_hex;
  std::string sha_b64;
  ProgressFn on_progress;
  net::Client::Options opts;
  std::shared_ptr<Session> s;
  // The service moved the asset past uploading while a retry was prepared:
  // it is complete already, only its validation is left.
  bool completed_meanwhile = false;

  Result<json> AssetJSON(const Context& c, std::string method, std::string_view path_query, const json* body) const;
  Result<AssetDesc> RequestAsset() const;
  Result<std::string> PutRange(const Context& c, const std::string& url, int64_t offset, int64_t length,
                               const std::string& content_type, const std::string& checksum,
                               const std::function<void(int64_t)>& on_sent) const;
  Status CheckChecksum(const UploadDesc& u) const;
  Status UploadSingle(UploadDesc u);
  Status UploadParts(const UploadDesc& u);
  Status PutPart(const Context& c, const UploadDesc& u, int64_t n, const std::function<void(int64_t)>& on_sent);
  Status Complete(const UploadDesc& u);
  Result<TranscriptionMediaFileResp> Validate();
  Result<TranscriptionMediaFileResp> Upload();
};

Result<json> Uploader::Run::AssetJSON(const Context& call_ctx, std::string method, std::string_view path_query,
                                      const json* body) const {
  std::string base = up.api_->BaseAPI();
  while (!base.empty() && base.back() == '/') base.pop_back();
  for (int attempt = 1;; ++attempt) {
    net::httpx::Request req;
    req.method = method;
    req.url = base + std::string(path_query);
    req.headers = up.api_->Headers(opts);
    req.headers.Set("Content-Type", "application/json");
    if (body) req.body = body->dump();
    auto [c, cancel] = Context::WithTimeout(call_ctx, up.options_.api_timeout);
    auto got = up.api_->Do(c, req, kMaxAnswer);
    cancel.Cancel();
    Error err;
    if (!got) {
      err = NewJSError(codes::kNetworkError).Wrap(got.error());
    } else if (got->first.status < 200 || got->first.status > 299) {
      if (auto js = errs::ParseServerRespError(got->first.status, got->second)) {
        err = *js;
      } else {
        JSError e;
        e.HttpCode = got->first.status;
        err = e;
      }
    } else {
      if (got->second.empty()) return json();
      auto j = jsonx::TryParseOutside(got->second);
      if (j) return *j;
      return Fail(UploadError("invalid answer from the asset service"));
    }
    if (call_ctx.Done()) return Fail(call_ctx.Err());
    if (attempt >= kApiAttempts || !TranscriptionRetryable(err)) return Fail(err);
    if (!call_ctx.SleepFor(up.options_.retry_step * attempt)) return Fail(call_ctx.Err());
  }
}

Result<AssetDesc> Uploader::Run::RequestAsset() const {
  const json body = {{"requestId", s->request_id}, {"sha256", sha_hex},       {"sizeBytes", size},
                     {"purpose", "transcription"},  {"uploadChecksum", "sha256"}};
  auto j = AssetJSON(ctx, "POST", "/ai/assets", &body);
  if (!j) return Fail(j.error());
  return DecodeAsset(*j);
}

Result<std::string> Uploader::Run::PutRange(const Context& parent, const std::string& url, int64_t offset,
                                            int64_t length, const std::string& content_type,
                                            const std::string& checksum,
                                            const std::function<void(int64_t)>& on_sent) const {
  if (!ValidSignedURL(url)) return Fail(UploadError("invalid signed upload url"));
  std::ifstream in(path, std::ios::binary);
  if (!in || !in.seekg(offset)) return Fail(Coded(codes::kFileReadFileError, "cannot read " + path.string()));
  auto [c, cancel] = Context::WithTimeout(parent, up.options_.put_timeout);
  RangeReader reader(c, in, length, on_sent);
  net::httpx::Request req;
  req.method = "PUT";
  req.url = url;
  if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
  if (!checksum.empty()) req.headers.Set("x-amz-checksum-sha256", checksum);
  req.upload = &reader;
  req.upload_size = length;
  req.follow_redirects = false;
  std::string body;
  net::httpx::Handlers h;
  h.on_data = [&body](std::string_view d) -> Status {
    body.append(d.substr(0, kMaxStorageBody - std::min(kMaxStorageBody, body.size())));
    return {};
  };
  auto got = net::httpx::Default().Do(c, req, h);
  cancel.Cancel();
  if (!got) return Fail(NewJSError(codes::kNetworkError).Wrap(got.error()));
  if (got->status < 200 || got->status > 299) return Fail(StorageError(got->status, body));
  return got->headers.Get("ETag");
}

Status Uploader::Run::CheckChecksum(const UploadDesc& u) const {
  if (!u.checksum.empty() && u.checksum != sha_b64) return Fail(UploadError("upload checksum does not match local file"));
  if (!s->checksum.empty() && u.checksum != s->checksum) return Fail(UploadError("upload checksum changed"));
  if (!u.checksum.empty()) s->checksum = u.checksum;
  return {};
}

Status Uploader::Run::UploadSingle(UploadDesc u) {
  if (auto st = CheckChecksum(u); !st) return st;
  AssetReporter rep(on_progress, std::string(enums::kUploadStageUploading), size);
  auto sent = [&rep, this](int64_t n) { rep.Report(n, n >= size); };
  auto put = PutRange(ctx, u.url, 0, size, u.content_type, u.checksum, sent);
  for (int retry = 1; !put && retry <= kSingleRetries; ++retry) {
    if (ctx.Done() || !TranscriptionRetryable(put.error())) break;
    auto again = RequestAsset();
    if (!again) return Fail(again.error());
    if (again->asset_id != s->asset_id) return Fail(UploadError("upload asset identity changed"));
    if (again->status != "uploading") {
      s->uploaded = true;
      completed_meanwhile = true;
      return {};
    }
    if (!again->upload || again->upload->mode != "single") return Fail(NewJSError(codes::kUploadFileError));
    if (again->upload->checksum != s->checksum) return Fail(UploadError("upload checksum changed"));
    u = *again->upload;
    if (!ctx.SleepFor(up.options_.retry_step * retry)) break;
    put = PutRange(ctx, u.url, 0, size, u.content_type, u.checksum, sent);
  }
  if (!put) return Fail(put.error());
  rep.Report(size, true);
  s->uploaded = true;
  return {};
}

Status Uploader::Run::PutPart(const Context& c, const UploadDesc& u, int64_t n,
                              const std::function<void(int64_t)>& on_sent) {
  Error err;
  for (int attempt = 1; attempt <= kPartAttempts; ++attempt) {
    if (attempt > 1) {
      if (c.Done() || !TranscriptionRetryable(err) || !c.SleepFor(up.options_.retry_step * (attempt - 1))) break;
    }
    const json body = {{"assetId", s->asset_id}, {"partNumbers", json::array({n})}};
    auto j = AssetJSON(c, "POST", "/ai/assets/parts", &body);
    if (!j) {
      err = j.error();
      continue;
    }
    std::string url;
    if (auto parts = j->is_object() ? j->find("parts") : j->end();
        parts != j->end() && parts->is_array() && parts->size() == 1 && (*parts)[0].is_object() &&
        Int((*parts)[0], "partNumber") == n) {
      url = Text((*parts)[0], "url");
    }
    if (url.empty()) return Fail(UploadError("invalid signed part"));
    const int64_t offset = (n - 1) * u.part_size;
    auto etag = PutRange(c, url, offset, std::min(size, n * u.part_size) - offset, "", "", on_sent);
    if (!etag) {
      err = etag.error();
      continue;
    }
    if (etag->empty()) return Fail(UploadError("multipart etag missing"));
    std::lock_guard lk(s->parts_mu);
    s->parts[n] = *etag;
    return {};
  }
  return Fail(err);
}

Status Uploader::Run::UploadParts(const UploadDesc& u) {
  if (u.part_size <= 0 || u.part_count < 1 || u.part_count > kMaxParts ||
      u.part_count != (size + u.part_size - 1) / u.part_size) {
    return Fail(UploadError("invalid multipart geometry"));
  }
  std::vector<int64_t> todo;
  std::vector<int64_t> done(static_cast<size_t>(u.part_count) + 1, 0);
  {
    std::lock_guard lk(s->parts_mu);
    for (int64_t n = 1; n <= u.part_count; ++n) {
      if (s->parts.count(n)) {
        done[static_cast<size_t>(n)] = std::min(size, n * u.part_size) - (n - 1) * u.part_size;
      } else {
        todo.push_back(n);
      }
    }
  }
  AssetReporter rep(on_progress, std::string(enums::kUploadStageUploading), size);
  std::mutex done_mu;
  auto progress = [&](int64_t n, int64_t bytes) {
    int64_t sum = 0;
    {
      std::lock_guard lk(done_mu);
      auto& d = done[static_cast<size_t>(n)];
      d = std::max(d, bytes);
      for (int64_t v : done) sum += v;
    }
    rep.Report(sum, sum >= size);
  };
  if (!todo.empty()) progress(todo.front(), 0);

  auto [group, cancel_group] = Context::WithCancel(ctx);
  std::atomic<size_t> next{0};
  std::mutex err_mu;
  Error first;
  auto worker = [&, group = group, cancel_group = cancel_group] {
    for (size_t i = next++; i < todo.size() && !group.Done(); i = next++) {
      const int64_t n = todo[i];
      auto st = PutPart(group, u, n, [&progress, n](int64_t b) { progress(n, b); });
      if (!st) {
        std::lock_guard lk(err_mu);
        if (!first) first = st.error();
        cancel_group.Cancel();
        return;
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < kPartWorkers && static_cast<size_t>(w) < todo.size(); ++w) workers.emplace_back(worker);
  }
  cancel_group.Cancel();
  if (first) return Fail(first);
  if (ctx.Done()) return Fail(ctx.Err());
  rep.Report(size, true);
  s->uploaded = true;
  return {};
}

Status Uploader::Run::Complete(const UploadDesc& u) {
  json body = {{"assetId", s->asset_id}};
  if (u.mode == "multipart") {
    json parts = json::array();
    std::lock_guard lk(s->parts_mu);
    for (int64_t n = 1; n <= u.part_count; ++n) {
      auto it = s->parts.find(n);
      if (it == s->parts.end() || it->second.empty()) return Fail(UploadError("multipart etag missing"));
      parts.push_back({{"partNumber", n}, {"etag", it->second}});
    }
    body["parts"] = std::move(parts);
  }
  auto j = AssetJSON(ctx, "POST", "/ai/assets/complete", &body);
  if (!j) return Fail(j.error());
  return {};
}

Result<TranscriptionMediaFileResp> Uploader::Run::Validate() {
  AssetReporter rep(on_progress, std::string(enums::kUploadStageValidating), size);
  rep.Report(size, true);
  auto [poll, cancel] = Context::WithTimeout(ctx, up.options_.validation_limit);
  const std::string query = "/ai/assets?assetId=" + QueryEscape(s->asset_id);
  while (true) {
    auto j = AssetJSON(poll, "GET", query, nullptr);
    if (!j) {
      if (poll.Done()) return Fail(NewJSError(codes::kRequestTimeoutError).Wrap(poll.Err()));
      return Fail(j.error());
    }
    const std::string status = j->is_object() ? Text(*j, "status") : "";
    if (status == "ready") {
      const json* meta = nullptr;
      if (auto it = j->find("metadata"); it != j->end() && it->is_object()) meta = &*it;
      double duration = 0;
      if (meta) {
        if (auto d = meta->find("durationSeconds"); d != meta->end() && d->is_number()) duration = d->get<double>();
      }
      const std::string url = Text(*j, "url");
      if (Text(*j, "id") != s->asset_id || !meta || Text(*meta, "mediaType") != "audio" || !std::isfinite(duration) ||
          duration <= 0 || url.empty() || Int(*meta, "sizeBytes") != size || Text(*meta, "sha256") != sha_hex) {
        return Fail(UploadError("invalid verified transcription metadata"));
      }
      if (ctx.Done()) return Fail(ctx.Err());
      return TranscriptionMediaFileResp{s->asset_id, "ready", duration, url, duration, ""};
    }
    if (status == "rejected" || status == "cancelled") return Fail(UploadError("asset validation " + status));
    if (status != "uploading" && status != "validating") {
      return Fail(UploadError(fmt::format("unknown asset status \"{}\"", status)));
    }
    if (!poll.SleepFor(up.options_.validation_poll)) {
      return Fail(NewJSError(codes::kRequestTimeoutError).Wrap(poll.Err()));
    }
  }
}

Result<TranscriptionMediaFileResp> Uploader::Run::Upload() {
  auto desc = RequestAsset();
  if (!desc) return Fail(desc.error());
  if (desc->asset_id.empty() || (!s->asset_id.empty() && s->asset_id != desc->asset_id)) {
    return Fail(UploadError("upload asset identity changed"));
  }
  s->asset_id = desc->asset_id;
  if (desc->status != "uploading") return Validate();
  if (!desc->upload) return Fail(UploadError("upload description missing"));
  const UploadDesc& u = *desc->upload;
  if (!s->uploaded) {
    Status st;
    if (u.mode == "single") {
      st = UploadSingle(u);
    } else if (u.mode == "multipart") {
      st = UploadParts(u);
    } else {
      return Fail(UploadError("unsupported upload mode"));
    }
    if (!st) return Fail(st.error());
  }
  if (completed_meanwhile) return Validate();
  if (auto st = Complete(u); !st) return Fail(st.error());
  return Validate();
}

Uploader::Uploader(std::shared_ptr<net::Client> api, UploaderOptions options)
    : api_(std::move(api)), options_(options) {}

Uploader::~Uploader() = default;

size_t Uploader::SessionCount() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

std::shared_ptr<Uploader::Session> Uploader::Lock(const Context& ctx, const std::string& key) {
  while (true) {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lk(mu_);
      auto& slot = sessions_[key];
      if (!slot) slot = std::make_shared<Session>(id::NewUUID());
      s = slot;
    }
    while (!s->mu.try_lock()) {
      if (!ctx.SleepFor(options_.lock_poll)) return nullptr;
    }
    {
      std::lock_guard lk(mu_);
      if (auto it = sessions_.find(key); it != sessions_.end() && it->second == s) return s;
    }
    s->mu.unlock();
  }
}

void Uploader::Drop(const std::string& key, const std::shared_ptr<Session>& s) {
  std::lock_guard lk(mu_);
  if (auto it = sessions_.find(key); it != sessions_.end() && it->second == s) sessions_.erase(it);
}

Result<TranscriptionMediaFileResp> Uploader::UploadTranscriptionAsset(const Context& ctx, const fs::path& file,
                                                                      const ProgressFn& on_progress,
                                                                      net::Client::Options opts) {
  std::error_code ec;
  const auto st = fs::status(file, ec);
  if (ec) return Fail(NewJSError(codes::kFileReadFileError).Wrap(Error::New(ec.message())));
  const auto size = fs::is_regular_file(st) ? fs::file_size(file, ec) : 0;
  if (ec || size == 0) return Fail(Coded(codes::kFileReadFileError, "not a regular, non-empty file"));
  if (size > static_cast<uintmax_t>(kMaxFileSize)) return Fail(NewJSError(codes::kAudioFileTooLarge));

  Run run{*this, ctx, file, static_cast<int64_t>(size), "", "", on_progress, opts, nullptr};
  {
    AssetReporter rep(on_progress, std::string(enums::kUploadStageHashing), run.size);
    std::ifstream in(file, std::ios::binary);
    if (!in) return Fail(Coded(codes::kFileReadFileError, "cannot open " + file.string()));
    Sha256 sha;
    std::vector<char> buf(kHashPiece);
    int64_t done = 0;
    while (done < run.size) {
      if (ctx.Done()) return Fail(Canceled(ctx));
      const auto want = static_cast<std::streamsize>(std::min<int64_t>(run.size - done, kHashPiece));
      in.read(buf.data(), want);
      if (in.gcount() != want) {
        return Fail(NewJSError(codes::kFileReadFileError).Wrap(Error::New(in.bad() ? "read error" : "unexpected EOF")));
      }
      sha.Update(std::string_view(buf.data(), static_cast<size_t>(want)));
      done += want;
      rep.Report(done, done == run.size);
    }
    const std::string digest = sha.Digest();
    run.sha_hex = Hex(digest);
    run.sha_b64 = base64::EncodeStd(digest);
  }

  net::CallOptions call;
  for (const auto& o : opts) o(call);
  Sha256 key_hash;
  key_hash.Update(call.session_id);
  key_hash.Update(std::string_view("\0", 1));
  key_hash.Update(run.sha_hex + ":" + std::to_string(run.size));
  const std::string key = Hex(key_hash.Digest());

  run.s = Lock(ctx, key);
  if (!run.s) return Fail(Canceled(ctx));
  std::unique_lock held(run.s->mu, std::adopt_lock);
  if (ctx.Done()) {
    if (run.s->asset_id.empty()) Drop(key, run.s);  // nothing to resume
    return Fail(Canceled(ctx));
  }

  auto result = run.Upload();
  if (result || ctx.Done() || !TranscriptionRetryable(result.error())) Drop(key, run.s);
  if (ctx.Done()) {
    if (!run.s->asset_id.empty()) {
      auto [c, cancel] = Context::WithTimeout(
          Context::Background().WithValue(contextx::kProxyKey, contextx::GetProxy(ctx)), options_.cancel_timeout);
      const json body = {{"assetId", run.s->asset_id}};
      if (auto sent = run.AssetJSON(c, "POST", "/ai/assets/cancel", &body); !sent) {
        logging::Warn("transcription asset cancel failed", {{"assetId", run.s->asset_id}, {"err", sent.error()}});
      }
    }
    return Fail(Canceled(ctx));
  }
  if (!result && !result.error().FindJS()) return Fail(NewJSError(codes::kUploadFileError).Wrap(result.error()));
  return result;
}

}  // namespace corvida::transcribe
