#include "support/fake_transcription_service.h"

#include <openssl/evp.h>

#include "core/base64.h"
#include "core/urlx.h"

namespace corvida::testing {
namespace {

using json = nlohmann::json;

std::string Sha256(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), n);
}

// The bytes of a lower-case hex text.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

HttpResponse Plain(int status, std::string body = "") {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

json Body(const HttpRequest& r) {
  json j = json::parse(r.body, nullptr, false);
  return j.is_object() ? j : json::object();
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : Sha256(bytes)) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Sha256Base64(std::string_view bytes) { return base64::EncodeStd(Sha256(bytes)); }

FakeTranscriptionService::FakeTranscriptionService(FakeApiServer& api)
    : storage_([this](const HttpRequest& r) { return Put(r); }) {
  api.SetHandler("/ai/assets", [this](const HttpRequest& r) { return r.method == "GET" ? Status(r) : CreateAsset(r); });
  api.SetHandler("/ai/assets/parts", [this](const HttpRequest& r) { return Parts(r); });
  api.SetHandler("/ai/assets/complete", [this](const HttpRequest& r) { return Complete(r); });
  api.SetHandler("/ai/assets/cancel", [this](const HttpRequest& r) { return Cancel(r); });
  api_ = &api;
}

FakeTranscriptionService::~FakeTranscriptionService() {
  Release();
  ReleaseValidation();
  api_->Reset();
}

void FakeTranscriptionService::Configure(Settings s) {
  std::lock_guard lk(mu_);
  settings_ = std::move(s);
}

int FakeTranscriptionService::Puts() const {
  std::lock_guard lk(mu_);
  return puts_;
}

int FakeTranscriptionService::PartPuts(int64_t n) const {
  std::lock_guard lk(mu_);
  auto it = part_puts_.find(n);
  return it == part_puts_.end() ? 0 : it->second;
}

int FakeTranscriptionService::AssetRequests() const {
  std::lock_guard lk(mu_);
  return asset_requests_;
}

int FakeTranscriptionService::Assets() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(assets_.size());
}

std::vector<std::string> FakeTranscriptionService::Cancelled() const {
  std::lock_guard lk(mu_);
  return cancelled_;
}

std::string FakeTranscriptionService::Stored(const std::string& asset_id) const {
  std::lock_guard lk(mu_);
  auto it = assets_.find(asset_id);
  return it == assets_.end() ? "" : it->second.content;
}

void FakeTranscriptionService::HoldPuts() {
  std::lock_guard lk(mu_);
  hold_ = true;
}

void FakeTranscriptionService::WaitBlocked() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return blocked_ > 0; });
}

void FakeTranscriptionService::Release() {
  std::lock_guard lk(mu_);
  hold_ = false;
  cv_.notify_all();
}

void FakeTranscriptionService::WaitValidating() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return validating_seen_; });
}

void FakeTranscriptionService::ReleaseValidation() {
  std::lock_guard lk(mu_);
  settings_.hold_validation = false;
  cv_.notify_all();
}

json FakeTranscriptionService::Description(const Asset& a) const {
  json d = {{"assetId", a.id}, {"status", a.status}, {"upload", nullptr}};
  if (a.status != "uploading") return d;
  if (settings_.mode == "multipart") {
    const int64_t count = settings_.part_count >= 0 ? settings_.part_count
                                                    : (a.size + settings_.part_size - 1) / settings_.part_size;
    d["upload"] = {{"mode", "multipart"}, {"partSize", settings_.part_size}, {"partCount", count}};
  } else {
    d["upload"] = {{"mode", settings_.mode},
                   {"url", settings_.single_url.empty() ? storage_.URL("/single/" + a.id + "?sig=" + std::to_string(puts_))
                                                        : settings_.single_url},
                   {"contentType", "audio/flac"},
                   {"checksumSha256", base64::EncodeStd(FromHex(a.sha256))}};
  }
  return d;
}

HttpResponse FakeTranscriptionService::CreateAsset(const HttpRequest& r) {
  const json b = Body(r);
  std::lock_guard lk(mu_);
  ++asset_requests_;
  const std::string request_id = b.value("requestId", "");
  // The same request, or content the service already holds, continues its asset.
  Asset* found = nullptr;
  for (auto& [id, a] : assets_) {
    if (a.request_id == request_id ||
        (a.status != "cancelled" && a.sha256 == b.value("sha256", "") && a.size == b.value("sizeBytes", int64_t{0}))) {
      found = &a;
    }
  }
  if (!found) {
    Asset a;
    a.id = "asset-" + std::to_string(assets_.size() + 1);
    a.request_id = request_id;
    a.sha256 = b.value("sha256", "");
    a.size = b.value("sizeBytes", int64_t{0});
    found = &assets_.emplace(a.id, a).first->second;
  }
  return JsonResponse(200, Description(*found));
}

