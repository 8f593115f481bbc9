#include "telemetry/crash_report.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/fatal_signals.h"
#include "platform/subprocess.h"
#include "support/temp_dir.h"
#include "unit/telemetry/fakes.h"
#include "telemetry/service.h"

namespace corvida::telemetry {

using namespace std::chrono_literals;

// Outside the anonymous namespace: the crash report names these frames only
// when their symbols are exported.
constexpr const char* kCrashFileEnv = "TELEMETRY_TEST_CRASH_FILE";

// Writes through a pointer no mapping holds: a real SIGSEGV.
__attribute__((noinline, no_sanitize("address", "undefined"))) void Fault(volatile int* where) { *where = 1; }

// Runs only inside the child started by the test below.
TEST(CrashChild, FaultsWithSIGSEGV) {
  const char* file = std::getenv(kCrashFileEnv);
  if (!file) GTEST_SKIP() << "runs as the crashing child of CrashReportTest";
  ASSERT_TRUE(platform::InstallFatalSignalHandlers(file));
  Fault(reinterpret_cast<volatile int*>(uintptr_t{16}));
}

namespace {

TEST(CrashReportTest, ParsesWhatTheHandlerWrites) {
  auto r = ParseCrashReport("signal 11 SIGSEGV\ntime 1700000000\nstack:\n./a(f+0x1) [0x1]\n./a(g+0x2) [0x2]\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Signal, 11);
  EXPECT_EQ(r->SignalName, "SIGSEGV");
  EXPECT_EQ(r->Time, 1700000000);
  EXPECT_EQ(r->Stack, "./a(f+0x1) [0x1]\n./a(g+0x2) [0x2]\n");
  const auto e = CrashEvent(*r);
  EXPECT_EQ(e.Level, "fatal");
  ASSERT_EQ(e.Exceptions.size(), 1u);
  EXPECT_EQ(e.Exceptions[0].Type, "SIGSEGV");
  EXPECT_EQ(e.Extra["crashed_at"], "2023-11-14T22:13:20.000Z");

  for (const char* bad : {"", "garbage", "signal x SIGSEGV\n", "time 5\nstack:\n"}) EXPECT_FALSE(ParseCrashReport(bad)) << bad;
}

TEST(CrashReportTest, ARealCrashLeavesAReportThatTheNextStartSends) {
  testing::TempDir tmp;
  const auto crash_file = tmp / "crash-report";
  platform::ProcessOptions po;
  po.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=CrashChild.FaultsWithSIGSEGV"};
  // The sanitizer's own fault report (which ends in abort) is left out: the
  // child must end by the signal it took.
  po.env = {{kCrashFileEnv, crash_file.string()}, {"ASAN_OPTIONS", "handle_segv=0"}};
  po.pipe_stdout = false;
  po.pipe_stderr = false;
  auto child = platform::Process::Start(po);
  ASSERT_TRUE(child) << child.error().Text();
  auto status = child->Wait(Context::Background());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->signaled);
  EXPECT_EQ(status->code, 128 + 11);
  ASSERT_TRUE(std::filesystem::exists(crash_file));
  EXPECT_FALSE(std::filesystem::exists(crash_file.string() + ".tmp"));
  const std::string text = testing::ReadFile(crash_file);
  EXPECT_TRUE(text.starts_with("signal 11 SIGSEGV\ntime ")) << text;
  EXPECT_NE(text.find("stack:\n"), std::string::npos);
  EXPECT_NE(text.find("FaultsWithSIGSEGV"), std::string::npos) << "the stack names the faulting test: " << text;

  // The next start.
  testing::FakeSentry sentry;
  SentryOptions so;
  so.dsn = sentry.DSN();
  so.random = [] { return 0.0; };
  ServiceParts parts;
  parts.crashes = SentryClient::New(so).value();
  TelemetryService svc(std::move(parts));
  EXPECT_TRUE(SendPendingCrashReport(crash_file, [&](const SentryEvent& e) { svc.CaptureEvent(e); }));
  EXPECT_FALSE(std::filesystem::exists(crash_file));
  ASSERT_TRUE(svc.FlushCrashReports(5s));
  const auto envs = sentry.Envelopes();
  ASSERT_EQ(envs.size(), 1u);
  EXPECT_EQ(envs[0].event["level"], "fatal");
  EXPECT_EQ(envs[0].event["exception"]["values"][0]["type"], "SIGSEGV");
  EXPECT_NE(envs[0].event["extra"]["stack"].get<std::string>().find("FaultsWithSIGSEGV"), std::string::npos);
  // Nothing is left to send twice.
  EXPECT_FALSE(SendPendingCrashReport(crash_file, [&](const SentryEvent& e) { svc.CaptureEvent(e); }));
}

}  // namespace
}  // namespace corvida::telemetry
