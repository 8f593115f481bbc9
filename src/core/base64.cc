#include "core/base64.h"

#include <openssl/evp.h>

namespace corvida::base64 {
namespace {

// EVP_*Block take int lengths; work in slices that keep them small and
// whole groups (3 bytes in, 4 characters out).
constexpr size_t kEncodeSlice = 3 * 1024 * 1024;
constexpr size_t kDecodeSlice = 4 * 1024 * 1024;

bool IsStdChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

std::unexpected<Error> Illegal(size_t index) {
  return Failf("illegal base64 data at input byte {}", index);
}

// `text` is padded standard Base64 whose characters were already checked.
std::string DecodeChecked(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t pos = 0; pos < text.size(); pos += kDecodeSlice) {
    const std::string_view slice = text.substr(pos, kDecodeSlice);
    const size_t start = out.size();
    out.resize(start + slice.size() / 4 * 3);
    EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                    reinterpret_cast<const unsigned char*>(slice.data()),
                    static_cast<int>(slice.size()));
  }
  // EVP_DecodeBlock decodes each "=" as a zero byte.
  if (text.ends_with("==")) {
    out.resize(out.size() - 2);
  } else if (text.ends_with('=')) {
    out.resize(out.size() - 1);
  }
  return out;
}

}  // namespace

std::string EncodeStd(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t pos = 0; pos < bytes.size(); pos += kEncodeSlice) {
    const std::string_view slice = bytes.substr(pos, kEncodeSlice);
    const size_t start = out.size();
    out.resize(start + (slice.size() + 2) / 3 * 4 + 1);  // EVP_EncodeBlock adds a NUL
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                  reinterpret_cast<const unsigned char*>(slice.data()),
                                  static_cast<int>(slice.size()));
    out.resize(start + static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> DecodeStd(std::string_view text) {
  if (text.size() % 4 != 0) return Illegal(text.size() - text.size() % 4);
  size_t data_end = text.size();
  if (text.ends_with("==")) {
    data_end -= 2;
  } else if (text.ends_with('=')) {
    data_end -= 1;
  }
  for (size_t i = 0; i < data_end; ++i) {
    if (!IsStdChar(text[i])) return Illegal(i);
  }
  return DecodeChecked(text);
}

std::string EncodeRawURL(std::string_view bytes) {
  std::string out = EncodeStd(bytes);
  while (out.ends_with('=')) out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> DecodeRawURL(std::string_view text) {
  std::string std_text(text);
  for (size_t i = 0; i < std_text.size(); ++i) {
    char& c = std_text[i];
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || !IsStdChar(c)) return Illegal(i);
  }
  if (std_text.size() % 4 == 1) return Illegal(std_text.size() - 1);
  std_text.append((4 - std_text.size() % 4) % 4, '=');
  return DecodeChecked(std_text);
}

}  // namespace corvida::base64
