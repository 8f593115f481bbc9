// Pages with media, served from 127.0.0.1, downloaded and converted through
// the real programs: the client, the desktop program, yt-dlp and ffmpeg.

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "cli_program.h"
#include "support/origin_server.h"

namespace corvida::cli {
namespace {

namespace fs = std::filesystem;

// Media made once for the suite: 4 s of test picture and tone, as a plain
// MP4, an HLS master with a separate audio rendition, an AES-128 HLS stream
// and a DASH stream.
class CliPipeline : public CliProgram {
 protected:
  static void SetUpTestSuite() {
    media_ = new corvida::testing::TempDir();
    const fs::path m = media_->path();
    const std::vector<std::string> source = {"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                                             "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
                                             "sine=frequency=330", "-t", "4", "-map", "0:v", "-map", "1:a",
                                             "-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac"};
    auto with = [&](std::vector<std::string> tail) {
      auto argv = source;
      argv.insert(argv.end(), tail.begin(), tail.end());
      return argv;
    };
    MustRun(with({"clip.mp4"}), m);
    fs::create_directories(m / "hls");
    MustRun(with({"-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod", "-var_stream_map",
                  "v:0,agroup:aud a:0,agroup:aud", "-master_pl_name", "master.m3u8", "-hls_segment_filename",
                  "s%v_%03d.ts", "p%v.m3u8"}),
            m / "hls");
    fs::create_directories(m / "aes");
    corvida::testing::WriteFile(m / "aes" / "key.bin", "0123456789abcdef");
    corvida::testing::WriteFile(m / "aes" / "key.info", "key.bin\n" + (m / "aes" / "key.bin").string() + "\n");
    MustRun(with({"-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod", "-hls_key_info_file", "key.info",
                  "-hls_segment_filename", "e_%03d.ts", "index.m3u8"}),
            m / "aes");
    fs::create_directories(m / "dash");
    MustRun(with({"-f", "dash", "-seg_duration", "1", "-use_timeline", "1", "-use_template", "1", "manifest.mpd"}),
            m / "dash");
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  void SetUp() override {
    CliProgram::SetUp();
    static const std::map<std::string, std::string> kTypes = {
        {".mp4", "video/mp4"}, {".m3u8", "application/vnd.apple.mpegurl"}, {".ts", "video/mp2t"},
        {".mpd", "application/dash+xml"}, {".m4s", "video/iso.segment"}, {".bin", "application/octet-stream"}};
    for (const auto& e : fs::recursive_directory_iterator(media_->path())) {
      if (!e.is_regular_file()) continue;
      auto type = kTypes.find(e.path().extension().string());
      if (type == kTypes.end()) continue;
      origin_.SetFile("/" + fs::relative(e.path(), media_->path()).string(), corvida::testing::ReadFile(e.path()),
                      type->second);
    }
    auto page = [&](const std::string& name, const std::string& video) {
      origin_.SetFile("/" + name, "<html><head><title>Sample " + name + "</title></head><body>" + video + "</body></html>",
                      "text/html");
    };
    page("mp4.html", R"(<video src="clip.mp4" controls></video>)");
    page("hls.html", R"(<video controls><source src="hls/master.m3u8" type="application/x-mpegURL"></video>)");
    page("aes.html", R"(<video controls><source src="aes/index.m3u8" type="application/x-mpegURL"></video>)");
    page("dash.html", R"(<video controls><source src="dash/manifest.mpd" type="application/dash+xml"></video>)");
  }

  // The one file a download left in `dir` (work folders aside).
  static std::vector<fs::path> Outputs(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    return out;
  }

  static inline corvida::testing::TempDir* media_ = nullptr;
  corvida::testing::OriginServer origin_;
};

TEST_F(CliPipeline, EachKindOfSourceEndsAsOnePlayableFile) {
  for (const std::string kind : {"mp4", "hls", "aes", "dash"}) {
    SCOPED_TRACE(kind);
    const fs::path out = dir_ / ("out-" + kind);
    fs::create_directories(out);
    // Video only: a stream with a separate audio rendition also lists the audio on its own.
    // The older spelling of the option still works.
    auto r = Run({"download", origin_.URL("/" + kind + ".html"), "--media_type", "video", "--output-dir", out.string()});
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_NE(r.out.find(" completed -> "), std::string::npos) << r.out << r.err;
    auto files = Outputs(out);
    ASSERT_EQ(files.size(), 1u) << r.out;
    EXPECT_EQ(files[0].filename().string().rfind("Sample " + kind, 0), 0u) << files[0];
    auto probe = Probe(files[0].string());
    ASSERT_TRUE(probe.is_object()) << files[0];
    std::multiset<std::string> kinds;
    for (const auto& s : probe["streams"]) kinds.insert(s.value("codec_type", ""));
    EXPECT_EQ(kinds, (std::multiset<std::string>{"audio", "video"}));
    double duration = std::stod(probe["format"].value("duration", "0"));
    EXPECT_NEAR(duration, 4.0, 0.5);
    EXPECT_FALSE(fs::exists(out / ".corvida" / "x")) << "work folders are removed";
  }
}

TEST_F(CliPipeline, AudioOnlyDownload) {
  const fs::path out = dir_ / "audio";
  fs::create_directories(out);
  auto r = Run({"download", origin_.URL("/hls.html"), "--media_type", "audio", "--output-dir", out.string()});
  EXPECT_EQ(r.status.code, 0) << r.err;
  auto files = Outputs(out);
  ASSERT_EQ(files.size(), 1u) << r.out;
  auto probe = Probe(files[0].string());
  ASSERT_TRUE(probe.is_object());
  ASSERT_EQ(probe["streams"].size(), 1u);
  EXPECT_EQ(probe["streams"][0].value("codec_type", ""), "audio");
}

TEST_F(CliPipeline, ConversionsRunOneAfterAnotherAndFailuresSetTheExitStatus) {
  MustRun({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10", "-f", "lavfi", "-i",
           "sine", "-t", "1", "-c:v", "libx264", "-c:a", "libvorbis", "a.mkv"},
          dir_.path());
  fs::copy_file(dir_ / "a.mkv", dir_ / "b.mkv");
  auto r = Run({"convert", (dir_ / "a.mkv").string(), (dir_ / "b.mkv").string(), (dir_ / "gone.mkv").string(), "--to",
                "mp4"});
  EXPECT_EQ(r.status.code, 1) << "one of the files failed: " << r.err;
  EXPECT_NE(r.out.find(" completed -> " + (dir_ / "a.mp4").string()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" completed -> " + (dir_ / "b.mp4").string()), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(" converting "), std::string::npos) << "progress goes to standard error: " << r.err;
  EXPECT_NE(r.out.find("failed -> File not found, please check the file path"), std::string::npos) << r.out;
  EXPECT_LT(r.out.find("a.mp4"), r.out.find("b.mp4"));
  EXPECT_EQ((r.out + r.err).find_first_of("\r\x1b"), std::string::npos) << "no redraws when not on a terminal";
  auto probe = Probe((dir_ / "b.mp4").string());
  ASSERT_TRUE(probe.is_object());
  EXPECT_EQ(probe["format"].value("format_name", "").find("mp4") != std::string::npos, true);

  auto all_good = Run({"convert", (dir_ / "a.mkv").string(), "--to", "mkv", "-o", (dir_ / "again").string(), "--quiet"});
  EXPECT_EQ(all_good.status.code, 0) << all_good.err;
  EXPECT_EQ(all_good.err, "") << "--quiet: no progress";
  EXPECT_TRUE(fs::exists(dir_ / "again" / "a.mkv"));

  auto unknown = Run({"convert", (dir_ / "a.mkv").string(), "--to", "xyz"});
  EXPECT_EQ(unknown.status.code, 1) << unknown.out << unknown.err;
  EXPECT_NE(unknown.out.find(" failed -> "), std::string::npos) << unknown.out << unknown.err;
}

TEST_F(CliPipeline, EveryURLIsDownloadedAndEachIsReported) {
  origin_.SetFile("/plain.html", "<html><body>no media here</body></html>", "text/html");
  const fs::path out = dir_ / "many";
  fs::create_directories(out);
  auto r = Run({"download", origin_.URL("/mp4.html"), origin_.URL("/plain.html"), origin_.URL("/dash.html"),
                "--media-type", "video", "-o", out.string()});
  EXPECT_EQ(r.status.code, 1) << "one page had nothing: " << r.err;
  std::set<std::string> names;
  for (const auto& f : Outputs(out)) names.insert(f.filename().string().substr(0, 11));
  EXPECT_EQ(names, (std::set<std::string>{"Sample mp4.", "Sample dash"})) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  EXPECT_NE(r.err.find("ERROR " + origin_.URL("/plain.html") + ": "), std::string::npos) << r.err;
  // Not a terminal: what the download does is told in plain lines.
  EXPECT_NE(r.err.find("reading the page…\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nSample mp4.html"), std::string::npos) << "the title: " << r.err;
  EXPECT_EQ((r.out + r.err).find_first_of("\r\x1b"), std::string::npos) << "no redraws when not on a terminal";
}

TEST_F(CliPipeline, TheSameDownloadAgainIsRefusedUnlessForced) {
  const fs::path out = dir_ / "twice";
  fs::create_directories(out);
  const std::vector<std::string> args = {"download", origin_.URL("/mp4.html"), "--media-type", "video", "-o", out.string()};
  auto first = Run(args);
  ASSERT_EQ(first.status.code, 0) << first.err;
  auto files = Outputs(out);
  ASSERT_EQ(files.size(), 1u);

  auto again = Run(args);
  EXPECT_EQ(again.status.code, 1);
  EXPECT_NE(again.err.find("Already downloaded: " + files[0].string() + " (use --force to download again)"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(Outputs(out).size(), 1u);

  auto forced = args;
  forced.push_back("--force");
  auto third = Run(forced);
  EXPECT_EQ(third.status.code, 0) << third.err;
  EXPECT_EQ(Outputs(out).size(), 2u);

  // Elsewhere, or once the file is gone, it is a new download.
  for (const auto& f : Outputs(out)) fs::remove(f);
  auto after_delete = Run(args);
  EXPECT_EQ(after_delete.status.code, 0) << after_delete.err;
  EXPECT_EQ(Outputs(out).size(), 1u);
}

TEST_F(CliPipeline, InfoSummarisesEachPageOrSaysWhyNot) {
  auto r = Run({"info", origin_.URL("/hls.html")});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Title: Sample hls.html")) << r.out;
  EXPECT_NE(r.out.find("\nID "), std::string::npos) << "a table of formats: " << r.out;
  EXPECT_NE(r.out.find(" video "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" H.264 + AAC "), std::string::npos) << "codecs in words: " << r.out;

  auto json = Run({"info", origin_.URL("/mp4.html"), "--json"});
  EXPECT_EQ(json.status.code, 0) << json.err;
  auto post = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(post.is_object()) << json.out;
  ASSERT_FALSE(post["medias"].empty());
  EXPECT_EQ(post["medias"][0].value("resource_url", ""), origin_.URL("/clip.mp4"));

  origin_.SetFile("/plain.html", "<html><body>no media here</body></html>", "text/html");
  auto both = Run({"info", origin_.URL("/mp4.html"), origin_.URL("/plain.html")});
  EXPECT_EQ(both.status.code, 1);
  EXPECT_NE(both.out.find("Title: Sample mp4.html"), std::string::npos) << both.out;
  const std::string prefix = "ERROR " + origin_.URL("/plain.html") + ": ";
  EXPECT_TRUE(both.err == prefix + "No video, audio or picture was found on this page.\n" ||
              both.err == prefix + "This link is not supported.\n")
      << both.err;
}

TEST_F(CliPipeline, InfoRunsTheYtDlpTheUpdaterInstalled) {
  // What an update leaves: the versioned executable in the data folder and
  // its version in the preferences. This one notes each call, then hands
  // over to the system's yt-dlp.
  const fs::path log = dir_ / "yt-dlp-calls.log";
  const fs::path exe = dir_ / "home" / ".local" / "share" / "Corvida" / "tools" / "yt-dlp" / "2099.1.1" / "yt-dlp";
  corvida::testing::WriteFile(exe, "#!/bin/sh\necho \"$@\" >> '" + log.string() + "'\nexec /usr/bin/yt-dlp \"$@\"\n");
  fs::permissions(exe, fs::perms(0755));
  corvida::testing::WriteFile(dir_ / "config" / "Corvida" / "preferences.yaml", "app:\n  yt-dlp-version: 2099.1.1\n");

  auto r = Run({"info", origin_.URL("/mp4.html")});

  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Title: Sample mp4.html")) << r.out;
  EXPECT_NE(corvida::testing::ReadFile(log).find(origin_.URL("/mp4.html")), std::string::npos);
}

}  // namespace
}  // namespace corvida::cli
