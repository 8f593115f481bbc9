#include "services/checksum_service.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/records/client_codes.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "utils/files.h"

namespace corvida::services {
namespace {

namespace fs = std::filesystem;
using corvida::testing::Eventually;
using corvida::testing::PatternBytes;
using corvida::testing::ReadFile;
using corvida::testing::TempDir;
using corvida::testing::WriteFile;
using nlohmann::json;

// Every checksum event, in the order emitted.
class EventLog {
 public:
  explicit EventLog(EventBus& bus) {
    for (const char* name : {ChecksumService::kProgressEvent, ChecksumService::kStatusEvent}) {
      subs_.push_back(bus.Subscribe(name, [this](std::string_view n, const json& d) {
        std::function<void(const json&)> hook;
        {
          std::lock_guard lk(mu_);
          all_.push_back({{"name", n}, {"data", d}});
          hook = on_status_;
        }
        if (n == ChecksumService::kStatusEvent && hook) hook(d);
      }));
    }
  }
  /// Runs on the job's thread for every status event.
  void OnStatus(std::function<void(const json&)> f) {
    std::lock_guard lk(mu_);
    on_status_ = std::move(f);
  }
  std::vector<json> Of(const std::string& id, const std::string& name) const {
    std::lock_guard lk(mu_);
    std::vector<json> out;
    for (const auto& e : all_) {
      if (e["name"] == name && e["data"].value("taskID", "") == id) out.push_back(e["data"]);
    }
    return out;
  }
  std::optional<json> Final(const std::string& id) const {
    for (const auto& e : Of(id, ChecksumService::kStatusEvent)) {
      if (e.value("done", false)) return e;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::vector<json> all_;
  std::function<void(const json&)> on_status_;
  std::vector<Subscription> subs_;
};

class ChecksumServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { svc.Inject(WithEmitter(Context::Background(), bus)); }
  bool WaitFinal(const std::string& id) {
    return Eventually([&] { return log.Final(id).has_value(); }, std::chrono::seconds(60));
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir;
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
  EventLog log{*bus};
  ChecksumService svc;
};

TEST_F(ChecksumServiceTest, TheCopyIsTheSourcePlusOneByteUnderANewName) {
  struct Case {
    std::string name;
    size_t size;
  };
  // Empty, tiny, and more than one read chunk and one copy step of the kernel.
  // A name as long as the file system takes.
  const std::string longest = std::string(246, 'v') + ".mp4";
  for (const auto& c : {Case{"empty.bin", 0}, Case{"ten.mp4", 10}, Case{"big video.mkv", (9u << 20) + 12345},
                        Case{longest, 3}}) {
    SCOPED_TRACE(c.name);
    const std::string source = PatternBytes(c.size);
    WriteFile(dir / c.name, source);
    const std::string id = "job-" + std::to_string(c.size) + "-" + std::to_string(c.name.size());
    EXPECT_EQ(svc.AlterMD5({{(dir / c.name).string(), id}}), std::vector<std::string>{id});
    ASSERT_TRUE(WaitFinal(id));

    const json final = *log.Final(id);
    EXPECT_FALSE(final.contains("error")) << final.dump();
    const auto statuses = log.Of(id, ChecksumService::kStatusEvent);
    ASSERT_EQ(statuses.size(), 3u);
    const std::string old_md5 = utils::MD5(source);
    EXPECT_EQ(statuses[0]["data"], json({{"oldMD5", old_md5}, {"newMD5", ""}, {"newMD5FilePath", ""}}));
    // Long names are shortened to leave room for a number; the event names the copy.
    const fs::path copy = statuses[1]["data"].value("newMD5FilePath", "");
    if (c.name.size() < 100) {
      EXPECT_EQ(copy, dir / ("[MD5]" + c.name));
    } else {
      EXPECT_TRUE(copy.filename().string().starts_with("[MD5]vvvv")) << copy;
    }
    const std::string copied = ReadFile(copy);
    ASSERT_EQ(copied.size(), c.size + 1);
    EXPECT_EQ(copied.substr(0, c.size), source);
    EXPECT_EQ(statuses[1]["data"],
              json({{"oldMD5", old_md5}, {"newMD5", utils::MD5(copied)}, {"newMD5FilePath", copy.string()}}));
    EXPECT_NE(utils::MD5(copied), old_md5);

    // The last progress report is the whole work: both reads of the source and the read of the copy.
    const auto progress = log.Of(id, ChecksumService::kProgressEvent);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()["data"]["total"], 3 * static_cast<int64_t>(c.size) + 1);
    EXPECT_EQ(progress.back()["data"]["done"], 3 * static_cast<int64_t>(c.size) + 1);
  }
  // Nothing else was left beside the sources and their copies.
  auto names = Names();
  ASSERT_EQ(names.size(), 8u) << ::testing::PrintToString(names);
  names.erase(names.begin() + 3);  // the long copy, named by its event above
  EXPECT_EQ(names, (std::vector<std::string>{"[MD5]big video.mkv", "[MD5]empty.bin", "[MD5]ten.mp4", "big video.mkv",
                                             "empty.bin", "ten.mp4", longest}));
}

TEST_F(ChecksumServiceTest, ManyCopiesOfOneFileAtOnceAllFinishUnderDistinctNames) {
  const std::string source = PatternBytes(64 * 1024);
  WriteFile(dir / "a.mp4", source);
  std::vector<types::AlterMD5Request> reqs;
  for (int i = 0; i < 20; ++i) reqs.push_back({(dir / "a.mp4").string(), "m" + std::to_string(i)});
  svc.AlterMD5(reqs);
  std::set<std::string> paths, digests;
  for (const auto& r : reqs) {
    ASSERT_TRUE(WaitFinal(r.TaskID));
    EXPECT_FALSE(log.Final(r.TaskID)->contains("error"));
    const auto statuses = log.Of(r.TaskID, ChecksumService::kStatusEvent);
    ASSERT_EQ(statuses.size(), 3u);
    const std::string path = statuses[1]["data"]["newMD5FilePath"];
    paths.insert(path);
    const std::string copied = ReadFile(path);
    EXPECT_EQ(copied.substr(0, source.size()), source);
    EXPECT_EQ(utils::MD5(copied), statuses[1]["data"]["newMD5"]);
    digests.insert(statuses[1]["data"]["newMD5"]);
  }
  EXPECT_EQ(paths.size(), 20u);
  EXPECT_TRUE(paths.contains((dir / "[MD5]a.mp4").string()));
  EXPECT_TRUE(paths.contains((dir / "[MD5]a(1).mp4").string()));
  EXPECT_EQ(Names().size(), 21u);  // the source and 20 copies, no temporary file
  // One random byte: copies may share a digest, never with the source.
  EXPECT_FALSE(digests.contains(utils::MD5(source)));
}

TEST_F(ChecksumServiceTest, FailuresEndWithTheErrorAndLeaveNoCopy) {
  fs::create_directories(dir / "folder");
  struct Case {
    std::string path, cause;
  };
  for (const auto& c : {Case{(dir / "folder").string(), "不支持对文件夹进行修改"},
                        Case{(dir / "missing.mp4").string(), "No such file or directory"}}) {
    SCOPED_TRACE(c.path);
    const std::string id = "f-" + fs::path(c.path).filename().string();
    svc.AlterMD5({{c.path, id}});
    ASSERT_TRUE(WaitFinal(id));
    const std::string error = log.Final(id)->value("error", "");
    auto js = json::parse(error, nullptr, false);
    ASSERT_TRUE(js.is_object()) << error;
    EXPECT_EQ(js.value("clientCode", ""), codes::kAlterMD5Error);
    EXPECT_EQ(log.Of(id, ChecksumService::kStatusEvent).size(), 1u);  // only the final one
  }
  EXPECT_EQ(Names(), std::vector<std::string>{"folder"});
}

TEST_F(ChecksumServiceTest, ACancelledJobEndsQuietlyAndLeavesNoCopy) {
  WriteFile(dir / "a.mp4", PatternBytes(1 << 20));
  // Cancelled as soon as the source's digest is reported, before the copy starts.
  log.OnStatus([this](const json& d) {
    if (!d.value("done", false)) svc.Cancel({d.value("taskID", "")});
  });
  svc.AlterMD5({{(dir / "a.mp4").string(), "c1"}});
  ASSERT_TRUE(WaitFinal("c1"));
  EXPECT_EQ(*log.Final("c1"), json({{"taskID", "c1"}, {"done", true}}));
  EXPECT_EQ(log.Of("c1", ChecksumService::kStatusEvent).size(), 2u);  // {oldMD5}, then the final one
  EXPECT_EQ(Names(), std::vector<std::string>{"a.mp4"});
}

TEST_F(ChecksumServiceTest, GetMD5NamesWhatWentWrong) {
  WriteFile(dir / "a.bin", "abc");
  EXPECT_EQ(svc.GetMD5((dir / "a.bin").string()).value(), "900150983cd24fb0d6963f7d28e17f72");
  auto missing = svc.GetMD5((dir / "none.bin").string());
  ASSERT_FALSE(missing);
  const JSError* js = missing.error().FindJS();
  ASSERT_NE(js, nullptr);
  EXPECT_EQ(js->ClientCode, codes::kFileNotFoundError);
  EXPECT_EQ(js->Detail, (dir / "none.bin").string());
  auto folder = svc.GetMD5(dir.path().string());
  ASSERT_FALSE(folder);
  ASSERT_NE(folder.error().FindJS(), nullptr);
  EXPECT_EQ(folder.error().FindJS()->ClientCode, codes::kGetMD5Error);
}

}  // namespace
}  // namespace corvida::services
