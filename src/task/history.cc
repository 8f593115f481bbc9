#include "task/history.h"

#include <algorithm>
#include <fstream>

#include "core/id.h"
#include "core/jsonx.h"
#include "core/logging.h"
#include "core/records/json_fields.h"
#include "platform/fs.h"
#include "utils/utf8.h"

namespace corvida::task {

using records::Key;
using records::OmitEmpty;

CORVIDA_JSON_RECORD(HistoryEntry, Key("taskID", &R::TaskID), Key("title", &R::Title),
                    OmitEmpty("pageURL", &R::PageURL), Key("outputType", &R::OutputType),
                    OmitEmpty("scene", &R::Scene), Key("status", &R::Status), OmitEmpty("path", &R::Path),
                    OmitEmpty("size", &R::Size), Key("createdAt", &R::CreatedAt), Key("updatedAt", &R::UpdatedAt),
                    OmitEmpty("errorCode", &R::ErrorCode), OmitEmpty("error", &R::Error),
                    OmitEmpty("request", &R::Request))

namespace {

namespace fs = std::filesystem;

// The newest `max` bytes of a file, starting at a line: a read that begins
// inside the file drops the partial line it starts in. Nothing for a missing file.
std::optional<std::string> ReadTail(const fs::path& file, size_t max, bool* cut) {
  *cut = false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  std::streamoff start = 0;
  if (static_cast<uint64_t>(size) > max) {
    start = size - static_cast<std::streamoff>(max);
    *cut = true;
  }
  in.seekg(start);
  std::string text(static_cast<size_t>(size - start), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (*cut) {
    const size_t nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  return text;
}

bool Newer(const HistoryEntry& a, const HistoryEntry& b) {
  if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
  return a.TaskID > b.TaskID;
}

}  // namespace

History::History(fs::path file) : History(std::move(file), Options{}) {}

History::History(fs::path file, Options o) : file_(std::move(file)), opts_(o) { Load(); }

void History::Load() {
  std::lock_guard lk(mu_);
  bool cut = false;
  auto text = ReadTail(file_, opts_.max_read, &cut);
  if (!text) return;
  size_t bad = 0, start = 0;
  lines_ = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    const bool last_unended = end == std::string::npos;
    if (last_unended) end = text->size();
    const std::string_view line(text->data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    ++lines_;
    std::optional<nlohmann::json> j;
    if (line.size() <= opts_.max_line && !last_unended) j = jsonx::TryParseOutside(line);
    if (!j || !j->is_object()) {
      ++bad;
      continue;
    }
    const auto id = j->find("taskID");
    if (id == j->end() || !id->is_string() || !id::IsValidTaskID(id->get<std::string>())) {
      ++bad;
      continue;
    }
    HistoryEntry e;
    try {
      from_json(*j, e);
    } catch (const nlohmann::json::exception&) {
      ++bad;
      continue;
    }
    // The program that ran it has ended.
    if (e.Status == kHistoryRunning) e.Status = kHistoryInterrupted;
    entries_[e.TaskID] = std::move(e);
  }
  Trim();
  if (bad > 0 || cut) {
    logging::Warn("task history: unreadable lines dropped", {{"file", file_.string()}, {"lines", bad}});
    Rewrite();
  }
}

void History::Trim() {
  if (entries_.size() <= opts_.max_entries) return;
  std::vector<const HistoryEntry*> all;
  for (const auto& [_, e] : entries_) all.push_back(&e);
  std::sort(all.begin(), all.end(), [](const HistoryEntry* a, const HistoryEntry* b) { return Newer(*a, *b); });
  std::vector<std::string> drop;
  for (size_t i = opts_.max_entries; i < all.size(); ++i) drop.push_back(all[i]->TaskID);
  for (const auto& id : drop) entries_.erase(id);
}

std::string History::Line(const HistoryEntry& e) const {
  std::string line = jsonx::MustMarshal(e);
  if (line.size() < opts_.max_line) return line;
  // Too long to be read back: the request goes first, then the long texts
  // (a post's whole text as its title, say) are shortened.
  HistoryEntry slim = e;
  slim.Request.reset();
  line = jsonx::MustMarshal(slim);
  if (line.size() < opts_.max_line) return line;
  const size_t keep = std::max<size_t>(opts_.max_line / 8, 16);
  slim.Title = std::string(utils::utf8::Prefix(slim.Title, keep));
  slim.Error = std::string(utils::utf8::Prefix(slim.Error, keep));
  slim.PageURL = std::string(utils::utf8::Prefix(slim.PageURL, keep));
  slim.Path = std::string(utils::utf8::Prefix(slim.Path, keep));
  return jsonx::MustMarshal(slim);
}

void History::Rewrite() {
  std::vector<const HistoryEntry*> all;
  for (const auto& [_, e] : entries_) all.push_back(&e);
  // Oldest first, as appends would have left them.
  std::sort(all.begin(), all.end(), [](const HistoryEntry* a, const HistoryEntry* b) { return Newer(*b, *a); });
  std::string text;
  for (const auto* e : all) text += Line(*e) + "\n";
  if (auto s = platform::WriteFileAtomic(file_, text, 0600); !s) {
    logging::Warn("task history: write failed", {{"err", s.error().Text()}});
    return;
  }
  lines_ = all.size();
}

void History::Persist(const HistoryEntry& e) {
  Trim();
  // Appends until the file holds twice what it describes; a new file is
  // created whole, with the store's mode.
  if (lines_ + 1 > 2 * std::max<size_t>(entries_.size(), 1) || platform::IsNotExist(file_)) {
    Rewrite();
    return;
  }
  platform::ConcatFile f;
  Status s = f.OpenEnd(file_);
  if (s) s = f.Write(Line(e) + "\n");
  if (s) s = f.Close();
  if (!s) {
    logging::Warn("task history: append failed", {{"err", s.error().Text()}});
    return;
  }
  ++lines_;
}

void History::Put(HistoryEntry e) {
  const HistoryEntry copy = e;
  entries_[e.TaskID] = std::move(e);
  Persist(copy);
}

void History::Started(const types::DownloadReq& req, int64_t now_ms) {
  if (!id::IsValidTaskID(req.TaskID)) return;
  std::lock_guard lk(mu_);
  HistoryEntry e;
  if (auto it = entries_.find(req.TaskID); it != entries_.end()) e.CreatedAt = it->second.CreatedAt;
  else e.CreatedAt = now_ms;
  e.TaskID = req.TaskID;
  e.Title = req.PostText;
  e.PageURL = req.PageURL;
  if (e.PageURL.empty() && req.ResourceURLType == "post" && !req.FileURLs.empty()) e.PageURL = req.FileURLs[0].URL;
  e.OutputType = req.OutputType;
  e.Scene = req.Scene;
  e.Status = kHistoryRunning;
  e.UpdatedAt = now_ms;
  e.Request = req;
  Put(std::move(e));
}

void History::Finished(const std::string& id, const std::string& status, const std::string& path, int64_t size,
                       const std::string& error_code, const std::string& error, int64_t now_ms) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  HistoryEntry e = it->second;
  e.Status = status;
  e.Path = path;
  e.Size = size;
  e.ErrorCode = error_code;
  e.Error = error;
  e.UpdatedAt = now_ms;
  Put(std::move(e));
}

std::optional<HistoryEntry> History::Get(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<HistoryEntry> History::Entries() const {
  std::vector<HistoryEntry> out;
  {
    std::lock_guard lk(mu_);
    out.reserve(entries_.size());
    for (const auto& [_, e] : entries_) out.push_back(e);
  }
  std::sort(out.begin(), out.end(), Newer);
  return out;
}

size_t History::RemoveIf(const std::function<bool(const HistoryEntry&)>& drop) {
  std::lock_guard lk(mu_);
  size_t n = std::erase_if(entries_, [&](const auto& kv) { return drop(kv.second); });
  if (n > 0) Rewrite();
  return n;
}

size_t History::Remove(const std::vector<std::string>& ids) {
  return RemoveIf([&](const HistoryEntry& e) { return std::find(ids.begin(), ids.end(), e.TaskID) != ids.end(); });
}

}  // namespace corvida::task
