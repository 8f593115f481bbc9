#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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

TEST(Subprocess, RunKeepsAtMostMaxOutputOfEachStream) {
  ProcessOptions o;
  o.argv = {"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; exit 0"};
  o.max_output = 1000;
  auto r = platform::Run(Context::Background(), o);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->out.size(), 1000u);  // the rest was read and dropped: the child was not blocked
  EXPECT_EQ(r->err.size(), 1000u);
  EXPECT_TRUE(r->status.ok());
}

TEST(Subprocess, ArgumentsAreNeverInterpretedByAShell) {
  auto r = platform::Run(Context::Background(), {.argv = {"printf", "%s|", "a b", "$(id)", "; rm -rf /"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b|$(id)|; rm -rf /|");
}

// A child gets descriptors 0-2 only, whatever the program has open (even
// without close-on-exec), and none of the program's own variables.
TEST(Subprocess, ChildSeesOnlyItsStandardDescriptorsAndNoOwnVariables) {
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);  // deliberately inheritable
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  ::setenv("CORVIDA_TEST_TOKEN", "s3cret", 1);
  ::setenv("CORVIDA_SENTRY_DSN", "https://key@example.invalid/1", 1);
  ::setenv("SUBPROCESS_TEST_PLAIN", "kept", 1);
  auto r = platform::Run(Context::Background(),
                         {.argv = {"sh", "-c", "ls /proc/self/fd; echo ---; env"},
                          .env = {{"CORVIDA_GIVEN", "on purpose"}}});
  ::unsetenv("CORVIDA_TEST_TOKEN");
  ::unsetenv("CORVIDA_SENTRY_DSN");
  ::unsetenv("SUBPROCESS_TEST_PLAIN");
  ::close(leaky[0]);
  ::close(leaky[1]);
  ::close(sock);
  ASSERT_TRUE(r) << r.error().Text();
  const std::string fds = r->out.substr(0, r->out.find("---"));
  const std::string env = r->out.substr(r->out.find("---"));
  // ls opens one descriptor of its own to read the folder.
  std::vector<std::string> listed;
  std::istringstream in(fds);
  for (std::string fd; in >> fd;) listed.push_back(fd);
  ASSERT_GE(listed.size(), 3u) << fds;
  EXPECT_LE(listed.size(), 4u) << fds;
  EXPECT_EQ(listed[0], "0");
  EXPECT_EQ(listed[1], "1");
  EXPECT_EQ(listed[2], "2");
  EXPECT_EQ(env.find("s3cret"), std::string::npos) << env;
  EXPECT_EQ(env.find("CORVIDA_SENTRY_DSN"), std::string::npos) << env;
  EXPECT_NE(env.find("SUBPROCESS_TEST_PLAIN=kept"), std::string::npos) << env;
  EXPECT_NE(env.find("CORVIDA_GIVEN=on purpose"), std::string::npos) << env;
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

// Reads one line from the pipe (the pid a helper printed).
std::string ReadLine(io::Reader& r) {
  std::string line;
  char c;
  while (true) {
    auto n = r.Read({&c, 1});
    if (!n || *n == 0 || c == '\n') return line;
    line += c;
  }
}

// Makes this process the reaper of orphaned descendants for the scope, so a
// test can collect a grandchild's exit status after its parent is gone.
struct SubreaperScope {
  SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Waits (bounded) for an orphan that came to us; nullopt when it is still
// running at the bound (it is then killed so the test does not leak it).
std::optional<int> ReapOrphan(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return st;
    if (r < 0) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

// The helper role of the test binary, run in a process of its own by
// ChildDiesWhenTheProgramIsKilled: it starts `sleep` through the API, says
// its pid and waits to be killed.
TEST(SubprocessHelper, StartSleepAndWait) {
  if (!std::getenv("CORVIDA_SUBPROCESS_HELPER")) GTEST_SKIP() << "helper role only";
  // Started from a thread that ends at once: the child must not care.
  std::optional<Process> child;
  std::thread([&] {
    auto p = Process::Start({.argv = {"sleep", "600"}, .pipe_stdout = false, .pipe_stderr = false});
    if (p) child.emplace(std::move(*p));
  }).join();
  if (!child) std::_Exit(2);
  std::printf("pid=%d\n", child->Pid());
  std::fflush(stdout);
  for (;;) ::pause();
}

TEST(Subprocess, ChildDiesWhenTheProgramIsKilled) {
  SubreaperScope reaper;
  auto helper = Process::Start({.argv = {"/proc/self/exe", "--gtest_filter=SubprocessHelper.StartSleepAndWait"},
                                .env = {{"CORVIDA_SUBPROCESS_HELPER", "1"}},
                                .pipe_stderr = false});
  ASSERT_TRUE(helper) << helper.error().Text();
  std::string line;  // the test framework prints its own lines first
  for (int i = 0; i < 100 && !line.starts_with("pid="); ++i) line = ReadLine(helper->Stdout());
  ASSERT_TRUE(line.starts_with("pid=")) << line;
  const pid_t sleeper = std::stoi(line.substr(4));
  ::kill(helper->Pid(), SIGKILL);
  auto st = helper->Wait(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->signaled);
  // The orphan comes to us (subreaper): it must have been killed, not left running.
  auto orphan = ReapOrphan(sleeper);
  ASSERT_TRUE(orphan) << "sleep " << sleeper << " survived its parent";
  EXPECT_TRUE(WIFSIGNALED(*orphan) && WTERMSIG(*orphan) == SIGKILL);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(sleeper)));
}

TEST(Subprocess, ChildOutlivesTheThreadThatStartedIt) {
  std::optional<Process> child;
  pid_t tid = 0;
  std::thread([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    auto p = Process::Start({.argv = {"sh", "-c", "read x; exit 7"}, .pipe_stdin = true});
    if (p) child.emplace(std::move(*p));
  }).join();
  ASSERT_TRUE(child);
  // Once the thread's task is gone, a death signal tied to it would have been sent.
  const auto task = "/proc/self/task/" + std::to_string(tid);
  for (int i = 0; i < 1000 && std::filesystem::exists(task); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(std::filesystem::exists(task));
  ASSERT_TRUE(child->Stdin().Write("go\n"));
  child->CloseStdin();
  auto st = child->Wait(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->signaled);
  EXPECT_EQ(st->code, 7);
}

// A task end of each kind takes the child's whole group along: a grandchild
// started in the background is killed too.
TEST(Subprocess, EveryEndKillsTheGrandchild) {
  struct Case {
    const char* name;
    const char* script;
    bool cancel;
    bool timeout;
  };
  const Case cases[] = {
      {"normal exit", "sleep 600 & echo $!; exit 0", false, false},
      {"failure", "sleep 600 & echo $!; exit 3", false, false},
      {"cancel", "trap '' TERM; sleep 600 & echo $!; wait", true, false},
      {"time-out", "sleep 600 & echo $!; wait", false, true},
  };
  SubreaperScope reaper;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [cctx, cancel] = Context::WithCancel(Context::Background());
    auto [tctx, tcancel] = Context::WithTimeout(Context::Background(), c.timeout ? 200ms : 600s);
    auto p = Process::Start({.argv = {"sh", "-c", c.script}});
    ASSERT_TRUE(p);
    const std::string line = ReadLine(p->Stdout());
    ASSERT_FALSE(line.empty());
    const pid_t grandchild = std::stoi(line);
    if (c.cancel) cancel.Cancel();
    auto st = p->Wait(c.cancel ? cctx : tctx);
    EXPECT_EQ(static_cast<bool>(st), !c.cancel && !c.timeout);
    auto orphan = ReapOrphan(grandchild);
    ASSERT_TRUE(orphan) << "grandchild " << grandchild << " survived";
    EXPECT_TRUE(WIFSIGNALED(*orphan));
  }
}

TEST(Subprocess, ExecFailureIsReported) {
  auto dir = std::filesystem::temp_directory_path() / ("corvida-exec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto script = dir / "broken";
  std::ofstream(script) << "#!/corvida/no/such/interpreter\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto p = Process::Start({.argv = {script.string()}});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "exec " + script.string() + ": No such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvida::platform
