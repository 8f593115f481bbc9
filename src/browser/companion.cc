#include "browser/companion.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/id.h"
#include "core/jsonx.h"
#include "corvida/page_assets.h"
#include "platform/fs.h"

namespace corvida::resources {
// cmake: corvida_embed_dir(corvida_browser extension CompanionExtension)
extern const Asset kCompanionExtension[];
extern const std::size_t kCompanionExtensionCount;
}  // namespace corvida::resources

namespace corvida::browser {
namespace {

namespace fs = std::filesystem;

const resources::Asset* Begin() { return resources::kCompanionExtension; }
const resources::Asset* End() { return resources::kCompanionExtension + resources::kCompanionExtensionCount; }

std::string_view Manifest() {
  for (auto* a = Begin(); a != End(); ++a) {
    if (a->path == "/manifest.json") return a->content;
  }
  return {};
}

// True when `dir` holds exactly the compiled-in files (extra files are
// ignored: the browser may write its own, such as "_metadata").
bool SameFiles(const fs::path& dir) {
  for (auto* a = Begin(); a != End(); ++a) {
    auto text = platform::ReadFile(dir / fs::path(a->path).relative_path(), a->content.size() + 1);
    if (!text || *text != a->content) return false;
  }
  return true;
}

}  // namespace

Result<std::string> ExtensionIDFromKey(const std::string& key_base64) {
  auto der = base64::DecodeStd(key_base64);
  if (!der) return Fail(Error::Wrap("extension key", der.error()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(der->data(), der->size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 16) {
    return Failf("extension key: SHA-256 failed");
  }
  std::string id;
  for (int i = 0; i < 16; ++i) {
    id.push_back(static_cast<char>('a' + (digest[i] >> 4)));
    id.push_back(static_cast<char>('a' + (digest[i] & 0x0f)));
  }
  return id;
}

Result<CompanionInfo> BundledCompanion() {
  auto manifest = jsonx::TryParseOutside(Manifest());
  if (!manifest || !manifest->is_object()) return Failf("the compiled-in extension has no readable manifest");
  const auto key = manifest->value("key", std::string());
  const auto version = manifest->value("version", std::string());
  if (key.empty() || version.empty()) return Failf("the compiled-in extension's manifest has no key or version");
  auto id = ExtensionIDFromKey(key);
  if (!id) return Fail(id.error());
  return CompanionInfo{*id, version};
}

Result<fs::path> InstallCompanion(const fs::path& extensions_dir) {
  auto info = BundledCompanion();
  if (!info) return Fail(info.error());
  const fs::path parent = extensions_dir / info->id;
  const fs::path target = parent / info->version;
  std::error_code ec;
  if (fs::is_directory(target, ec) && SameFiles(target)) return target;

  if (auto s = platform::EnsureDir(parent, 0755); !s) return Fail(s.error());
  const fs::path staging = parent / (".staging-" + id::MustGenerateID(8));
  auto cleanup = [&staging](Error e) {
    std::error_code rm_ec;
    fs::remove_all(staging, rm_ec);
    return Fail(std::move(e));
  };
  for (auto* a = Begin(); a != End(); ++a) {
    const fs::path file = staging / fs::path(a->path).relative_path();
    if (auto s = platform::EnsureDir(file.parent_path(), 0755); !s) return cleanup(s.error());
    if (auto s = platform::WriteFileAtomic(file, a->content, 0644); !s) return cleanup(s.error());
  }
  // A stale copy of the same version (another build) moves aside first: a
  // folder cannot be renamed over a non-empty one.
  const fs::path old = parent / (".old-" + id::MustGenerateID(8));
  const bool had_old = fs::exists(target, ec);
  if (had_old) {
    fs::rename(target, old, ec);
    if (ec) return cleanup(Error::Format("move {} aside: {}", target.string(), ec.message()));
  }
  fs::rename(staging, target, ec);
  if (ec) {
    std::error_code back_ec;
    if (had_old) fs::rename(old, target, back_ec);
    return cleanup(Error::Format("rename {}: {}", target.string(), ec.message()));
  }
  if (had_old) fs::remove_all(old, ec);
  return target;
}

}  // namespace corvida::browser
