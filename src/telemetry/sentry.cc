#include "telemetry/sentry.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "core/id.h"
#include "core/logging.h"
#include "telemetry/clock.h"

namespace corvida::telemetry {
namespace {

constexpr std::string_view kClientName = "corvida.sentry/1.0";
constexpr size_t kMaxAnswer = 64 * 1024;

double DefaultRandom() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lk(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

std::string NewEventID() {
  std::string id = id::NewUUID();
  std::erase(id, '-');
  return id;
}

std::string SentryLevel(std::string_view level) {
  if (level == "warn") return "warning";
  for (std::string_view known : {"debug", "info", "warning", "error", "fatal"}) {
    if (level == known) return std::string(known);
  }
  return "error";
}

}  // namespace

Result<SentryDSN> SentryDSN::Parse(std::string_view dsn) {
  auto bad = [&](std::string_view why) { return Fail(Error::New(fmt::format("invalid DSN: {}", why))); };
  const size_t sep = dsn.find("://");
  if (sep == std::string_view::npos) return bad("no scheme");
  SentryDSN d;
  d.scheme = std::string(dsn.substr(0, sep));
  if (d.scheme != "http" && d.scheme != "https") return bad("unsupported scheme");
  std::string_view rest = dsn.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return bad("query or fragment");
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return bad("no project");
  std::string_view authority = rest.substr(0, slash);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return bad("no public key");
  d.public_key = std::string(authority.substr(0, std::min(at, authority.find(':'))));
  d.host = std::string(authority.substr(at + 1));
  if (d.public_key.empty()) return bad("empty public key");
  if (d.host.empty()) return bad("empty host");
  std::string_view path = rest.substr(slash);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t last = path.rfind('/');
  d.project_id = std::string(path.substr(last + 1));
  d.path = std::string(path.substr(0, last));
  if (d.project_id.empty()) return bad("empty project");
  return d;
}

std::string SentryDSN::EnvelopeURL() const {
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, path, project_id);
}

std::string SentryDSN::AuthHeader(std::string_view client) const {
  return fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client, public_key);
}

nlohmann::json SentryEventJSON(const SentryEvent& event, const std::string& event_id, const SentryOptions& options,
                               const std::string& username, std::chrono::system_clock::time_point now) {
  nlohmann::json j = {
      {"event_id", event_id},
      {"timestamp", UTCTimestamp(now)},
      {"platform", "native"},
      {"level", SentryLevel(event.Level)},
      {"release", options.release},
      {"environment", options.environment},
      {"sdk", {{"name", "corvida.sentry"}, {"version", "1.0"}}},
      {"contexts", {{"os", {{"name", options.os_name}, {"version", options.os_version}}}}},
  };
  if (!username.empty()) j["user"] = {{"username", username}};
  if (!event.Message.empty()) j["message"] = {{"formatted", event.Message}};
  if (!event.Exceptions.empty()) {
    nlohmann::json values = nlohmann::json::array();
    for (const auto& e : event.Exceptions) values.push_back({{"type", e.Type}, {"value", e.Value}});
    j["exception"] = {{"values", values}};
  }
  if (event.Extra.is_object() && !event.Extra.empty()) j["extra"] = event.Extra;
  return j;
}

Result<std::unique_ptr<SentryClient>> SentryClient::New(SentryOptions options) {
  std::optional<SentryDSN> dsn;
  if (!options.dsn.empty()) {
    auto parsed = SentryDSN::Parse(options.dsn);
    if (!parsed) return Fail(parsed.error());
    dsn = std::move(*parsed);
  }
  return std::unique_ptr<SentryClient>(new SentryClient(std::move(options), std::move(dsn)));
}

SentryClient::SentryClient(SentryOptions options, std::optional<SentryDSN> dsn)
    : options_(std::move(options)), dsn_(std::move(dsn)) {
  if (!options_.random) options_.random = DefaultRandom;
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  if (!options_.http) options_.http = &net::httpx::Default();
  options_.max_queue = std::max<size_t>(options_.max_queue, 1);
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  if (dsn_) sender_ = std::thread([this] { Run(); });
}

SentryClient::~SentryClient() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  cancel_.Cancel();
  if (sender_.joinable()) sender_.join();
}

void SentryClient::Capture(const SentryEvent& event) {
  if (!dsn_) return;
  // The sample decision comes first: an event left out costs nothing more.
  if (!(options_.random() < options_.sample_rate)) {
    std::lock_guard lk(mu_);
    ++sampled_;
    return;
  }
  const std::string id = NewEventID();
  std::string user;
  {
    std::lock_guard lk(mu_);
    user = user_;
  }
  nlohmann::json j = SentryEventJSON(event, id, options_, user, options_.now());
  std::lock_guard lk(mu_);
  if (stopping_) return;
  if (queue_.size() >= options_.max_queue) {
    queue_.pop_front();
    ++dropped_;
  }
  queue_.emplace_back(id, std::move(j));
  cv_.notify_all();
}

void SentryClient::SetUser(const std::string& username) {
  std::lock_guard lk(mu_);
  user_ = username;
}

bool SentryClient::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return queue_.empty() && !sending_; });
}

void SentryClient::Clear() {
  std::lock_guard lk(mu_);
  queue_.clear();
  cv_.notify_all();
}

size_t SentryClient::Sampled() const {
  std::lock_guard lk(mu_);
  return sampled_;
}

void SentryClient::Run() {
  std::unique_lock lk(mu_);
  size_t dropped_logged = 0;
  while (true) {
    cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    if (dropped_ != dropped_logged) {
      logging::Warn("crash reports dropped: queue full", {{"dropped", dropped_ - dropped_logged}});
      dropped_logged = dropped_;
    }
    auto [id, event] = std::move(queue_.front());
    queue_.pop_front();
    sending_ = true;
    lk.unlock();
    Send(id, event);
    lk.lock();
    sending_ = false;
    cv_.notify_all();
  }
}

void SentryClient::Send(const std::string& event_id, const nlohmann::json& event) {
  const std::string payload = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const nlohmann::json header = {{"event_id", event_id}, {"sent_at", UTCTimestamp(options_.now())}, {"dsn", options_.dsn}};
  const nlohmann::json item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  net::httpx::Request req;
  req.method = "POST";
  req.url = dsn_->EnvelopeURL();
  req.headers.Set("X-Sentry-Auth", dsn_->AuthHeader(kClientName));
  req.headers.Set("Content-Type", "application/x-sentry-envelope");
  req.body = header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
  auto r = options_.http->Fetch(ctx_, req, kMaxAnswer);
  if (!r) {
    logging::Debug("sentry: sending the event failed", {{"err", r.error()}, {"event_id", event_id}});
    return;
  }
  if (r->first.status < 200 || r->first.status >= 300) {
    logging::Debug("sentry: event refused", {{"status", r->first.status}, {"event_id", event_id}});
  }
}

}  // namespace corvida::telemetry
