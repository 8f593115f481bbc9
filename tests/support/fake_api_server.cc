#include "support/fake_api_server.h"

#include "core/hash.h"
#include "corvida/build_config.h"

namespace corvida::testing {
namespace {

std::string PathOf(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

}  // namespace

HttpResponse JsonResponse(int status, const nlohmann::json& body) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body.dump();
  return r;
}

FakeApiServer::FakeApiServer() : server_([this](const HttpRequest& r) { return Handle(r); }) {}

void FakeApiServer::SetHandler(const std::string& path, HttpHandler handler) {
  std::lock_guard lk(mu_);
  overrides_[path] = std::move(handler);
}

void FakeApiServer::SetResponse(const std::string& path, int status, std::string body) {
  SetHandler(path, [status, body = std::move(body)](const HttpRequest&) {
    HttpResponse r;
    r.status = status;
    r.body = body;
    return r;
  });
}

void FakeApiServer::Reset() {
  std::lock_guard lk(mu_);
  overrides_.clear();
}

std::optional<HttpRequest> FakeApiServer::LastRequest(std::string_view path) const {
  auto all = Requests();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (PathOf(it->target) == path) return *it;
  }
  return std::nullopt;
}

nlohmann::json FakeApiServer::SamplePost(std::string_view link) {
  return {{"site", "example"},
          {"title", "A sample post"},
          {"medias",
           {{{"media_type", "video"},
             {"resource_url", "https://media.example.com/v/1.mp4"},
             {"preview_url", "https://media.example.com/v/1.jpg"},
             {"formats", {{{"quality", 1080}, {"quality_note", "HD"}, {"video_url", "https://media.example.com/v/1-1080.mp4"}}}}}}},
          {"overseas", 1},
          {"id", "p1"},
          {"post_url", link},
          {"user", {{"username", "alice"}, {"avatar_url", "https://media.example.com/a.jpg"}}}};
}

nlohmann::json FakeApiServer::SamplePlaylist(std::string_view cursor) {
  return {{"site", "example"},
          {"next_cursor", std::string(cursor) + "+"},
          {"has_more", true},
          {"posts", {SamplePost("https://example.com/p/1"), SamplePost("https://example.com/p/2")}},
          {"overseas", 0},
          {"profile", {{"username", "alice"}, {"avatar_url", ""}}}};
}

nlohmann::json FakeApiServer::SampleDesktopConfig() {
  return {{"customerService",
           {{"qq", "10001"}, {"qqGroup", "20002"}, {"telegram", "t.me/x"}, {"discord", "d/x"}, {"email", "help@example.com"}}},
          {"defaultStrategy", "server"},
          {"downloadUrls", {{"macAppleSilicon", {"https://dl.example.com/a.dmg"}}, {"macIntel", nlohmann::json::array()}, {"windows", {"https://dl.example.com/w.exe"}}}},
          {"forcedUpgradeVersion", "0.9.0"},
          {"latestVersion", "1.2.0"},
          {"routeRules", {{{"match", {"example.com"}}, {"strategy", "local"}, {"targets", {"post"}}}}},
          {"siteBaseUrl", "https://example.com"},
          {"siteCustomerServiceUrl", "https://example.com/help"},
          {"announcement", {{"en", "Hello"}, {"zh", "你好"}}},
          {"supportedSites", {{"playlist", {{"en", {"Example"}}, {"zh", {"示例"}}}}, {"post", {{"en", {"Example"}}, {"zh", {"示例"}}}}}}};
}

nlohmann::json FakeApiServer::SampleUserInfo() {
  return {{"userId", "u1"},
          {"username", "alice"},
          {"email", "alice@example.com"},
          {"profilePicture", "https://example.com/a.png"},
          {"preferredLanguageTag", "en-US"},
          {"hasPassword", true}};
}

nlohmann::json FakeApiServer::SampleComponents() {
  auto artifact = [](const std::string& name) {
    return nlohmann::json{{"hash", hash::MD5Hex(name)}, {"urls", {"http://127.0.0.1:1/" + name}}};
  };
  auto component = [&](const std::string& name, const std::string& version) {
    return nlohmann::json{{"version", version},
                          {"windows", artifact(name + ".zip")},
                          {"macAppleSilicon", nullptr},
                          {"macIntel", nullptr},
                          {"linux", artifact(name + "-linux.zip")}};
  };
  return {{"ffmpeg", component("ffmpeg", "9.0")},
          {"ffprobe", component("ffprobe", "9.0")},
          {"ytDlp", component("yt-dlp", "700000")},
          {"deno", nullptr}};
}

HttpResponse FakeApiServer::Handle(const HttpRequest& req) {
  const std::string path = PathOf(req.target);
  {
    std::unique_lock lk(mu_);
    if (auto it = overrides_.find(path); it != overrides_.end()) {
      HttpHandler h = it->second;
      lk.unlock();
      return h(req);
    }
  }
  const bool extraction = path == kPostPath || path == kPlaylistPath;
  if (extraction) {
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (req.method != "POST" || !body.is_object() || !body.contains("link")) {
      return JsonResponse(400, {{"message", "bad request"}, {"code", "InvalidURL"}});
    }
    const std::string link = body["link"].get<std::string>();
    const std::string footer = hash::MD5Hex(link + req.Header("Accept-Language") + req.Header("G-Timestamp") +
                                            build::kSigningSecret);
    if (req.Header("G-Footer") != footer) {
      return JsonResponse(403, {{"message", "bad signature"}, {"code", "InvalidSignature"}});
    }
    if (path == kPostPath) return JsonResponse(200, SamplePost(link));
    return JsonResponse(200, SamplePlaylist(body.value("cursor", "")));
  }
  if (req.method == "GET") {
    if (path == kConfigPath) return JsonResponse(200, SampleDesktopConfig());
    if (path == kUserPath) return JsonResponse(200, SampleUserInfo());
    if (path == kComponentsPath) return JsonResponse(200, SampleComponents());
    if (path.starts_with(kGotoPrefix)) return JsonResponse(200, SamplePost(path));
  }
  return JsonResponse(404, {{"message", "not found"}, {"code", "NotFound"}});
}

}  // namespace corvida::testing
