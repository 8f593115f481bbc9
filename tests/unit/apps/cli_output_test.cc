#include <algorithm>
#include <cstdio>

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

// What a reporter wrote to a file standing in for a pipe.
std::string Written(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  for (int c; (c = std::fgetc(f)) != EOF;) out += static_cast<char>(c);
  return out;
}

TEST(CliOutput, WithoutATerminalProgressIsPlainLinesOfNews) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    output::MultiProgressReporter r(f, false);
    r.Note("reading the page…");
    r.StartTask("a", "video", "downloading");
    for (int p = 1; p <= 25; ++p) r.UpdateTransfer("a", p, p * 1024 * 1024, 100 * 1024 * 1024, 2 * 1024 * 1024, 10);
    r.UpdateOutputPath("a", "/out/Clip.mp4");
    r.UpdateStatus("a", "completed");
    r.StopAll();
  }
  const std::string text = Written(f);
  std::fclose(f);
  EXPECT_EQ(text.find_first_of("\r\x1b"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("reading the page…\nvideo downloading")) << text;
  EXPECT_NE(text.find("[====----------------] 20% 20.0 MB / 100.0 MB 2.0 MB/s 0:10 left\n"), std::string::npos) << text;
  EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 7) << "a line per tenth, not per event: " << text;
  EXPECT_TRUE(text.ends_with("video completed Clip.mp4\n")) << text;

  std::FILE* q = std::tmpfile();
  {
    output::MultiProgressReporter quiet(q, false, true);
    quiet.Note("reading the page…");
    quiet.StartTask("a", "video", "downloading");
    quiet.UpdateTask("a", 50);
    quiet.StopAll();
  }
  EXPECT_EQ(Written(q), "");
  std::fclose(q);
}

TEST(CliOutput, PostSummaryListsEveryFormat) {
  EXPECT_EQ(output::codecName("avc1.64001f"), "H.264");
  EXPECT_EQ(output::codecName("hvc1.1.6.L93.B0"), "H.265");
  EXPECT_EQ(output::codecName("av01.0.08M.08"), "AV1");
  EXPECT_EQ(output::codecName("vp09.00.40.08"), "VP9");
  EXPECT_EQ(output::codecName("mp4a.40.2"), "AAC");
  EXPECT_EQ(output::codecName("opus"), "Opus");
  EXPECT_EQ(output::codecName("weird"), "weird");
  EXPECT_EQ(output::formatDuration(65), "1:05");
  EXPECT_EQ(output::formatDuration(3723), "1:02:03");

  garden::Post post;
  post.Title = "Clip";
  garden::Media video;
  video.MediaType = "video";
  video.Duration = 125.4;
  garden::MediaVariant hd;
  hd.QualityLabel = "1080p";
  hd.VideoCodec = "avc1.640028";
  hd.AudioCodec = "mp4a.40.2";
  hd.VideoURL = "https://cdn.example/v.mp4?sig=1";
  hd.VideoExt = "mp4";
  hd.VideoFilesize = 3 * 1024 * 1024;
  hd.AudioFilesize = 1024 * 1024;
  garden::MediaVariant audio;
  audio.AudioCodec = "opus";
  audio.AudioURL = "https://cdn.example/a.webm";
  audio.LanguageName = "English";
  video.Variants = {hd, audio};
  video.Subtitles = {garden::Subtitle{"English", "en", {{"https://cdn.example/en.vtt", "vtt"}}}};
  garden::Media image;
  image.MediaType = "image";
  image.ResourceURL = "https://cdn.example/cover.jpg";
  post.Medias = {video, image};
  EXPECT_EQ(output::formatPostSummary(post),
            "Title: Clip\n"
            "Duration: 2:05\n"
            "ID    TYPE      QUALITY             CODEC        EXT   SIZE\n"
            "1.1   video     1080p               H.264 + AAC  mp4   4.0 MB\n"
            "1.2   video     audio only English  Opus         webm  -\n"
            "1.s1  subtitle  English             -            vtt   -\n"
            "2     image     -                   -            jpg   -\n");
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
