#include "utils/escape.h"

#include <cstdint>
#include <string_view>

#include "utils/filename.h"
#include "utils/utf8.h"

namespace corvida::escape {
namespace {

constexpr int kMaxIterations = 1'000'000;
constexpr std::string_view kCannotTruncate = "cannot truncate to satisfy max path length with given constraints";

// A piece of a segment that is shortened as a whole, one code point at a time.
struct Unit {
  size_t seg = 0;
  std::string text;
  std::vector<uint32_t> ends;  // ends[k]: byte length of the first k + 1 code points
  size_t kept = 0;             // code points still in the path
  int priority = 0;
  bool never_trim = false;
  bool is_ext = false;

  size_t Bytes() const { return kept == 0 ? 0 : ends[kept - 1]; }
  std::string_view Kept() const { return std::string_view(text).substr(0, Bytes()); }
};

Unit MakeUnit(size_t seg, std::string_view text, int priority, bool never_trim, bool is_ext) {
  Unit u;
  u.seg = seg;
  u.text = std::string(text);
  for (size_t i = 0; i < text.size();) {
    i += utils::utf8::SequenceLength(text, i);
    u.ends.push_back(static_cast<uint32_t>(i));
  }
  u.kept = u.ends.size();
  u.priority = priority;
  u.never_trim = never_trim;
  u.is_ext = is_ext;
  return u;
}

void AppendSegmentUnits(size_t index, const PathSegment& seg, std::vector<Unit>& out) {
  if (!seg.Parts.empty()) {
    std::vector<Unit> units;
    for (const NamePart& part : seg.Parts) {
      std::string text = part.NeverTrim ? part.Text : utils::RemoveIllegalFilenameChars(utils::CleanPath(part.Text));
      units.push_back(MakeUnit(index, text, part.Priority, part.NeverTrim, false));
    }
    if (seg.IsFile) {
      std::string ext = seg.FileExt;
      if (ext.empty()) {
        std::string joined;
        size_t total = 0;
        for (const Unit& u : units) {
          joined += u.text;
          total += u.ends.size();
        }
        ext = std::string(utils::FileExt(joined));
        if (!ext.empty()) {
          // Keep only the code points in front of the extension.
          const size_t cut = total - utils::utf8::Count(ext);
          std::vector<Unit> before;
          size_t pos = 0;
          for (const Unit& u : units) {
            if (pos >= cut && !u.ends.empty()) break;
            const size_t n = std::min(u.ends.size(), cut - std::min(pos, cut));
            before.push_back(MakeUnit(index, std::string_view(u.text).substr(0, n ? u.ends[n - 1] : 0), u.priority,
                                      u.never_trim, false));
            pos += u.ends.size();
          }
          units = std::move(before);
        }
      }
      units.push_back(MakeUnit(index, ext, 0, true, true));
    }
    for (Unit& u : units) out.push_back(std::move(u));
    return;
  }

  std::string name = seg.NeverTrim ? seg.Name : utils::RemoveIllegalFilenameChars(seg.Name);
  if (!seg.IsFile) {
    if (!name.empty()) out.push_back(MakeUnit(index, name, seg.Priority, seg.NeverTrim, false));
    return;
  }
  const std::string ext = seg.FileExt.empty() ? std::string(utils::FileExt(name)) : seg.FileExt;
  if (name.ends_with(ext)) name.resize(name.size() - ext.size());
  if (!name.empty()) out.push_back(MakeUnit(index, name, seg.Priority, seg.NeverTrim, false));
  if (!ext.empty()) out.push_back(MakeUnit(index, ext, 0, true, true));
}

// The path as a list of segments. Tracks the byte length of the cleaned path
// while units are shortened, recomputing it from scratch only when a change
// can alter how cleaning treats the path.
class Layout {
 public:
  Layout(size_t segments, std::vector<Unit> units)
      : units_(std::move(units)), seg_bytes_(segments, 0), seg_has_slash_(segments, 0), survives_(segments, 0) {
    for (const Unit& u : units_) {
      seg_bytes_[u.seg] += u.Bytes();
      if (u.text.find('/') != std::string::npos) seg_has_slash_[u.seg] = 1;
    }
    len_ = Measure();
  }

  size_t Length() const { return len_; }

