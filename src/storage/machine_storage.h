#pragma once
#include <mutex>
#include <string>

#include "storage/local_storage.h"

namespace corvida::storage {

/// The device identifier kept in the file "machine".
class MachineStorage {
 public:
  explicit MachineStorage(LocalStorage file) : file_(std::move(file)) {}

  /// The stored identifier exactly as stored; when the file is missing or
  /// empty, a new upper-case UUID is created and stored first. Concurrent
  /// first calls agree on one identifier. A failed write still returns the
  /// new identifier (it is then regenerated at the next start).
  std::string GetDeviceID();

 private:
  std::mutex mu_;
  LocalStorage file_;
};

}  // namespace corvida::storage
