#include "utils/escape.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/filename.h"

namespace corvida::escape {
namespace {

constexpr const char* kCannotTruncate = "cannot truncate to satisfy max path length with given constraints";

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

PathSegment Dir(std::string name) {
  PathSegment s;
  s.Name = std::move(name);
  s.NeverTrim = true;
  return s;
}

PathSegment File(std::vector<NamePart> parts, std::string ext = "") {
  PathSegment s;
  s.Parts = std::move(parts);
  s.IsFile = true;
  s.FileExt = std::move(ext);
  return s;
}

PathSegment Named(std::string name, int priority = 0, bool is_file = false) {
  PathSegment s;
  s.Name = std::move(name);
  s.Priority = priority;
  s.IsFile = is_file;
  return s;
}

TEST(JoinWithTruncationTest, Table) {
  struct Case {
    const char* what;
    std::vector<PathSegment> segments;
    int max_len;
    std::string want;
  };
  PathSegment plain_parts;
  plain_parts.Parts = {{"aaa", 1, false}, {"bbbbb", 1, false}};
  const std::vector<NamePart> prioritised = {{"aaaaaa", 2, false}, {"-", 0, true}, {"bbbbbb", 1, false}};
  const Case cases[] = {
      {"fits: joined and cleaned only", {Dir("/downloads/"), Named("video.mp4", 0, true)}, 240,
       "/downloads/video.mp4"},
      {"highest priority shortened first", {Dir("dir"), File(prioritised, ".mp4")}, 19, "dir/aaaa-bbbbbb.mp4"},
      {"next priority once the first is empty", {Dir("dir"), File(prioritised, ".mp4")}, 14, "dir/-bbbbb.mp4"},
      {"equal priority: the longer first", {plain_parts}, 6, "aaabbb"},
      {"equal priority and length: the first", {plain_parts}, 5, "aabbb"},
      {"name cleaned, extension taken from it", {Named("My:Video.mp4", 0, true)}, 8, "MyVi.mp4"},
      {"parts cut in front of the extension found in them",
       {File({{"Title.m", 2, false}, {"p4", 1, false}})}, 7, "Tit.mp4"},
      {"a title cannot climb out of its folder", {Dir("/dl"), File({{"../../etc/passwd", 1, false}}, ".txt")}, 240,
       "/dl/....etcpasswd.txt"},
      {"a segment shortened to nothing disappears", {Dir("dir"), Named("sub", 5), Named("f.mp4", 0, true)}, 9,
       "dir/f.mp4"},
      {"limit below 1 means 240", {Named(std::string(300, 'a'))}, 0, std::string(240, 'a')},
      {"never-trim part kept verbatim", {File({{"a<b>", 0, true}, {"cccc", 0, false}}, ".txt")}, 10,
       "a<b>cc.txt"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = JoinWithTruncation(c.segments, c.max_len);
    ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST(JoinWithTruncationTest, LongChineseTitleShortenedAloneKeepingExtensionAndSuffix) {
  const std::string title = Repeat("字", 300);
  const std::vector<PathSegment> segments = {
      Dir("/home/user/视频"),
      File({{title, 2, false}, {" - ", 0, true}, {"作者名", 1, false}, {".zh-Hans", 0, true}}, ".srt"),
  };
  Result<std::string> got = JoinWithTruncation(segments, 240);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_LE(got->size(), 240u);
  // One character (3 bytes) fewer removed would not fit.
  EXPECT_GT(got->size(), 237u);
  const std::string prefix = "/home/user/视频/";
  const std::string suffix = " - 作者名.zh-Hans.srt";
  ASSERT_TRUE(got->starts_with(prefix)) << *got;
  ASSERT_TRUE(got->ends_with(suffix)) << *got;
  const std::string kept = got->substr(prefix.size(), got->size() - prefix.size() - suffix.size());
  EXPECT_FALSE(kept.empty());
  EXPECT_TRUE(title.starts_with(kept));
}

TEST(JoinWithTruncationTest, LengthIsCountedInBytes) {
  const std::string ascii = "abcdefghij";     // 10 code points, 10 bytes
  const std::string chinese = Repeat("中", 10);  // 10 code points, 30 bytes
  Result<std::string> a = JoinWithTruncation({File({{ascii, 1, false}}, ".mp4")}, 12);
  Result<std::string> c = JoinWithTruncation({File({{chinese, 1, false}}, ".mp4")}, 12);
  ASSERT_TRUE(a && c);
  EXPECT_EQ(*a, "abcdefgh.mp4");     // 2 characters removed
  EXPECT_EQ(*c, Repeat("中", 2) + ".mp4");  // 8 characters removed
}

TEST(JoinWithTruncationTest, FailsWhenNothingMayBeShortened) {
  const std::vector<std::vector<PathSegment>> cases = {
      {Dir("/very/long/folder"), File({{"never trimmed title", 0, true}}, ".mp4")},
      {Named("verylongname.mp4", 0, true)},  // only the protected extension...
  };
  std::vector<PathSegment> only_ext = {File({}, ".mp4")};
  for (const auto& segments : cases) {
    std::vector<PathSegment> s = segments;
    s.back().NeverTrim = true;
    Result<std::string> got = JoinWithTruncation(s, 5);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), kCannotTruncate);
  }
  Result<std::string> got = JoinWithTruncation(only_ext, 3);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), kCannotTruncate);
}

TEST(JoinWithTruncationTest, StopsAfterAMillionRemovals) {
  // "d/" + title: the path fits after exactly len - 238 removals.
  Result<std::string> within = JoinWithTruncation({Dir("d"), Named(std::string(1'000'238, 'a'))}, 240);
  ASSERT_TRUE(within) << within.error().Text();
  EXPECT_EQ(*within, "d/" + std::string(238, 'a'));

  Result<std::string> beyond = JoinWithTruncation({Dir("d"), Named(std::string(1'000'239, 'a'))}, 240);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().Text(), kCannotTruncate);
}

