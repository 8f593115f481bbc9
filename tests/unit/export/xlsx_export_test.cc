#include "export/xlsx_export.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/records/client_codes.h"
#include "platform/subprocess.h"
#include "support/temp_dir.h"

namespace corvida::xlsx {
namespace {

namespace fs = std::filesystem;
using corvida::testing::TempDir;
using corvida::testing::WriteFile;
using nlohmann::json;

// Reads a workbook with openpyxl (Debian's python3-openpyxl) and describes
// its first sheet as JSON: sheet names, merged ranges, column widths, row
// heights and every non-empty or styled cell.
constexpr const char* kDescribe = R"PY(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.worksheets[0]
def rgb(c):
    return c.rgb if c is not None and isinstance(c.rgb, str) else None
cells = {}
for row in ws.iter_rows():
    for c in row:
        if c.value is None and not c.has_style:
            continue
        b = c.border
        cells[c.coordinate] = {
            "value": c.value, "type": c.data_type,
            "link": c.hyperlink.target if c.hyperlink else None,
            "bold": bool(c.font.b), "fontColor": rgb(c.font.color), "underline": c.font.u,
            "pattern": c.fill.patternType, "fill": rgb(c.fill.fgColor),
            "h": c.alignment.horizontal, "v": c.alignment.vertical, "wrap": bool(c.alignment.wrap_text),
            "border": [[s.style, rgb(s.color)] for s in (b.left, b.right, b.top, b.bottom)],
        }
print(json.dumps({
    "sheets": wb.sheetnames,
    "merged": sorted(str(r) for r in ws.merged_cells.ranges),
    "widths": {k: d.width for k, d in ws.column_dimensions.items() if d.width},
    "heights": {str(k): d.height for k, d in ws.row_dimensions.items() if d.height},
    "maxColumn": ws.max_column, "maxRow": ws.max_row,
    "cells": cells,
}))
)PY";

json Describe(const std::string& path) {
  platform::ProcessOptions o;
  o.argv = {"/usr/bin/python3", "-c", kDescribe, path};
  auto r = platform::Run(Context::Background(), o);
  EXPECT_TRUE(r && r->status.ok()) << (r ? r->err : r.error().Text());
  if (!r || !r->status.ok()) return nullptr;
  return json::parse(r->out);
}

types::ExportFile File(std::string type, std::string url, std::string text) {
  return {std::move(type), {std::move(url), std::move(text)}};
}

types::PostExportHeaderText PostHeader() { return {"No.", "Caption", "Post link", "Type", "File link"}; }

const JSError* JS(const Error& e) { return e.FindJS(); }

class XlsxExportTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(XlsxExportTest, PostsSpanTheirFileRowsWithMergedLinkedAndStyledCells) {
  types::PostExportReq req;
  req.OutputPath = (dir / "posts.xlsx").string();
  req.Header = PostHeader();
  req.Items = {
      {1, "=cmd|' /C calc'!A0", "https://example.com/p/1",
       {File("video", "https://cdn.example.com/1.mp4", "1.mp4"), File("image", "https://cdn.example.com/2.jpg", "2.jpg"),
        File("audio", "", "no link here")}},
      {2, "+second -post @you", "", {File("video", "https://cdn.example.com/3.mp4", "-3.mp4")}},
  };
  auto saved = PostExport(req);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(*saved, req.OutputPath);
  const json d = Describe(*saved);
  ASSERT_TRUE(d.is_object());
  const json& c = d["cells"];

