#include "media/image/webp.h"

#include <gif_lib.h>
#include <webp/demux.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/logging.h"
#include "core/records/client_codes.h"
#include "platform/stack.h"

namespace corvida::media {
namespace {

namespace fs = std::filesystem;

JSError InvalidFile(std::string cause) {
  JSError e = NewJSError(codes::kInvalidParameterError);
  e.Detail = "file";
  return std::move(e.Wrap(Error::New(std::move(cause))));
}

JSError NotFound(const std::string& path, Error cause = {}) {
  JSError e = NewJSError(codes::kFileNotFoundError);
  e.Detail = path;
  return std::move(e.Wrap(std::move(cause)));
}

uint32_t LE32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int WriteToStream(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<std::ofstream*>(gif->UserData);
  out->write(reinterpret_cast<const char*>(data), n);
  return out->good() ? n : 0;
}

struct AnimDecoderCloser {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};
struct ColorMapCloser {
  void operator()(ColorMapObject* m) const { GifFreeMapObject(m); }
};

Error GifError(std::string_view what, int code) {
  const char* text = GifErrorString(code);
  return Error::Format("{}: {}", what, text ? text : "gif error");
}

// The frames of `data`, encoded into `out` one by one.
Status Encode(const std::string& input, const std::string& output, const std::string& data) {
  WebPData webp{reinterpret_cast<const uint8_t*>(data.data()), data.size()};
  WebPAnimDecoderOptions opts;
  if (!WebPAnimDecoderOptionsInit(&opts)) return Fail(NewJSError(codes::kConvertError));
  opts.color_mode = MODE_rgbA;  // premultiplied: transparent pixels count as black
  opts.use_threads = 0;
  std::unique_ptr<WebPAnimDecoder, AnimDecoderCloser> dec(WebPAnimDecoderNew(&webp, &opts));
  WebPAnimInfo info{};
  if (!dec || !WebPAnimDecoderGetInfo(dec.get(), &info)) {
    logging::Error("解码动态webp文件失败", {{"err", "anim"}, {"input", input}});
    return Fail(NewJSError(codes::kFileReadFileError).Wrap(Error::New("webp: invalid animation")));
  }
  if (info.frame_count == 0) return Fail(InvalidFile("没有找到动画帧"));
  logging::Info("webp动画解码成功", {{"帧数", static_cast<int64_t>(info.frame_count)}});
  const int w = static_cast<int>(info.canvas_width), h = static_cast<int>(info.canvas_height);
  if (w < 1 || h < 1) {
    for (uint32_t i = 0; i < info.frame_count; ++i) {
      logging::Warn("发现无效的帧尺寸，跳过", {{"frame_index", static_cast<int64_t>(i)}, {"bounds", fmt::format("{}x{}", w, h)}});
    }
    return Fail(InvalidFile("转换后没有有效的帧"));
  }

  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  if (!out) return Fail(NewJSError(codes::kFileWriteFileError).Wrap(Error::Format("open {}: cannot create", output)));

  int gif_err = 0;
  GifFileType* gif = EGifOpen(&out, WriteToStream, &gif_err);
  if (!gif) return Fail(NewJSError(codes::kConvertError).Wrap(GifError("gif", gif_err)));
  bool closed = false;
  auto close = [&]() -> Status {
    if (closed) return {};
    closed = true;
    int e = 0;
    if (EGifCloseFile(gif, &e) != GIF_OK) return Fail(GifError("gif close", e));
    return {};
  };
  struct Closer {
    std::function<Status()> f;
    ~Closer() { (void)f(); }
  } closer{close};

  std::array<GifColorType, 256> colors{};
  for (int i = 0; i < 216; ++i) {
    colors[i] = {static_cast<GifByteType>(0x33 * (i / 36)), static_cast<GifByteType>(0x33 * (i / 6 % 6)),
                 static_cast<GifByteType>(0x33 * (i % 6))};
  }
  std::unique_ptr<ColorMapObject, ColorMapCloser> cmap(GifMakeMapObject(256, colors.data()));
  auto fail = [&](std::string_view what) { return Fail(NewJSError(codes::kConvertError).Wrap(GifError(what, gif->Error))); };
  EGifSetGifVersion(gif, true);
  if (!cmap || EGifPutScreenDesc(gif, w, h, 8, 0, cmap.get()) != GIF_OK) return fail("gif screen");
  static const GifByteType kNetscape[] = "NETSCAPE2.0";
  static const GifByteType kLoopForever[] = {1, 0, 0};
  if (EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) != GIF_OK ||
      EGifPutExtensionBlock(gif, 11, kNetscape) != GIF_OK || EGifPutExtensionBlock(gif, 3, kLoopForever) != GIF_OK ||
      EGifPutExtensionTrailer(gif) != GIF_OK) {
    return fail("gif loop");
  }

