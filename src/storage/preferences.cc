#include "storage/preferences.h"

namespace corvida::storage {

Result<Preferences> PreferencesFromJSON(const nlohmann::json& j) {
  Preferences p;
  if (auto s = fields::FromJson(j, p, ""); !s) return Fail(s.error());
  return p;
}

}  // namespace corvida::storage
