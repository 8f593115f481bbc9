#include "services/export_service.h"

#include "export/xlsx_export.h"

namespace corvida::services {

Result<types::PostExportResp> ExportService::PostExport(const types::PostExportReq& req) {
  auto saved = xlsx::PostExport(req);
  if (!saved) return Fail(saved.error());
  return types::PostExportResp{*saved};
}

Result<types::PlaylistExportResp> ExportService::PlaylistExport(const types::PlaylistExportReq& req) {
  auto saved = xlsx::PlaylistExport(req);
  if (!saved) return Fail(saved.error());
  return types::PlaylistExportResp{*saved};
}

void ExportService::Register(shell::Bindings& b) {
  b.Bind("ExportService.PostExport", [this](types::PostExportReq req) { return PostExport(req); });
  b.Bind("ExportService.PlaylistExport", [this](types::PlaylistExportReq req) { return PlaylistExport(req); });
}

}  // namespace corvida::services
