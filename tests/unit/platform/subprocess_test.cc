#include <gtest/gtest.h>

#include <thread>

#include "platform/subprocess.h"

namespace corvida::platform {
namespace {

using namespace std::chrono_literals;

TEST(Subprocess, RunCollectsOutputsAndExitCode) {
  auto r = platform::Run(Context::Background(), {.argv = {"sh", "-c", "printf out; printf err >&2; exit 3"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->status.ok());
}

TEST(Subprocess, ArgumentsAreNeverInterpretedByAShell) {
  auto r = platform::Run(Context::Background(), {.argv = {"printf", "%s|", "a b", "$(id)", "; rm -rf /"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b|$(id)|; rm -rf /|");
}

TEST(Subprocess, MissingProgramFailsToStart) {
  auto r = Process::Start({.argv = {"corvida-no-such-program"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "exec: \"corvida-no-such-program\": executable file not found in $PATH");
}

TEST(Subprocess, CancelKillsTheWholeGroup) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The child ignores SIGTERM and starts a grandchild that holds the pipe open.
  auto p = Process::Start({.argv = {"sh", "-c", "trap '' TERM; sleep 60 & echo started; wait"}});
  ASSERT_TRUE(p);
  char buf[16];
  auto n = p->Stdout().Read(buf);
  ASSERT_TRUE(n);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c.Cancel();
  });
  auto st = p->Wait(ctx);
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(ErrCanceled()));
  // The pipe reaches EOF: nothing of the group survived to hold it open.
  std::string rest;
  for (;;) {
    auto m = p->Stdout().Read(buf);
    ASSERT_TRUE(m);
    if (*m == 0) break;
    rest.append(buf, *m);
  }
  EXPECT_EQ(rest, "");
}

TEST(Subprocess, StdinPipeAndEnvironment) {
  auto p = Process::Start({.argv = {"sh", "-c", "read line; printf '%s-%s' \"$line\" \"$CORVIDA_T\""},
                           .env = {{"CORVIDA_T", "v"}},
                           .pipe_stdin = true});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Stdin().Write("hello\n"));
  p->CloseStdin();
  char buf[64];
  std::string out;
  for (;;) {
    auto n = p->Stdout().Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_EQ(out, "hello-v");
  auto st = p->Wait(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ok());
}

TEST(Subprocess, DeadlineEndsRun) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  auto r = platform::Run(ctx, {.argv = {"sleep", "30"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrDeadlineExceeded()));
}

}  // namespace
}  // namespace corvida::platform
