#pragma once
// The process-wide stores, created on first use in the configuration folder.

#include "storage/config_storage.h"
#include "storage/kv_storage.h"
#include "storage/machine_storage.h"

namespace corvida::storage {

ConfigStorage& DefaultConfig();       ///< "preferences.yaml"
KVStorage& DefaultKVStorage();        ///< "default_kv_storage.json"
MachineStorage& DefaultMachine();     ///< "machine"

}  // namespace corvida::storage
