#include "export/xlsx_export.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <xlsxwriter.h>

#include "core/id.h"
#include "core/logging.h"
#include "core/records/client_codes.h"
#include "core/stringx.h"
#include "utils/filename.h"

namespace corvida::xlsx {
namespace {

namespace fs = std::filesystem;

// Excel ignores (and the writer refuses) hyperlinks longer than this.
constexpr size_t kMaxURLLength = 2079;

bool Blank(std::string_view s) { return stringx::TrimSpace(s).empty(); }

JSError Invalid(std::string detail) {
  return std::move(NewJSError(codes::kInvalidParameterError).WithDetail(std::move(detail)));
}

// The request of either export, in one shape: a post export is a playlist
// export without like and view columns.
struct Header {
  std::string index, copywriting, post_url;
  std::optional<std::string> like, view;
  std::string file_type, file_url;
};
struct Item {
  int64_t serial = 0;
  std::string copywriting, post_url;
  std::optional<int64_t> like, view;
  const std::vector<types::ExportFile>* files = nullptr;
};
struct Request {
  std::string output_path;
  Header header;
  std::vector<Item> items;
};

Status Validate(const Request& r, bool playlist) {
  if (Blank(r.output_path)) return Fail(Invalid("outputPath 不能为空"));
  if (Blank(r.header.index)) return Fail(Invalid("header.indexName 不能为空"));
  if (Blank(r.header.copywriting)) return Fail(Invalid("header.copywritingName 不能为空"));
  bool has_url = false;
  for (const auto& it : r.items) has_url = has_url || !Blank(it.post_url);
  if (has_url && Blank(r.header.post_url)) return Fail(Invalid("header.postURLName 不能为空"));
  if (playlist && r.header.like && Blank(*r.header.like)) return Fail(Invalid("header.likeCountName 不能为空"));
  if (playlist && r.header.view && Blank(*r.header.view)) return Fail(Invalid("header.viewCountName 不能为空"));
  if (Blank(r.header.file_type)) return Fail(Invalid("header.fileTypeName 不能为空"));
  if (Blank(r.header.file_url)) return Fail(Invalid("header.fileURLName 不能为空"));
  if (r.items.empty()) return Fail(Invalid("items 不能为空"));
  for (size_t i = 0; i < r.items.size(); ++i) {
    const auto& files = *r.items[i].files;
    if (files.empty()) return Fail(Invalid(fmt::format("items[{}].files 不能为空", i)));
    for (size_t j = 0; j < files.size(); ++j) {
      if (Blank(files[j].FileLink.DisplayText)) {
        return Fail(Invalid(fmt::format("items[{}].files[{}].fileLink.displayText 不能为空", i, j)));
      }
    }
  }
  return {};
}

Status Check(lxw_error e, std::string_view what) {
  if (e == LXW_NO_ERROR) return {};
  return Fail(Error::Wrap(what, Error::New(lxw_strerror(e))));
}

// One workbook with its only sheet and the three styles.
class Book {
 public:
  explicit Book(const fs::path& path) : wb_(workbook_new(path.c_str())) {
    if (wb_) ws_ = workbook_add_worksheet(wb_, nullptr);  // "Sheet1"
  }
  ~Book() {
    if (wb_) lxw_workbook_free(wb_);
  }
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;

  Status Init() {
    if (!wb_ || !ws_) return Failf("create workbook: {}", lxw_strerror(LXW_ERROR_MEMORY_MALLOC_FAILED));
    header_ = workbook_add_format(wb_);
    body_ = workbook_add_format(wb_);
    link_ = workbook_add_format(wb_);
    if (!header_) return Fail(Error::Wrap("构建表头样式失败", Error::New("创建表头样式失败")));
    if (!body_) return Fail(Error::Wrap("构建正文样式失败", Error::New("创建正文样式失败")));
    if (!link_) return Fail(Error::Wrap("构建链接样式失败", Error::New("创建链接样式失败")));
    format_set_bold(header_);
    format_set_pattern(header_, LXW_PATTERN_SOLID);
    format_set_bg_color(header_, 0xD9D9D9);
    Center(header_);
    Borders(header_, 0xC0C0C0);
    Center(body_);
    format_set_text_wrap(body_);
    Borders(body_, 0xD0D0D0);
    format_set_font_color(link_, 0x0563C1);
    format_set_underline(link_, LXW_UNDERLINE_SINGLE);
    Center(link_);
    Borders(link_, 0xD0D0D0);
    return {};
  }

