#pragma once
// Results the command-line workflows return and print.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvida::cli::types {

struct VersionResponse {
  std::string Version;  ///< "version"
};

struct DownloadTaskResult {
  std::string TaskID, MediaType, Status, OutputPath, Error;
};

struct DownloadResponse {
  std::string URL;
  std::vector<std::string> MediaTypes;
  std::string Status, OutputPath, Message;
  std::vector<DownloadTaskResult> Tasks;
};

struct ConvertTaskResult {
  std::string TaskID, InputPath, Status, OutputPath, Error;
};

struct AlterMD5TaskResult {
  std::string TaskID, Path, Status, OldMD5, NewMD5, NewFilePath, Error;
};

struct AlterMD5Response {
  std::string Status;
  std::vector<AlterMD5TaskResult> Tasks;
};

void to_json(nlohmann::json& j, const VersionResponse& v);
void to_json(nlohmann::json& j, const DownloadTaskResult& v);
void to_json(nlohmann::json& j, const DownloadResponse& v);
void to_json(nlohmann::json& j, const ConvertTaskResult& v);
void to_json(nlohmann::json& j, const AlterMD5TaskResult& v);
void to_json(nlohmann::json& j, const AlterMD5Response& v);

}  // namespace corvida::cli::types
