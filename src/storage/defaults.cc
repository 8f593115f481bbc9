#include "storage/defaults.h"

#include "platform/paths.h"

namespace corvida::storage {

// Never destroyed: other threads may use the stores while the process exits.
ConfigStorage& DefaultConfig() {
  static auto* s = new ConfigStorage(LocalStorage(platform::ConfigDir() / "preferences.yaml"));
  return *s;
}

KVStorage& DefaultKVStorage() {
  static auto* s = new KVStorage(LocalStorage(platform::ConfigDir() / "default_kv_storage.json"));
  return *s;
}

MachineStorage& DefaultMachine() {
  static auto* s = new MachineStorage(LocalStorage(platform::ConfigDir() / "machine"));
  return *s;
}

}  // namespace corvida::storage
