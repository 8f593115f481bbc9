#include "transcribe/upload.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/errs.h"
#include "core/records/client_codes.h"
#include "support/fake_api_server.h"
#include "support/fake_transcription_service.h"
#include "support/temp_dir.h"
#include "unit/transcribe/fixtures.h"

namespace corvida::transcribe {
namespace {

namespace fs = std::filesystem;
using testing::FakeTranscriptionService;

constexpr int64_t kKiB = 1024;

struct Seen {
  std::string stage;
  int64_t total, done;
};

class UploadTest : public ::testing::Test {
 protected:
  UploadTest() {
    client_ = testing::LocalClient(api_.BaseURL(), dir_ / "config");
    UploaderOptions o;
    o.retry_step = std::chrono::milliseconds(5);
    o.validation_poll = std::chrono::milliseconds(10);
    o.lock_poll = std::chrono::milliseconds(5);
    uploader_ = std::make_unique<Uploader>(client_, o);
  }

  fs::path MakeFile(int64_t size, const std::string& name = "audio.flac") {
    const fs::path p = dir_ / name;
    testing::WriteFile(p, testing::PatternBytes(static_cast<size_t>(size)));
    return p;
  }

  Result<TranscriptionMediaFileResp> Upload(const fs::path& p, const Context& ctx = Context::Background()) {
    return uploader_->UploadTranscriptionAsset(
        ctx, p,
        [this](std::string_view stage, int64_t total, int64_t done, int64_t, int64_t) {
          std::lock_guard lk(mu_);
          seen_.push_back({std::string(stage), total, done});
        },
        {net::WithSessionID("SESSION-1")});
  }

  testing::TempDir dir_;
  testing::FakeApiServer api_;
  FakeTranscriptionService svc_{api_};
  std::shared_ptr<net::Client> client_;
  std::unique_ptr<Uploader> uploader_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

std::string Chain(const Error& e) { return errs::ErrorChain(e); }

TEST_F(UploadTest, SingleUploadIsCompletedAndValidated) {
  svc_.Configure({.validating_polls = 2});
  const fs::path p = MakeFile(300 * kKiB);
  auto r = Upload(p);
  ASSERT_TRUE(r) << Chain(r.error());
  EXPECT_EQ(r->AssetID, "asset-1");
  EXPECT_EQ(r->AssetStatus, "ready");
  EXPECT_EQ(r->DurationSeconds, 1.5);
  EXPECT_EQ(r->Duration, 1.5);
  EXPECT_EQ(r->FileURL, "https://files.example.com/asset-1");
  EXPECT_EQ(svc_.Stored("asset-1"), testing::ReadFile(p));
  EXPECT_EQ(svc_.Puts(), 1);
  EXPECT_EQ(uploader_->SessionCount(), 0u);

  auto req = api_.LastRequest("/ai/assets");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Header("Content-Type"), "application/json");
  EXPECT_EQ(req->Header("G-Api-Version"), "2");
  EXPECT_EQ(req->Header("G-Session-ID"), "SESSION-1");
  const auto body = nlohmann::json::parse(api_.Requests().front().body);
  EXPECT_EQ(body["sha256"], testing::Sha256Hex(testing::ReadFile(p)));
  EXPECT_EQ(body["sizeBytes"], 300 * kKiB);
  EXPECT_EQ(body["purpose"], "transcription");
  EXPECT_EQ(body["uploadChecksum"], "sha256");
  EXPECT_EQ(body["requestId"].get<std::string>().size(), 36u);

  // Every stage starts at 0 and ends complete, in order.
  std::vector<std::string> stages;
  for (const Seen& s : seen_) {
    if (stages.empty() || stages.back() != s.stage) {
      stages.push_back(s.stage);
      EXPECT_EQ(s.done, 0) << s.stage;
    }
    EXPECT_EQ(s.total, 300 * kKiB);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"hashing", "uploading", "validating"}));
  EXPECT_EQ(seen_.back().done, 300 * kKiB);
}

