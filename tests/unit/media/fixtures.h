#pragma once
// Media made at test time with the system's ffmpeg (testsrc2, sine), and
// small readers of what a conversion produced.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/context.h"
#include "media/ffmpeg/probe.h"
#include "media/ffmpeg/tools.h"
#include "platform/subprocess.h"

namespace corvida::media::testing {

/// Runs ffmpeg with `args` (after "-hide_banner -loglevel error -y");
/// fails the test when it fails.
inline void FFmpeg(const std::vector<std::string>& args) {
  platform::ProcessOptions o;
  o.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = platform::Run(Context::Background(), o);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->status.ok()) << r->err;
}

inline const std::vector<std::string> kVideoIn = {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=10:d=1"};
inline const std::vector<std::string> kAudioIn = {"-f", "lavfi", "-i", "sine=f=440:d=1"};

inline std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

/// H.264 + AAC in MP4, 1 s, 64x48.
inline void MakeMP4(const std::filesystem::path& p) {
  FFmpeg(Cat(Cat(Cat(kVideoIn, kAudioIn), {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest"}),
             {p.string()}));
}
/// H.264 only, MP4.
inline void MakeVideoOnlyMP4(const std::filesystem::path& p) {
  FFmpeg(Cat(kVideoIn, {"-c:v", "libx264", "-preset", "ultrafast", p.string()}));
}
/// Opus audio only, WebM.
inline void MakeOpus(const std::filesystem::path& p) { FFmpeg(Cat(kAudioIn, {"-c:a", "libopus", p.string()})); }
/// AAC audio only, M4A.
inline void MakeM4A(const std::filesystem::path& p) { FFmpeg(Cat(kAudioIn, {"-c:a", "aac", p.string()})); }
/// A PNG picture.
inline void MakePNG(const std::filesystem::path& p) {
  FFmpeg(Cat(kVideoIn, {"-frames:v", "1", p.string()}));
}
/// An animated WebP of `frames` frames at 5 frames a second (200 ms each).
inline void MakeAnimatedWebP(const std::filesystem::path& p, int frames = 5) {
  FFmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=5", "-frames:v", std::to_string(frames), "-c:v", "libwebp_anim",
          "-loop", "0", p.string()});
}
/// A still (simple, lossy) WebP.
inline void MakeStillWebP(const std::filesystem::path& p) {
  FFmpeg(Cat(kVideoIn, {"-frames:v", "1", "-c:v", "libwebp", p.string()}));
}

/// The codec names of the streams of `p` of `type`.
inline std::vector<std::string> Codecs(const std::filesystem::path& p, const std::string& type) {
  std::vector<std::string> out;
  auto res = GetFFProbeRes(Context::Background(), p.string(), "");
  if (!res) {
    ADD_FAILURE() << res.error().Text();
    return out;
  }
  for (const auto& s : res->Streams) {
    if (s.CodecType == type) out.push_back(s.CodecName);
  }
  return out;
}

/// Uses the tools from PATH (no installed versions) for the test's lifetime.
class PathTools {
 public:
  PathTools() { SetToolVersionProvider([] { return ToolVersions{}; }); }
  ~PathTools() { SetToolVersionProvider(nullptr); }
};

/// True when `args` holds `a` immediately followed by `b`.
inline bool HasPair(const std::vector<std::string>& args, const std::string& a, const std::string& b) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == a && args[i + 1] == b) return true;
  }
  return false;
}

inline bool HasArg(const std::vector<std::string>& args, const std::string& a) {
  for (const auto& x : args) {
    if (x == a) return true;
  }
  return false;
}

}  // namespace corvida::media::testing
