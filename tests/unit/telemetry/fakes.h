#pragma once
// Fake telemetry services on 127.0.0.1: an Aptabase event collector and a
// Sentry envelope endpoint, both recording what they received.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_test_server.h"

namespace corvida::testing {

/// Takes POST /api/v0/events; answers `status` (200 unless changed).
class FakeCollector {
 public:
  FakeCollector()
      : server_([this](const HttpRequest& r) {
          HttpResponse resp;
          resp.status = status_.load();
          if (r.method != "POST" || r.target != "/api/v0/events") resp.status = 404;
          if (resp.status == 200) {
            std::lock_guard lk(mu_);
            accepted_.push_back(r.body);
          }
          return resp;
        }) {}

  std::string URL() const { return server_.URL(); }
  void SetStatus(int s) { status_ = s; }
  std::vector<HttpRequest> Requests() const { return server_.Requests(); }
  /// Every event of every accepted batch, in order.
  std::vector<nlohmann::json> Events() const {
    std::vector<std::string> bodies;
    {
      std::lock_guard lk(mu_);
      bodies = accepted_;
    }
    std::vector<nlohmann::json> out;
    for (const auto& body : bodies) {
      auto batch = nlohmann::json::parse(body, nullptr, false);
      if (!batch.is_array()) continue;
      for (auto& e : batch) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> EventNames() const {
    std::vector<std::string> names;
    for (const auto& e : Events()) names.push_back(e.value("eventName", ""));
    return names;
  }

 private:
  std::atomic<int> status_{200};
  mutable std::mutex mu_;
  std::vector<std::string> accepted_;  // guarded by mu_
  HttpTestServer server_;
};

/// One received envelope, split into its three lines.
struct Envelope {
  nlohmann::json header, item, event;
  std::string raw;
  HttpRequest request;
};

/// Takes POST /api/<project>/envelope/.
class FakeSentry {
 public:
  explicit FakeSentry(std::string project = "42")
      : project_(std::move(project)), server_([](const HttpRequest&) {
          HttpResponse r;
          r.body = "{}";
          return r;
        }) {}

  /// A DSN of this server with public key `key`.
  std::string DSN(const std::string& key = "pubkey123") const {
    return "http://" + key + "@127.0.0.1:" + std::to_string(server_.port()) + "/" + project_;
  }
  std::vector<HttpRequest> Requests() const { return server_.Requests(); }
  std::vector<Envelope> Envelopes() const {
    std::vector<Envelope> out;
    for (const auto& r : Requests()) {
      Envelope e;
      e.raw = r.body;
      e.request = r;
      std::vector<std::string> lines;
      size_t from = 0;
      for (size_t nl = r.body.find('\n'); nl != std::string::npos; nl = r.body.find('\n', from)) {
        lines.push_back(r.body.substr(from, nl - from));
        from = nl + 1;
      }
      if (from < r.body.size()) lines.push_back(r.body.substr(from));
      if (lines.size() >= 3) {
        e.header = nlohmann::json::parse(lines[0], nullptr, false);
        e.item = nlohmann::json::parse(lines[1], nullptr, false);
        e.event = nlohmann::json::parse(lines[2], nullptr, false);
      }
      out.push_back(std::move(e));
    }
    return out;
  }

 private:
  std::string project_;
  HttpTestServer server_;
};

}  // namespace corvida::testing
