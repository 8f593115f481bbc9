#include "telemetry/aptabase.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "core/logging.h"
#include "telemetry/clock.h"

namespace corvida::telemetry {
namespace {

constexpr std::string_view kSdkVersion = "corvida-aptabase@1";
// The collector's answer is only looked at for its status.
constexpr size_t kMaxAnswer = 64 * 1024;

// Property values the event API takes: strings, numbers and booleans.
nlohmann::json PlainProps(const nlohmann::json& props) {
  nlohmann::json out = nlohmann::json::object();
  if (!props.is_object()) return out;
  for (const auto& [k, v] : props.items()) {
    if (v.is_null()) continue;
    out[k] = v.is_structured() ? nlohmann::json(v.dump()) : v;
  }
  return out;
}

}  // namespace

AptabaseClient::AptabaseClient(AptabaseOptions options) : options_(std::move(options)) {
  while (!options_.endpoint.empty() && options_.endpoint.back() == '/') options_.endpoint.pop_back();
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  if (!options_.http) options_.http = &net::httpx::Default();
  options_.max_queue = std::max<size_t>(options_.max_queue, 1);
  options_.max_batch = std::clamp<size_t>(options_.max_batch, 1, options_.max_queue);
  enabled_ = !options_.app_key.empty() && !options_.endpoint.empty();
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  if (enabled_) sender_ = std::thread([this] { Run(); });
}

AptabaseClient::~AptabaseClient() { Stop(std::chrono::milliseconds(0)); }

std::string AptabaseClient::SessionID(std::chrono::steady_clock::time_point now) {
  if (session_id_.empty() || now - last_event_ > options_.session_timeout) {
    static std::mutex rng_mu;
    static std::mt19937_64 rng{std::random_device{}()};
    uint64_t digits;
    {
      std::lock_guard lk(rng_mu);
      digits = rng() % 100000000;
    }
    const auto epoch = std::chrono::duration_cast<std::chrono::seconds>(options_.now().time_since_epoch()).count();
    session_id_ = fmt::format("{}{:08}", epoch, digits);
  }
  last_event_ = now;
  return session_id_;
}

void AptabaseClient::Track(const std::string& name, const nlohmann::json& props) {
  if (!enabled_) return;
  nlohmann::json event = {
      {"timestamp", UTCTimestamp(options_.now())},
      {"sessionId", ""},
      {"eventName", name},
      {"systemProps",
       {{"isDebug", options_.debug},
        {"osName", options_.os_name},
        {"osVersion", options_.os_version},
        {"locale", options_.locale},
        {"appVersion", options_.app_version},
        {"appBuildNumber", options_.build_number},
        {"sdkVersion", kSdkVersion}}},
      {"props", PlainProps(props)},
  };
  std::lock_guard lk(mu_);
  if (stopping_) return;
  event["sessionId"] = SessionID(std::chrono::steady_clock::now());
  if (queue_.size() >= options_.max_queue) {
    queue_.pop_front();
    ++dropped_;
  }
  queue_.push_back(std::move(event));
  if (queue_.size() >= options_.max_batch) cv_.notify_all();
}

void AptabaseClient::Clear() {
  std::lock_guard lk(mu_);
  queue_.clear();
}

void AptabaseClient::Stop(std::chrono::milliseconds limit) {
  {
    std::unique_lock lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    cv_.notify_all();
    if (sender_.joinable()) cv_.wait_for(lk, limit, [&] { return sender_done_; });
  }
  cancel_.Cancel();
  if (sender_.joinable()) sender_.join();
}

size_t AptabaseClient::Queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

size_t AptabaseClient::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

void AptabaseClient::Run() {
  std::unique_lock lk(mu_);
  std::chrono::milliseconds wait = options_.flush_interval;
  int failures = 0;
  while (true) {
    // A full batch goes at once, unless the collector is failing: then the back-off holds.
    cv_.wait_for(lk, wait, [&] { return stopping_ || (failures == 0 && queue_.size() >= options_.max_batch); });
    if (dropped_ != dropped_logged_) {
      logging::Warn("Aptabase: queue full, oldest events dropped",
                    {{"dropped", dropped_ - dropped_logged_}, {"total", dropped_}, {"limit", options_.max_queue}});
      dropped_logged_ = dropped_;
    }
    if (queue_.empty()) {
      if (stopping_) break;
      wait = options_.flush_interval;
      continue;
    }
    const size_t n = std::min(queue_.size(), options_.max_batch);
    std::deque<nlohmann::json> batch(std::make_move_iterator(queue_.begin()),
                                     std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    lk.unlock();
    const bool sent = Send(batch);
    lk.lock();
    if (sent) {
      failures = 0;
      wait = queue_.size() >= options_.max_batch ? std::chrono::milliseconds(0) : options_.flush_interval;
      continue;
    }
    // Back in front, in order, the oldest giving way when new events filled the room.
    while (!batch.empty() && queue_.size() < options_.max_queue) {
      queue_.push_front(std::move(batch.back()));
      batch.pop_back();
    }
    dropped_ += batch.size();
    if (stopping_ || ctx_.Done()) break;
    ++failures;
    wait = options_.flush_interval * (1LL << std::min(failures, 16));
    wait = std::min(wait, std::max(options_.max_backoff, options_.flush_interval));
  }
  sender_done_ = true;
  cv_.notify_all();
}

bool AptabaseClient::Send(const std::deque<nlohmann::json>& batch) {
  nlohmann::json body = nlohmann::json::array();
  for (const auto& e : batch) body.push_back(e);
  net::httpx::Request req;
  req.method = "POST";
  req.url = options_.endpoint + "/api/v0/events";
  req.headers.Set("App-Key", options_.app_key);
  req.headers.Set("Content-Type", "application/json");
  req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto r = options_.http->Fetch(ctx_, req, kMaxAnswer);
  if (!r) {
    logging::Debug("Aptabase: sending events failed", {{"err", r.error()}, {"events", batch.size()}});
    return false;
  }
  const int status = r->first.status;
  if (status >= 200 && status < 300) return true;
  logging::Debug("Aptabase: events refused", {{"status", status}, {"events", batch.size()}});
  // The same batch will not be taken later; only a busy or failing collector may.
  return status < 500 && status != 408 && status != 429;
}

}  // namespace corvida::telemetry
