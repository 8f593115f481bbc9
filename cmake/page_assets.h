#pragma once
// The page bundle compiled into the program (see cmake/EmbedDir.cmake): one
// entry per file of the bundle folder, with its path from the site root
// ("/index.html", "/assets/index-abc.js"), sorted by path. When the bundle
// was not built the table holds a single "/index.html" saying so.

#include <cstddef>
#include <string_view>

namespace corvida::resources {

struct Asset {
  std::string_view path;
  std::string_view content;
};

extern const Asset kPageAssets[];
extern const std::size_t kPageAssetCount;

}  // namespace corvida::resources
