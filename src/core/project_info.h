#pragma once
// The project descriptor built into the program (resources/project.json.in):
// product name, version and legal texts.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvida {

struct ProjectInfo {
  /// The "info" block.
  struct Details {
    std::string CompanyName;     ///< "companyName"
    std::string ProductName;     ///< "productName"
    std::string ProductVersion;  ///< "productVersion", e.g. "1.1.6"
    std::string Copyright;       ///< "copyright"
    std::string Comments;        ///< "comments"
  };

  std::string Name;  ///< "name"
  Details Info;      ///< "info"
};

void to_json(nlohmann::json& j, const ProjectInfo& p);
/// Missing keys and nulls stay empty; a value of the wrong type throws
/// nlohmann::json::type_error.
void from_json(const nlohmann::json& j, ProjectInfo& p);

/// The embedded descriptor, decoded on first use (thread-safe). A malformed
/// embedded document is a build fault: the program stops with
/// "jsonx.MustUnmarshal failed: <decoder text>".
const ProjectInfo& GetProjectInfo();

/// The program version (ProductVersion of the embedded descriptor).
std::string_view Version();

}  // namespace corvida
