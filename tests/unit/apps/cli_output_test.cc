#include <gtest/gtest.h>

#include "apps/cli/clierr/errors.h"
#include "apps/cli/commands/commands.h"
#include "apps/cli/output/output.h"
#include "support/temp_dir.h"

namespace corvida::cli {
namespace {

TEST(CliOutput, FormatsBytesTitlesAndProgressLines) {
  struct Case {
    int64_t n;
    const char* text;
  };
  for (const Case& c : {Case{-5, "0 B"}, Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1536, "1.5 KB"},
                        Case{5 * 1024 * 1024, "5.0 MB"}, Case{int64_t{1} << 62, "4096.0 PB"}}) {
    EXPECT_EQ(output::formatBytes(c.n), c.text) << c.n;
  }
  EXPECT_EQ(output::formatSpeed(2048), "2.0 KB/s");

  EXPECT_EQ(output::normalizeTitle(std::string(30, 'x'), 24), std::string(21, 'x') + "...");
  EXPECT_EQ(output::normalizeTitle("video", 8), "video   ");
  EXPECT_EQ(output::normalizeTitle("视频下载中", 4), "视...") << "counted in characters, not bytes";
  EXPECT_EQ(output::normalizeTitle("abcd", 2), "ab");

  EXPECT_EQ(output::formatProgressLine("h", 57), "h [===========---------]  57%");
  EXPECT_EQ(output::formatProgressLine("h", 100), "h [====================] 100%");
  EXPECT_EQ(output::formatTaskHeader("video", "downloading"), "video downloading       ");
}

TEST(CliOutput, ReporterLinesFollowTheTaskState) {
  output::MultiProgressReporter r(stderr, false);
  r.StartTask("a", "video", "downloading");
  r.StartTask("b", "live", "downloading");
  r.UpdateTask("a", 40);
  r.UpdateTask("a", 30);  // never goes back
  r.UpdateTaskBytes("b", 3 * 1024 * 1024, 1024);
  auto lines = r.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], output::formatProgressLine(output::formatTaskHeader("video", "downloading"), 40));
  EXPECT_EQ(lines[1], output::formatTaskHeader("live", "downloading") + " 3.0 MB 1.0 KB/s");
  r.UpdateOutputPath("a", "/out/dir/Clip.mp4");
  r.UpdateStatus("a", "completed");
  EXPECT_EQ(r.Lines()[0], output::formatTaskHeader("video", "completed") + " Clip.mp4");
  r.StopTask("b");
  EXPECT_EQ(r.Lines()[1], output::formatTaskHeader("live", "downloading") + " 3.0 MB 0 B/s");
}

TEST(CliErrors, RepliesAndRawErrorsBecomeUserMessages) {
  struct Case {
    const char* code;
    nlohmann::json payload;
    const char* message;  // empty: success
  };
  for (const Case& c : {
           Case{"OK", nullptr, ""},
           Case{"", {{"version", "1"}}, ""},
           Case{"OK", {{"error", "unsupportedLink"}}, "This link is not supported."},
           Case{"noMediaFound", nullptr, "No video, audio or picture was found on this page."},
           Case{"diskFullError", nullptr, "Not enough disk space, please free up some space and try again"},
           Case{"INTERNAL_ERROR", {{"error", "download service not initialized"}}, "Failed to parse data. Please try again."},
           Case{"extractError", {{"error", R"({"clientCode":"extractError","httpCode":0})"}},
                "Extraction failed, please check if the input link is correct"},
           Case{"serverError", {{"error", R"({"clientCode":"serverError","httpCode":403})"}},
                "The server refused access (403)."},
           Case{"serverError", {{"error", R"({"clientCode":"serverError","detail":"404"})"}},
                "The page was not found (404)."},
           Case{"serverError", {{"error", R"({"clientCode":"serverError","detail":"502"})"}}, "The server failed (502)."},
           Case{"serverError", {{"error", R"({"clientCode":"serverError","httpCode":418})"}},
                "The server answered with an error (418)."},
           Case{"x", {{"error", R"({"httpCode":503})"}}, "The server failed (503)."},
           Case{"connectionRefusedError",
                {{"error", R"({"clientCode":"connectionRefusedError","detail":"127.0.0.1:9"})"}},
                "Cannot connect to 127.0.0.1:9."},
           Case{"hostNotFoundError", {{"error", R"({"clientCode":"hostNotFoundError","detail":"nowhere.invalid"})"}},
                "Host not found: nowhere.invalid."},
           Case{"networkError", {{"error", R"({"httpCode":401,"clientCode":"networkError"})"}},
                "Not logged in. Please log in via the Corvida desktop app."},
           Case{"x", {{"error", R"({"message":"Own words"})"}}, "Own words"},
           Case{"somethingNew", nullptr, "Failed to parse data. Please try again."},
       }) {
    ipc::Envelope env{"e", true, "1", c.code, c.payload};
    Error err = clierr::ParseIPCResponseError(&env);
    EXPECT_EQ(err ? err.Text() : "", c.message) << c.code << " " << c.payload;
  }
  EXPECT_TRUE(clierr::ParseIPCResponseError(nullptr).Is(clierr::ErrParseDataFailed()));
  EXPECT_EQ(clierr::MessageByCodeWithDetail("serverError", ""), "The server answered with an error.");
  EXPECT_EQ(clierr::MessageFromRawError("  ", "alterMD5Error"), std::nullopt);
  EXPECT_EQ(clierr::MessageFromRawError("copy failed", "alterMD5Error"), "Failed to alter MD5, please try again later");
}

TEST(CliArguments, MediaTypesPathsAndFolders) {
  EXPECT_EQ(commands::parseMediaTypes("Video, ,AUDIO"), (std::vector<std::string>{"video", "audio"}));
  EXPECT_TRUE(commands::parseMediaTypes("  ").empty());

  corvida::testing::TempDir dir;
  corvida::testing::WriteFile(dir / "a.mp4", "x");
  corvida::testing::WriteFile(dir / "b.mp4", "x");
  std::filesystem::create_directory(dir / "c.mp4");  // folders never match a pattern
  std::string d = dir.path().string();
  auto paths = commands::sanitizePaths({d + "/a.mp4", d + "/./a.mp4", " ", d + "/*.mp4", d + "/*.xyz"});
  EXPECT_EQ(paths, (std::vector<std::string>{d + "/a.mp4", d + "/b.mp4"}));
  EXPECT_TRUE(commands::sanitizePaths({d + "/*.xyz"}).empty());

  EXPECT_EQ(commands::normalizeOutputDir("  "), "");
  EXPECT_EQ(commands::normalizeOutputDir(" " + d + "/sub/../out "), d + "/out");
}

TEST(CliArguments, ConversionLineTexts) {
  commands::taskLineRenderer r("/v/a.mkv");
  using U = workflow::ConvertOneUpdate;
  EXPECT_EQ(r.Line(U{"t", "/v/a.mkv", "", 42, "", "", false}), "/v/a.mkv converting 42%");
  EXPECT_EQ(r.Line(U{"t", "/v/a.mkv", "completed", 100, "/v/a.mp4", "", true}), "/v/a.mkv completed -> /v/a.mp4");
  EXPECT_EQ(r.Line(U{"t", "/v/a.mkv", "failed", 3, "", R"({"clientCode":"fileNotFoundError"})", true}),
            "/v/a.mkv failed -> File not found, please check the file path");
  EXPECT_EQ(r.Line(U{"t", "/v/a.mkv", "cancelled", 3, "", "Canceled by user", true}), "/v/a.mkv cancelled -> Canceled by user");
}

}  // namespace
}  // namespace corvida::cli
