#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/kv_storage.h"
#include "storage/machine_storage.h"
#include "support/temp_dir.h"

namespace corvida::storage {
namespace {

using namespace std::chrono_literals;
using corvida::testing::ReadFile;
using corvida::testing::TempDir;
using corvida::testing::WriteFile;

class KVStorageTest : public ::testing::Test {
 protected:
  std::unique_ptr<KVStorage> Open(KVStorageConfig cfg = {}) {
    return std::make_unique<KVStorage>(LocalStorage(file()), cfg, [this] { return now_.load(); });
  }
  std::filesystem::path file() const { return tmp_ / "default_kv_storage.json"; }
  nlohmann::json OnDisk() const { return nlohmann::json::parse(ReadFile(file())); }
  void Advance(std::chrono::nanoseconds d) { now_ += d.count(); }

  TempDir tmp_;
  std::atomic<int64_t> now_{1'700'000'000'000'000'000};
};

TEST_F(KVStorageTest, ValuesPersistWithBase64AndTimes) {
  {
    auto kv = Open();
    ASSERT_TRUE(kv->Set("bytes", std::string("a\0b", 3)));
    ASSERT_TRUE(kv->SetInt("n", -42, 1h));
  }
  auto disk = OnDisk()["entries"];
  EXPECT_EQ(disk["bytes"]["value"], "YQBi");
  EXPECT_FALSE(disk["bytes"].contains("expiration"));
  EXPECT_EQ(disk["n"]["expiration"], now_ + int64_t{3600} * 1'000'000'000);
  EXPECT_EQ(disk["n"]["created_at"], now_.load());
  auto kv = Open();
  EXPECT_EQ(kv->Get("bytes").value(), std::string("a\0b", 3));
  EXPECT_EQ(kv->GetInt("n", 0), -42);
  EXPECT_EQ(kv->GetInt("bytes", 7), 7);
  EXPECT_EQ(kv->GetInt("missing", 7), 7);
}

TEST_F(KVStorageTest, ExpiredEntriesAreReportedAndRemoved) {
  auto kv = Open();
  ASSERT_TRUE(kv->Set("session", "v", 10s));
  Advance(10s);
  EXPECT_TRUE(kv->Has("session"));  // expires only strictly after its time
  Advance(1ns);
  auto r = kv->Get("session");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "key expired: session");
  EXPECT_FALSE(OnDisk()["entries"].contains("session"));
  EXPECT_EQ(kv->Get("session").error().Text(), "key not found: session");
}

TEST_F(KVStorageTest, IncrementWithTTLKeepsFirstExpiry) {
  auto kv = Open();
  auto [v1, e1] = kv->IncrementWithTTL("post_local_extract_err_count_x.com", 1, 3h);
  EXPECT_EQ(v1, 1);
  EXPECT_FALSE(e1);
  auto first_expiry = OnDisk()["entries"]["post_local_extract_err_count_x.com"]["expiration"];
  Advance(1h);
  auto [v2, e2] = kv->IncrementWithTTL("post_local_extract_err_count_x.com", 1, 0s);
  EXPECT_EQ(v2, 2);
  EXPECT_EQ(OnDisk()["entries"]["post_local_extract_err_count_x.com"]["expiration"], first_expiry);
  // Once expired, counting starts again and without a ttl the entry never expires.
  Advance(3h);
  auto [v3, e3] = kv->IncrementWithTTL("post_local_extract_err_count_x.com", 5, 0s);
  EXPECT_EQ(v3, 5);
  EXPECT_FALSE(OnDisk()["entries"]["post_local_extract_err_count_x.com"].contains("expiration"));
}

TEST_F(KVStorageTest, UndecodableFileStartsEmptyAndIsOverwritten) {
  WriteFile(file(), "{not json");
  auto kv = Open();
  EXPECT_FALSE(kv->Has("anything"));
  EXPECT_EQ(ReadFile(file()), "{not json");  // reading changes nothing
  ASSERT_TRUE(kv->Set("k", "v"));
  EXPECT_EQ(OnDisk()["entries"]["k"]["value"], "dg==");
  // The old content was moved aside whole, once.
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
    if (e.path().filename().string().starts_with("default_kv_storage.json.corrupt-")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFile(aside[0]), "{not json");
  ASSERT_TRUE(kv->Set("k2", "v"));
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) n += e.path().string().find(".corrupt-") != std::string::npos;
  EXPECT_EQ(n, 1u);
}

// A key/value file cut short (a crash mid-write on a file system without
// atomic rename, a full disk) reads as the copy the last save replaced, and
// the damaged file is kept aside: the stored entries are not lost.
TEST_F(KVStorageTest, ATruncatedFileReadsAsItsLastGoodCopy) {
  {
    auto kv = Open();
    ASSERT_TRUE(kv->Set("cookie:a", "one"));
    ASSERT_TRUE(kv->Set("cookie:b", "two"));
  }
  ASSERT_TRUE(std::filesystem::exists(tmp_ / "default_kv_storage.json.bak"));
  const std::string whole = ReadFile(file());
  const std::string cut = whole.substr(0, whole.size() - 7);
  WriteFile(file(), cut);
  {
    auto kv = Open();
    EXPECT_EQ(kv->Get("cookie:a").value(), "one");  // from the backup (saved before "cookie:b")
    EXPECT_EQ(ReadFile(file()), cut);               // reading changes nothing
    ASSERT_TRUE(kv->Set("cookie:c", "three"));
  }
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
    if (e.path().filename().string().starts_with("default_kv_storage.json.corrupt-")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFile(aside[0]), cut);
  auto kv = Open();
  EXPECT_EQ(kv->Get("cookie:a").value(), "one");
  EXPECT_EQ(kv->Get("cookie:c").value(), "three");
}

// An entry of the wrong shape is left out alone; the others are kept.
TEST_F(KVStorageTest, AnEntryOfTheWrongShapeIsLeftOutAlone) {
  WriteFile(file(), R"({"entries":{"good":{"value":"dg=="},"bad":{"value":7},"huge":{"value":"dg==","expiration":1e300},)"
                    R"("deep":{"value":"dg==","created_at":[[[[1]]]]}}})");
  auto kv = Open();
  EXPECT_EQ(kv->Get("good").value(), "v");
  EXPECT_FALSE(kv->Has("bad"));
  EXPECT_FALSE(kv->Has("huge"));
  EXPECT_FALSE(kv->Has("deep"));
}

// Nesting beyond any store's shape is refused before it is built.
TEST_F(KVStorageTest, DeeplyNestedFileIsRefused) {
  WriteFile(file(), R"({"entries":{"k":{"value":"dg==","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}}}");
  auto kv = Open();
  EXPECT_FALSE(kv->Has("k"));
}

