#include "storage/config_storage.h"

#include <filesystem>
#include <system_error>

#include <yaml-cpp/yaml.h>

#include "core/aes.h"
#include "core/constants.h"
#include "core/events.h"
#include "core/jsonx.h"
#include "core/logging.h"
#include "core/records/client_codes.h"
#include "core/telemetry.h"
#include "corvida/build_config.h"
#include "platform/locale.h"

namespace corvida::resources {
extern const std::string_view default_preferences_yaml;
}

namespace corvida::storage {
namespace {

// The proxy password is kept encrypted under this key of the "network" section;
// a clear "password" (older files) is still read and moved here on the next save.
constexpr const char kPasswordEncKey[] = "password-enc";

Result<YAML::Node> ParseYaml(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Failf("{}", e.what());
  }
}

// The file's document decoded over `out`; fails for text that is no YAML
// or is not a mapping. With `skipped`, a field of the wrong type keeps its
// value from `out` (noted there); without, it fails the whole document.
Result<YAML::Node> DecodeOver(std::string_view text, Preferences& out, std::vector<std::string>* skipped = nullptr) {
  auto node = ParseYaml(text);
  if (!node) return Fail(node.error());
  if (node->IsNull()) return node;  // an empty file: nothing stored yet
  if (!node->IsMap()) return Failf("document: expected mapping");
  Preferences decoded = out;
  if (auto s = fields::FromYaml(*node, decoded, "", skipped); !s) return Fail(s.error());
  out = std::move(decoded);
  return node;
}

void FillServer(Preferences& p) {
  auto cfg = constant::CurrentServerConfig();
  p.Server = PreferencesServer{cfg.BaseAPI, cfg.SentryDSN, cfg.AptabaseID};
}

Result<PreferencesUser> DecryptUser(std::string_view key, std::string_view data) {
  auto plain = aes::DecryptCBCBase64(key, data);
  if (!plain) return Fail(plain.error());
  auto j = jsonx::TryParseOutside(*plain);
  if (!j) return Failf("invalid user record");
  PreferencesUser u;
  if (auto s = fields::FromJson(*j, u, ""); !s) return Fail(s.error());
  return u;
}

}  // namespace

ConfigStorage::ConfigStorage(LocalStorage file)
    : ConfigStorage(std::move(file), std::string(resources::default_preferences_yaml), build::kUserRecordKey) {}

ConfigStorage::ConfigStorage(LocalStorage file, std::string default_yaml, std::string key)
    : file_(std::move(file)), default_yaml_(std::move(default_yaml)), key_(std::move(key)) {}

Preferences ConfigStorage::Defaults() {
  Preferences p;
  auto node = ParseYaml(default_yaml_);
  Status st = node ? fields::FromYaml(*node, p, "") : Status(Fail(node.error()));
  if (!st) {
    logging::Error("unmarshal default preferences error", {{"err", st.error()}});
    return Preferences{};
  }
  if (!p.UserData.empty()) {
    if (auto u = DecryptUser(key_, p.UserData)) p.User = *u;
    else logging::Error("decrypt default preferences error", {{"err", u.error()}});
  }
  // The web site is a build setting, so the document leaves it to us.
  if (p.App.OfficialWebsite.empty()) p.App.OfficialWebsite = constant::CurrentServerConfig().WebsiteURL;
  return p;
}

Preferences ConfigStorage::DefaultPreferences() {
  Preferences p = Defaults();
  FillServer(p);
  return p;
}

Preferences ConfigStorage::Load() {
  Preferences p = Defaults();
  bool resave = false;
  auto finish = [&](Preferences& out) {
    FillServer(out);
    if (resave) {
      if (auto s = Save(out); !s) logging::Warn("resave preferences after migration failed", {{"err", s.error()}});
    }
    if (out.General.FilenameMaxLength <= 0) out.General.FilenameMaxLength = 200;
    return out;
  };

  if (file_.Missing()) return finish(p);
  // A field of the wrong type falls back to its default alone.
  std::vector<std::string> skipped;
  Result<YAML::Node> node = Fail(Error());
  if (auto text = file_.Load(); !text) {
    node = Fail(text.error());
  } else {
    node = DecodeOver(*text, p, &skipped);
  }
  if (!node) {
    // The damaged file stays as it is (Save moves it aside); the last good
    // copy stands in for it, else the defaults.
    logging::Error("preferences file unreadable, using its last good copy", {{"err", node.error()}});
    skipped.clear();
    p = Defaults();
    auto backup = file_.LoadBackup();
    node = backup ? DecodeOver(*backup, p, &skipped) : Result<YAML::Node>(Fail(backup.error()));
    if (!node) {
      logging::Error("no usable preferences backup, using defaults", {{"err", node.error()}});
      p = Defaults();
      return finish(p);
    }
  }
  for (const auto& why : skipped) logging::Warn("preferences field of the wrong type, default used", {{"err", why}});

  if (!p.UserData.empty()) {
    if (auto u = DecryptUser(key_, p.UserData)) {
      p.User = *u;
    } else {
      logging::Error("decrypt user preferences error", {{"err", u.error()}});
      telemetry::CaptureException(u.error());
      p.User = {};
      p.UserData.clear();
      resave = true;
    }
  } else if (auto legacy = (*node)["user"]; legacy && legacy.IsMap()) {
    PreferencesUser u;
    if (fields::FromYaml(legacy, u, "user") && !u.IsEmpty()) {
      p.User = u;
      resave = true;
    }
  }

  if (auto net = (*node)["network"]; net && net.IsMap()) {
    if (auto enc = net[kPasswordEncKey]; enc && enc.IsScalar()) {
      if (auto pw = aes::DecryptCBCBase64(key_, enc.as<std::string>())) p.Network.Password = *pw;
      else logging::Error("decrypt proxy password error", {{"err", pw.error()}});
    } else if (auto clear = net["password"]; clear && clear.IsScalar() && !clear.as<std::string>().empty()) {
      p.Network.Password = clear.as<std::string>();
      resave = true;
    }
  }
  return finish(p);
}

