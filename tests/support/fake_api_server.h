#pragma once
// A stand-in for the maker's API service on 127.0.0.1. It answers every
// endpoint of the API client with canned records, checks the signature of
// extraction calls like the real service (G-Footer over link +
// Accept-Language + G-Timestamp + the build's signing secret; a mismatch is
// answered 403), records what it received, and lets a test replace the
// answer of any path.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_test_server.h"

namespace corvida::testing {

class FakeApiServer {
 public:
  FakeApiServer();

  /// "http://127.0.0.1:<port>": use it as BaseAPI and WrenfetchAPI.
  std::string BaseURL() const { return server_.URL(); }
  std::string URL(std::string_view path) const { return server_.URL(path); }

  /// Replaces the answer of `path` (without query) until Reset.
  void SetHandler(const std::string& path, HttpHandler handler);
  /// Answers `path` with `status` and `body` (JSON or not).
  void SetResponse(const std::string& path, int status, std::string body);
  /// Back to the canned answers.
  void Reset();

  /// Every request received, in order.
  std::vector<HttpRequest> Requests() const { return server_.Requests(); }
  /// The last request to `path` (without query).
  std::optional<HttpRequest> LastRequest(std::string_view path) const;

  /// The canned records (what the default answers contain).
  static nlohmann::json SamplePost(std::string_view link);
  static nlohmann::json SamplePlaylist(std::string_view cursor);
  static nlohmann::json SampleDesktopConfig();
  static nlohmann::json SampleUserInfo();
  static nlohmann::json SampleComponents();

  /// Paths of the service.
  static constexpr std::string_view kPostPath = "/v1/extract/post";
  static constexpr std::string_view kPlaylistPath = "/v1/extract/playlist";
  static constexpr std::string_view kConfigPath = "/desktop/config";
  static constexpr std::string_view kUserPath = "/user/info";
  static constexpr std::string_view kComponentsPath = "/desktop/components/v1";
  /// Any path below this answers a goto link with SamplePost(<the path>).
  static constexpr std::string_view kGotoPrefix = "/goto/";

 private:
  HttpResponse Handle(const HttpRequest& req);

  mutable std::mutex mu_;
  std::map<std::string, HttpHandler, std::less<>> overrides_;
  HttpTestServer server_;  // last: stopped before the rest goes away
};

/// A JSON answer.
HttpResponse JsonResponse(int status, const nlohmann::json& body);

}  // namespace corvida::testing