// ---- the same algorithm written plainly: rebuild and re-clean the whole
// path after every removed code point; the fast version must agree ----

struct RefUnit {
  size_t seg;
  std::vector<std::string> cps;
  int priority;
  bool fixed;
};

std::vector<std::string> CodePoints(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;  // inputs are valid UTF-8
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string RefPath(const std::vector<RefUnit>& units, size_t segments) {
  std::vector<std::string> texts(segments);
  for (const RefUnit& u : units) {
    for (const std::string& cp : u.cps) texts[u.seg] += cp;
  }
  std::string joined;
  bool any = false;
  for (const std::string& t : texts) {
    if (t.empty()) continue;
    if (any) joined += '/';
    joined += t;
    any = true;
  }
  return any ? utils::CleanPath(joined) : "";
}

Result<std::string> Reference(const std::vector<PathSegment>& segments, int max_len) {
  std::vector<RefUnit> units;
  for (size_t i = 0; i < segments.size(); ++i) {
    const PathSegment& s = segments[i];
    if (!s.Parts.empty()) {
      for (const NamePart& p : s.Parts) {
        const std::string t =
            p.NeverTrim ? p.Text : utils::RemoveIllegalFilenameChars(utils::CleanPath(p.Text));
        units.push_back({i, CodePoints(t), p.Priority, p.NeverTrim});
      }
      if (s.IsFile) units.push_back({i, CodePoints(s.FileExt), 0, true});
      continue;
    }
    std::string name = s.NeverTrim ? s.Name : utils::RemoveIllegalFilenameChars(s.Name);
    if (s.IsFile && name.ends_with(s.FileExt)) name.resize(name.size() - s.FileExt.size());
    if (!name.empty()) units.push_back({i, CodePoints(name), s.Priority, s.NeverTrim});
    if (s.IsFile) units.push_back({i, CodePoints(s.FileExt), 0, true});
  }
  const size_t limit = static_cast<size_t>(max_len < 1 ? 240 : max_len);
  std::string path = RefPath(units, segments.size());
  if (path.size() <= limit) return path;
  for (int iteration = 0; iteration < 1'000'000; ++iteration) {
    RefUnit* best = nullptr;
    for (RefUnit& u : units) {
      if (u.fixed || u.cps.empty()) continue;
      if (!best || u.priority > best->priority || (u.priority == best->priority && u.cps.size() > best->cps.size())) {
        best = &u;
      }
    }
    if (!best) break;
    best->cps.pop_back();
    path = RefPath(units, segments.size());
    if (path.size() <= limit) return utils::CleanPath(path);
  }
  return Fail(Error::New(kCannotTruncate));
}

TEST(JoinWithTruncationTest, AgreesWithPlainRebuildOnRandomPaths) {
  // Dots, slashes and empty pieces make cleaning drop or merge elements while
  // pieces shrink; that is where keeping the length up to date can go wrong.
  const std::vector<std::string> trimmable = {"a", "bc", ".", "..", "中", "é", " ", "x.y", ":"};
  const std::vector<std::string> fixed = {"/", "..", ".", "a/", "/r", "q", "//", "../z", "字"};
  std::mt19937 rng(20240611);
  const auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  const auto text = [&](const std::vector<std::string>& alphabet) {
    std::string t;
    for (unsigned n = rng() % 7; n > 0; --n) t += pick(alphabet);
    return t;
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<PathSegment> segments(1 + rng() % 4);
    for (PathSegment& s : segments) {
      s.IsFile = rng() % 4 == 0;
      s.FileExt = s.IsFile ? ".x" : "";
      if (rng() % 2 == 0) {
        for (unsigned n = 1 + rng() % 3; n > 0; --n) {
          const bool never = rng() % 3 == 0;
          s.Parts.push_back({text(never ? fixed : trimmable), static_cast<int>(rng() % 3), never});
        }
      } else {
        s.NeverTrim = rng() % 3 == 0;
        s.Name = text(s.NeverTrim ? fixed : trimmable);
        s.Priority = static_cast<int>(rng() % 3);
      }
    }
    const int max_len = 1 + static_cast<int>(rng() % 30);
    Result<std::string> want = Reference(segments, max_len);
    Result<std::string> got = JoinWithTruncation(segments, max_len);
    ASSERT_EQ(got.has_value(), want.has_value()) << "round " << round;
    if (want) {
      ASSERT_EQ(*got, *want) << "round " << round;
    } else {
      ASSERT_EQ(got.error().Text(), want.error().Text()) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace corvida::escape
