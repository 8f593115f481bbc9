// corvida-bench <url> <output-file>: one download through the engine the
// desktop program uses (manifest, parallel segments, decryption, merge,
// remux with ffmpeg), for the benchmark rig in bench/.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/contextx.h"
#include "download/grab/grab.h"
#include "media/convert/convert.h"
#include "task/progress.h"
#include "utils/files.h"

namespace fs = std::filesystem;
using namespace corvida;

namespace {

int Fail(const std::string& what, const Error& err) {
  std::fprintf(stderr, "corvida-bench: %s: %s\n", what.c_str(), err.Text().c_str());
  return 1;
}

// Where the time of one run went, appended to the file named by
// CORVIDA_BENCH_PHASES (the rig keeps one per benchmark row).
class Phases {
 public:
  void Mark(const char* name) {
    const auto now = std::chrono::steady_clock::now();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %.3f ", name, std::chrono::duration<double>(now - last_).count());
    line_ += buf;
    last_ = now;
  }
  ~Phases() {
    const char* path = std::getenv("CORVIDA_BENCH_PHASES");
    if (path == nullptr || *path == 0) return;
    if (FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%s\n", line_.c_str());
      std::fclose(f);
    }
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::string line_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: corvida-bench <url> <output-file>\n");
    return 2;
  }
  const std::string url = argv[1];
  const fs::path out = fs::absolute(argv[2]);
  const fs::path work = out.string() + ".parts";
  fs::create_directories(work);
  Phases phases;
  Context ctx = contextx::InitCacheContext(Context::Background().WithValue(contextx::kProxyKey, std::string("direct")));

  download::grab::Request req;
  req.URL = url;
  req.Proxy = "direct";
  req.Filename = (work / "master_0.tmp").string();
  auto grab = download::grab::Grab::NewGrab(ctx, req);
  if (auto s = grab->PreProcess(); !s) return Fail("prepare", s.error());
  phases.Mark("prepare");

  std::vector<std::shared_ptr<download::grab::Grab>> grabs{grab};
  grabs.insert(grabs.end(), grab->SubGrabs.begin(), grab->SubGrabs.end());
  std::shared_ptr<task::Monitor> monitor = task::NewAggregator(0, [](const task::ProgressState&) {});
  std::vector<Error> errors(grabs.size());
  std::vector<std::thread> workers;
  for (size_t i = 0; i < grabs.size(); ++i) {
    workers.emplace_back([&, i] {
      if (auto s = grabs[i]->Download(monitor); !s) errors[i] = s.error();
    });
  }
  for (auto& w : workers) w.join();
  monitor->Stop();
  for (const auto& e : errors) {
    if (e) return Fail("download", e);
  }
  phases.Mark("download");

  if (!grab->IsM3u8() && !grab->IsMPD()) {
    if (auto s = utils::FileRename(grab->Filename(), out); !s) return Fail("move", s.error());
  } else {
    const std::string audio = grabs.size() > 1 ? grabs[1]->Filename() : "";
    auto ext = media::Client().DownloadConvert(ctx, grab->Filename(), audio, out.string(), "video",
                                               {media::WithDeleteVideoDefaultAudio(!audio.empty())});
    if (!ext) return Fail("remux", ext.error());
    fs::path made = out;
    made.replace_extension(*ext);
    if (made != out) {
      if (auto s = utils::FileRename(made, out); !s) return Fail("move", s.error());
    }
  }
  phases.Mark("finish");
  std::error_code ec;
  fs::remove_all(work, ec);
  phases.Mark("cleanup");
  return 0;
}
