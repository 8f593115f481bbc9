#pragma once
// The table of methods the page may call: "Service.Method" → handler. Bind
// turns a plain callable into a handler that decodes its arguments from the
// JSON array the page sends and encodes its result.

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "core/records/client_codes.h"

namespace corvida::shell {

using BoundMethod = std::function<Result<nlohmann::json>(const Context& ctx, const nlohmann::json& args)>;

/// What the page receives for a failed call: the JSError of the chain as an
/// object, else the error's text.
nlohmann::json FormatError(const Error& err);

namespace detail {

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<std::expected<T, Error>> : std::true_type {};

template <typename F>
struct Signature : Signature<decltype(&F::operator())> {};
template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...) const> {
  using Ret = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...)> : Signature<R (C::*)(A...) const> {};

template <typename R>
Result<nlohmann::json> Encode(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (IsResult<T>::value) {
    if (!r) return Fail(r.error());
    if constexpr (std::is_void_v<typename T::value_type>) return nlohmann::json(nullptr);
    else return nlohmann::json(*r);
  } else {
    return nlohmann::json(std::forward<R>(r));
  }
}

}  // namespace detail

/// Thread-safe.
class Bindings {
 public:
  void Add(std::string name, BoundMethod m);

  /// Binds a callable taking (optionally `const Context&` first, then) the
  /// method's arguments. Missing trailing arguments take their default value;
  /// an argument of the wrong type fails with "invalidParameterError".
  template <typename F>
  void Bind(std::string name, F f) {
    Add(std::move(name), [f = std::move(f)](const Context& ctx, const nlohmann::json& args) mutable {
      using Sig = detail::Signature<F>;
      return Invoke(f, ctx, args, typename Sig::Args{});
    });
  }

  /// Calls a bound method; "unknown method" when there is none.
  Result<nlohmann::json> Call(const Context& ctx, const std::string& name, const nlohmann::json& args) const;
  std::vector<std::string> Names() const;

 private:
  template <typename F, typename... A>
  static Result<nlohmann::json> Invoke(F& f, const Context& ctx, const nlohmann::json& args, std::tuple<A...>) {
    constexpr bool kTakesContext = (sizeof...(A) > 0) && std::is_same_v<std::tuple_element_t<0, std::tuple<A..., int>>, Context>;
    std::tuple<A...> values;
    size_t skip = kTakesContext ? 1 : 0;
    Error bad;
    auto decode_one = [&]<size_t I>(std::integral_constant<size_t, I>) {
      using T = std::tuple_element_t<I, std::tuple<A...>>;
      if constexpr (!std::is_same_v<T, Context>) {
        size_t idx = I - skip;
        if (bad || !args.is_array() || idx >= args.size() || args[idx].is_null()) return;
        try {
          args[idx].get_to(std::get<I>(values));
        } catch (const nlohmann::json::exception& e) {
          bad = NewJSError(codes::kInvalidParameterError, fmt::format("argument {}: {}", idx + 1, e.what()));
        }
      }
    };
    auto decode = [&]<size_t... I>(std::index_sequence<I...>) { (decode_one(std::integral_constant<size_t, I>{}), ...); };
    decode(std::index_sequence_for<A...>{});
    if (bad) return Fail(bad);
    if constexpr (kTakesContext) std::get<0>(values) = ctx;
    using R = decltype(std::apply(f, values));
    if constexpr (std::is_void_v<R>) {
      std::apply(f, values);
      return nlohmann::json(nullptr);
    } else {
      return detail::Encode(std::apply(f, values));
    }
  }

  mutable std::shared_mutex mu_;
  std::map<std::string, BoundMethod> methods_;  // guarded by mu_
};

}  // namespace corvida::shell
