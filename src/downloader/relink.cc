#include "downloader/relink.h"

#include <cctype>
#include <cstdlib>
#include <vector>

#include "core/logging.h"
#include "core/records/client_codes.h"
#include "core/urlx.h"

namespace corvida::downloader {
namespace {

// One downloadable stream of a post.
struct Stream {
  std::string url, kind, codec, language;
  int64_t quality = 0;
};

std::vector<Stream> StreamsOf(const garden::Post& post) {
  std::vector<Stream> out;
  for (const auto& m : post.Medias) {
    for (const auto& v : m.Variants) {
      if (!v.VideoURL.empty()) out.push_back({v.VideoURL, "video", v.VideoCodec, v.LanguageTag, v.Quality});
      if (!v.AudioURL.empty()) out.push_back({v.AudioURL, "audio", v.AudioCodec, v.LanguageTag, v.Quality});
    }
    if (m.Variants.empty() && !m.ResourceURL.empty()) {
      out.push_back({m.ResourceURL, m.MediaType == "live" ? "video" : m.MediaType, "", "", 0});
    }
  }
  return out;
}

// The address without query and fragment: what stays of a signed link.
std::string Address(const std::string& url) {
  auto p = urlx::Parse(url);
  if (!p) return {};
  return p->Scheme + "://" + p->Host + ":" + p->Port + p->Path;
}

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> MatchVariant(const garden::Post& post, const types::FileURL& old) {
  const std::vector<Stream> streams = StreamsOf(post);
  // The same format: a signed link keeps its address and changes its query.
  const std::string address = Address(old.URL);
  const Stream* same_address = nullptr;
  int with_address = 0;
  for (const auto& s : streams) {
    if (!address.empty() && Address(s.url) == address) {
      same_address = &s;
      ++with_address;
    }
  }
  if (with_address == 1) return same_address->url;

  if (old.Kind.empty()) {
    if (streams.size() == 1) return streams[0].url;
    return std::nullopt;
  }
  // The same variant by its description.
  for (const auto& s : streams) {
    if (s.kind == old.Kind && s.quality == old.Quality && SameText(s.codec, old.Codec) &&
        SameText(s.language, old.Language)) {
      return s.url;
    }
  }
  // The same kind at the closest quality; among those the same language,
  // then the better picture.
  const Stream* best = nullptr;
  auto better = [&](const Stream& s) {
    if (!best) return true;
    const int64_t d = std::llabs(s.quality - old.Quality), best_d = std::llabs(best->quality - old.Quality);
    if (d != best_d) return d < best_d;
    const bool lang = SameText(s.language, old.Language), best_lang = SameText(best->language, old.Language);
    if (lang != best_lang) return lang;
    return s.quality > best->quality;
  };
  for (const auto& s : streams) {
    if (s.kind == old.Kind && better(s)) best = &s;
  }
  if (best) return best->url;
  return std::nullopt;
}

Result<std::string> Relinker::FreshURL(const Context& ctx, const types::FileURL& old) {
  std::lock_guard lk(mu_);
  if (auto it = fresh_.find(old.URL); it != fresh_.end()) return it->second;
  if (!post_) {
    if (!extract_) return Fail(Error::New("extract service not initialized"));
    logging::Info("链接已过期，重新提取页面", {{"page", page_}});
    post_ = extract_(ctx, page_, "playlist", "");
  }
  if (!*post_) return Fail(post_->error());
  auto url = MatchVariant(**post_, old);
  if (!url) {
    return Fail(NewJSError(codes::kDownloadError).Wrap(Error::Format("no variant of {} matches {}", page_, old.URL)));
  }
  fresh_[old.URL] = *url;
  return *url;
}

}  // namespace corvida::downloader