// A reader of the file beside writers always finds a whole JSON document.
TEST_F(KVStorageTest, FileIsAlwaysWholeForReaders) {
  auto kv = Open();
  ASSERT_TRUE(kv->Set("first", "x"));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto j = nlohmann::json::parse(ReadFile(file()), nullptr, false);
      if (j.is_discarded() || !j.contains("entries") || !j["entries"].contains("first")) torn++;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i) (void)kv->Set("k" + std::to_string(w), std::string(static_cast<size_t>(i) * 50, 'v'));
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(KVStorageTest, OversizedStoreIsRefusedAndFileKept) {
  auto kv = Open(KVStorageConfig{.MaxFileSize = 200});
  ASSERT_TRUE(kv->Set("small", "x"));
  const auto before = ReadFile(file());
  auto r = kv->Set("big", std::string(500, 'x'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("failed to save: data size ")) << r.error().Text();
  EXPECT_NE(r.error().Text().find("exceeds maximum file size 200"), std::string::npos);
  EXPECT_EQ(ReadFile(file()), before);
}

TEST_F(KVStorageTest, SweepRemovesOnlyExpired) {
  auto kv = Open(KVStorageConfig{.CleanupInterval = 10ms});
  ASSERT_TRUE(kv->Set("old", "1", 1s));
  ASSERT_TRUE(kv->Set("forever", "2"));
  Advance(2s);
  // The background sweep removes the expired key from the file by itself.
  for (int i = 0; i < 500 && OnDisk()["entries"].contains("old"); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(OnDisk()["entries"].contains("old"));
  EXPECT_TRUE(kv->Has("forever"));
}

TEST_F(KVStorageTest, ConcurrentWritersAllLand) {
  auto kv = Open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) (void)kv->IncrementWithTTL("counter", 1, 0s), (void)kv->Set(std::to_string(t), "x");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(kv->GetInt("counter", 0), 200);
  EXPECT_EQ(OnDisk()["entries"]["counter"]["value"], "MjAw");  // "200"
}

TEST(MachineStorage, ConcurrentFirstCallsAgree) {
  TempDir tmp;
  MachineStorage m(LocalStorage(tmp / "machine"));
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (auto& id : ids) threads.emplace_back([&] { id = m.GetDeviceID(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(ids[0].size(), 36u);
  EXPECT_EQ(ids[0], ReadFile(tmp / "machine"));
  EXPECT_EQ(ids[0].find_first_of("abcdef"), std::string::npos);  // upper case
  // A stored value is returned exactly as stored.
  WriteFile(tmp / "machine", " custom-id\n");
  EXPECT_EQ(MachineStorage(LocalStorage(tmp / "machine")).GetDeviceID(), " custom-id\n");
}

}  // namespace
}  // namespace corvida::storage