  /// The unit to shorten next, or -1 when none may be shortened.
  long Pick() const {
    long best = -1;
    for (size_t i = 0; i < units_.size(); ++i) {
      const Unit& u = units_[i];
      if (u.never_trim || u.is_ext || u.kept == 0) continue;
      if (best < 0) {
        best = static_cast<long>(i);
        continue;
      }
      const Unit& b = units_[static_cast<size_t>(best)];
      if (u.priority > b.priority || (u.priority == b.priority && u.kept > b.kept)) best = static_cast<long>(i);
    }
    return best;
  }

  /// Removes the last code point of unit `i`.
  void Shorten(size_t i) {
    Unit& u = units_[i];
    const size_t s = u.seg;
    const bool was_plain = IsPlainElement(s);
    const size_t before = u.Bytes();
    --u.kept;
    const size_t delta = before - u.Bytes();
    seg_bytes_[s] -= delta;
    // A segment without a slash is one element of the path. While it stays an
    // ordinary name (not empty, "." or ".."), cleaning treats it the same way,
    // so the cleaned path shrinks by exactly the removed bytes if the element
    // is in it, and not at all if a later ".." removed it.
    if (was_plain && IsPlainElement(s)) {
      if (survives_[s]) len_ -= delta;
    } else {
      len_ = Measure();
    }
  }

  /// Joins the segment texts like a path join: empty segments are skipped and
  /// the result is cleaned; nothing at all gives "".
  std::string Join() const {
    std::string joined;
    bool any = false;
    for (size_t s = 0; s < seg_bytes_.size(); ++s) {
      if (seg_bytes_[s] == 0) continue;
      if (any) joined.push_back('/');
      joined += SegmentText(s);
      any = true;
    }
    return any ? utils::CleanPath(joined) : std::string();
  }

 private:
  std::string SegmentText(size_t s) const {
    std::string t;
    t.reserve(seg_bytes_[s]);
    for (const Unit& u : units_) {
      if (u.seg == s) t += u.Kept();
    }
    return t;
  }

  bool IsPlainElement(size_t s) const {
    if (seg_has_slash_[s] || seg_bytes_[s] == 0) return false;
    if (seg_bytes_[s] > 2) return true;
    const std::string t = SegmentText(s);
    return t != "." && t != "..";
  }

  // Byte length of the cleaned, joined path, with the same element rules as
  // utils::CleanPath; records which single-element segments remain in it.
  size_t Measure() {
    struct Elem {
      size_t bytes;
      size_t seg;
      bool single;
    };
    std::fill(survives_.begin(), survives_.end(), 0);
    std::vector<Elem> stack;
    size_t floor = 0;  // leading ".." elements of a relative path stay
    bool any = false;
    bool rooted = false;
    for (size_t s = 0; s < seg_bytes_.size(); ++s) {
      if (seg_bytes_[s] == 0) continue;
      const std::string text = SegmentText(s);
      if (!any) rooted = text.front() == '/';
      any = true;
      const bool single = !seg_has_slash_[s];
      for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view elem = std::string_view(text).substr(start, end - start);
        start = end + 1;
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
          if (stack.size() > floor) {
            stack.pop_back();
          } else if (!rooted) {
            stack.push_back({2, s, false});
            floor = stack.size();
          }
          continue;
        }
        stack.push_back({elem.size(), s, single});
      }
    }
    if (!any) return 0;
    size_t len = rooted ? 1 : 0;
    for (const Elem& e : stack) {
      len += e.bytes;
      if (e.single) survives_[e.seg] = 1;
    }
    if (stack.size() > 1) len += stack.size() - 1;
    if (!rooted && stack.empty()) len = 1;  // "."
    return len;
  }

  std::vector<Unit> units_;
  std::vector<size_t> seg_bytes_;
  std::vector<char> seg_has_slash_;
  std::vector<char> survives_;  // from the last Measure; valid while segments stay plain
  size_t len_ = 0;
};

}  // namespace

Result<std::string> JoinWithTruncation(const std::vector<PathSegment>& segments, int max_len) {
  std::vector<Unit> units;
  for (size_t i = 0; i < segments.size(); ++i) AppendSegmentUnits(i, segments[i], units);
  const size_t limit = static_cast<size_t>(max_len < 1 ? kDefaultMaxPathLen : max_len);

  Layout layout(segments.size(), std::move(units));
  if (layout.Length() <= limit) return layout.Join();
  for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
    const long next = layout.Pick();
    if (next < 0) break;
    layout.Shorten(static_cast<size_t>(next));
    if (layout.Length() <= limit) return utils::CleanPath(layout.Join());
  }
  return Fail(Error::New(std::string(kCannotTruncate)));
}

}  // namespace corvida::escape
