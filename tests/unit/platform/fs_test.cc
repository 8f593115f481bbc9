#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fs.h"
#include "platform/locale.h"
#include "support/temp_dir.h"

namespace corvida::platform {
namespace {

using corvida::testing::ReadFile;
using corvida::testing::TempDir;

// Lowers the file-size limit so that the next large write fails with EFBIG,
// as a full disk would; restores it afterwards.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, SIG_IGN);
    rlimit l{bytes, old_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &l);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, SIG_DFL);
  }

 private:
  rlimit old_{};
};

unsigned Mode(const std::filesystem::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(PlatformFs, AtomicWriteCreatesPrivateFileAndFolder) {
  TempDir tmp;
  auto file = tmp / "a/b/prefs.yaml";
  ASSERT_TRUE(WriteFileAtomic(file, "one"));
  EXPECT_EQ(ReadFile(file), "one");
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(tmp / "a/b"), 0700u);
  ASSERT_TRUE(WriteFileAtomic(file, "two"));
  EXPECT_EQ(ReadFile(file), "two");
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp / "a/b"), {}), 1);
}

TEST(PlatformFs, FailedWriteLeavesOldContentAndNoDebris) {
  TempDir tmp;
  auto file = tmp / "kv.json";
  ASSERT_TRUE(WriteFileAtomic(file, "old content"));
  Status s;
  {
    FileSizeLimit limit(64);
    s = WriteFileAtomic(file, std::string(4096, 'x'));
  }
  EXPECT_FALSE(s);
  EXPECT_EQ(ReadFile(file), "old content");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
}

TEST(PlatformFs, KilledWriterNeverLeavesHalfAFile) {
  TempDir tmp;
  auto file = tmp / "prefs.yaml";
  const std::string old_text(1 << 20, 'o');
  ASSERT_TRUE(WriteFileAtomic(file, old_text));
  const std::string new_text(8 << 20, 'n');
  // Kill writers at different moments; every survivor state is whole.
  for (int delay_us : {0, 200, 1000, 3000, 10000}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) (void)WriteFileAtomic(file, new_text);
    }
    usleep(static_cast<useconds_t>(delay_us));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    auto got = ReadFile(file);
    EXPECT_TRUE(got == old_text || got == new_text) << "size " << got.size();
  }
}

TEST(PlatformFs, PrivateDirRefusesForeignOrLinkedFolders) {
  TempDir tmp;
  auto real = tmp / "real";
  ASSERT_TRUE(EnsurePrivateDir(real));
  EXPECT_EQ(Mode(real), 0700u);
  chmod(real.c_str(), 0755);
  ASSERT_TRUE(EnsurePrivateDir(real));
  EXPECT_EQ(Mode(real), 0700u);
  std::filesystem::create_directory_symlink(real, tmp / "link");
  EXPECT_FALSE(EnsurePrivateDir(tmp / "link"));
}

TEST(PlatformLocale, SystemLanguageTagFromEnvironment) {
  struct Case {
    const char* lc_all;
    const char* lang;
    std::string want;
  };
  const Case cases[] = {
      {"", "en_US.UTF-8", "en-US"},
      {"zh_CN.UTF-8", "en_US.UTF-8", "zh-CN"},
      {"", "de_DE@euro", "de-DE"},
      {"", "fr", "fr"},
      {"C", "C.UTF-8", "en-US"},
      {"", "", "en-US"},
  };
  for (const auto& c : cases) {
    setenv("LC_ALL", c.lc_all, 1);
    unsetenv("LC_MESSAGES");
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(SystemLanguageTag(), c.want) << c.lc_all << "/" << c.lang;
  }
  unsetenv("LC_ALL");
  unsetenv("LANG");
}

}  // namespace
}  // namespace corvida::platform
