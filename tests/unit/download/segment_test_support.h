#pragma once
// Shared by the segment client tests: a counting monitor, manifest and
// playlist helpers, and a fixture with an origin and a temporary folder.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "download/manifest/manifest.h"
#include "download/segment/client.h"
#include "support/origin_server.h"
#include "support/temp_dir.h"

namespace corvida::download::segment::testsupport {

class CountingMonitor : public task::Monitor, public task::DoneBytes {
 public:
  void Report(int64_t n) override {
    reported += n;
    ++reports;
  }
  void Start() override {}
  void Stop() override {}
  void AddDoneBytes(int64_t n) override { bytes += n; }
  std::atomic<int64_t> reported{0};
  std::atomic<int> reports{0};  // one per finished segment when nothing was resumed
  std::atomic<int64_t> bytes{0};
};

inline manifest::Manifest MustParse(const std::string& url) {
  auto m = manifest::Parse(Context::Background(), url, {});
  EXPECT_TRUE(m) << (m ? "" : m.error().Text());
  return m ? *m : manifest::Manifest{};
}

inline std::string ClientCode(const Status& st) {
  if (st) return "";
  const JSError* js = st.error().FindJS();
  return js ? js->ClientCode : "<no JSError: " + st.error().Text() + ">";
}

inline std::string HLSPlaylist(int n, bool endlist, const std::string& key_line = "") {
  std::string s = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n" + key_line;
  for (int i = 0; i < n; ++i) s += "#EXTINF:2.5,\ns" + std::to_string(i) + ".ts\n";
  if (endlist) s += "#EXT-X-ENDLIST\n";
  return s;
}

class SegmentClientTest : public ::testing::Test {
 protected:
  testing::OriginServer origin;
  testing::TempDir tmp;
  Client client;
  std::filesystem::path Out(const std::string& name = "out.bin") const { return tmp / name; }
  std::filesystem::path Part(const std::string& hash, int i) const { return PartFilePath(tmp.path(), hash, i); }
  /// The name a finished part is renamed to.
  std::filesystem::path Final(const std::string& hash, int i) const {
    return tmp / hash / (hash + "-" + std::to_string(i) + ".seg");
  }
  /// The bytes range `i` of a plain file (or its piece `piece` bytes into
  /// it) has written in place; -1 before it has a record.
  int64_t Written(const std::string& hash, int i, int64_t piece = 0) const {
    std::filesystem::path p = Part(hash, i);
    if (piece > 0) p += "." + std::to_string(piece);
    return ReadRangeRecord(tmp / hash / std::string(kRangeRecords) / p.filename()).value_or(-1);
  }
};

}  // namespace corvida::download::segment::testsupport
