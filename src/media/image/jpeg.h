#pragma once
// Still images through the general image decoder (libvips: JPEG, PNG, WebP,
// GIF, TIFF, HEIF/HEIC, AVIF, ...).

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace corvida::media {

/// What the decoder's header says about an image.
struct ImageHeader {
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Format;  ///< the decoder's format name: "heif", "webp", "png", "jpeg", ...
};

/// Reads only the header of the image at `path`; nullopt when the decoder
/// does not know the content. Any thread.
std::optional<ImageHeader> ReadImageHeader(const std::string& path);

/// Decodes the image at `input` (its first frame) and writes it to `output`
/// as a JPEG at quality 75, replacing an existing file. Transparency is
/// flattened onto white. Fails with the decoder's or encoder's message; a
/// half-written output is removed. Any thread.
Status ToJPEG(const std::string& input, const std::string& output);

}  // namespace corvida::media