TEST_F(UploadTest, FileSizeLimits) {
  // 2 GiB exactly passes the size check: the call gets to hashing and is cancelled there.
  const fs::path big = dir_ / "big.flac";
  { std::ofstream(big, std::ios::binary).put('\0'); }
  fs::resize_file(big, Uploader::kMaxFileSize);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto r = uploader_->UploadTranscriptionAsset(
      ctx, big, [cancel = cancel](std::string_view stage, int64_t, int64_t, int64_t, int64_t) {
        if (stage == "hashing") cancel.Cancel();
      });
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), codes::kDownloadCanceledError)) << Chain(r.error());

  fs::resize_file(big, Uploader::kMaxFileSize + 1);
  r = Upload(big);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), codes::kAudioFileTooLarge)) << Chain(r.error());

  for (const fs::path& p : {MakeFile(0, "empty.flac"), dir_.path(), dir_ / "missing.flac"}) {
    r = Upload(p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errs::Is(r.error(), codes::kFileReadFileError)) << p;
  }
  EXPECT_EQ(api_.Requests().size(), 0u);
}

TEST_F(UploadTest, BadMultipartGeometriesAreRefused) {
  const int64_t size = 300 * kKiB;
  struct Case {
    int64_t part_size, part_count;
  };
  for (const Case c : {Case{64 * kKiB, 0}, Case{64 * kKiB, 129}, Case{64 * kKiB, 4}, Case{64 * kKiB, 6},
                       Case{0, 1}, Case{-1, 1}, Case{kKiB, 300}}) {
    SCOPED_TRACE(std::to_string(c.part_size) + "/" + std::to_string(c.part_count));
    svc_.Configure({.mode = "multipart", .part_size = c.part_size, .part_count = c.part_count});
    auto r = Upload(MakeFile(size));
    ASSERT_FALSE(r);
    EXPECT_TRUE(errs::Is(r.error(), codes::kUploadFileError));
    EXPECT_NE(Chain(r.error()).find("invalid multipart geometry"), std::string::npos) << Chain(r.error());
  }
  EXPECT_EQ(svc_.Puts(), 0);
  EXPECT_EQ(uploader_->SessionCount(), 0u);  // not worth a retry
}

TEST_F(UploadTest, MultipartUploadStoresEveryPartOnce) {
  svc_.Configure({.mode = "multipart", .part_size = 64 * kKiB});
  const fs::path p = MakeFile(300 * kKiB + 7);  // 5 parts, the last one short
  auto r = Upload(p);
  ASSERT_TRUE(r) << Chain(r.error());
  EXPECT_EQ(svc_.Stored(r->AssetID), testing::ReadFile(p));
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(svc_.PartPuts(n), 1) << n;
  EXPECT_EQ(svc_.Puts(), 5);
}

TEST_F(UploadTest, RetryableFailureKeepsTheSessionAndTheNextCallSkipsStoredParts) {
  // The last part is taken only after two others have finished.
  FakeTranscriptionService::Settings s{.mode = "multipart", .part_size = 64 * kKiB};
  s.storage_fault = [](const testing::HttpRequest& r) { return r.target.ends_with("/5") ? 503 : 0; };
  svc_.Configure(s);
  const fs::path p = MakeFile(300 * kKiB);
  auto r = Upload(p);
  ASSERT_FALSE(r);
  EXPECT_NE(Chain(r.error()).find("signed upload failed (503)"), std::string::npos) << Chain(r.error());
  EXPECT_EQ(svc_.PartPuts(5), 3);  // three attempts
  EXPECT_EQ(uploader_->SessionCount(), 1u);
  int stored_before = 0;
  std::vector<int> puts_before;
  for (int n = 1; n <= 5; ++n) puts_before.push_back(svc_.PartPuts(n));
  for (int n = 1; n <= 4; ++n) stored_before += svc_.PartPuts(n) > 0 ? 1 : 0;
  ASSERT_GE(stored_before, 2);

  s.storage_fault = nullptr;
  svc_.Configure(s);
  const int puts = svc_.Puts();
  r = Upload(p);
  ASSERT_TRUE(r) << Chain(r.error());
  EXPECT_EQ(svc_.Assets(), 1);  // the same asset was continued
  EXPECT_EQ(svc_.Stored(r->AssetID), testing::ReadFile(p));
  // Only the parts that were not stored went up again.
  EXPECT_EQ(svc_.PartPuts(5), 4);
  for (int n = 1; n <= 4; ++n) {
    if (puts_before[n - 1] > 0) {
      EXPECT_EQ(svc_.PartPuts(n), puts_before[n - 1]) << n;
    }
  }
  EXPECT_EQ(svc_.Puts() - puts, 5 - stored_before);
  EXPECT_EQ(uploader_->SessionCount(), 0u);
}

