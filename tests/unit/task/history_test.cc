// The download history file: what a restart finds again, its bound, damaged
// files and edits.

#include "task/history.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace corvida::task {
namespace {

namespace fs = std::filesystem;

types::DownloadReq Req(const std::string& id, const std::string& title = "a title") {
  types::DownloadReq r;
  r.TaskID = id;
  r.FileURLs.emplace_back().URL = "http://127.0.0.1:1/" + id + ".mp4";
  r.FileURLs[0].Header["Referer"] = "http://127.0.0.1:1/page";
  r.OutputType = "video";
  r.PostText = title;
  r.Scene = "cli";
  r.PageURL = "http://127.0.0.1:1/page/" + id;
  return r;
}

size_t Lines(const fs::path& f) {
  auto text = platform::ReadFile(f);
  return text ? static_cast<size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
}

class HistoryTest : public ::testing::Test {
 protected:
  fs::path File() const { return tmp_ / "task_history.jsonl"; }
  corvida::testing::TempDir tmp_;
};

TEST_F(HistoryTest, ARestartFindsEveryEntryAndARunningOneAsInterrupted) {
  {
    History h(File());
    h.Started(Req("done"), 1000);
    h.Finished("done", kHistoryCompleted, "/d/a title.mp4", 1234, "", "", 2000);
    h.Started(Req("broken"), 1100);
    h.Finished("broken", kHistoryFailed, "", 0, "networkError", R"({"clientCode":"networkError"})", 2100);
    h.Started(Req("stopped"), 1200);
    h.Finished("stopped", kHistoryCancelled, "", 0, "downloadCanceledError", "x", 2200);
    h.Started(Req("busy"), 1300);
    h.Finished("unknown", kHistoryCompleted, "/x", 1, "", "", 2300);  // never started: ignored
    EXPECT_EQ(h.Get("busy")->Status, kHistoryRunning);
  }
  EXPECT_EQ(fs::status(File()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  History h(File());
  auto all = h.Entries();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].TaskID, "busy") << "newest first";
  EXPECT_EQ(all[0].Status, kHistoryInterrupted);
  EXPECT_EQ(all[3].TaskID, "done");
  EXPECT_EQ(all[3].Status, kHistoryCompleted);
  EXPECT_EQ(all[3].Path, "/d/a title.mp4");
  EXPECT_EQ(all[3].Size, 1234);
  EXPECT_EQ(all[3].Title, "a title");
  EXPECT_EQ(all[3].PageURL, "http://127.0.0.1:1/page/done");
  EXPECT_EQ(all[3].OutputType, "video");
  EXPECT_EQ(all[3].Scene, "cli");
  EXPECT_EQ(all[3].CreatedAt, 1000);
  EXPECT_EQ(all[3].UpdatedAt, 2000);
  auto broken = h.Get("broken");
  EXPECT_EQ(broken->ErrorCode, "networkError");
  EXPECT_EQ(broken->Error, R"({"clientCode":"networkError"})");
  // The request comes back whole, to be started again.
  ASSERT_TRUE(broken->Request);
  EXPECT_EQ(broken->Request->FileURLs.at(0).URL, "http://127.0.0.1:1/broken.mp4");
  EXPECT_EQ(broken->Request->FileURLs.at(0).Header.at("Referer"), "http://127.0.0.1:1/page");
  EXPECT_FALSE(h.Get("unknown"));
}

TEST_F(HistoryTest, AStartAgainKeepsItsPlaceAndClearsTheLastResult) {
  History h(File());
  h.Started(Req("t1"), 1000);
  h.Finished("t1", kHistoryFailed, "", 0, "networkError", "e", 1500);
  h.Started(Req("t2"), 2000);
  h.Started(Req("t1"), 3000);
  auto e = h.Get("t1");
  EXPECT_EQ(e->CreatedAt, 1000);
  EXPECT_EQ(e->UpdatedAt, 3000);
  EXPECT_EQ(e->Status, kHistoryRunning);
  EXPECT_EQ(e->ErrorCode, "");
  EXPECT_EQ(h.Entries().at(0).TaskID, "t2");
}

TEST_F(HistoryTest, KeepsTheNewestEntriesAndTheFileStaysBounded) {
  const History::Options o{.max_entries = 3};
  {
    History h(File(), o);
    for (int i = 0; i < 20; ++i) {
      const std::string id = "t" + std::to_string(i);
      h.Started(Req(id), 1000 + i);
      h.Finished(id, kHistoryCompleted, "/f" + std::to_string(i), i, "", "", 5000 + i);
      EXPECT_LE(Lines(File()), 2 * o.max_entries) << "after " << id;
    }
    ASSERT_EQ(h.Entries().size(), 3u);
  }
  History h(File(), o);
  auto all = h.Entries();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].TaskID, "t19");
  EXPECT_EQ(all[2].TaskID, "t17");
  EXPECT_EQ(all[0].Status, kHistoryCompleted);
}

