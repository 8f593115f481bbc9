// The page's post pictures through the bound method: a data: URL of the
// picture fetched with the host's headers, and errors the page can read.

#include "services/thumbnail_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/records/client_codes.h"
#include "support/origin_server.h"
#include "support/temp_dir.h"

namespace corvida::services {
namespace {

using nlohmann::json;

TEST(ThumbnailServiceTest, ThePageGetsADataURLOrAnErrorItCanRead) {
  corvida::testing::TempDir tmp;
  corvida::testing::OriginServer origin;
  origin.SetFile("/cover.gif", "GIF89a-picture", "image/gif");
  net::ThumbnailCache cache(tmp / "thumbnails");
  ThumbnailService svc(cache);
  shell::Bindings b;
  svc.Register(b);

  auto ok = b.Call(Context::Background(), "ThumbnailService.Get",
                   json::array({origin.URL("/cover.gif"), {{"Referer", "https://site.test/"}}}));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, json("data:image/gif;base64,R0lGODlhLXBpY3R1cmU="));
  EXPECT_EQ(origin.Requests().back().Header("Referer"), "https://site.test/");

  // Headers are optional; a page address is no picture.
  origin.SetFile("/page", "<html></html>", "text/html");
  auto bad = b.Call(Context::Background(), "ThumbnailService.Get", json::array({origin.URL("/page")}));
  ASSERT_FALSE(bad);
  ASSERT_TRUE(bad.error().FindJS());
  EXPECT_EQ(bad.error().FindJS()->ClientCode, codes::kFileReadFileError);
}

}  // namespace
}  // namespace corvida::services
