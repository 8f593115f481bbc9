// A PAC script and the request it is asked about. The input is the URL on
// the first line, the host on the second and the script after them. Name
// lookups answer from a fixed table here, so no query leaves the machine.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/pac.h"

namespace pac = corvida::net::pac;

namespace corvida::net::pac::detail {

std::string ResolveIPv4(std::string_view host) {
  if (host == "localhost") return "127.0.0.1";
  if (host == "intranet.test" || host == "proxy.test") return "10.1.2.3";
  return "";
}

std::string LocalIPv4() { return "192.168.7.9"; }

}  // namespace corvida::net::pac::detail

namespace {

std::string_view NextLine(std::string_view& text) {
  const size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view url = NextLine(text), host = NextLine(text);

  // A short limit: scripts that loop are cut off rather than reported as hangs.
  auto script = pac::Script::Load(text, std::chrono::milliseconds(50));
  if (!script) return 0;
  auto answer = (*script)->FindProxyForURL(url, host);
  if (answer) (void)pac::ParseAnswer(*answer);
  // Answers are script-made text; the answer parser sees the raw lines too.
  (void)pac::ParseAnswer(url);
  return 0;
}
