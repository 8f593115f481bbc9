#include "download/manifest/decrypt.h"

#include <openssl/evp.h>

#include <array>
#include <vector>

#include "core/contextx.h"
#include "download/manifest/fetch.h"
#include "download/manifest/url.h"
#include "net/http_client.h"

namespace corvida::download::manifest {
namespace {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// CBC decryption that holds back the last block so that the PKCS#7 padding
// can be checked and removed at the end.
class CBCDecrypter {
 public:
  CBCDecrypter() : ctx_(EVP_CIPHER_CTX_new()) {}

  Status Init(std::string_view key, std::string_view iv) {
    if (!ctx_) return Failf("cipher context allocation failed");
    if (EVP_DecryptInit_ex(ctx_.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) != 1) {
      return Failf("cipher init failed");
    }
    EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
    return {};
  }

  // Decrypts a chunk; plaintext that can no longer be padding goes to `out`.
  Status Update(std::string_view chunk, io::Writer& out) {
    total_ += static_cast<int64_t>(chunk.size());
    buf_.resize(chunk.size() + kAESBlockSize);
    int n = 0;
    if (EVP_DecryptUpdate(ctx_.get(), reinterpret_cast<unsigned char*>(buf_.data()), &n,
                          reinterpret_cast<const unsigned char*>(chunk.data()), static_cast<int>(chunk.size())) != 1) {
      return Failf("cipher update failed");
    }
    if (n == 0) return {};
    // Everything but the newest block is final plaintext.
    if (tail_len_ > 0) {
      if (auto s = out.Write(std::string_view(tail_.data(), tail_len_)); !s) return s;
    }
    const size_t keep = kAESBlockSize;
    if (auto s = out.Write(std::string_view(buf_.data(), static_cast<size_t>(n) - keep)); !s) return s;
    std::copy(buf_.data() + n - keep, buf_.data() + n, tail_.data());
    tail_len_ = keep;
    return {};
  }

  Status Finish(io::Writer& out) {
    if (total_ == 0) return Failf("ciphertext is empty");
    if (total_ % kAESBlockSize != 0) {
      return Failf("ciphertext length {} is not a multiple of block size {}", total_, kAESBlockSize);
    }
    const int p = static_cast<unsigned char>(tail_[kAESBlockSize - 1]);
    if (p < 1 || p > kAESBlockSize || p > total_) return Failf("invalid padding size: {}", p);
    for (int i = kAESBlockSize - p; i < kAESBlockSize; ++i) {
      const int got = static_cast<unsigned char>(tail_[i]);
      if (got != p) return Failf("invalid padding byte at {}: expected {}, got {}", total_ - kAESBlockSize + i, p, got);
    }
    return out.Write(std::string_view(tail_.data(), static_cast<size_t>(kAESBlockSize - p)));
  }