  EXPECT_EQ(d["sheets"], json({"Sheet1"}));
  EXPECT_EQ(d["merged"], json({"A2:A4", "B2:B4", "C2:C4"}));
  EXPECT_EQ(d["maxColumn"], 5);
  EXPECT_EQ(d["maxRow"], 5);
  // Header row: titles, bold on grey, centred, thin grey borders.
  for (const auto& [axis, title] : {std::pair{"A1", "No."}, {"B1", "Caption"}, {"C1", "Post link"}, {"D1", "Type"},
                                    {"E1", "File link"}}) {
    SCOPED_TRACE(axis);
    EXPECT_EQ(c[axis]["value"], title);
    EXPECT_TRUE(c[axis]["bold"]);
    EXPECT_EQ(c[axis]["pattern"], "solid");
    EXPECT_EQ(c[axis]["fill"], "FFD9D9D9");
    EXPECT_EQ(c[axis]["h"], "center");
    EXPECT_EQ(c[axis]["v"], "center");
    EXPECT_EQ(c[axis]["border"], json::parse(R"([["thin","FFC0C0C0"],["thin","FFC0C0C0"],["thin","FFC0C0C0"],["thin","FFC0C0C0"]])"));
  }
  // Text that looks like a formula stays text.
  EXPECT_EQ(c["B2"]["value"], "=cmd|' /C calc'!A0");
  EXPECT_EQ(c["B2"]["type"], "s");
  EXPECT_EQ(c["B5"]["value"], "+second -post @you");
  EXPECT_EQ(c["B5"]["type"], "s");
  EXPECT_EQ(c["E5"]["value"], "-3.mp4");
  EXPECT_EQ(c["E5"]["type"], "s");
  // Post cells.
  EXPECT_EQ(c["A2"]["value"], 1);
  EXPECT_EQ(c["A2"]["type"], "n");
  EXPECT_TRUE(c["B2"]["wrap"]);
  EXPECT_EQ(c["C2"]["value"], "https://example.com/p/1");
  EXPECT_EQ(c["C2"]["link"], "https://example.com/p/1");
  EXPECT_EQ(c["C2"]["fontColor"], "FF0563C1");
  EXPECT_EQ(c["C2"]["underline"], "single");
  EXPECT_EQ(c["C5"]["link"], nullptr);
  // File rows.
  EXPECT_EQ(c["D2"]["value"], "video");
  EXPECT_EQ(c["E2"]["value"], "1.mp4");
  EXPECT_EQ(c["E2"]["link"], "https://cdn.example.com/1.mp4");
  EXPECT_EQ(c["E3"]["link"], "https://cdn.example.com/2.jpg");
  EXPECT_EQ(c["E4"]["value"], "no link here");
  EXPECT_EQ(c["E4"]["link"], nullptr);
  EXPECT_EQ(c["E4"]["underline"], "single");
  EXPECT_EQ(c["D4"]["border"][0], json({"thin", "FFD0D0D0"}));
  EXPECT_EQ(c["D4"]["wrap"], true);
  // Widths (as stored: Excel adds its padding) and heights.
  EXPECT_NEAR(d["widths"]["A"].get<double>(), 8, 1);
  EXPECT_NEAR(d["widths"]["B"].get<double>(), 48, 1);
  EXPECT_NEAR(d["widths"]["C"].get<double>(), 92, 1);
  EXPECT_NEAR(d["widths"]["D"].get<double>(), 12, 1);
  EXPECT_NEAR(d["widths"]["E"].get<double>(), 50, 1);
  EXPECT_EQ(d["heights"]["1"], 24);
  EXPECT_EQ(d["heights"]["3"], 28);
}

TEST_F(XlsxExportTest, WithoutPostLinksThereAreFourColumns) {
  types::PostExportReq req;
  req.OutputPath = (dir / "plain.xlsx").string();
  req.Header = PostHeader();
  req.Header.PostURLName = " ";  // may be blank when no post has a link
  req.Items = {{7, "caption", "  ", {File("video", "https://cdn.example.com/1.mp4", "1.mp4"), File("image", "", "b")}}};
  auto saved = PostExport(req);
  ASSERT_TRUE(saved) << saved.error().Text();
  const json d = Describe(*saved);
  EXPECT_EQ(d["maxColumn"], 4);
  EXPECT_EQ(d["merged"], json({"A2:A3", "B2:B3"}));
  EXPECT_EQ(d["cells"]["C1"]["value"], "Type");
  EXPECT_EQ(d["cells"]["D1"]["value"], "File link");
  EXPECT_EQ(d["cells"]["D2"]["link"], "https://cdn.example.com/1.mp4");
  EXPECT_NEAR(d["widths"]["C"].get<double>(), 12, 1);
  EXPECT_NEAR(d["widths"]["D"].get<double>(), 50, 1);
}

TEST_F(XlsxExportTest, PlaylistColumnsFollowTheTitlesGiven) {
  struct Case {
    std::optional<std::string> like, view;
    std::string post_url;
    std::vector<std::string> titles;
    std::vector<std::string> merged;
  };
  const Case cases[] = {
      {"Likes", std::nullopt, "https://example.com/p", {"No.", "Caption", "Post link", "Likes", "Type", "File link"},
       {"A2:A3", "B2:B3", "C2:C3", "D2:D3"}},
      {"Likes", "Views", "", {"No.", "Caption", "Likes", "Views", "Type", "File link"},
       {"A2:A3", "B2:B3", "C2:C3", "D2:D3"}},
      {std::nullopt, std::nullopt, "", {"No.", "Caption", "Type", "File link"}, {"A2:A3", "B2:B3"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    types::PlaylistExportReq req;
    req.OutputPath = (dir / ("list" + std::to_string(n++) + ".xlsx")).string();
    req.Header = {"No.", "Caption", "Post link", c.like, c.view, "Type", "File link"};
    req.Items = {{1, "first", c.post_url, 1500, std::nullopt, {File("video", "https://a/1", "1"), File("video", "", "2")}},
                 {2, "second", "", std::nullopt, 9, {File("audio", "https://a/3", "3")}}};
    auto saved = PlaylistExport(req);
    ASSERT_TRUE(saved) << saved.error().Text();
    const json d = Describe(*saved);
    std::vector<std::string> titles;
    for (size_t col = 0; col < c.titles.size() + 1; ++col) {
      auto axis = std::string(1, static_cast<char>('A' + col)) + "1";
      if (d["cells"].contains(axis)) titles.push_back(d["cells"][axis]["value"]);
    }
    EXPECT_EQ(titles, c.titles);
    EXPECT_EQ(d["merged"], json(c.merged));
    if (c.like) {
      const std::string likes = c.post_url.empty() ? "C" : "D";
      EXPECT_EQ(d["cells"][likes + "2"]["value"], 1500);
      EXPECT_EQ(d["cells"][likes + "4"]["value"], nullptr);  // no count: an empty cell
      EXPECT_NEAR(d["widths"][likes].get<double>(), 12, 1);
    }
    if (c.view) {
      EXPECT_EQ(d["cells"]["D4"]["value"], 9);
    }
  }
}

TEST_F(XlsxExportTest, AnExistingFileIsKeptAndTheNextFreeNameUsed) {
  WriteFile(dir / "out.xlsx", "mine");
  types::PostExportReq req;
  req.OutputPath = (dir / "out.xlsx").string();
  req.Header = PostHeader();
  req.Items = {{1, "a", "", {File("video", "", "x")}}};
  auto saved = PostExport(req);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(*saved, (dir / "out(1).xlsx").string());
  EXPECT_EQ(corvida::testing::ReadFile(dir / "out.xlsx"), "mine");
  EXPECT_TRUE(Describe(*saved).is_object());
  // Only the two workbooks: no temporary file was left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST_F(XlsxExportTest, TheLongestFileNameIsSaved) {
  types::PostExportReq req;
  req.OutputPath = (dir / (std::string(250, 'n') + ".xlsx")).string();
  req.Header = PostHeader();
  req.Items = {{1, "a", "", {File("video", "", "x")}}};
  auto saved = PostExport(req);
  ASSERT_TRUE(saved) << saved.error().Text();
  // Saved under the name shortened to the file system's limit.
  EXPECT_EQ(fs::path(*saved).parent_path(), dir.path());
  EXPECT_TRUE(saved->ends_with(".xlsx")) << *saved;
  EXPECT_TRUE(Describe(*saved).is_object());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(XlsxExportTest, ALinkTooLongForExcelKeepsItsTextWithoutTheLink) {
  // Signed CDN addresses can pass Excel's 2079-character hyperlink limit.
  const std::string long_url = "https://cdn.example.com/v.mp4?sig=" + std::string(3000, 'x');
  types::PostExportReq req;
  req.OutputPath = (dir / "long.xlsx").string();
  req.Header = PostHeader();
  req.Items = {{1, "a", "", {File("video", long_url, "v.mp4"), File("video", "https://a/ok", "ok")}}};
  auto saved = PostExport(req);
  ASSERT_TRUE(saved) << saved.error().Text();
  const json d = Describe(*saved);
  EXPECT_EQ(d["cells"]["D2"]["value"], "v.mp4");
  EXPECT_EQ(d["cells"]["D2"]["link"], nullptr);
  EXPECT_EQ(d["cells"]["D3"]["link"], "https://a/ok");
}

TEST_F(XlsxExportTest, RefusesIncompleteRequestsNamingTheField) {
  auto base = [&] {
    types::PlaylistExportReq r;
    r.OutputPath = (dir / "x.xlsx").string();
    r.Header = {"No.", "Caption", "Post link", std::nullopt, std::nullopt, "Type", "File link"};
    r.Items = {{1, "a", "https://p", std::nullopt, std::nullopt, {File("video", "", "x")}}};
    return r;
  };
  struct Case {
    std::function<void(types::PlaylistExportReq&)> change;
    std::string detail;
  };
  const Case cases[] = {
      {[](auto& r) { r.OutputPath = " "; }, "outputPath 不能为空"},
      {[](auto& r) { r.Header.IndexName = ""; }, "header.indexName 不能为空"},
      {[](auto& r) { r.Header.CopywritingName = "\t"; }, "header.copywritingName 不能为空"},
      {[](auto& r) { r.Header.PostURLName = ""; }, "header.postURLName 不能为空"},
      {[](auto& r) { r.Header.LikeCountName = " "; }, "header.likeCountName 不能为空"},
      {[](auto& r) { r.Header.ViewCountName = ""; }, "header.viewCountName 不能为空"},
      {[](auto& r) { r.Header.FileTypeName = ""; }, "header.fileTypeName 不能为空"},
      {[](auto& r) { r.Header.FileURLName = ""; }, "header.fileURLName 不能为空"},
      {[](auto& r) { r.Items.clear(); }, "items 不能为空"},
      {[](auto& r) { r.Items[0].Files.clear(); }, "items[0].files 不能为空"},
      {[](auto& r) { r.Items[0].Files.push_back(File("video", "https://x", " ")); },
       "items[0].files[1].fileLink.displayText 不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    auto r = base();
    c.change(r);
    auto saved = PlaylistExport(r);
    ASSERT_FALSE(saved);
    ASSERT_NE(JS(saved.error()), nullptr);
    EXPECT_EQ(JS(saved.error())->ClientCode, codes::kInvalidParameterError);
    EXPECT_EQ(JS(saved.error())->Detail, c.detail);
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // A folder that does not exist: the writer's failure, nothing written.
  auto r = base();
  r.OutputPath = (dir / "missing" / "x.xlsx").string();
  auto saved = PlaylistExport(r);
  ASSERT_FALSE(saved);
  EXPECT_EQ(JS(saved.error())->ClientCode, codes::kExportError);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ColumnName, CountsLikeASpreadsheet) {
  EXPECT_EQ(ColumnName(1).value(), "A");
  EXPECT_EQ(ColumnName(26).value(), "Z");
  EXPECT_EQ(ColumnName(27).value(), "AA");
  EXPECT_EQ(ColumnName(702).value(), "ZZ");
  EXPECT_EQ(ColumnName(703).value(), "AAA");
  EXPECT_EQ(ColumnName(16384).value(), "XFD");
  EXPECT_FALSE(ColumnName(0));
  EXPECT_FALSE(ColumnName(16385));
}

}  // namespace
}  // namespace corvida::xlsx
