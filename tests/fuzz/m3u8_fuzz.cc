// HLS playlist text through the playlist decoder, and each tag's value
// through the attribute-list and byte-range parsers on their own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "download/manifest/m3u8.h"

namespace m3u8 = corvida::download::manifest::m3u8;

namespace {

void CheckRange(const std::optional<m3u8::ByteRange>& r) {
  if (r && (r->Length <= 0 || (r->Offset && *r->Offset < 0))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto pl = m3u8::Decode(text)) {
    const auto& segments = pl->media.Segments;
    for (size_t i = 0; i < segments.size(); ++i) {
      CheckRange(segments[i].Range);
      if (segments[i].Map) CheckRange(segments[i].Map->Range);
      if (segments[i].Duration < 0) std::abort();
      // Never negative; they may jump where EXT-X-MEDIA-SEQUENCE is repeated between segments.
      if (segments[i].Sequence < 0) std::abort();
    }
    for (const auto& v : pl->master.Variants) {
      if (v.URI.empty()) std::abort();
    }
  }

  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      (void)m3u8::ParseAttributes(value);
      if (auto r = m3u8::ParseByteRange(value)) CheckRange(*r);
    }
  }
  return 0;
}