 private:
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx_;
  std::vector<char> buf_;
  std::array<char, kAESBlockSize> tail_{};
  size_t tail_len_ = 0;
  int64_t total_ = 0;
};

class StringWriter : public io::Writer {
 public:
  Status Write(std::string_view d) override {
    s.append(d);
    return {};
  }
  std::string s;
};

}  // namespace

Result<std::string> ParseIV(std::string_view iv) {
  if (iv.empty()) return std::string(kAESBlockSize, '\0');
  if (iv.starts_with("0x") || iv.starts_with("0X")) iv.remove_prefix(2);
  std::string out;
  for (size_t i = 0; i < iv.size(); i += 2) {
    const int hi = HexValue(iv[i]);
    if (hi < 0) return Fail(Error::Wrap("hex decode error", Error::Format("encoding/hex: invalid byte: U+{:04X} '{}'", static_cast<unsigned char>(iv[i]), iv[i])));
    if (i + 1 >= iv.size()) return Fail(Error::Wrap("hex decode error", Error::New("encoding/hex: odd length hex string")));
    const int lo = HexValue(iv[i + 1]);
    if (lo < 0) return Fail(Error::Wrap("hex decode error", Error::Format("encoding/hex: invalid byte: U+{:04X} '{}'", static_cast<unsigned char>(iv[i + 1]), iv[i + 1])));
    out += static_cast<char>(hi * 16 + lo);
  }
  if (out.size() != kAESBlockSize) return Failf("invalid iv length: {}, expected {}", out.size(), kAESBlockSize);
  return out;
}

Result<std::string> DecryptAES128CBC(std::string_view ciphertext, std::string_view key, std::string_view iv) {
  if (key.size() != kAESBlockSize) return Failf("invalid key length: {}, expected {}", key.size(), kAESBlockSize);
  CBCDecrypter d;
  if (auto s = d.Init(key, iv); !s) return Fail(s.error());
  StringWriter w;
  if (!ciphertext.empty()) {
    if (auto s = d.Update(ciphertext, w); !s) return Fail(s.error());
  }
  if (auto s = d.Finish(w); !s) return Fail(s.error());
  return std::move(w.s);
}

Result<std::string> Decryptor::GetKey(const Context& ctx, const std::string& key_uri) {
  std::lock_guard lk(mu_);
  if (auto it = keys_.find(key_uri); it != keys_.end()) return it->second;
  auto url = GetSegmentURL(base_url_, key_uri);
  if (!url) return Fail(Error::Wrap("build key url error", url.error()));
  net::httpx::Request req;
  req.url = *url;
  if (auto h = contextx::GetHeaderFromContext(ctx)) req.headers = *h;
  if (auto s = CheckURL(req.url); !s) return Fail(Error::Wrap("create request error", s.error()));
  std::string body;
  int status = 0;
  net::httpx::Handlers handlers;
  bool too_long = false;
  handlers.on_response = [&](const net::httpx::Response& r) -> Status {
    status = r.status;
    return {};
  };
  handlers.on_data = [&](std::string_view chunk) -> Status {
    if (status != 200) return {};
    // A key is 16 bytes; a long body is read only far enough to report its length.
    if (body.size() + chunk.size() > (1u << 20)) {
      too_long = true;
      return Fail(Error::New("key response too long"));
    }
    body.append(chunk);
    return {};
  };
  auto resp = net::httpx::Default().Do(ctx, req, handlers);
  if (too_long) return Fail(Error::Wrap("read response error", Error::New("key response longer than 1 MiB")));
  if (!resp) return Fail(Error::Wrap("http request error", resp.error()));
  if (resp->status != 200) return Failf("http status error: {}", resp->status);
  if (body.size() != kAESBlockSize) return Failf("invalid key length: {}, expected {}", body.size(), kAESBlockSize);
  if (keys_.size() >= kMaxCachedKeys) keys_.clear();
  keys_[key_uri] = body;
  return body;
}

Status Decryptor::Decode(const Context& ctx, const std::string& key_uri, const std::string& iv_text, io::Reader& in,
                         io::Writer& out) {
  auto key = GetKey(ctx, key_uri);
  if (!key) return Fail(Error::Wrap("get key error", key.error()));
  auto iv = ParseIV(iv_text);
  if (!iv) return Fail(Error::Wrap("parse iv error", iv.error()));
  CBCDecrypter d;
  if (auto s = d.Init(*key, *iv); !s) return Fail(Error::Wrap("decrypt error", s.error()));
  std::vector<char> buf(256 * 1024);
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    auto n = in.Read(buf);
    if (!n) return Fail(Error::Wrap("read ciphertext error", n.error()));
    if (*n == 0) break;
    if (auto s = d.Update(std::string_view(buf.data(), *n), out); !s) return Fail(Error::Wrap("decrypt error", s.error()));
  }
  if (auto s = d.Finish(out); !s) return Fail(Error::Wrap("decrypt error", s.error()));
  return {};
}

DecodeFunc NewAES128Decoder(std::shared_ptr<Decryptor> d, std::string key_uri, std::string iv) {
  return [d = std::move(d), key_uri = std::move(key_uri), iv = std::move(iv)](const Context& ctx, io::Reader& in,
                                                                               io::Writer& out) {
    return d->Decode(ctx, key_uri, iv, in, out);
  };
}

Result<DecodeFunc> DecryptConfig::CreateDecoder() const {
  if (Method.empty()) return DecodeFunc{};
  if (Method != "AES-128-CBC") return Failf("unsupported decrypt method: {}", Method);
  return NewAES128Decoder(std::make_shared<Decryptor>(BaseURL), KeyURI, IV);
}

}  // namespace corvida::download::manifest
