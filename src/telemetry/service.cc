#include "telemetry/service.h"

#include <exception>

#include "core/constants.h"
#include "core/errs.h"
#include "core/logging.h"
#include "core/project_info.h"
#include "platform/locale.h"
#include "storage/config_storage.h"
#include "storage/kv_storage.h"
#include "storage/machine_storage.h"

namespace corvida::telemetry {
namespace {

// What leaves in a usage event: URLs reduced to scheme, host and path.
nlohmann::json ReduceURLsIn(const nlohmann::json& doc) {
  if (doc.is_string()) return ReduceURLs(doc.get_ref<const std::string&>());
  if (doc.is_structured()) {
    nlohmann::json out = doc;
    for (auto& v : out) v = ReduceURLsIn(v);
    return out;
  }
  return doc;
}

}  // namespace

TelemetryService::TelemetryService(ServiceParts parts)
    : analytics_(std::move(parts.analytics)),
      crashes_(std::move(parts.crashes)),
      scrubber_([this] {
        std::lock_guard lk(mu_);
        return secrets_;
      }),
      sharing_(parts.sharing),
      user_(std::move(parts.user)),
      secrets_(std::move(parts.secrets)) {
  UsagePorts ports = std::move(parts.usage);
  if (!ports.username) ports.username = [this] { return User(); };
  ports.send = [this](const std::string& name, const nlohmann::json& props) {
    analytics_->Track(name, scrubber_.ScrubJSON(ReduceURLsIn(props)));
  };
  usage_ = std::make_unique<UsageTracker>(std::move(ports));
  if (crashes_) crashes_->SetUser(user_);
}

std::string TelemetryService::User() const {
  std::lock_guard lk(mu_);
  return user_;
}

void TelemetryService::TrackEvent(const std::string& name, const nlohmann::json& props) {
  if (!sharing_ || !analytics_ || !analytics_->Enabled()) return;
  try {
    usage_->Track(name, props);
  } catch (const std::exception& e) {
    logging::Debug("Aptabase: event not tracked", {{"event", name}, {"err", e.what()}});
  }
}

void TelemetryService::Capture(const SentryEvent& event) {
  if (!sharing_ || !crashes_ || !crashes_->Enabled()) return;
  try {
    SentryEvent clean;
    clean.Level = event.Level;
    clean.Message = scrubber_.Scrub(event.Message);
    for (const auto& e : event.Exceptions) clean.Exceptions.push_back({scrubber_.Scrub(e.Type), scrubber_.Scrub(e.Value)});
    clean.Extra = scrubber_.ScrubJSON(event.Extra);
    crashes_->Capture(clean);
  } catch (const std::exception& e) {
    logging::Debug("sentry: event not captured", {{"err", e.what()}});
  }
}

void TelemetryService::CaptureException(const Error& err) { Capture(errs::SentryEventBuilder(err).Event()); }

void TelemetryService::CaptureMessage(const std::string& message) {
  SentryEvent e;
  e.Level = "info";
  e.Message = message;
  Capture(e);
}

void TelemetryService::CaptureEvent(const SentryEvent& event) { Capture(event); }

void TelemetryService::SetUser(const std::string& username) {
  {
    std::lock_guard lk(mu_);
    user_ = username;
  }
  if (crashes_) crashes_->SetUser(username);
}

void TelemetryService::SetUsageSharing(bool on) {
  if (sharing_.exchange(on) == on) return;
  logging::Info(on ? "usage sharing turned on" : "usage sharing turned off");
  if (on) return;
  if (analytics_) analytics_->Clear();
  if (crashes_) crashes_->Clear();
}

void TelemetryService::SetSecrets(std::vector<std::string> values) {
  std::lock_guard lk(mu_);
  secrets_ = std::move(values);
}

bool TelemetryService::FlushCrashReports(std::chrono::milliseconds limit) {
  return !crashes_ || crashes_->Flush(limit);
}

void TelemetryService::Shutdown(std::chrono::milliseconds analytics_limit, std::chrono::milliseconds crash_limit) {
  if (analytics_) analytics_->Stop(analytics_limit);
  (void)FlushCrashReports(crash_limit);
}

std::shared_ptr<TelemetryService> NewDesktopTelemetry(storage::ConfigStorage& config, storage::KVStorage& kv,
                                                      storage::MachineStorage& machine) {
  const auto server = constant::CurrentServerConfig();
  const std::string version = GetProjectInfo().Info.ProductVersion;
  const std::string os_version = platform::OSVersion();
  const auto prefs = config.GetPreferences();

  ServiceParts parts;
  SentryOptions so;
  so.dsn = server.SentryDSN;
  so.release = version;
  so.environment = std::string(constant::BuildEnvironment());
  so.os_version = os_version;
  if (auto c = SentryClient::New(std::move(so))) {
    parts.crashes = std::move(*c);
  } else {
    logging::Error("sentry.Init", {{"err", c.error()}});
  }

  AptabaseOptions ao;
  ao.app_key = server.AptabaseID;
  ao.endpoint = constant::AnalyticsEndpoint();
  ao.app_version = version;
  ao.debug = !constant::IsProduction();
  ao.os_version = os_version;
  ao.locale = platform::SystemLanguageTag();
  parts.analytics = std::make_unique<AptabaseClient>(std::move(ao));

  parts.usage.device_id = [&machine] { return machine.GetDeviceID(); };
  parts.usage.kv = &kv;
  parts.secrets = {prefs.Network.Password, prefs.User.SessionID};
  parts.sharing = prefs.General.ShareUsageData;
  parts.user = prefs.User.Username;
  return std::make_shared<TelemetryService>(std::move(parts));
}

}  // namespace corvida::telemetry
