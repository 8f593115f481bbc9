// The built command-line client, run as a user would: with temporary home
// and XDG folders and no desktop program running.

#include <algorithm>

#include "cli_program.h"
#include "core/project_info.h"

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

TEST_F(CliProgram, UsageErrorsNameTheProblemAndExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> says;  // in the error line
    int status;
  };
  for (const Case& c : {
           Case{{"dowload", "http://127.0.0.1/p"}, {"Unknown command \"dowload\"", "corvida --help"}, 2},
           Case{{"download", "--bogus", "http://127.0.0.1/p"}, {"--bogus", "corvida download --help"}, 2},
           Case{{"download"}, {"url is required", "corvida download --help"}, 2},
           Case{{"download", "--nope"}, {"Unknown option \"--nope\"", "corvida download --help"}, 2},
           Case{{"info"}, {"url is required", "corvida info --help"}, 2},
           Case{{"info", "no-host"}, {"URL is empty or invalid."}, 2},
           Case{{"download", "http://127.0.0.1/p", "not a url"}, {"URL is empty or invalid. (not a url)"}, 2},
           Case{{"convert", "a.mkv"}, {"--to is required"}, 2},
           Case{{"md5"}, {"files is required"}, 2},
           Case{{"help", "nothing"}, {"Unknown command \"nothing\""}, 2},
           Case{{"convert", (dir_ / "*.xyz").string(), "--to", "mp4"}, {"No file paths provided."}, 1},
       }) {
    auto r = Run(c.args);
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status.code, c.status) << what << r.err;
    EXPECT_TRUE(r.err.starts_with("ERROR ")) << what << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    for (const auto& part : c.says) EXPECT_NE(r.err.find(part), std::string::npos) << what << r.err;
    EXPECT_EQ(r.out, "") << what;
  }
  EXPECT_EQ(AppPid(), 0) << "a wrong command line never starts the desktop program";
}

TEST_F(CliProgram, HelpAndVersionOnEveryCommand) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> says;  // on standard output
  };
  const std::string version = "corvida " + std::string(corvida::Version()) + "\n";
  for (const Case& c : {
           Case{{"--version"}, {version}},
           Case{{"download", "--version"}, {version}},
           Case{{"info", "http://127.0.0.1/p", "--version"}, {version}},
           Case{{"--help"}, {"download", "convert", "info", "md5", "help", "--version", "--quiet"}},
           Case{{"-h"}, {"download", "convert"}},
           Case{{"download", "--help"}, {"--media-type", "-o,--output-dir", "--force", "Examples:"}},
           Case{{"help", "download"}, {"--media-type", "-o,--output-dir"}},
           Case{{"info", "-h"}, {"--json"}},
           Case{{"convert", "--help"}, {"--to", "-o,--output-dir"}},
           Case{{"help"}, {"download", "convert"}},
       }) {
    auto r = Run(c.args);
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status.code, 0) << what << r.err;
    for (const auto& part : c.says) EXPECT_NE(r.out.find(part), std::string::npos) << what << r.out;
  }
  EXPECT_EQ(AppPid(), 0) << "help and version need no desktop program";
}

}  // namespace
}  // namespace corvida::cli
