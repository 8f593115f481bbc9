#pragma once
// Extraction results as XLSX workbooks: one row block per post, one row per
// file of the post, the post's own cells merged over its file rows, links as
// clickable hyperlinks. The caller supplies every title and cell text; this
// only lays them out, styles them and saves the file.

#include <string>

#include "core/error.h"
#include "core/records/types.h"

namespace corvida::xlsx {

/// Column numbers (1-based) of a playlist sheet; 0 = the column is absent.
struct PlaylistColumnLayout {
  int IndexCol = 1, CopywritingCol = 2, PostURLCol = 0, LikeCountCol = 0, ViewCountCol = 0, FileTypeCol = 0,
      FileURLCol = 0, LastCol = 0;
  std::vector<int> MergeCols;  ///< the post's own columns, merged over its file rows
};

/// Index, copywriting, then the post address, like and view columns that
/// are present, then file type and file link.
PlaylistColumnLayout BuildPlaylistColumnLayoutWithPostURL(bool has_post_url, bool has_like_count,
                                                          bool has_view_count);

/// "A".."Z", "AA".. for 1..16384; fails with "生成列名失败 col=<n>: ..." otherwise.
Result<std::string> ColumnName(int col);

/// Writes the posts to a workbook saved in the folder of req.OutputPath
/// under the first free variant of its file name
/// (utils::GetNotDuplicateFileName); returns the saved path. Columns: index,
/// copywriting, post address (only when some post has one), file type, file
/// link. The workbook is written to a hidden temporary file first and renamed
/// once complete. Text is always written as text: a caption such as
/// "=cmd|..." never becomes a formula.
///
/// Fails with "invalidParameterError" whose detail names the first missing
/// field ("outputPath 不能为空", "items[0].files 不能为空", ...), or
/// "exportError" wrapping what the workbook writer reported. Any thread.
Result<std::string> PostExport(const types::PostExportReq& req);

/// As PostExport, with the like and view count columns present when their
/// titles are not null (and their cells empty for posts without a count).
Result<std::string> PlaylistExport(const types::PlaylistExportReq& req);

}  // namespace corvida::xlsx