HttpResponse FakeTranscriptionService::Status(const HttpRequest& r) {
  const auto q = r.target.find('?');
  const std::string id = urlx::QueryValue(q == std::string::npos ? "" : r.target.substr(q + 1), "assetId");
  std::unique_lock lk(mu_);
  auto it = assets_.find(id);
  if (it == assets_.end()) return JsonResponse(404, {{"message", "no such asset"}, {"code", "NOT_FOUND"}});
  Asset& a = it->second;
  if (a.status == "validating") {
    validating_seen_ = true;
    cv_.notify_all();
    if (!settings_.hold_validation && a.polls++ >= settings_.validating_polls) a.status = settings_.final_status;
  }
  json j = {{"id", a.id}, {"status", a.status}, {"url", ""}, {"metadata", nullptr}};
  if (a.status == "ready") {
    j["url"] = "https://files.example.com/" + a.id;
    j["metadata"] = {{"mediaType", "audio"},
                     {"durationSeconds", settings_.duration},
                     {"sizeBytes", static_cast<int64_t>(a.content.size())},
                     {"sha256", Sha256Hex(a.content)}};
  }
  return JsonResponse(200, j);
}

HttpResponse FakeTranscriptionService::Parts(const HttpRequest& r) {
  const json b = Body(r);
  std::lock_guard lk(mu_);
  const std::string id = b.value("assetId", "");
  json parts = json::array();
  if (auto n = b.find("partNumbers"); n != b.end() && n->is_array()) {
    for (const auto& v : *n) {
      const int64_t p = v.get<int64_t>();
      parts.push_back({{"partNumber", p}, {"url", storage_.URL("/part/" + id + "/" + std::to_string(p))}});
    }
  }
  return JsonResponse(200, {{"parts", parts}});
}

HttpResponse FakeTranscriptionService::Complete(const HttpRequest& r) {
  const json b = Body(r);
  std::lock_guard lk(mu_);
  auto it = assets_.find(b.value("assetId", ""));
  if (it == assets_.end()) return JsonResponse(404, {{"message", "no such asset"}, {"code", "NOT_FOUND"}});
  Asset& a = it->second;
  std::string content = a.single;
  if (auto parts = b.find("parts"); parts != b.end()) {
    content.clear();
    int64_t expect = 1;
    for (const auto& p : *parts) {
      const int64_t n = p.value("partNumber", int64_t{0});
      auto stored = a.parts.find(n);
      if (n != expect++ || stored == a.parts.end() || p.value("etag", "") != "\"etag-" + std::to_string(n) + "\"") {
        return JsonResponse(400, {{"message", "bad parts"}, {"code", "INVALID_PARTS"}});
      }
      content += stored->second;
    }
  }
  if (Sha256Hex(content) != a.sha256) return JsonResponse(400, {{"message", "digest mismatch"}, {"code", "BAD_DIGEST"}});
  a.content = std::move(content);
  a.status = "validating";
  return JsonResponse(200, json::object());
}

HttpResponse FakeTranscriptionService::Cancel(const HttpRequest& r) {
  const json b = Body(r);
  std::lock_guard lk(mu_);
  cancelled_.push_back(b.value("assetId", ""));
  if (auto it = assets_.find(b.value("assetId", "")); it != assets_.end()) it->second.status = "cancelled";
  return JsonResponse(200, json::object());
}

HttpResponse FakeTranscriptionService::Put(const HttpRequest& r) {
  std::unique_lock lk(mu_);
  ++puts_;
  const std::string path = r.target.substr(0, r.target.find('?'));
  int64_t part = 0;
  if (path.rfind("/part/", 0) == 0) {
    part = std::stoll(path.substr(path.rfind('/') + 1));
    ++part_puts_[part];
  }
  if (hold_) {
    ++blocked_;
    cv_.notify_all();
    cv_.wait(lk, [this] { return !hold_; });
  }
  if (settings_.storage_fault) {
    if (int status = settings_.storage_fault(r)) {
      HttpResponse refused = Plain(status, "storage refused");
      if (status / 100 == 3) refused.headers = {{"Location", storage_.URL(r.target)}};
      return refused;
    }
  }
  if (r.method != "PUT") return Plain(405);
  if (path.rfind("/single/", 0) == 0) {
    auto it = assets_.find(path.substr(8));
    if (it == assets_.end()) return Plain(404);
    if (r.Header("x-amz-checksum-sha256") != Sha256Base64(r.body)) return Plain(400, "BadDigest");
    it->second.single = r.body;
    return Plain(200);
  }
  if (part > 0) {
    const std::string rest = path.substr(6);
    auto it = assets_.find(rest.substr(0, rest.find('/')));
    if (it == assets_.end()) return Plain(404);
    it->second.parts[part] = r.body;
    HttpResponse ok = Plain(200);
    ok.headers = {{"ETag", "\"etag-" + std::to_string(part) + "\""}};
    return ok;
  }
  return Plain(404);
}

}  // namespace corvida::testing