  lxw_worksheet* ws() const { return ws_; }
  lxw_format* header() const { return header_; }
  lxw_format* body() const { return body_; }
  lxw_format* link() const { return link_; }

  /// Writes the file; the workbook is gone afterwards whatever the outcome.
  Status Close() {
    lxw_error e = workbook_close(std::exchange(wb_, nullptr));
    return Check(e, "close workbook");
  }

  /// A text cell (never a formula), a link when `url` is usable.
  Status Text(lxw_row_t row, lxw_col_t col, const std::string& text, lxw_format* f) {
    return Check(worksheet_write_string(ws_, row, col, text.c_str(), f), fmt::format("write {}", Axis(row, col)));
  }
  Status Link(lxw_row_t row, lxw_col_t col, const std::string& url, const std::string& text) {
    if (Blank(url) || url.size() > kMaxURLLength) return Text(row, col, text, link_);
    return Check(worksheet_write_url_opt(ws_, row, col, url.c_str(), link_, text.c_str(), nullptr),
                 fmt::format("write link {} url={}", Axis(row, col), url));
  }
  Status Number(lxw_row_t row, lxw_col_t col, std::optional<int64_t> v, lxw_format* f) {
    if (!v) return Check(worksheet_write_blank(ws_, row, col, f), fmt::format("write {}", Axis(row, col)));
    return Check(worksheet_write_number(ws_, row, col, static_cast<double>(*v), f),
                 fmt::format("write {}", Axis(row, col)));
  }

  static std::string Axis(lxw_row_t row, lxw_col_t col) {
    auto name = ColumnName(static_cast<int>(col) + 1);
    return fmt::format("{}{}", name ? *name : "?", row + 1);
  }

 private:
  static void Center(lxw_format* f) {
    format_set_align(f, LXW_ALIGN_CENTER);
    format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
  }
  static void Borders(lxw_format* f, lxw_color_t color) {
    format_set_border(f, LXW_BORDER_THIN);
    format_set_border_color(f, color);
  }