Status ConfigStorage::Replace(std::string_view text) {
  if (file_.Missing()) return file_.Store(text);
  Error why;
  if (auto current = file_.Load(); !current) {
    why = current.error();
  } else {
    Preferences scratch;
    std::vector<std::string> skipped;
    if (auto node = DecodeOver(*current, scratch, &skipped)) {
      // Only a document that decodes whole becomes the last good copy.
      return file_.StoreKeepingBackup(text, skipped.empty() && node->IsMap());
    } else {
      why = node.error();
    }
  }
  // The user's damaged file is never overwritten: it moves aside whole.
  auto aside = file_.MoveAside();
  if (!aside) {
    logging::Error("preferences file kept, not saved", {{"err", aside.error()}, {"path", file_.Path().string()}});
    return Fail(aside.error());
  }
  logging::Error("unreadable preferences file moved aside",
                 {{"err", why}, {"path", file_.Path().string()}, {"aside", aside->string()}});
  return file_.Store(text);
}

Status ConfigStorage::Save(Preferences p) {
  if (closed_) return Fail(NewJSError(codes::kFileWriteFileError).Wrap(Error::New("preferences closed")));
  FillServer(p);
  if (p.User.IsEmpty()) {
    p.UserData.clear();
  } else {
    auto enc = aes::EncryptCBCBase64(key_, fields::ToJson(p.User).dump());
    if (!enc) return Fail(NewJSError(codes::kJsonParseError).Wrap(enc.error()));
    p.UserData = *enc;
  }
  telemetry::SetUser(p.User.Username);
  telemetry::SetUsageSharing(p.General.ShareUsageData);
  telemetry::SetSecrets({p.Network.Password, p.User.SessionID});

  std::string text;
  try {
    YAML::Node node = fields::ToYaml(p);
    if (!p.Network.Password.empty()) {
      auto enc = aes::EncryptCBCBase64(key_, p.Network.Password);
      if (!enc) return Fail(NewJSError(codes::kJsonParseError).Wrap(enc.error()));
      node["network"][kPasswordEncKey] = *enc;
    }
    YAML::Emitter out;
    out << node;
    if (!out.good()) return Fail(NewJSError(codes::kJsonParseError).Wrap(Error::New(out.GetLastError())));
    text = std::string(out.c_str()) + "\n";
  } catch (const YAML::Exception& e) {
    return Fail(NewJSError(codes::kJsonParseError).Wrap(Error::New(e.what())));
  }
  if (auto s = Replace(text); !s) return Fail(NewJSError(codes::kFileWriteFileError).Wrap(s.error()));
  return {};
}

Preferences ConfigStorage::GetPreferences() {
  Preferences p;
  {
    std::lock_guard lk(prefs_mu_);
    if (closed_) {
      p = last_;
    } else {
      p = Load();
      last_ = p;
    }
  }
  auto& g = p.General;
  if (g.UseSystemLanguage || g.Language.empty() || g.Language == "system") {
    g.UseSystemLanguage = true;
    g.Language = platform::SystemLanguageTag();
  }
  if (!g.AudioTrackIsOriginal && g.AudioTrackDefaultLanguage.empty()) {
    auto tag = platform::SystemLanguageTag();
    g.AudioTrackDefaultLanguage = tag.substr(0, tag.find('-'));
  }
  return p;
}

Status ConfigStorage::SetPreferences(const Preferences& p) {
  std::lock_guard lk(prefs_mu_);
  return Save(p);
}

Status ConfigStorage::UpdatePreferences(const Context& ctx, const nlohmann::json& changes) {
  Status result = [&]() -> Status {
    if (!changes.is_object()) return Failf("changes must be an object");
    std::lock_guard lk(prefs_mu_);
    if (closed_) return Fail(NewJSError(codes::kFileWriteFileError).Wrap(Error::New("preferences closed")));
    Preferences p = Load();
    for (const auto& [key, value] : changes.items()) {
      if (key == "server" || key.starts_with("server.")) return Failf("server configuration is read-only");
      if (key == "user-data" || key == "userData") return Failf("user data is read-only");
      std::vector<std::string> segs;
      for (size_t start = 0;;) {
        auto dot = key.find('.', start);
        segs.push_back(key.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
      if (auto s = fields::SetPath(p, segs, value, key); !s) return s;
    }
    return Save(std::move(p));
  }();
  EmitEvent(ctx, "app:update:config");
  return result;
}

void ConfigStorage::Close() {
  std::lock_guard lk(prefs_mu_);
  closed_ = true;
}

void ConfigStorage::Transaction(const std::function<void()>& fn) {
  std::lock_guard lk(tx_mu_);
  fn();
}

}  // namespace corvida::storage
