#include <cstdlib>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "core/constants.h"
#include "core/project_info.h"
#include "corvida/build_config.h"

namespace corvida {
namespace {

/// Sets an environment variable for the lifetime of the guard, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ConstantsServerConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {constant::kEnvAPIBase, constant::kEnvWrenfetchAPI, constant::kEnvSentryDSN,
          constant::kEnvWebsite, constant::kEnvAptabaseURL}) {
      ::unsetenv(name);
    }
  }
};

TEST_F(ConstantsServerConfig, RowsComeFromTheBuildSettings) {
  const auto& rows = constant::ServerConfigs();
  ASSERT_EQ(rows.size(), 2u);
  const auto& dev = rows.at("development");
  const auto& prod = rows.at("production");
  EXPECT_EQ(prod.BaseAPI, build::kProdBaseAPI);
  EXPECT_EQ(dev.BaseAPI, build::kDevBaseAPI);
  // Both environments share the crash-report and analytics keys.
  EXPECT_EQ(dev.SentryDSN, prod.SentryDSN);
  EXPECT_EQ(dev.AptabaseID, prod.AptabaseID);
  // Documented shapes of the two keys.
  EXPECT_TRUE(
      std::regex_match(prod.SentryDSN, std::regex(R"(https://[0-9a-f]{32}@[A-Za-z0-9.-]+/[0-9]+)")))
      << prod.SentryDSN;
  EXPECT_TRUE(std::regex_match(prod.AptabaseID, std::regex(R"([A-Z]-[A-Z]{2}-[0-9]{10})")))
      << prod.AptabaseID;

  const auto& current = rows.at(std::string(constant::BuildEnvironment()));
  EXPECT_EQ(constant::CurrentServerConfig(), current);
  EXPECT_EQ(constant::IsProduction(), constant::BuildEnvironment() == "production");
}

TEST_F(ConstantsServerConfig, EnvironmentOverridesNonEmptyValues) {
  const constant::ServerConfig built = constant::CurrentServerConfig();
  struct Case {
    const char* var;
    std::string constant::ServerConfig::*field;
  };
  const Case cases[] = {
      {constant::kEnvAPIBase, &constant::ServerConfig::BaseAPI},
      {constant::kEnvWrenfetchAPI, &constant::ServerConfig::WrenfetchAPI},
      {constant::kEnvSentryDSN, &constant::ServerConfig::SentryDSN},
      {constant::kEnvWebsite, &constant::ServerConfig::WebsiteURL},
  };
  for (const Case& c : cases) {
    {
      ScopedEnv env(c.var, "http://127.0.0.1:9");
      constant::ServerConfig expected = built;
      expected.*c.field = "http://127.0.0.1:9";
      EXPECT_EQ(constant::CurrentServerConfig(), expected) << c.var;
    }
    {
      ScopedEnv env(c.var, "");
      EXPECT_EQ(constant::CurrentServerConfig(), built) << c.var << " set but empty";
    }
  }
  EXPECT_EQ(constant::CurrentServerConfig(), built);
}

TEST_F(ConstantsServerConfig, AnalyticsEndpointOverride) {
  EXPECT_EQ(constant::AnalyticsEndpoint(), build::kAptabaseURL);
  {
    ScopedEnv env(constant::kEnvAptabaseURL, "http://127.0.0.1:9/events");
    EXPECT_EQ(constant::AnalyticsEndpoint(), "http://127.0.0.1:9/events");
  }
  ScopedEnv empty(constant::kEnvAptabaseURL, "");
  EXPECT_EQ(constant::AnalyticsEndpoint(), build::kAptabaseURL);
}

TEST(ConstantsNativeHost, OnlyChromeIsForcedAndLinuxPathsAreHomeRelative) {
  const auto& table = constant::NativeHostRegistryPaths();
  for (const char* os : {"linux", "windows"}) {
    const auto& rows = table.at(os);
    ASSERT_EQ(rows.size(), 3u) << os;
    EXPECT_EQ(rows[0].Name, "Chrome") << os;
    for (const auto& row : rows)
      EXPECT_EQ(row.Force, row.Name == "Chrome") << os << " " << row.Name;
  }
  for (const auto& row : table.at("linux")) {
    EXPECT_FALSE(row.Path.starts_with("/") || row.Path.starts_with("~")) << row.Path;
    EXPECT_TRUE(row.Path.ends_with("/NativeMessagingHosts")) << row.Path;
  }
  for (const auto& row : table.at("windows")) {
    EXPECT_TRUE(row.Path.starts_with("SOFTWARE\\")) << row.Path;
  }
}

TEST(ProjectInfoTest, EmbeddedDescriptorGivesTheVersion) {
  const ProjectInfo& info = GetProjectInfo();
  EXPECT_EQ(info.Name, "Corvida");
  EXPECT_TRUE(std::regex_match(info.Info.ProductVersion, std::regex(R"(\d+\.\d+\.\d+)")))
      << info.Info.ProductVersion;
  EXPECT_EQ(Version(), info.Info.ProductVersion);
  EXPECT_EQ(&GetProjectInfo(), &info);
}

TEST(ProjectInfoTest, DecodingKeysAndTypeMismatch) {
  const auto j = nlohmann::json::parse(
      R"({"name":"N","info":{"companyName":"C","productName":"P","productVersion":"1.2.3",
          "copyright":"Copy","comments":null},"extra":true})");
  const auto p = j.get<ProjectInfo>();
  EXPECT_EQ(p.Name, "N");
  EXPECT_EQ(p.Info.CompanyName, "C");
  EXPECT_EQ(p.Info.ProductName, "P");
  EXPECT_EQ(p.Info.ProductVersion, "1.2.3");
  EXPECT_EQ(p.Info.Copyright, "Copy");
  EXPECT_EQ(p.Info.Comments, "");
  EXPECT_EQ(nlohmann::json(p)["info"]["productVersion"], "1.2.3");

  EXPECT_THROW(nlohmann::json::parse(R"({"info":{"productVersion":116}})").get<ProjectInfo>(),
               nlohmann::json::type_error);
  EXPECT_THROW(nlohmann::json::parse(R"({"info":"1.1.6"})").get<ProjectInfo>(),
               nlohmann::json::type_error);
}

}  // namespace
}  // namespace corvida