  lxw_workbook* wb_ = nullptr;
  lxw_worksheet* ws_ = nullptr;
  lxw_format* header_ = nullptr;
  lxw_format* body_ = nullptr;
  lxw_format* link_ = nullptr;
};

Status WriteHeader(Book& b, const Request& r, const PlaylistColumnLayout& l) {
  std::vector<std::pair<int, std::string>> cells = {{l.IndexCol, r.header.index},
                                                    {l.CopywritingCol, r.header.copywriting}};
  if (l.PostURLCol) cells.emplace_back(l.PostURLCol, r.header.post_url);
  if (l.LikeCountCol) cells.emplace_back(l.LikeCountCol, *r.header.like);
  if (l.ViewCountCol) cells.emplace_back(l.ViewCountCol, *r.header.view);
  cells.emplace_back(l.FileTypeCol, r.header.file_type);
  cells.emplace_back(l.FileURLCol, r.header.file_url);
  if (auto s = Check(worksheet_set_row(b.ws(), 0, 24, nullptr), "设置行高失败 sheet=Sheet1 row=1"); !s) return s;
  for (const auto& [col, text] : cells) {
    if (auto s = b.Text(0, static_cast<lxw_col_t>(col - 1), text, b.header()); !s) return s;
  }
  return {};
}

Status WriteItem(Book& b, size_t index, const Item& it, lxw_row_t first, const PlaylistColumnLayout& l) {
  const auto& files = *it.files;
  const auto n = static_cast<lxw_row_t>(files.size());
  auto item_error = [index](std::string_view what, const Error& e) {
    return Fail(Error::Wrap(fmt::format("{} item={}", what, index), e));
  };
  for (lxw_row_t j = 0; j < n; ++j) {
    const lxw_row_t m = first + j;
    const auto& f = files[j];
    if (auto s = b.Text(m, static_cast<lxw_col_t>(l.FileTypeCol - 1), f.FileType, b.body()); !s) {
      return item_error("写入文件类型失败", s.error());
    }
    if (auto s = b.Link(m, static_cast<lxw_col_t>(l.FileURLCol - 1), f.FileLink.URL, f.FileLink.DisplayText); !s) {
      return item_error("写入文件超链接失败", s.error());
    }
    if (auto s = Check(worksheet_set_row(b.ws(), m, 28, nullptr), fmt::format("row={}", m + 1)); !s) {
      return item_error("设置数据行高失败", s.error());
    }
  }
  // The post's own cells: merged over its file rows, then given their values.
  auto format_of = [&](int col) { return col == l.PostURLCol ? b.link() : b.body(); };
  if (n > 1) {
    for (int col : l.MergeCols) {
      const auto c = static_cast<lxw_col_t>(col - 1);
      if (auto s = Check(worksheet_merge_range(b.ws(), first, c, first + n - 1, c, "", format_of(col)),
                         fmt::format("合并列失败 sheet=Sheet1 range={}:{}", Book::Axis(first, c),
                                     Book::Axis(first + n - 1, c)));
          !s) {
        return item_error("合并帖子单元格失败", s.error());
      }
    }
  }
  if (auto s = b.Number(first, static_cast<lxw_col_t>(l.IndexCol - 1), it.serial, b.body()); !s) {
    return item_error("写入帖子序号失败", s.error());
  }
  if (auto s = b.Text(first, static_cast<lxw_col_t>(l.CopywritingCol - 1), it.copywriting, b.body()); !s) {
    return item_error("写入帖子文案失败", s.error());
  }
  if (l.PostURLCol) {
    if (auto s = b.Link(first, static_cast<lxw_col_t>(l.PostURLCol - 1), it.post_url, it.post_url); !s) {
      return item_error("写入帖子超链接失败", s.error());
    }
  }
  if (l.LikeCountCol) {
    if (auto s = b.Number(first, static_cast<lxw_col_t>(l.LikeCountCol - 1), it.like, b.body()); !s) {
      return item_error("写入点赞数失败", s.error());
    }
  }
  if (l.ViewCountCol) {
    if (auto s = b.Number(first, static_cast<lxw_col_t>(l.ViewCountCol - 1), it.view, b.body()); !s) {
      return item_error("写入浏览量失败", s.error());
    }
  }
  return {};
}

// Removes the temporary workbook unless it was renamed into place.
struct TempFile {
  fs::path path;
  bool keep = false;
  ~TempFile() {
    std::error_code ignored;
    if (!keep) fs::remove(path, ignored);
  }
};

Result<std::string> Export(const Request& r, const PlaylistColumnLayout& l) {
  const fs::path out = r.output_path;
  const fs::path dir = out.parent_path().empty() ? fs::path(".") : out.parent_path();
  // Short whatever the chosen name: a long name plus a suffix would pass the file system's limit.
  TempFile tmp{dir / fmt::format(".export-{}.xlsx.tmp", id::MustGenerateID(12))};
  Book b(tmp.path);
  if (auto s = b.Init(); !s) return Fail(s.error());
  const std::pair<int, double> widths[] = {{l.IndexCol, 8},     {l.CopywritingCol, 48}, {l.PostURLCol, 92},
                                           {l.LikeCountCol, 12}, {l.ViewCountCol, 12},   {l.FileTypeCol, 12},
                                           {l.FileURLCol, 50}};
  for (const auto& [col, width] : widths) {
    if (col == 0) continue;
    const auto c = static_cast<lxw_col_t>(col - 1);
    if (auto s = Check(worksheet_set_column(b.ws(), c, c, width, nullptr),
                       fmt::format("设置列宽失败 sheet=Sheet1 col={}", ColumnName(col).value_or("?")));
        !s) {
      return Fail(s.error());
    }
  }
  if (auto s = WriteHeader(b, r, l); !s) return Fail(Error::Wrap("写入表头失败", s.error()));
  lxw_row_t row = 1;
  for (size_t i = 0; i < r.items.size(); ++i) {
    if (auto s = WriteItem(b, i, r.items[i], row, l); !s) return Fail(Error::Wrap("写入数据行失败", s.error()));
    row += static_cast<lxw_row_t>(r.items[i].files->size());
  }
  auto save_error = [&](const Error& e) {
    return Fail(Error::Wrap(fmt::format("保存 Excel 失败 outputPath={}", r.output_path), e));
  };
  if (auto s = b.Close(); !s) return save_error(s.error());
  const fs::path final_path = dir / utils::GetNotDuplicateFileName(out.filename().string(), dir);
  std::error_code ec;
  fs::rename(tmp.path, final_path, ec);
  utils::ReleaseFileName(dir, final_path.filename().string());
  if (ec) return save_error(Error::Format("rename {}: {}", final_path.string(), ec.message()));
  tmp.keep = true;
  return final_path.string();
}

Result<std::string> Run(const Request& r, bool playlist) {
  const char* what = playlist ? "PlaylistExport 失败" : "PostExport 失败";
  if (auto s = Validate(r, playlist); !s) {
    logging::Error(what, {{"err", s.error()}});
    return Fail(s.error());
  }
  bool has_url = false;
  for (const auto& it : r.items) has_url = has_url || !Blank(it.post_url);
  const auto layout = BuildPlaylistColumnLayoutWithPostURL(has_url, r.header.like.has_value(), r.header.view.has_value());
  auto saved = Export(r, layout);
  if (!saved) {
    logging::Error(what, {{"err", saved.error()}});
    return Fail(NewJSError(codes::kExportError).Wrap(saved.error()));
  }
  return saved;
}

}  // namespace

PlaylistColumnLayout BuildPlaylistColumnLayoutWithPostURL(bool has_post_url, bool has_like_count,
                                                          bool has_view_count) {
  PlaylistColumnLayout l;
  int next = 3;
  l.MergeCols = {l.IndexCol, l.CopywritingCol};
  if (has_post_url) l.MergeCols.push_back(l.PostURLCol = next++);
  if (has_like_count) l.MergeCols.push_back(l.LikeCountCol = next++);
  if (has_view_count) l.MergeCols.push_back(l.ViewCountCol = next++);
  l.FileTypeCol = next++;
  l.FileURLCol = next;
  l.LastCol = l.FileURLCol;
  return l;
}

Result<std::string> ColumnName(int col) {
  if (col < 1 || col > 16384) return Failf("生成列名失败 col={}: invalid column number", col);
  std::string name;
  for (int n = col; n > 0; n = (n - 1) / 26) name.insert(name.begin(), static_cast<char>('A' + (n - 1) % 26));
  return name;
}

Result<std::string> PostExport(const types::PostExportReq& req) {
  Request r{req.OutputPath,
            {req.Header.IndexName, req.Header.CopywritingName, req.Header.PostURLName, std::nullopt, std::nullopt,
             req.Header.FileTypeName, req.Header.FileURLName},
            {}};
  for (const auto& it : req.Items) {
    r.items.push_back({it.SerialNumber, it.Copywriting, it.PostURL, std::nullopt, std::nullopt, &it.Files});
  }
  return Run(r, false);
}

Result<std::string> PlaylistExport(const types::PlaylistExportReq& req) {
  Request r{req.OutputPath,
            {req.Header.IndexName, req.Header.CopywritingName, req.Header.PostURLName, req.Header.LikeCountName,
             req.Header.ViewCountName, req.Header.FileTypeName, req.Header.FileURLName},
            {}};
  for (const auto& it : req.Items) {
    r.items.push_back({it.SerialNumber, it.Copywriting, it.PostURL, it.LikeCount, it.ViewCount, &it.Files});
  }
  return Run(r, true);
}

}  // namespace corvida::xlsx