TEST_F(UploadTest, StorageForbiddenIsRetriedBadRequestIsNot) {
  const fs::path p = MakeFile(100 * kKiB);
  struct Case {
    int status;
    int failures;  // answers with `status` before the storage accepts
    bool ok;
    int puts;
    size_t sessions_left;
  };
  for (const Case c : {Case{403, 2, true, 3, 0}, Case{403, 3, false, 3, 1}, Case{500, 1, true, 2, 0},
                       Case{400, 1, false, 1, 0}}) {
    SCOPED_TRACE(std::to_string(c.status) + " x" + std::to_string(c.failures));
    uploader_ = std::make_unique<Uploader>(client_, UploaderOptions{.retry_step = std::chrono::milliseconds(5)});
    auto failures = std::make_shared<int>(c.failures);
    FakeTranscriptionService::Settings s;
    s.storage_fault = [failures, status = c.status](const testing::HttpRequest&) {
      return (*failures)-- > 0 ? status : 0;
    };
    svc_.Configure(s);
    const int puts = svc_.Puts();
    auto r = Upload(MakeFile(100 * kKiB + c.status + c.failures, "f" + std::to_string(c.status) + ".flac"));
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : Chain(r.error()));
    if (!r) {
      EXPECT_NE(Chain(r.error()).find(fmt::format("signed upload failed ({})", c.status)), std::string::npos);
      EXPECT_TRUE(errs::Is(r.error(), codes::kUploadFileError)) << Chain(r.error());
    }
    EXPECT_EQ(svc_.Puts() - puts, c.puts);
    EXPECT_EQ(uploader_->SessionCount(), c.sessions_left);
  }
  (void)p;
}

TEST_F(UploadTest, StorageRedirectsAreNotFollowed) {
  FakeTranscriptionService::Settings s;
  auto once = std::make_shared<bool>(true);
  s.storage_fault = [once](const testing::HttpRequest&) { return std::exchange(*once, false) ? 307 : 0; };
  svc_.Configure(s);
  auto r = Upload(MakeFile(10 * kKiB));
  ASSERT_FALSE(r);
  EXPECT_NE(Chain(r.error()).find("signed upload failed (307)"), std::string::npos) << Chain(r.error());
  EXPECT_EQ(svc_.Puts(), 1);
}

TEST_F(UploadTest, PlainHttpOnlyToThisMachine) {
  svc_.Configure({.single_url = "http://storage.example.com/single/asset-1"});
  auto r = Upload(MakeFile(10 * kKiB));
  ASSERT_FALSE(r);
  EXPECT_NE(Chain(r.error()).find("invalid signed upload url"), std::string::npos) << Chain(r.error());
  EXPECT_EQ(svc_.Puts(), 0);

  const std::string local = svc_.StorageURL("/single/asset-2");
  svc_.Configure({.single_url = "http://localhost" + local.substr(local.rfind(':'))});
  r = Upload(MakeFile(10 * kKiB + 1, "other.flac"));
  ASSERT_TRUE(r) << Chain(r.error());
  EXPECT_EQ(r->AssetID, "asset-2");
  EXPECT_EQ(svc_.Puts(), 1);
}

TEST_F(UploadTest, SecondCallForTheSameContentWaitsAndContinuesTheAsset) {
  const fs::path p = MakeFile(200 * kKiB);
  svc_.HoldPuts();
  auto first = std::async(std::launch::async, [&] { return Upload(p); });
  svc_.WaitBlocked();
  std::promise<void> hashed;
  auto second = std::async(std::launch::async, [&] {
    bool told = false;
    return uploader_->UploadTranscriptionAsset(
        Context::Background(), p,
        [&](std::string_view stage, int64_t total, int64_t done, int64_t, int64_t) {
          if (stage == "hashing" && done == total && !told) {
            told = true;
            hashed.set_value();
          }
        },
        {net::WithSessionID("SESSION-1")});
  });
  hashed.get_future().wait();
  svc_.Release();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << Chain(a.error());
  ASSERT_TRUE(b) << Chain(b.error());
  EXPECT_EQ(a->AssetID, b->AssetID);
  EXPECT_EQ(svc_.Assets(), 1);
  EXPECT_EQ(svc_.Puts(), 1);
  // The second call spoke to the service only after the first had completed.
  auto reqs = api_.Requests();
  size_t complete = 0, second_asset = 0;
  int asset_posts = 0;
  for (size_t i = 0; i < reqs.size(); ++i) {
    if (reqs[i].target == "/ai/assets/complete") complete = i;
    if (reqs[i].method == "POST" && reqs[i].target == "/ai/assets" && ++asset_posts == 2) second_asset = i;
  }
  EXPECT_GT(second_asset, complete);
}

