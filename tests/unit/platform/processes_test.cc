#include "platform/processes.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/subprocess.h"
#include "support/temp_dir.h"

namespace corvida::platform {
namespace {

namespace fs = std::filesystem;

TEST(ProcessesTest, AChildIsListedWithItsExecutableAndName) {
  testing::TempDir tmp;
  // A name longer than the kernel keeps, on a real executable.
  const fs::path exe = tmp / "a-rather-long-program-name";
  fs::copy_file("/bin/sleep", exe);
  fs::permissions(exe, fs::perms::owner_all);
  auto child = Process::Start({.argv = {exe.string(), "60"}, .pipe_stdout = false, .pipe_stderr = false});
  ASSERT_TRUE(child) << child.error().Text();

  auto list = ListOwnProcesses();
  auto it = std::find_if(list.begin(), list.end(), [&](const ProcessEntry& e) { return e.pid == child->Pid(); });
  ASSERT_NE(it, list.end());
  EXPECT_EQ(it->exe, fs::canonical(exe));
  EXPECT_EQ(it->comm, "a-rather-long-p");

  // Replaced while running: still the same program, without the kernel's note.
  fs::remove(exe);
  list = ListOwnProcesses();
  it = std::find_if(list.begin(), list.end(), [&](const ProcessEntry& e) { return e.pid == child->Pid(); });
  ASSERT_NE(it, list.end());
  EXPECT_EQ(it->exe, fs::canonical(tmp.path()) / "a-rather-long-program-name");
  child->Terminate();

  EXPECT_TRUE(ListOwnProcesses(tmp / "no-proc-here").empty());
}

}  // namespace
}  // namespace corvida::platform
