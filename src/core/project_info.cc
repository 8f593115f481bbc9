/*
 * Decodes the embedded JSON descriptor into a ProjectInfo once and hands out references to that
 * single copy. GetProjectInfo starts the decoding through jsonx, and from_json and to_json define
 * how the fields map to keys.
 */
#include "core/project_info.h"

#include "core/jsonx.h"

namespace corvida {

namespace resources {
extern const std::string_view project_json;
}  // namespace resources

namespace {

using Json = nlohmann::json;

// Needed because find on a non-object returns end(), so an array or number would otherwise decode
// as if every key were absent.
void RequireObject(const Json& j) {
  if (!j.is_object()) {
    throw Json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(),
                                   nullptr);
  }
}

/// Reads string `key` of `object`; absent or null leaves `out` as it is.
void Read(const Json& object, const char* key, std::string& out) {
  // A value that is present but not a string makes get_to throw.
  if (auto it = object.find(key); it != object.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

void to_json(Json& j, const ProjectInfo& p) {
  j = {{"name", p.Name},
       {"info",
        {{"companyName", p.Info.CompanyName},
         {"productName", p.Info.ProductName},
         {"productVersion", p.Info.ProductVersion},
         {"copyright", p.Info.Copyright},
         {"comments", p.Info.Comments}}}};
}

void from_json(const Json& j, ProjectInfo& p) {
  // A null document leaves p untouched.
  if (j.is_null()) return;
  RequireObject(j);
  Read(j, "name", p.Name);
  auto it = j.find("info");
  if (it == j.end() || it->is_null()) return;
  RequireObject(*it);
  Read(*it, "companyName", p.Info.CompanyName);
  Read(*it, "productName", p.Info.ProductName);
  Read(*it, "productVersion", p.Info.ProductVersion);
  Read(*it, "copyright", p.Info.Copyright);
  Read(*it, "comments", p.Info.Comments);
}

const ProjectInfo& GetProjectInfo() {
  static const ProjectInfo& project = *[] {  // never destroyed
    auto* p = new ProjectInfo();
    jsonx::MustUnmarshal(resources::project_json, *p);
    return p;
  }();
  return project;
}

// The view points into the object held by GetProjectInfo, so it stays valid until the process
// ends.
std::string_view Version() { return GetProjectInfo().Info.ProductVersion; }

}  // namespace corvida
