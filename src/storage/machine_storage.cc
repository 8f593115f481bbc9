#include "storage/machine_storage.h"

#include <algorithm>
#include <cctype>

#include "core/id.h"
#include "core/logging.h"

namespace corvida::storage {

std::string MachineStorage::GetDeviceID() {
  std::lock_guard lk(mu_);
  if (auto text = file_.Load(); text && !text->empty()) return *text;
  std::string id = id::NewUUID();
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (auto s = file_.Store(id); !s) logging::Warn("store device id failed", {{"err", s.error()}});
  return id;
}

}  // namespace corvida::storage
