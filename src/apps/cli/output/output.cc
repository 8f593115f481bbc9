/*
 * Turns results and progress into text. Most free functions only build strings, and the reporter
 * composes its lines from them. A reporter update takes the mutex, finds the task by id, changes
 * its fields and calls Redraw, which rewrites the block on a terminal or appends changed lines to
 * a log. Drawing starts with StartTask and ends with StopAll; updates for unknown ids are ignored.
 * Helpers that run under the lock must not take it again, since the mutex is not recursive.
 */
#include "apps/cli/output/output.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "platform/terminal.h"

namespace corvida::cli::output {
namespace {

// Code points of UTF-8 text: every byte that does not continue a sequence.
size_t CodePoints(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Byte offset of the first `n` code points.
size_t PrefixBytes(std::string_view s, size_t n) {
  // The cut falls where the code point after the first `n` begins, so no sequence is split: "éa"
  // with n = 1 gives 2. Shorter text gives its whole size.
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) return i;
      ++seen;
    }
  }
  return s.size();
}

}  // namespace

void PrintJSON(const nlohmann::json& value) {
  // Invalid UTF-8 is replaced here; the library's default handler would throw on it.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string formatBytes(int64_t n) {
  if (n < 0) n = 0;
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  // 1536 / 1024 = 1.5 needs no further step and prints "1.5 KB". The bound on `unit` keeps huge
  // sizes in PB instead of reading past the table.
  double v = static_cast<double>(n) / 1024;
  size_t unit = 0;
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

std::string formatSpeed(int64_t n) { return formatBytes(n) + "/s"; }

std::string normalizeTitle(std::string_view text, size_t width) {
  size_t len = CodePoints(text);
  // At width 24, a text of 30 code points keeps 21 and gets "...", 24 in total. At width 3 or less
  // the dots would leave no room for text, so it is cut plainly.
  if (len > width) {
    if (width > 3) return std::string(text.substr(0, PrefixBytes(text, width - 3))) + "...";
    return std::string(text.substr(0, PrefixBytes(text, width)));
  }
  return std::string(text) + std::string(width - len, ' ');
}

std::string formatTaskHeader(std::string_view label, std::string_view status) {
  std::string h(label);
  if (!status.empty()) {
    if (!h.empty()) h += ' ';
    h += status;
  }
  return normalizeTitle(h, 24);
}

std::string formatProgressLine(std::string_view header, int percent) {
  percent = std::clamp(percent, 0, 100);
  // Integer division rounds down: 57 * 20 / 100 = 11, so 11 "=" and 9 "-". The bar is full only at
  // 100, and the clamp keeps both counts from going negative.
  int filled = percent * 20 / 100;
  return fmt::format("{} [{}{}] {:3d}%", header, std::string(static_cast<size_t>(filled), '='),
                     std::string(static_cast<size_t>(20 - filled), '-'), percent);
}

std::string formatStatsLine(std::string_view header, int64_t bytes, int64_t speed) {
  return fmt::format("{} {} {}", header, formatBytes(bytes), formatSpeed(speed));
}

std::string formatCompletedLine(std::string_view header, std::string_view output_path) {
  if (output_path.empty()) return std::string(header);
  return fmt::format("{} {}", header, std::filesystem::path(output_path).filename().string());
}

std::string codecName(std::string_view codec) {
  std::string c;
  for (char ch : codec) c += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  struct Name {
    std::string_view prefix, name;
  };
  static constexpr Name kNames[] = {
      {"avc", "H.264"},  {"h264", "H.264"}, {"hev", "H.265"},  {"hvc", "H.265"},      {"h265", "H.265"},
      {"av01", "AV1"},   {"av1", "AV1"},    {"vp09", "VP9"},   {"vp9", "VP9"},        {"vp08", "VP8"},
      {"vp8", "VP8"},    {"mp4a", "AAC"},   {"aac", "AAC"},    {"opus", "Opus"},      {"mp3", "MP3"},
      {"vorbis", "Vorbis"}, {"flac", "FLAC"}, {"ac-3", "AC-3"}, {"ac3", "AC-3"},      {"ec-3", "E-AC-3"},
      {"eac3", "E-AC-3"}, {"theora", "Theora"}, {"mpeg4", "MPEG-4"}, {"mp4v", "MPEG-4"},
  };
  // Prefixes are compared with the lower-cased copy, but an unknown name returns in its original
  // case. An empty codec matches nothing and stays empty, which Codecs relies on.
  for (const auto& n : kNames) {
    if (c.starts_with(n.prefix)) return std::string(n.name);
  }
  return std::string(codec);
}

namespace {

// The extension of a URL's path, without the dot ("" when none).
std::string URLExt(std::string_view url) {
  // Query and fragment go first, or a dot inside them would be taken for the extension:
  // "v/clip.mp4?t=1.5" gives "mp4".
  url = url.substr(0, url.find_first_of("?#"));
  const size_t slash = url.rfind('/'), dot = url.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string_view ext = url.substr(dot + 1);
  if (ext.empty() || ext.size() > 5) return {};
  return std::string(ext);
}

std::string Codecs(const garden::MediaVariant& v) {
  std::string video = codecName(v.VideoCodec), audio = codecName(v.AudioCodec);
  if (!video.empty() && !audio.empty()) return video + " + " + audio;
  return video.empty() ? audio : video;
}

// The label wins, then the number (720 gives "720p"), then "audio only" when just an audio URL is
// set. A language name is appended to the result or stands alone.
std::string Quality(const garden::MediaVariant& v) {
  std::string q = v.QualityLabel;
  if (q.empty() && v.Quality > 0) q = std::to_string(v.Quality) + "p";
  if (q.empty() && v.VideoURL.empty() && !v.AudioURL.empty()) q = "audio only";
  if (!v.LanguageName.empty()) q += (q.empty() ? "" : " ") + v.LanguageName;
  return q;
}

}  // namespace

std::string formatPostSummary(const garden::Post& post) {
  std::string out;
  const std::string title = post.Title.empty() ? post.Text : post.Title;
  if (!title.empty()) out += "Title: " + title + "\n";
  double duration = 0;
  // The longest item stands for the whole post. std::max keeps its first argument when the second
  // is NaN, so such a duration never gets in.
  for (const auto& m : post.Medias) duration = std::max(duration, m.Duration);
  // The duration comes from the page: anything past a year (or not a number) is not shown.
  constexpr double kLongest = 366.0 * 24 * 3600;
  // The upper bound also keeps the cast to int64_t in range. Adding 0.5 rounds: 64.6 becomes 65,
  // shown as "1:05".
  if (duration > 0 && duration < kLongest) {
    out += "Duration: " + formatDuration(static_cast<int64_t>(duration + 0.5)) + "\n";
  }

  std::vector<std::vector<std::string>> rows = {{"ID", "TYPE", "QUALITY", "CODEC", "EXT", "SIZE"}};
  auto dash = [](std::string s) { return s.empty() ? std::string("-") : s; };
  for (size_t i = 0; i < post.Medias.size(); ++i) {
    const auto& m = post.Medias[i];
    const std::string n = std::to_string(i + 1);
    if (m.Variants.empty()) {
      rows.push_back({n, dash(m.MediaType), "-", "-", dash(URLExt(m.ResourceURL)), "-"});
    }
    for (size_t v = 0; v < m.Variants.size(); ++v) {
      const auto& f = m.Variants[v];
      const int64_t size = f.VideoFilesize + f.AudioFilesize;
      std::string ext = f.VideoURL.empty() ? f.AudioExt : f.VideoExt;
      if (ext.empty()) ext = URLExt(f.VideoURL.empty() ? f.AudioURL : f.VideoURL);
      if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
      // The id is the 1-based item number, with the variant number added only when there are
      // several: "1" for a lone variant, "1.2" for the second of two.
      rows.push_back({m.Variants.size() == 1 ? n : n + "." + std::to_string(v + 1), dash(m.MediaType), dash(Quality(f)),
                      dash(Codecs(f)), dash(ext), size > 0 ? formatBytes(size) : "-"});
    }
    for (size_t s = 0; s < m.Subtitles.size(); ++s) {
      const auto& sub = m.Subtitles[s];
      std::string format = sub.URLs.empty() ? "" : sub.URLs[0].Format;
      rows.push_back({n + ".s" + std::to_string(s + 1), "subtitle",
                      dash(sub.LanguageName.empty() ? sub.LanguageTag : sub.LanguageName), "-", dash(format), "-"});
    }
  }
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& r : rows) {
    for (size_t c = 0; c < r.size(); ++c) widths[c] = std::max(widths[c], CodePoints(r[c]));
  }
  for (const auto& r : rows) {
    std::string line;
    for (size_t c = 0; c < r.size(); ++c) {
      // Widths are maxima over all rows, the heading included, so the subtraction cannot wrap. The
      // last cell stays unpadded to avoid trailing spaces.
      line += c + 1 == r.size() ? r[c] : r[c] + std::string(widths[c] - CodePoints(r[c]) + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::string formatDuration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const int64_t h = seconds / 3600, m = seconds / 60 % 60, sec = seconds % 60;
  if (h > 0) return fmt::format("{}:{:02}:{:02}", h, m, sec);
  return fmt::format("{}:{:02}", m, sec);
}

std::string formatTransfer(int64_t done_bytes, int64_t total_bytes, int64_t speed, int64_t remaining_seconds) {
  std::string out;
  if (total_bytes > 0) out += fmt::format("  {} / {}", formatBytes(done_bytes), formatBytes(total_bytes));
  else if (done_bytes > 0) out += "  " + formatBytes(done_bytes);
  if (speed > 0) out += "  " + formatSpeed(speed);
  if (remaining_seconds > 0) out += "  " + formatDuration(remaining_seconds) + " left";
  return out;
}

bool MultiProgressReporter::DefaultInteractive() { return platform::StderrIsTerminal(); }

MultiProgressReporter::MultiProgressReporter(std::FILE* out, bool interactive, bool quiet)
    : out_(out), interactive_(interactive), quiet_(quiet) {}

// Lines written here are not counted in `drawn_`, so notes belong before the first StartTask.
void MultiProgressReporter::Note(const std::string& text) {
  std::lock_guard lock(mu_);
  if (quiet_) return;
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

void MultiProgressReporter::StartTask(const std::string& id, const std::string& label, const std::string& status) {
  std::lock_guard lock(mu_);
  // A repeated id leaves the existing task as it is. `order_` and `tasks_` thus hold the same ids,
  // which lets the drawing code use `at`.
  if (id.empty() || tasks_.contains(id)) return;
  started_ = true;
  Task t;
  t.media_type = label;
  t.status = status;
  tasks_[id] = std::move(t);
  order_.push_back(id);
  Redraw();
}

void MultiProgressReporter::UpdateTask(const std::string& id, int percent) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  it->second.has_total = true;
  percent = std::clamp(percent, 0, 100);
  // Late or repeated reports cannot pull the bar back, and they cause no redraw.
  if (percent > it->second.percent) {
    it->second.percent = percent;
    Redraw();
  }
}

void MultiProgressReporter::UpdateTransfer(const std::string& id, int percent, int64_t done_bytes, int64_t total_bytes,
                                           int64_t speed, int64_t remaining_seconds) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  Task& t = it->second;
  t.has_total = true;
  t.percent = std::max(t.percent, std::clamp(percent, 0, 100));
  t.done_bytes = std::max<int64_t>(done_bytes, 0);
  t.total_bytes = std::max<int64_t>(total_bytes, 0);
  t.speed = std::max<int64_t>(speed, 0);
  t.remaining = std::max<int64_t>(remaining_seconds, 0);
  Redraw();
}

void MultiProgressReporter::UpdateTaskBytes(const std::string& id, int64_t bytes, int64_t speed) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  it->second.has_total = false;
  it->second.done_bytes = std::max<int64_t>(bytes, 0);
  it->second.speed = std::max<int64_t>(speed, 0);
  Redraw();
}

void MultiProgressReporter::SetLive(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  // A second call must not restart the recorded time, so `live_since` is set once.
  if (it == tasks_.end() || it->second.live) return;
  it->second.live = true;
  it->second.live_since = std::chrono::steady_clock::now();
  Redraw();
}

void MultiProgressReporter::UpdateStatus(const std::string& id, const std::string& status) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  if (!status.empty()) it->second.status = status;
  Redraw();
}

