#pragma once
// The page's "Export to spreadsheet": posts and playlists written as XLSX
// workbooks (export/xlsx_export.h). Keeps no state.

#include "core/error.h"
#include "core/records/types.h"
#include "shell/bindings.h"

namespace corvida::services {

/// Thread-safe.
class ExportService {
 public:
  /// The workbook of a post list; see xlsx::PostExport for the layout and
  /// the errors ("invalidParameterError", "exportError").
  Result<types::PostExportResp> PostExport(const types::PostExportReq& req);
  /// The workbook of a playlist; see xlsx::PlaylistExport.
  Result<types::PlaylistExportResp> PlaylistExport(const types::PlaylistExportReq& req);

  /// Binds "ExportService.PostExport" and "ExportService.PlaylistExport".
  void Register(shell::Bindings& b);
};

}  // namespace corvida::services
