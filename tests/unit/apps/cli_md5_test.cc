// `corvida md5` through the real client and desktop program: copies made,
// progress shown, failures explained, each on its own line.

#include <algorithm>

#include "cli_program.h"
#include "support/temp_dir.h"
#include "utils/files.h"

namespace corvida::cli {
namespace {

namespace fs = std::filesystem;
using corvida::testing::PatternBytes;
using corvida::testing::ReadFile;
using corvida::testing::WriteFile;

using CliMD5 = CliProgram;

TEST_F(CliMD5, CopiesEachFileAndSaysWhyAMissingOneFailed) {
  corvida::testing::TempDir work;
  const std::string a = PatternBytes(3 << 20), b = "tiny";
  WriteFile(work / "a.mp4", a);
  WriteFile(work / "b.mp4", b);
  const fs::path missing = work / "missing.mp4";

  auto r = Run({"md5", (work / "a.mp4").string(), (work / "b.mp4").string(), missing.string()});
  EXPECT_FALSE(r.status.signaled) << r.out << r.err;
  const std::string copy_a = (work / "[MD5]a.mp4").string(), copy_b = (work / "[MD5]b.mp4").string();
  EXPECT_NE(r.out.find((work / "a.mp4").string() + " completed -> " + copy_a + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find((work / "b.mp4").string() + " completed -> " + copy_b + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(missing.string() + " failed -> Failed to alter MD5, please try again later\n"), std::string::npos)
      << r.out;
  // Progress lines go to standard error, ending at 100%.
  EXPECT_NE(r.err.find((work / "a.mp4").string() + " running 100%"), std::string::npos) << r.err;

  const std::string got_a = ReadFile(copy_a), got_b = ReadFile(copy_b);
  ASSERT_EQ(got_a.size(), a.size() + 1);
  EXPECT_EQ(got_a.substr(0, a.size()), a);
  EXPECT_NE(utils::MD5(got_a), utils::MD5(a));
  ASSERT_EQ(got_b.size(), b.size() + 1);
  EXPECT_EQ(got_b.substr(0, b.size()), b);
  EXPECT_FALSE(fs::exists(work / "[MD5]missing.mp4"));

  // Quiet: the same result lines, no progress.
  auto q = Run({"--quiet", "md5", (work / "b.mp4").string()});
  EXPECT_EQ(q.status.code, 0) << q.out << q.err;
  EXPECT_EQ(q.out, (work / "b.mp4").string() + " completed -> " + (work / "[MD5]b(1).mp4").string() + "\n");
  EXPECT_EQ(q.err.find("running"), std::string::npos) << q.err;
}

}  // namespace
}  // namespace corvida::cli
