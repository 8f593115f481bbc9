#include "platform/desktop_proxy.h"

#include <charconv>

#include "platform/subprocess.h"

namespace corvida::platform {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads one quoted string at the front of `s` and consumes it.
std::optional<std::string> TakeString(std::string_view& s) {
  if (s.empty() || (s.front() != '\'' && s.front() != '"')) return std::nullopt;
  const char quote = s.front();
  std::string out;
  size_t i = 1;
  while (i < s.size()) {
    char c = s[i++];
    if (c == quote) {
      s.remove_prefix(i);
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i >= s.size()) return std::nullopt;
    c = s[i++];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case 'a': out += '\a'; break;
      case 'u':
      case 'U': {
        const size_t len = c == 'u' ? 4 : 8;
        if (i + len > s.size()) return std::nullopt;
        uint32_t cp = 0;
        auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + len, cp, 16);
        if (ec != std::errc() || p != s.data() + i + len || cp > 0x10FFFF) return std::nullopt;
        AppendUTF8(out, cp);
        i += len;
        break;
      }
      default: out += c;  // \\ \' \" and anything else stand for themselves
    }
  }
  return std::nullopt;
}

// Drops a leading type annotation such as "uint32 " or "@as ".
std::string_view DropType(std::string_view s) {
  s = Trim(s);
  if (!s.empty() && (s.front() == '@' || (s.front() >= 'a' && s.front() <= 'z'))) {
    const size_t sp = s.find(' ');
    if (sp != std::string_view::npos && s.front() != '\'' ) {
      std::string_view word = s.substr(0, sp);
      if (word.front() == '@' || word.starts_with("int") || word.starts_with("uint") || word == "byte") {
        s.remove_prefix(sp + 1);
      }
    }
  }
  return Trim(s);
}

struct Gsettings {
  const Context& ctx;
  std::chrono::milliseconds per_call;

  // The value's text; nullopt when the schema or key does not exist.
  Result<std::optional<std::string>> Get(const std::string& schema, const std::string& key) const {
    auto [c, cancel] = Context::WithTimeout(ctx, per_call);
    auto r = Run(c, {.argv = {"gsettings", "get", schema, key}, .env = {{"LC_ALL", "C"}}});
    if (!r) return Fail(Error::Wrap("gsettings get " + schema + " " + key, r.error()));
    if (!r->status.ok()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(Trim(r->out)));
  }

  Result<std::string> String(const std::string& schema, const std::string& key) const {
    auto v = Get(schema, key);
    if (!v) return Fail(v.error());
    if (!*v) return std::string();
    auto s = ParseGVariantString(**v);
    if (!s) return Failf("gsettings {} {}: not a string: {}", schema, key, **v);
    return *s;
  }

  // "host:port" of one manual proxy ("" when its host is unset).
  Result<std::string> HostPort(const std::string& schema) const {
    auto host = String(schema, "host");
    if (!host) return Fail(host.error());
    if (host->empty()) return std::string();
    auto port_text = Get(schema, "port");
    if (!port_text) return Fail(port_text.error());
    int port = 0;
    if (*port_text) {
      std::string_view t = DropType(**port_text);
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
      if (ec != std::errc() || p != t.data() + t.size()) return Failf("gsettings {} port: not a number: {}", schema, **port_text);
    }
    // An IPv6 address gets its brackets so that the port stays apart.
    std::string h = host->find(':') != std::string::npos && host->front() != '[' ? "[" + *host + "]" : *host;
    return port > 0 ? h + ":" + std::to_string(port) : h;
  }
};

}  // namespace

std::optional<std::string> ParseGVariantString(std::string_view text) {
  std::string_view s = Trim(text);
  auto out = TakeString(s);
  if (!out || !Trim(s).empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> ParseGVariantStringArray(std::string_view text) {
  std::string_view s = DropType(text);
  if (s.empty() || s.front() != '[') return std::nullopt;
  s.remove_prefix(1);
  std::vector<std::string> out;
  s = Trim(s);
  if (!s.empty() && s.front() == ']') return Trim(s.substr(1)).empty() ? std::optional(out) : std::nullopt;
  for (;;) {
    s = Trim(s);
    auto item = TakeString(s);
    if (!item) return std::nullopt;
    out.push_back(std::move(*item));
    s = Trim(s);
    if (s.empty()) return std::nullopt;
    if (s.front() == ']') return Trim(s.substr(1)).empty() ? std::optional(out) : std::nullopt;
    if (s.front() != ',') return std::nullopt;
    s.remove_prefix(1);
  }
}

Result<std::optional<DesktopProxy>> ReadDesktopProxy(const Context& ctx, std::chrono::milliseconds per_call) {
  if (!LookPath("gsettings")) return std::optional<DesktopProxy>();
  const Gsettings g{ctx, per_call};
  const std::string base = "org.gnome.system.proxy";
  auto mode = g.Get(base, "mode");
  if (!mode) return Fail(mode.error());
  if (!*mode) return std::optional<DesktopProxy>();  // no such schema here
  DesktopProxy d;
  auto m = ParseGVariantString(**mode);
  if (!m) return Failf("gsettings {} mode: not a string: {}", base, **mode);
  d.mode = *m;
  if (d.mode == "auto") {
    auto url = g.String(base, "autoconfig-url");
    if (!url) return Fail(url.error());
    d.pac_url = *url;
  } else if (d.mode == "manual") {
    for (auto [schema, field] : {std::pair{".http", &d.http}, {".https", &d.https}, {".socks", &d.socks}}) {
      auto hp = g.HostPort(base + schema);
      if (!hp) return Fail(hp.error());
      *field = *hp;
    }
    auto ignore = g.Get(base, "ignore-hosts");
    if (!ignore) return Fail(ignore.error());
    if (*ignore) {
      auto list = ParseGVariantStringArray(**ignore);
      if (!list) return Failf("gsettings {} ignore-hosts: not a list of strings: {}", base, **ignore);
      d.ignore_hosts = std::move(*list);
    }
  }
  return std::optional<DesktopProxy>(std::move(d));
}

}  // namespace corvida::platform
