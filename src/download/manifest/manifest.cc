#include "download/manifest/manifest.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "core/contextx.h"
#include "core/errs.h"
#include "core/logging.h"
#include "core/records/client_codes.h"
#include "download/manifest/dash.h"
#include "download/manifest/decrypt.h"
#include "download/manifest/fetch.h"
#include "download/manifest/hls.h"
#include "download/manifest/http.h"
#include "download/manifest/url.h"

namespace corvida::download::manifest {
namespace {

bool PathEndsWith(std::string_view url, std::string_view ext) {
  auto path = URLPath(url);
  if (!path) return false;
  std::string lower = *path;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.ends_with(ext);
}

void ResetSegment(Segment& s) { s.Done = std::make_shared<std::atomic<bool>>(false); }

}  // namespace

bool IsHLS(std::string_view url) { return PathEndsWith(url, ".m3u8"); }
bool IsDASH(std::string_view url) { return PathEndsWith(url, ".mpd"); }

std::string GetURLTypeCacheKey(std::string_view url) { return "url-type:" + std::string(url); }
std::string GetURLRangeRespCacheKey(std::string_view url) { return "url-header:" + std::string(url); }

Error WrapHTTPError(const Context& ctx, const Error& err) {
  std::string_view code = codes::kNetworkError;
  if (errs::IsProxyError(err)) {
    code = codes::kProxyError;
  } else if (errs::IsProxyTimeout(err, contextx::GetProxy(ctx))) {
    code = codes::kProxyTimeoutError;
  } else if (err.Is(ErrDeadlineExceeded())) {
    code = codes::kRequestTimeoutError;
  } else if (auto refused = errs::ConnectFailure(err)) {
    return refused->Wrap(err);
  }
  return NewJSError(code).Wrap(err);
}

Error StatusError(int status) {
  if (status == 407) return NewJSError(codes::kProxyError).Wrap(Error::Format("unexpected status code {}", status));
  JSError e = NewJSError(codes::kServerError);
  e.Detail = status;
  return e.Wrap(Error::Format("unexpected status code {}", status));
}

Error DRMProtectedError(std::string reason) {
  return NewJSError(codes::kDrmProtectedError).Wrap(Error::New(std::move(reason)));
}

bool IsDRMProtected(const Error& err) {
  const JSError* js = err.FindJS();
  return js && js->ClientCode == codes::kDrmProtectedError;
}

void ResetDoneFlags(Manifest& m) {
  for (Segment& s : m.Segments) ResetSegment(s);
  if (m.InitSegment) ResetSegment(*m.InitSegment);
  for (Manifest& ext : m.ExtMedias) ResetDoneFlags(ext);
}

Result<Manifest> Parse(const Context& ctx, const std::string& url, const Header& headers) {
  Result<Manifest> m;
  auto hint = contextx::GetCacheValueFromContext<std::string>(ctx, GetURLTypeCacheKey(url));
  if (hint) {
    if (*hint == kTypeHLS) {
      m = ParseHLS(ctx, url, headers);
    } else if (*hint == kTypeDASH) {
      m = ParseDASH(ctx, url, headers);
    } else {
      m = ParseHTTP(ctx, url, headers);
    }
  } else if (IsHLS(url)) {
    m = ParseHLS(ctx, url, headers);
  } else if (IsDASH(url)) {
    m = ParseDASH(ctx, url, headers);
  } else {
    m = ParseHTTP(ctx, url, headers);
  }
  if (!m) {
    if (m.error().AsJS()) return m;
    return Fail(Error::Wrap(fmt::format("parse manifest failed [{}]", url), m.error()));
  }
  ResetDoneFlags(*m);
  return m;
}

DownloadResult Manifest::ToDownloadSegments() const {
  DownloadResult out;
  if (Segments.empty() && !InitSegment) return out;
  auto decryptor = std::make_shared<Decryptor>(BaseURL);
  DecodeFunc shared_decode;
  if (Encryption && Encryption->Method == "AES-128") {
    shared_decode = NewAES128Decoder(decryptor, Encryption->KeyURI, Encryption->IV);
  }
  // The key of a segment: its own when it has one, else the manifest's.
  auto decode_for = [&](const Segment& seg) -> DecodeFunc {
    const EncryptionInfo* key = seg.Key ? &*seg.Key : nullptr;
    if (!key) return shared_decode;
    if (key->Method != "AES-128") return {};
    return NewAES128Decoder(decryptor, key->KeyURI, key->IV);
  };
  auto add = [&](const Segment& seg, double duration, const char* warning) {
    auto uri = GetSegmentURL(BaseURL, seg.URI);
    if (!uri) {
      logging::Warn(warning, {{"err", uri.error()}});
      return;
    }
    Segment s;
    s.URI = *uri;
    s.Duration = duration;
    s.Decode = decode_for(seg);
    s.Done = seg.Done;
    if (seg.Offset > 0 || seg.Length > 0) {
      s.Offset = seg.Offset;
      s.Length = seg.Length;
    }
    if (s.Decode && !out.DecryptConfig) {
      const EncryptionInfo& k = seg.Key ? *seg.Key : *Encryption;
      out.DecryptConfig = manifest::DecryptConfig{
          .Method = "AES-128-CBC", .KeyURI = k.KeyURI, .Key = "", .IV = k.IV, .BaseURL = BaseURL};
    }
    out.Segments.push_back(std::move(s));
  };
  if (InitSegment && !InitSegment->URI.empty()) add(*InitSegment, 0, "获取初始化分片下载链接失败");
  for (const Segment& seg : Segments) add(seg, seg.Duration, "获取分片下载链接失败");
  return out;
}

bool Manifest::HasDuration() const {
  return std::any_of(Segments.begin(), Segments.end(), [](const Segment& s) { return s.Duration > 0; });
}

double Manifest::TotalDuration() const {
  double total = 0;
  for (const Segment& s : Segments) total += s.Duration;
  return total;
}

// ---- JSON ----

void to_json(nlohmann::json& j, const Segment& s) {
  j = nlohmann::json::object();
  if (!s.URI.empty()) j["uri"] = s.URI;
  if (s.Duration != 0) j["duration"] = s.Duration;
  if (s.Offset != 0) j["offset"] = s.Offset;
  if (s.Length != 0) j["length"] = s.Length;
  if (s.Index != 0) j["index"] = s.Index;
  if (!s.TempDownloadFilePath.empty()) j["tempDownloadFilePath"] = s.TempDownloadFilePath;
  if (s.Done) j["done"] = s.Done->load();
  if (s.Key) j["encryption"] = {{"Method", s.Key->Method}, {"KeyURI", s.Key->KeyURI}, {"IV", s.Key->IV}};
}

namespace {

template <typename T>
T Get(const nlohmann::json& j, const char* key, T def) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return def;
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    // The file may have been edited: a number out of T's range is refused,
    // never converted.
    bool fits = false;
    if (it->is_number_unsigned()) fits = std::in_range<T>(it->template get<uint64_t>());
    else if (it->is_number_integer()) fits = std::in_range<T>(it->template get<int64_t>());
    else if (it->is_number_float()) {
      const double d = it->template get<double>();
      fits = std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18 && std::in_range<T>(static_cast<int64_t>(d));
    }
    if (!fits) throw nlohmann::json::type_error::create(302, std::string(key) + " out of range", nullptr);
    return it->is_number_unsigned() ? static_cast<T>(it->template get<uint64_t>())
           : it->is_number_integer() ? static_cast<T>(it->template get<int64_t>())
                                      : static_cast<T>(it->template get<double>());
  }
  return it->get<T>();
}

}  // namespace

