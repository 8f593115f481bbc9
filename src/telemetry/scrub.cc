#include "telemetry/scrub.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace corvida::telemetry {
namespace {

// Known secret values shorter than this are left to the patterns: replacing
// every "ab" in a report would garble it without hiding anything.
constexpr size_t kMinSecretLength = 4;

// Names whose value is a secret wherever they appear ("Cookie: ...",
// "password=...", "\"token\": \"...\"").
constexpr std::array<std::string_view, 12> kSecretKeys = {
    "cookie", "password", "passwd", "pwd", "token", "authorization",
    "session-id", "session_id", "sessionid", "secret", "api_key", "apikey"};
// Of those, the ones whose value runs to the end of the line ("a=b; c=d",
// "Bearer xyz").
bool WholeLineValue(std::string_view key) { return key == "cookie" || key == "authorization"; }

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool IsSpace(char c) { return c == ' ' || c == '\t'; }
bool IsQuote(char c) { return c == '"' || c == '\''; }

bool StartsWithNoCase(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (Lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithNoCase(a, 0, b);
}

std::string ReplaceAll(std::string_view text, std::string_view what) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, from)) {
    out.append(text.substr(from, at - from)).append(kFiltered);
    from = at + what.size();
  }
  out.append(text.substr(from));
  return out;
}

// A character no URL in running text holds: the URL ends before it.
bool EndsURL(char c) {
  return c == '<' || c == '>' || c == '`' || IsQuote(c) || std::isspace(static_cast<unsigned char>(c));
}

// Where the authority of a URL whose "://" ends at `start` stops.
size_t AuthorityEnd(std::string_view text, size_t start) {
  size_t i = start;
  while (i < text.size() && !EndsURL(text[i]) && text[i] != '/' && text[i] != '?' && text[i] != '#') ++i;
  return i;
}

// "scheme://user:password@host" → "scheme://[Filtered]@host".
std::string HideUserInfo(std::string_view text) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", from)) {
    const size_t start = at + 3;
    const size_t end = AuthorityEnd(text, start);
    const size_t sign = text.substr(start, end - start).rfind('@');
    out.append(text.substr(from, start - from));
    if (sign != std::string_view::npos) {
      out.append(kFiltered);
      from = start + sign;
    } else {
      from = start;
    }
  }
  out.append(text.substr(from));
  return out;
}

// The value after "key" + separator, replaced.
std::string HideKeyedValues(std::string_view text) {
  std::string out;
  size_t from = 0;
  size_t i = 0;
  while (i < text.size()) {
    std::string_view key;
    if (i == 0 || !IsAlnum(text[i - 1])) {
      for (std::string_view k : kSecretKeys) {
        if (StartsWithNoCase(text, i, k) && (i + k.size() == text.size() || !IsAlnum(text[i + k.size()]))) {
          key = k;
          break;
        }
      }
    }
    if (key.empty()) {
      ++i;
      continue;
    }
    size_t j = i + key.size();
    if (j < text.size() && IsQuote(text[j])) ++j;  // the closing quote of a JSON key
    while (j < text.size() && IsSpace(text[j])) ++j;
    if (j >= text.size() || (text[j] != ':' && text[j] != '=')) {
      i += key.size();
      continue;
    }
    ++j;
    while (j < text.size() && IsSpace(text[j])) ++j;
    size_t value_start = j;
    size_t value_end = j;
    if (j < text.size() && IsQuote(text[j])) {
      const char q = text[j];
      value_start = value_end = j + 1;
      while (value_end < text.size() && text[value_end] != q) value_end += text[value_end] == '\\' ? 2 : 1;
      value_end = std::min(value_end, text.size());
    } else if (WholeLineValue(key)) {
      while (value_end < text.size() && text[value_end] != '\r' && text[value_end] != '\n' && text[value_end] != '"') {
        ++value_end;
      }
    } else {
      constexpr std::string_view kEnds = "&;, \t\r\n\"'";
      while (value_end < text.size() && kEnds.find(text[value_end]) == std::string_view::npos) ++value_end;
    }
    if (value_end > value_start) {
      out.append(text.substr(from, value_start - from)).append(kFiltered);
      from = value_end;
    }
    i = std::max(value_end, i + key.size());
  }
  out.append(text.substr(from));
  return out;
}

bool IsSecretKey(std::string_view key) {
  return std::any_of(kSecretKeys.begin(), kSecretKeys.end(), [&](std::string_view k) { return EqualsNoCase(key, k); });
}

}  // namespace

std::string Scrubber::Scrub(std::string_view text) const {
  return ScrubText(text, secrets_ ? secrets_() : std::vector<std::string>{});
}

nlohmann::json Scrubber::ScrubJSON(const nlohmann::json& doc) const {
  return ScrubJSONWith(doc, secrets_ ? secrets_() : std::vector<std::string>{});
}

std::string Scrubber::ScrubText(std::string_view text, const std::vector<std::string>& secrets) const {
  std::string out(text);
  for (const std::string& s : secrets) {
    if (s.size() >= kMinSecretLength) out = ReplaceAll(out, s);
  }
  return HideKeyedValues(HideUserInfo(out));
}

nlohmann::json Scrubber::ScrubJSONWith(const nlohmann::json& doc, const std::vector<std::string>& secrets) const {
  if (doc.is_string()) return ScrubText(doc.get_ref<const std::string&>(), secrets);
  if (doc.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : doc) out.push_back(ScrubJSONWith(v, secrets));
    return out;
  }
  if (doc.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : doc.items()) {
      const bool hide = IsSecretKey(k) && !v.is_null() && !v.is_structured() && !v.is_boolean();
      out[ScrubText(k, secrets)] = hide ? nlohmann::json(kFiltered) : ScrubJSONWith(v, secrets);
    }
    return out;
  }
  return doc;
}

std::string ReduceURLs(std::string_view text) {
  std::string out;
  size_t from = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t scheme_len = 0;
    if ((i == 0 || !IsAlnum(text[i - 1])) && StartsWithNoCase(text, i, "https://")) scheme_len = 5;
    else if ((i == 0 || !IsAlnum(text[i - 1])) && StartsWithNoCase(text, i, "http://")) scheme_len = 4;
    if (!scheme_len) {
      ++i;
      continue;
    }
    const size_t start = i + scheme_len + 3;
    const size_t auth_end = AuthorityEnd(text, start);
    std::string_view authority = text.substr(start, auth_end - start);
    if (size_t sign = authority.rfind('@'); sign != std::string_view::npos) authority.remove_prefix(sign + 1);
    // Drop the port; an IPv6 literal keeps its brackets.
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
      authority = authority.substr(0, colon);
    }
    // The rest of the URL runs to the first character a URL cannot hold.
    size_t end = auth_end;
    while (end < text.size() && !EndsURL(text[end])) ++end;
    const size_t cut = text.substr(auth_end, end - auth_end).find_first_of("?#");
    const size_t path_end = cut == std::string_view::npos ? end : auth_end + cut;
    out.append(text.substr(from, i - from));
    for (size_t k = i; k < i + scheme_len; ++k) out.push_back(Lower(text[k]));
    out.append("://").append(authority).append(text.substr(auth_end, path_end - auth_end));
    from = i = end;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace corvida::telemetry
