// The built command-line client, run as a user would: with temporary home
// and XDG folders and no desktop program running.

#include "cli_program.h"

namespace corvida::cli {
namespace {

using corvida::testing::Eventually;

TEST_F(CliProgram, VersionStartsTheDesktopProgram) {
  auto r = Run({"version"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  auto reply = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << r.out;
  EXPECT_FALSE(reply.value("version", "").empty());
  // Connected the second time without starting anything.
  auto again = Run({"version"});
  EXPECT_EQ(again.out, r.out);
}

TEST_F(CliProgram, BadArgumentsFailWithAnErrorLine) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  for (const Case& c : {Case{{"info"}, "URL is empty or invalid."}, Case{{"download"}, "URL is empty or invalid."},
                        Case{{"info", "no-host"}, "URL is empty or invalid."},
                        Case{{"convert", (dir_ / "*.xyz").string(), "--to", "mp4"}, "No file paths provided."},
                        Case{{"md5"}, "requires at least 1 arg(s), only received 0"}}) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status.code, 1) << c.args[0];
    EXPECT_EQ(r.err, std::string("ERROR ") + c.message + "\n") << c.args[0];
  }
}

}  // namespace
}  // namespace corvida::cli
