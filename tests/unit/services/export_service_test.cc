#include "services/export_service.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/records/client_codes.h"
#include "support/temp_dir.h"

namespace corvida::services {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The page's own request shapes, through the bindings it calls.
TEST(ExportService, AnswersThePagesRequestsWithTheSavedPath) {
  corvida::testing::TempDir dir;
  shell::Bindings b;
  ExportService svc;
  svc.Register(b);
  const json files = json::parse(R"([{"fileType":"video","fileLink":{"url":"https://a/1.mp4","displayText":"1.mp4"}}])");
  const json playlist = {
      {"outputPath", (dir / "list.xlsx").string()},
      {"header",
       {{"indexName", "No."}, {"copywritingName", "Caption"}, {"postURLName", ""}, {"likeCountName", "Likes"},
        {"viewCountName", nullptr}, {"fileTypeName", "Type"}, {"fileURLName", "Link"}}},
      {"items", {{{"serialNumber", 1}, {"copywriting", "a"}, {"postURL", ""}, {"likeCount", nullptr},
                  {"viewCount", nullptr}, {"files", files}}}}};
  auto saved = b.Call(Context::Background(), "ExportService.PlaylistExport", json::array({playlist}));
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(*saved, json({{"filePath", (dir / "list.xlsx").string()}}));
  EXPECT_TRUE(fs::is_regular_file(dir / "list.xlsx"));

  json post = {{"outputPath", (dir / "posts.xlsx").string()},
               {"header",
                {{"indexName", "No."}, {"copywritingName", "Caption"}, {"postURLName", "Post"},
                 {"fileTypeName", "Type"}, {"fileURLName", ""}}},
               {"items", {{{"serialNumber", 1}, {"copywriting", "a"}, {"postURL", ""}, {"files", files}}}}};
  auto refused = b.Call(Context::Background(), "ExportService.PostExport", json::array({post}));
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().FindJS(), nullptr);
  EXPECT_EQ(refused.error().FindJS()->ClientCode, codes::kInvalidParameterError);
  EXPECT_EQ(refused.error().FindJS()->Detail, "header.fileURLName 不能为空");
  post["header"]["fileURLName"] = "Link";
  auto ok = b.Call(Context::Background(), "ExportService.PostExport", json::array({post}));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ((*ok)["filePath"], (dir / "posts.xlsx").string());
}

}  // namespace
}  // namespace corvida::services
