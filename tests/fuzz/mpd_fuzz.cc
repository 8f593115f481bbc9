// DASH MPD text through the MPD parser and the download list built from it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "download/manifest/dash.h"

namespace manifest = corvida::download::manifest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto m = manifest::ParseMPD(text, "http://media.test/v/manifest.mpd");
  if (m) {
    (void)m->HasDuration();
    (void)m->TotalDuration();
    (void)m->ToDownloadSegments();
    for (const auto& ext : m->ExtMedias) (void)ext.ToDownloadSegments();
  }
  // xs:duration values appear in many attributes; the whole text is one too.
  (void)manifest::ParseISODuration(text);
  return 0;
}
