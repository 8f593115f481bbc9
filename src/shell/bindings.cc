#include "shell/bindings.h"

#include <mutex>

namespace corvida::shell {

nlohmann::json FormatError(const Error& err) {
  if (const JSError* js = err.FindJS()) return nlohmann::json(*js);
  return err.Text();
}

void Bindings::Add(std::string name, BoundMethod m) {
  std::unique_lock lk(mu_);
  methods_[std::move(name)] = std::move(m);
}

Result<nlohmann::json> Bindings::Call(const Context& ctx, const std::string& name, const nlohmann::json& args) const {
  BoundMethod m;
  {
    std::shared_lock lk(mu_);
    auto it = methods_.find(name);
    if (it == methods_.end()) return Fail(NewJSError(codes::kInvalidParameterError, "unknown method " + name));
    m = it->second;
  }
  return m(ctx, args);
}

std::vector<std::string> Bindings::Names() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : methods_) out.push_back(k);
  return out;
}

}  // namespace corvida::shell