TEST_F(UploadTest, ACallWaitingForTheSessionEndsWithItsContext) {
  const fs::path p = MakeFile(64 * kKiB);
  svc_.HoldPuts();
  auto first = std::async(std::launch::async, [&] { return Upload(p); });
  svc_.WaitBlocked();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto second = std::async(std::launch::async, [&, ctx = ctx, cancel = cancel] {
    return uploader_->UploadTranscriptionAsset(
        ctx, p,
        [cancel](std::string_view stage, int64_t total, int64_t done, int64_t, int64_t) {
          if (stage == "hashing" && done == total && total > 0) cancel.Cancel();
        },
        {net::WithSessionID("SESSION-1")});
  });
  auto b = second.get();
  ASSERT_FALSE(b);
  EXPECT_TRUE(errs::Is(b.error(), codes::kDownloadCanceledError)) << Chain(b.error());
  svc_.Release();
  auto a = first.get();
  ASSERT_TRUE(a) << Chain(a.error());
  EXPECT_EQ(svc_.AssetRequests(), 1);  // the waiting call never reached the service
  EXPECT_TRUE(svc_.Cancelled().empty());
  EXPECT_EQ(uploader_->SessionCount(), 0u);
}

TEST_F(UploadTest, CancelDuringValidationCancelsTheAsset) {
  svc_.Configure({.hold_validation = true});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto call = std::async(std::launch::async, [&, ctx = ctx] { return Upload(MakeFile(50 * kKiB), ctx); });
  svc_.WaitValidating();
  cancel.Cancel();
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), codes::kDownloadCanceledError)) << Chain(r.error());
  EXPECT_EQ(svc_.Cancelled(), std::vector<std::string>{"asset-1"});
  EXPECT_EQ(uploader_->SessionCount(), 0u);
}

TEST_F(UploadTest, ApiFailuresRetriedOnlyWhenWorthIt) {
  struct Case {
    int status;
    int requests;
    size_t sessions_left;
  };
  for (const Case c : {Case{503, 3, 1}, Case{429, 3, 1}, Case{400, 1, 0}, Case{403, 1, 0}}) {
    SCOPED_TRACE(c.status);
    uploader_ = std::make_unique<Uploader>(client_, UploaderOptions{.retry_step = std::chrono::milliseconds(5)});
    api_.SetResponse("/ai/assets", c.status, R"({"message":"no","code":"SOME_CODE"})");
    const size_t before = api_.Requests().size();
    auto r = Upload(MakeFile(kKiB));
    ASSERT_FALSE(r);
    const JSError* js = r.error().FindJS();
    ASSERT_TRUE(js);
    EXPECT_EQ(js->HttpCode, c.status);
    EXPECT_EQ(static_cast<int>(api_.Requests().size() - before), c.requests);
    EXPECT_EQ(uploader_->SessionCount(), c.sessions_left);
  }
}

TEST(UploadRetry, Classification) {
  auto js = [](std::string code, int64_t http) {
    JSError e = NewJSError(code);
    e.HttpCode = http;
    return Error(e);
  };
  EXPECT_TRUE(TranscriptionRetryable(js("networkError", 0)));
  EXPECT_TRUE(TranscriptionRetryable(js("requestTimeoutError", 0)));
  EXPECT_TRUE(TranscriptionRetryable(js("", 502)));
  EXPECT_FALSE(TranscriptionRetryable(js("", 403)));
  EXPECT_FALSE(TranscriptionRetryable(js("uploadFileError", 0)));
  EXPECT_TRUE(TranscriptionRetryable(Error::New("signed upload failed (403): denied")));
  EXPECT_FALSE(TranscriptionRetryable(Error::New("signed upload failed (404): gone")));
  EXPECT_TRUE(TranscriptionRetryable(ErrDeadlineExceeded()));
  EXPECT_FALSE(TranscriptionRetryable(NewJSError("networkError").Wrap(ErrCanceled())));
  EXPECT_EQ(StorageStatus(NewJSError("uploadFileError").Wrap(Error::New("signed upload failed (429): slow"))), 429);
}

TEST(UploadReporter, DoneIsClampedAndNeverDecreases) {
  std::vector<int64_t> done;
  AssetReporter rep([&](std::string_view, int64_t, int64_t d, int64_t, int64_t) { done.push_back(d); }, "uploading",
                    100);
  rep.Report(150, true);
  rep.Report(40, true);
  EXPECT_EQ(done, (std::vector<int64_t>{0, 100, 100}));
}

}  // namespace
}  // namespace corvida::transcribe