void MultiProgressReporter::UpdateOutputPath(const std::string& id, const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  if (!path.empty()) it->second.output_path = path;
  Redraw();
}

void MultiProgressReporter::StopTask(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  Finish(it->second);
  Redraw();
}

// Reads `status`, so a failure or cancellation has to be set before StopTask or StopAll; otherwise
// a bar at 40 jumps to 100.
void MultiProgressReporter::Finish(Task& t) {
  if (!t.has_total) t.speed = 0;
  // A bar that stopped short of its end for a failure stays where it was.
  if (t.has_total && t.percent < 100 && t.status != "failed" && t.status != "cancelled") t.percent = 100;
  t.remaining = 0;
}

void MultiProgressReporter::StopAll() {
  std::lock_guard lock(mu_);
  for (auto& [id, t] : tasks_) Finish(t);
  Redraw();
  if (interactive_ && !quiet_ && drawn_ > 0) {
    // Clear the block: the result lines on standard output replace it.
    std::string clear = fmt::format("\x1b[{}F\x1b[J", drawn_);
    std::fwrite(clear.data(), 1, clear.size(), out_);
    std::fflush(out_);
  }
  // With both reset, a later StartTask draws without moving the cursor up, and updates stay silent
  // until then. The tasks are kept, so Lines still reports them.
  drawn_ = 0;
  started_ = false;
}