TEST_F(HistoryTest, ADamagedFileKeepsEveryReadableEntry) {
  History::Options o;
  o.max_line = 4096;
  {
    History h(File(), o);
    h.Started(Req("good-1"), 1000);
    h.Finished("good-1", kHistoryCompleted, "/kept.mp4", 10, "", "", 1001);
    h.Started(Req("good-2"), 2000);
  }
  auto text = platform::ReadFile(File());
  ASSERT_TRUE(text);
  // Damage of every kind, then a line torn by a crash in the middle of a write.
  *text += "not json at all\n";
  *text += std::string("\x00\xff\xfe{", 4) + "\n";
  *text += std::string(100, '[') + std::string(100, ']') + "\n";
  *text += R"({"taskID":"../escape","status":"completed","title":"x","outputType":"","createdAt":1,"updatedAt":1})" "\n";
  *text += R"({"taskID":"wrong-types","status":5,"title":[],"outputType":"","createdAt":"x","updatedAt":1})" "\n";
  *text += R"({"taskID":"too-long","title":")" + std::string(5000, 'x') + R"("})" "\n";
  *text += R"([1,2,3])" "\n";
  *text += R"({"taskID":"torn","status":"comp)";
  ASSERT_TRUE(platform::WriteFileAtomic(File(), *text));

  History h(File(), o);
  auto all = h.Entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].TaskID, "good-2");
  EXPECT_EQ(all[1].Path, "/kept.mp4");
  // The damage is gone from the file and the store goes on working.
  EXPECT_EQ(Lines(File()), 2u);
  h.Finished("good-2", kHistoryFailed, "", 0, "networkError", "", 3000);
  History again(File(), o);
  EXPECT_EQ(again.Get("good-2")->Status, kHistoryFailed);
  EXPECT_EQ(again.Entries().size(), 2u);
}

TEST_F(HistoryTest, OnlyTheNewestPartOfAnOversizedFileIsRead) {
  {
    History h(File());
    for (int i = 0; i < 50; ++i) h.Started(Req("t" + std::to_string(i)), 1000 + i);
  }
  History::Options o;
  o.max_read = 2000;  // a few lines
  History h(File(), o);
  auto all = h.Entries();
  ASSERT_FALSE(all.empty());
  EXPECT_LT(all.size(), 50u);
  EXPECT_EQ(all[0].TaskID, "t49") << "the newest lines are the ones read";
}

TEST_F(HistoryTest, RemovedEntriesStayGoneAfterARestart) {
  {
    History h(File());
    for (const char* id : {"a", "b", "c", "d"}) h.Started(Req(id), 1000);
    h.Finished("a", kHistoryCompleted, "/a", 1, "", "", 1);
    h.Finished("b", kHistoryFailed, "", 0, "x", "", 1);
    EXPECT_EQ(h.Remove({"c", "nope"}), 1u);
    EXPECT_EQ(h.RemoveIf([](const HistoryEntry& e) { return e.Status == kHistoryCompleted; }), 1u);
  }
  History h(File());
  auto all = h.Entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(h.Get("b"));
  EXPECT_TRUE(h.Get("d"));
}

TEST_F(HistoryTest, ARequestTooLargeToKeepIsDroppedButTheEntryStays) {
  History::Options o;
  o.max_line = 2048;
  {
    History h(File(), o);
    auto r = Req("big");
    r.FileURLs[0].Header["Cookie"] = std::string(4096, 'c');
    h.Started(r, 1000);
  }
  History h(File(), o);
  auto e = h.Get("big");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->Request);
  EXPECT_EQ(e->Title, "a title");
}

TEST_F(HistoryTest, AnEntryWithAHugeTitleIsShortenedAndStillThereAfterARestart) {
  History::Options o;
  o.max_line = 2048;
  {
    History h(File(), o);
    h.Started(Req("long", std::string(10000, 'x')), 1000);
  }
  History h(File(), o);
  auto e = h.Get("long");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->Request);
  EXPECT_LT(e->Title.size(), 2048u);
  EXPECT_TRUE(e->Title.starts_with("xxxx"));
}

TEST_F(HistoryTest, IdentifiersThatAreNotPlainNamesAreNotRecorded) {
  History h(File());
  h.Started(Req("../../etc"), 1000);
  h.Started(Req(""), 1000);
  EXPECT_TRUE(h.Entries().empty());
}

}  // namespace
}  // namespace corvida::task
