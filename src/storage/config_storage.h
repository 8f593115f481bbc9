#pragma once
// The preferences file "preferences.yaml": defaults built into the program,
// the file decoded over them, the user record kept encrypted.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "storage/local_storage.h"
#include "storage/preferences.h"

namespace corvida::storage {

/// Thread-safe; every call reads the file anew (it is small).
class ConfigStorage {
 public:
  /// `default_yaml` is the built-in default document; `key` the 16-byte
  /// user-record key (both default to the program's own).
  explicit ConfigStorage(LocalStorage file);
  ConfigStorage(LocalStorage file, std::string default_yaml, std::string key);

  /// The stored preferences over the defaults, with the language resolved.
  /// Never fails: a field of the wrong type gives its default alone; an
  /// unreadable or malformed file gives its last good copy ("<name>.bak"),
  /// else the defaults (in memory only: the file stays as it is until a
  /// save moves it aside).
  Preferences GetPreferences();
  /// Replaces the whole stored document. Errors are JSErrors
  /// ("jsonParseError" for encoding, "fileWriteFileError" for writing).
  /// The file replaced is kept as "<name>.bak" when it decodes whole; a file
  /// that cannot be read or decoded is renamed to "<name>.corrupt-<local
  /// time>" (logged), never overwritten.
  Status SetPreferences(const Preferences& p);
  /// Applies `changes` (dotted key path → value) and saves once; nothing is
  /// saved when any change is refused. Sends "app:update:config" through the
  /// context's emitter afterwards, whatever the outcome.
  Status UpdatePreferences(const Context& ctx, const nlohmann::json& changes);
  /// Runs `fn` under the transaction lock (it may call the methods above).
  void Transaction(const std::function<void()>& fn);
  /// The built-in defaults with the user record decrypted and the server part filled.
  Preferences DefaultPreferences();
  /// Ends file access before the program exits: waits for a running read or
  /// write, then reads answer the last preferences read and writes fail.
  /// Threads that outlive main() must not decode files while the C++
  /// runtime tears down the parser's static tables (a YAML document then
  /// decodes as a bare scalar).
  void Close();

 private:
  Preferences Defaults();
  Preferences Load();                // reading rules, no language adjustment
  Status Save(Preferences p);
  // Writes `text` over the file: a file that decodes whole is kept as the
  // last good copy first, an undecodable one is moved aside, never overwritten.
  Status Replace(std::string_view text);

  LocalStorage file_;
  std::string default_yaml_;
  std::string key_;
  std::mutex prefs_mu_;
  bool closed_ = false;   // guarded by prefs_mu_
  Preferences last_;      // the last read, answered once closed; guarded by prefs_mu_
  std::recursive_mutex tx_mu_;
};

}  // namespace corvida::storage