std::vector<std::string> MultiProgressReporter::Lines() const {
  std::lock_guard lock(mu_);
  return LinesLocked();
}

std::string MultiProgressReporter::LineOf(const Task& t) const {
  std::string header = formatTaskHeader(t.media_type, t.status);
  // The order of the cases matters: a completed task shows its file even if it was live or had a
  // total, and a live one shows recorded time instead of a bar.
  if (t.status == "completed") return formatCompletedLine(header, t.output_path);
  if (t.live) {
    const auto recorded = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t.live_since);
    return fmt::format("{} recorded {}  {}", header, formatDuration(recorded.count()), formatBytes(t.done_bytes));
  }
  if (t.has_total) return formatProgressLine(header, t.percent) + formatTransfer(t.done_bytes, t.total_bytes, t.speed, t.remaining);
  return formatStatsLine(header, t.done_bytes, t.speed);
}

// The caller holds `mu_`. Lines follow the order of the StartTask calls, not the sorted order of
// the map.
std::vector<std::string> MultiProgressReporter::LinesLocked() const {
  std::vector<std::string> lines;
  for (const auto& id : order_) lines.push_back(LineOf(tasks_.at(id)));
  return lines;
}

void MultiProgressReporter::Redraw() {
  if (!started_ || quiet_) return;
  if (!interactive_) {
    PrintChanged();
    return;
  }
  std::string frame;
  // The cursor rests on the line below the block, so going up `drawn_` lines reaches its start.
  // The guard is needed because terminals treat a count of 0 as 1.
  if (drawn_ > 0) frame += fmt::format("\x1b[{}F", drawn_);  // to the first line of the block
  for (const auto& line : LinesLocked()) {
    frame += line;
    frame += "\x1b[K\n";  // erase what a longer previous line left
  }
  frame += "\x1b[J";
  drawn_ = order_.size();
  std::fwrite(frame.data(), 1, frame.size(), out_);
  std::fflush(out_);
}