  std::vector<GifPixelType> row(static_cast<size_t>(w));
  int prev_ts = 0;
  for (uint32_t i = 0; WebPAnimDecoderHasMoreFrames(dec.get()); ++i) {
    uint8_t* pixels = nullptr;
    int ts = 0;
    if (!WebPAnimDecoderGetNext(dec.get(), &pixels, &ts)) {
      logging::Error("解码动态webp文件失败", {{"err", "frame"}, {"input", input}, {"frame_index", static_cast<int64_t>(i)}});
      return Fail(NewJSError(codes::kFileReadFileError).Wrap(Error::Format("webp: frame {} cannot be decoded", i)));
    }
    if (!pixels) {
      logging::Warn("发现nil帧，跳过", {{"frame_index", static_cast<int64_t>(i)}});
      continue;
    }
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.UserInputFlag = false;
    gcb.DelayTime = detail::GifDelay(ts - prev_ts);
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    prev_ts = ts;
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext) != GIF_OK ||
        EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr) != GIF_OK) {
      return fail("gif frame");
    }
    for (int y = 0; y < h; ++y) {
      const uint8_t* p = pixels + static_cast<size_t>(y) * static_cast<size_t>(w) * 4;
      for (int x = 0; x < w; ++x, p += 4) row[static_cast<size_t>(x)] = detail::WebSafeIndex(p[0], p[1], p[2]);
      if (EGifPutLine(gif, row.data(), w) != GIF_OK) return fail("gif line");
    }
  }
  if (auto s = close(); !s) return Fail(NewJSError(codes::kConvertError).Wrap(s.error()));
  out.close();
  if (!out) return Fail(NewJSError(codes::kFileWriteFileError).Wrap(Error::Format("write {} failed", output)));
  return {};
}

}  // namespace

namespace detail {

uint8_t WebSafeIndex(uint8_t r, uint8_t g, uint8_t b) {
  auto level = [](uint8_t v) { return (v + 25) / 51; };
  return static_cast<uint8_t>(36 * level(r) + 6 * level(g) + level(b));
}

int GifDelay(int duration_ms) {
  if (duration_ms <= 0) duration_ms = 100;
  return std::max(1, duration_ms / 10);
}

}  // namespace detail

Result<bool> IsAnimatedWebP(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(NotFound(path, Error::Format("open {}: {}", path, std::strerror(errno))));
  unsigned char h[20];
  if (!in.read(reinterpret_cast<char*>(h), sizeof h)) {
    return Fail(NewJSError(codes::kFileReadFileError).Wrap(Error::New("unexpected EOF")));
  }
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WEBP", 4) != 0) {
    return Fail(InvalidFile("不是有效的WebP文件 (RIFF/WEBP 签名不匹配)"));
  }
  if (std::memcmp(h + 12, "VP8X", 4) != 0) return false;
  if (LE32(h + 16) <= 3) return Fail(InvalidFile("VP8X chunk size too small"));
  unsigned char flags[4];
  if (!in.read(reinterpret_cast<char*>(flags), sizeof flags)) {
    return Fail(NewJSError(codes::kFileReadFileError).Wrap(Error::New("unexpected EOF")));
  }
  return (flags[0] & 0x02) != 0;
}

Status WebpToGIF(const std::string& input, const std::string& output) {
  try {
    std::ifstream in(input, std::ios::binary);
    if (!in) {
      Error cause = Error::Format("open {}: {}", input, std::strerror(errno));
      logging::Error("打开动态webp文件失败", {{"err", cause}, {"input", input}});
      return Fail(NotFound(input, cause));
    }
    logging::Info("动态webp文件打开成功，开始转换为gif");
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      logging::Error("解码动态webp文件失败", {{"err", "read"}, {"input", input}});
      return Fail(NewJSError(codes::kFileReadFileError).Wrap(Error::Format("read {} failed", input)));
    }
    auto s = Encode(input, output, data);
    if (!s) {
      std::error_code ec;
      fs::remove(output, ec);
      return s;
    }
    logging::Info("动态webp转gif成功", {{"input", input}, {"output", output}});
    return {};
  } catch (const std::exception& e) {
    logging::Error("动态webp转gif发生panic",
                   {{"panic", e.what()}, {"stack", platform::CurrentStack()}, {"input", input}, {"output", output}});
    std::error_code ec;
    fs::remove(output, ec);
    return Fail(NewJSError(codes::kConvertError));
  }
}

}  // namespace corvida::media
