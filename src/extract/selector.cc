#include "extract/selector.h"

#include "core/logging.h"
#include "core/stringx.h"
#include "core/urlx.h"

namespace corvida::extract {
namespace {

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  for (const auto& s : list) {
    if (s == v) return true;
  }
  return false;
}

ExtractorStrategy ClientFirst() { return *StrategyByName(kStrategyClientFirst); }

// A URL split into the pieces LinkParse rewrites.
struct UrlPieces {
  std::string head;  // scheme and authority: "https://host:port"
  std::string path;
  std::string query;     // with its "?"
  std::string fragment;  // with its "#"
};

std::optional<UrlPieces> Split(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const size_t auth_end = url.find_first_of("/?#", scheme_end + 3);
  UrlPieces p;
  p.head = std::string(url.substr(0, auth_end));
  if (auth_end == std::string_view::npos) return p;
  std::string_view rest = url.substr(auth_end);
  const size_t frag = rest.find('#');
  if (frag != std::string_view::npos) {
    p.fragment = std::string(rest.substr(frag));
    rest = rest.substr(0, frag);
  }
  const size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    p.query = std::string(rest.substr(q));
    rest = rest.substr(0, q);
  }
  p.path = std::string(rest);
  return p;
}

std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return out;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

std::optional<ExtractorStrategy> StrategyByName(std::string_view name) {
  static const ExtractorStrategy kTable[] = {
      {std::string(kStrategyServerOnly), std::string(kTargetServer), std::string(kTargetServer)},
      {std::string(kStrategyClientOnly), std::string(kTargetLocal), std::string(kTargetLocal)},
      {std::string(kStrategyServerFirst), std::string(kTargetServer), std::string(kTargetLocal)},
      {std::string(kStrategyClientFirst), std::string(kTargetLocal), std::string(kTargetServer)},
  };
  for (const auto& row : kTable) {
    if (row.Name == name) return row;
  }
  return std::nullopt;
}

ExtractorStrategy SelectStrategy(const std::vector<types::RouteRules>& rules, std::string_view url,
                                 std::string_view target) {
  auto host = urlx::FullDomain(url);
  if (!host) return ClientFirst();
  const std::string lower_host = stringx::AsciiLower(*host);
  const types::RouteRules* winner = nullptr;
  for (const auto& rule : rules) {
    if (!Contains(rule.Targets, target)) continue;
    for (const auto& fragment : rule.Match) {
      if (lower_host.find(stringx::AsciiLower(fragment)) != std::string::npos) {
        winner = &rule;
        break;
      }
    }
  }
  if (!winner) return ClientFirst();
  if (auto row = StrategyByName(winner->Strategy)) return *row;
  // Rules come from the program's defaults and the API service; a name this
  // build does not know must not stop extraction.
  logging::Error("未定义的提取策略", {{"strategy", winner->Strategy}, {"url", std::string(url)}});
  return ClientFirst();
}

std::string LinkParse(std::string_view url) {
  auto host = urlx::FullDomain(url);
  auto pieces = Split(url);
  if (!host || !pieces) return std::string(url);
  const std::string lower_host = stringx::AsciiLower(*host);
  if (lower_host.find("youtube.com") != std::string::npos) {
    auto segs = Segments(pieces->path);
    const bool handle = !segs.empty() && segs[0].starts_with("@");
    if (handle && (segs.size() == 1 || (segs.size() == 2 && segs[1] == "featured"))) {
      return pieces->head + "/" + segs[0] + "/videos" + pieces->query + pieces->fragment;
    }
    return std::string(url);
  }
  if (lower_host.find("twitch.tv") != std::string::npos) {
    if (pieces->path.find("/videos") != std::string::npos) return std::string(url);
    std::string path = pieces->path;
    if (path.empty() || path.back() != '/') path += '/';
    return pieces->head + path + "videos" + pieces->fragment;
  }
  return std::string(url);
}

}  // namespace corvida::extract