void MultiProgressReporter::PrintChanged() {
  // A log, not an animation: a task gets a new line when its status changes,
  // its percent passes a tenth, or (sizes only) at most every few seconds.
  const auto now = std::chrono::steady_clock::now();
  for (const auto& id : order_) {
    Task& t = tasks_.at(id);
    // Percents 30 to 39 give the same key, 40 a new one. The separators make even a key with empty
    // parts differ from the empty initial one, so a new task gets its first line.
    std::string key = t.status + "|" + t.output_path + "|" + (t.has_total ? std::to_string(t.percent / 10) : "");
    const bool moved = key != t.last_printed_key;
    // No timer runs here: a stale size line is printed when an update arrives at least 5 seconds
    // after the task's previous print.
    const bool stale = !t.has_total && now - t.last_printed_at >= std::chrono::seconds(5);
    std::string line = LineOf(t);
    if ((!moved && !stale) || line == t.last_printed) continue;
    t.last_printed_key = std::move(key);
    t.last_printed_at = now;
    // Stored before the spaces are squeezed, because the comparison above uses the line as LineOf
    // returns it.
    t.last_printed = line;
    // Padding of the on-screen block means nothing in a log.
    while (line.find("  ") != std::string::npos) line.replace(line.find("  "), 2, " ");
    while (line.ends_with(' ')) line.pop_back();
    std::fprintf(out_, "%s\n", line.c_str());
  }
  std::fflush(out_);
}

}  // namespace corvida::cli::output
