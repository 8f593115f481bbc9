#pragma once
// The client of the maker's API service: extraction of posts and playlist
// pages, the desktop configuration, user information, the component list,
// goto links, and the built-in/cached component and extension documents.
//
// All failures of the endpoints are JSError values:
//   - no HTTP answer → "networkError" wrapping the transport error (an
//     extraction call that ran past its deadline → "extractError"),
//   - a status other than 200 → the record decoded from the error body
//     (errs::ParseServerRespError), else a bare "extractError" (extraction)
//     or "networkError" (everything else),
//   - a 200 body that does not decode → "extractError" (extraction, goto)
//     or "jsonParseError" (configuration, user, components).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "core/records/garden.h"
#include "net/api_types.h"
#include "net/http_client.h"

namespace corvida::net {

/// Per-call options (applied in order).
struct CallOptions {
  std::string session_id;       ///< "G-Session-ID" when non-empty
  std::string accept_language;  ///< "Accept-Language"; empty: the preferences' language
};
using Option = std::function<void(CallOptions&)>;
Option WithSessionID(std::string id);
Option WithAcceptLanguage(std::string tag);

/// Everything a Client takes from the rest of the program; DefaultClientConfig
/// wires the real stores, tests supply their own.
struct ClientConfig {
  std::string base_api;       ///< BaseAPI of the server configuration
  std::string wrenfetch_api;  ///< WrenfetchAPI (component list)
  std::filesystem::path config_dir;  ///< where desktop.components.json / desktop.extensions.json live
  std::function<std::string()> language;   ///< the preferences' General.Language
  std::function<std::string()> device_id;  ///< "G-Device-ID"
  std::function<std::string()> time_zone;  ///< "G-Timezone" (IANA name)
  std::string signing_secret;              ///< shared with the API service
  std::chrono::milliseconds extract_timeout{60000};
  std::chrono::milliseconds call_timeout{10000};
  const httpx::Client* http = nullptr;  ///< null: httpx::Default()
};

/// The program's configuration for an API base URL: WrenfetchAPI of the
/// current server configuration, the configuration folder, the preferences'
/// language, the stored device ID, the local time zone and the build's
/// signing secret.
ClientConfig DefaultClientConfig(std::string base_api);

/// The local IANA time-zone name: $TZ, /etc/timezone, the /etc/localtime
/// link; "UTC" when none says.
std::string LocalTimeZone();

/// The lower-case hex MD5 of link + accept_language + timestamp + secret ("G-Footer").
std::string Footer(std::string_view link, std::string_view accept_language, std::string_view timestamp,
                   std::string_view secret);

/// Shared by all services; every method is thread-safe and blocks the caller.
class Client {
 public:
  using Options = std::initializer_list<Option>;

  /// Loads the component and extension records: each cache file, written
  /// (0600, atomically) with the built-in document when missing or empty. A
  /// cache that does not decode is logged and replaced by the built-in
  /// document; a built-in document that does not decode aborts (a build fault).
  explicit Client(ClientConfig config);

  /// NewClient: a client with DefaultClientConfig(base_api).
  static std::shared_ptr<Client> New(std::string base_api);

  /// POST /v1/extract/post {"link","scene"}, signed, 60 s.
  Result<garden::Post> Post(const Context& ctx, std::string_view link, std::string_view scene, Options opts = {});
  /// POST /v1/extract/playlist {"link","cursor"}, signed, 60 s.
  Result<garden::Playlist> PlayList(const Context& ctx, std::string_view link, std::string_view cursor,
                                    Options opts = {});
  /// GET /desktop/config, 10 s.
  Result<DesktopConfigResp> GetDesktopConfig(const Context& ctx, Options opts = {});
  /// GET /user/info, 10 s.
  Result<UserInfoResp> GetUserInfo(const Context& ctx, Options opts = {});
  /// GET WrenfetchAPI + /desktop/components/v1, 10 s. Never fails: on success
  /// the record is cached (file and memory) and returned, otherwise the
  /// record in memory (last cached or built-in) is returned.
  DesktopComponentsResp GetDesktopComponents(const Context& ctx, Options opts = {});
  /// GET `url` as given (no common headers), 10 s; the answer is a Post.
  Result<garden::Post> ParseGotoURL(const Context& ctx, std::string_view url);
  /// The extension record in memory (no request).
  ChromeExtensionsResp GetDesktopExtensionsInfo() const;

  /// Sends a request as every call does: "G-Api-Version: 2" is added when the
  /// URL has the API's scheme and host. Collects at most `max_body` bytes.
  Result<std::pair<httpx::Response, std::string>> Do(const Context& ctx, httpx::Request req,
                                                     size_t max_body = kMaxBody) const;

  const std::string& BaseAPI() const { return config_.base_api; }
  /// The common headers of an API call made with `opts`.
  Header Headers(Options opts = {}) const;

  /// The largest API answer accepted.
  static constexpr size_t kMaxBody = 32u << 20;

 private:
  struct Endpoint;
  Header CommonHeaders(const CallOptions& o) const;
  Result<std::string> Call(const Context& ctx, httpx::Request req, const Endpoint& ep) const;
  template <class T>
  Result<T> Extract(const Context& ctx, std::string_view path, nlohmann::json body, std::string_view link,
                    Options opts, std::string_view log_message);
  /// GET of one API record; an undecodable answer is a reported "jsonParseError".
  template <class T>
  Result<T> GetRecord(const Context& ctx, std::string_view path, const char* what, Options opts);

  ClientConfig config_;
  mutable std::mutex mu_;
  DesktopComponentsResp components_;  // guarded by mu_
  ChromeExtensionsResp extensions_;   // guarded by mu_
};

}  // namespace corvida::net
