#include "apps/cli/workflow/types.h"

namespace corvida::cli::types {
namespace {
void PutIf(nlohmann::json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
}  // namespace

void to_json(nlohmann::json& j, const VersionResponse& v) { j = {{"version", v.Version}}; }

void to_json(nlohmann::json& j, const DownloadTaskResult& v) {
  j = {{"task_id", v.TaskID}, {"media_type", v.MediaType}, {"status", v.Status}};
  PutIf(j, "output_path", v.OutputPath);
  PutIf(j, "error", v.Error);
}

void to_json(nlohmann::json& j, const DownloadResponse& v) {
  j = {{"url", v.URL}};
  if (!v.MediaTypes.empty()) j["media_type"] = v.MediaTypes;
  j["status"] = v.Status;
  PutIf(j, "output_path", v.OutputPath);
  PutIf(j, "message", v.Message);
  if (!v.Tasks.empty()) j["tasks"] = v.Tasks;
}

void to_json(nlohmann::json& j, const ConvertTaskResult& v) {
  j = nlohmann::json::object();
  PutIf(j, "task_id", v.TaskID);
  j["input_path"] = v.InputPath;
  j["status"] = v.Status;
  PutIf(j, "output_path", v.OutputPath);
  PutIf(j, "error", v.Error);
}

void to_json(nlohmann::json& j, const AlterMD5TaskResult& v) {
  j = {{"task_id", v.TaskID}, {"path", v.Path}, {"status", v.Status}};
  PutIf(j, "old_md5", v.OldMD5);
  PutIf(j, "new_md5", v.NewMD5);
  PutIf(j, "new_file_path", v.NewFilePath);
  PutIf(j, "error", v.Error);
}

void to_json(nlohmann::json& j, const AlterMD5Response& v) {
  j = {{"status", v.Status}};
  if (!v.Tasks.empty()) j["tasks"] = v.Tasks;
}

}  // namespace corvida::cli::types
