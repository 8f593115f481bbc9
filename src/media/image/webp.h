#pragma once
// Animated WebP: detection from the file header and conversion to an
// animated GIF (FFmpeg cannot decode animated WebP).

#include <string>

#include "core/error.h"

namespace corvida::media {

/// True when the WebP file at `path` is animated (a "VP8X" chunk with the
/// animation flag). A simple ("VP8 ", "VP8L") WebP is not. Fails with
/// "fileNotFoundError" (detail: path) when it cannot be opened,
/// "fileReadFileError" when the header is short, "invalidParameterError"
/// (detail "file") when it is not a WebP or its VP8X chunk is too small.
Result<bool> IsAnimatedWebP(const std::string& path);

/// Writes the frames of the animated WebP `input` to `output` as one GIF
/// that loops forever: the 216-colour web-safe palette (nearest colour, no
/// dithering), each frame's delay in hundredths of a second (its duration in
/// milliseconds / 10, 100 ms when it has none, at least 1). Frames are
/// decoded and encoded one at a time. Fails with "fileNotFoundError",
/// "fileReadFileError", "invalidParameterError" (no frame), "fileWriteFileError"
/// or "convertError"; no partial output is left. Any thread.
Status WebpToGIF(const std::string& input, const std::string& output);

namespace detail {
/// The index of the web-safe colour nearest to the premultiplied colour
/// (r, g, b): 36·R + 6·G + B with each level 0..5 standing for 0x33·level.
uint8_t WebSafeIndex(uint8_t r, uint8_t g, uint8_t b);
/// A frame's GIF delay (hundredths of a second) from its duration in milliseconds.
int GifDelay(int duration_ms);
}  // namespace detail

}  // namespace corvida::media
