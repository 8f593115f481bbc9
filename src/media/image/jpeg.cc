#include "media/image/jpeg.h"

#include <vips/vips8>

#include <cctype>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace corvida::media {
namespace {

bool InitVips() {
  static const bool ok = [] {
    if (VIPS_INIT("corvida") != 0) return false;
    // Conversions run once per file: caching decoded images would only hold memory.
    vips_cache_set_max(0);
    return true;
  }();
  return ok;
}

std::string VipsErrorText() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "image decoder failed" : text;
}

// "VipsForeignLoadHeifFile" (or "heifload") → "heif".
std::string LoaderFormat(std::string_view loader) {
  std::string name;
  for (char c : loader) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::string_view kPrefix = "vipsforeignload";
  if (name.starts_with(kPrefix)) name = name.substr(kPrefix.size());
  for (std::string_view suffix : {"file", "source", "buffer", "load"}) {
    if (name.ends_with(suffix) && name.size() > suffix.size()) name.resize(name.size() - suffix.size());
  }
  return name;
}

}  // namespace

std::optional<ImageHeader> ReadImageHeader(const std::string& path) {
  if (!InitVips()) return std::nullopt;
  const char* loader = vips_foreign_find_load(path.c_str());
  if (!loader) {
    vips_error_clear();
    return std::nullopt;
  }
  try {
    auto img = vips::VImage::new_from_file(path.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    ImageHeader h;
    h.Width = img.width();
    h.Height = img.height();
    h.Format = LoaderFormat(loader);
    return h;
  } catch (const vips::VError&) {
    vips_error_clear();
    return std::nullopt;
  }
}

Status ToJPEG(const std::string& input, const std::string& output) {
  if (!InitVips()) return Fail(Error::New(VipsErrorText()));
  try {
    auto img = vips::VImage::new_from_file(input.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    if (img.has_alpha()) img = img.flatten(vips::VImage::option()->set("background", std::vector<double>{255.0}));
    if (img.interpretation() != VIPS_INTERPRETATION_sRGB && img.interpretation() != VIPS_INTERPRETATION_B_W) {
      img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    img.jpegsave(output.c_str(), vips::VImage::option()->set("Q", 75));
    return {};
  } catch (const vips::VError& e) {
    std::string text = e.what();
    vips_error_clear();
    std::error_code ec;
    std::filesystem::remove(output, ec);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return Fail(Error::New(text.empty() ? "image decoder failed" : text));
  }
}

}  // namespace corvida::media