void from_json(const nlohmann::json& j, Segment& s) {
  s = Segment{};
  s.URI = Get<std::string>(j, "uri", "");
  s.Duration = Get<double>(j, "duration", 0);
  s.Offset = Get<int64_t>(j, "offset", 0);
  s.Length = Get<int64_t>(j, "length", 0);
  s.Index = Get<int>(j, "index", 0);
  s.TempDownloadFilePath = Get<std::string>(j, "tempDownloadFilePath", "");
  if (auto it = j.find("done"); it != j.end() && it->is_boolean()) {
    s.Done = std::make_shared<std::atomic<bool>>(it->get<bool>());
  }
  if (auto it = j.find("encryption"); it != j.end() && it->is_object()) {
    s.Key = EncryptionInfo{Get<std::string>(*it, "Method", ""), Get<std::string>(*it, "KeyURI", ""),
                           Get<std::string>(*it, "IV", "")};
  }
}

void to_json(nlohmann::json& j, const Manifest& m) {
  j = nlohmann::json::object();
  j["Type"] = m.Type;
  j["BaseURL"] = m.BaseURL;
  j["MediaType"] = m.MediaType;
  j["IsLive"] = m.IsLive;
  j["Segments"] = m.Segments.empty() ? nlohmann::json(nullptr) : nlohmann::json(m.Segments);
  j["InitSegment"] = m.InitSegment ? nlohmann::json(*m.InitSegment) : nlohmann::json(nullptr);
  if (m.Encryption) {
    j["Encryption"] = {{"Method", m.Encryption->Method}, {"KeyURI", m.Encryption->KeyURI}, {"IV", m.Encryption->IV}};
  } else {
    j["Encryption"] = nullptr;
  }
  j["ExtMedias"] = m.ExtMedias.empty() ? nlohmann::json(nullptr) : nlohmann::json(m.ExtMedias);
}

void from_json(const nlohmann::json& j, Manifest& m) {
  m = Manifest{};
  m.Type = Get<std::string>(j, "Type", "");
  m.BaseURL = Get<std::string>(j, "BaseURL", "");
  m.MediaType = Get<std::string>(j, "MediaType", "");
  m.IsLive = Get<bool>(j, "IsLive", false);
  if (auto it = j.find("Segments"); it != j.end() && it->is_array()) m.Segments = it->get<std::vector<Segment>>();
  if (auto it = j.find("InitSegment"); it != j.end() && it->is_object()) m.InitSegment = it->get<Segment>();
  if (auto it = j.find("Encryption"); it != j.end() && it->is_object()) {
    m.Encryption = EncryptionInfo{Get<std::string>(*it, "Method", ""), Get<std::string>(*it, "KeyURI", ""),
                                  Get<std::string>(*it, "IV", "")};
  }
  if (auto it = j.find("ExtMedias"); it != j.end() && it->is_array()) m.ExtMedias = it->get<std::vector<Manifest>>();
}

void to_json(nlohmann::json& j, const DecryptConfig& c) {
  j = nlohmann::json::object();
  j["method"] = c.Method;
  if (!c.KeyURI.empty()) j["keyURI"] = c.KeyURI;
  if (!c.Key.empty()) j["key"] = c.Key;
  if (!c.IV.empty()) j["iv"] = c.IV;
  if (!c.BaseURL.empty()) j["baseURL"] = c.BaseURL;
}

void from_json(const nlohmann::json& j, DecryptConfig& c) {
  c = DecryptConfig{};
  c.Method = Get<std::string>(j, "method", "");
  c.KeyURI = Get<std::string>(j, "keyURI", "");
  c.Key = Get<std::string>(j, "key", "");
  c.IV = Get<std::string>(j, "iv", "");
  c.BaseURL = Get<std::string>(j, "baseURL", "");
}

}  // namespace corvida::download::manifest
