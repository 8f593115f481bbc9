// yt-dlp's JSON document through its interpretation into a post.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "extract/ytdlp/yt_dlp_parse.h"

namespace ytdlp = corvida::extract::ytdlp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto doc = ytdlp::DecodeResult(text);
  if (!doc) return 0;
  (void)ytdlp::ParsePost(*doc);
  if (auto post = ytdlp::ParsePage(*doc)) ytdlp::ParseLive(*post);
  for (const auto& f : doc->Formats) {
    (void)ytdlp::GetVideoQuality(f);
    (void)ytdlp::CleanSetCookieHeader(f.Cookies);
  }
  return 0;
}
