#pragma once
// The page's access to the preferences and the key/value store.

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/records/types.h"
#include "shell/bindings.h"
#include "storage/config_storage.h"
#include "storage/dir_storage.h"
#include "storage/kv_storage.h"

namespace corvida::services {

/// Hands the download settings to the download engine: the shared speed
/// limit takes `general.DownloadSpeedLimit` (bytes/s, 0: none) at once,
/// running downloads included.
void ApplyDownloadPreferences(const storage::PreferencesGeneral& general);

/// Thread-safe (the stores are).
class PreferencesService {
 public:
  PreferencesService(storage::ConfigStorage& config, storage::KVStorage& kv, storage::DirStorage& dirs)
      : config_(config), kv_(kv), dirs_(dirs) {}

  /// Receives the window-shell context (events to the page) and applies the
  /// stored download settings (ApplyDownloadPreferences).
  void Inject(Context ctx);

  /// The stored preferences; a parallel-download limit outside 1..20 reads as 20.
  storage::Preferences GetPreferences();
  /// Stores the whole record. A new download folder must pass
  /// CheckDownloadDir (it is stored expanded) or the record is refused with
  /// DirRefusal; it gets its work folder
  /// (the old one is queued for removal at exit); a new language is exported
  /// to child processes as "cat-language"; the limit is clamped as above.
  /// Once stored, the download settings apply (ApplyDownloadPreferences).
  Status SetPreferences(storage::Preferences p);
  /// An empty record; nothing changes.
  storage::Preferences RestorePreferences() { return {}; }
  /// One entry per known language, in table order.
  std::vector<types::AudioTrackLanguage> GetAudioTrackLanguages();

  /// Stores `value` without expiry; failures are only logged.
  void PutKV(const std::string& key, const std::string& value);
  /// The stored text, empty when missing or expired.
  std::string GetKV(const std::string& key);
  void DeleteKV(const std::string& key);

  /// What the "system" proxy mode uses at the moment, for the page:
  /// {"source":"environment"|"gnome","proxy":"http://h:p","noProxy":"..."},
  /// {"source":"gnome","pac":"http://..."} or {"source":"none"} (with
  /// "error" when the settings could not be read). Passwords are masked.
  nlohmann::json GetSystemProxy();

  /// Binds the page-callable operations as "PreferencesService.<Method>".
  void Register(shell::Bindings& b);

 private:
  storage::ConfigStorage& config_;
  storage::KVStorage& kv_;
  storage::DirStorage& dirs_;
  Context ctx_ = Context::Background();
};

}  // namespace corvida::services
