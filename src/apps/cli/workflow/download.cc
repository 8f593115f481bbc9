/*
 * Downloads the media of one page through the desktop program. The page is extracted into a post,
 * selections are made from its media, and each selection with a usable link becomes one task of a
 * single batch request. From then on the event handlers drive a shared state, which updates the
 * reporter and closes its signal when the last task is done, while the calling thread waits for
 * that, an interrupt or a lost connection. Tasks must be added to the state before the batch is
 * sent, because events for unknown identifiers are dropped.
 */
#include "apps/cli/workflow/download.h"

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "apps/cli/clierr/errors.h"
#include "core/hash.h"
#include "platform/paths.h"

namespace corvida::cli::workflow {
namespace {

using namespace std::chrono_literals;
using corvida::types::FileURL;

bool Blank(const std::string& s) { return TrimSpace(s).empty(); }

// The place of `m` (a copy of one of the post's media) in the post.
size_t IndexOf(const garden::Post& post, const garden::Media& m) {
  // Compared by value, so equal entries all give the place of the first. The media count means not
  // found.
  for (size_t i = 0; i < post.Medias.size(); ++i) {
    if (post.Medias[i] == m) return i;
  }
  return post.Medias.size();
}

}  // namespace

// Five types must equal the media's own type. "subtitle" instead asks for at least one subtitle
// link that is not blank, whatever the media's type, and an unknown type matches nothing.
bool matchMediaType(const garden::Media& m, const std::string& type) {
  if (type == "file" || type == "live" || type == "audio" || type == "image" || type == "video") return m.MediaType == type;
  if (type == "subtitle") {
    for (const auto& s : m.Subtitles) {
      for (const auto& u : s.URLs) {
        if (!Blank(u.URL)) return true;
      }
    }
  }
  return false;
}

// Media whose link type is "post" are only a substitute: with one such image and two direct ones,
// the two direct ones are returned. Both lists keep the post's order.
std::vector<garden::Media> collectMediasByType(const garden::Post& post, const std::string& type) {
  std::vector<garden::Media> direct, posts;
  for (const auto& m : post.Medias) {
    if (!matchMediaType(m, type)) continue;
    (m.ResourceURLType == "post" ? posts : direct).push_back(m);
  }
  return direct.empty() ? posts : direct;
}

// The first variant marked default wins, then the first in the list; a media without variants
// gives nullopt.
std::optional<garden::MediaVariant> pickDefaultFormat(const garden::Media& m) {
  for (const auto& v : m.Variants) {
    if (v.IsDefault) return v;
  }
  if (!m.Variants.empty()) return m.Variants.front();
  return std::nullopt;
}

// Dresses the first usable subtitle link as a variant, with the link and extension in the video
// fields, so that buildFileURLs and pickFileExt handle it like a video stream. The format " VTT "
// becomes the extension "vtt".
std::optional<garden::MediaVariant> subtitleToFormat(const garden::Subtitle& s) {
  for (const auto& u : s.URLs) {
    if (Blank(u.URL)) continue;
    garden::MediaVariant v;
    v.VideoURL = u.URL;
    std::string ext = TrimSpace(u.Format);
    // std::tolower is undefined for negative values, which a plain char may hold, hence the cast
    // to unsigned char.
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    v.VideoExt = ext;
    v.LanguageTag = s.LanguageTag;
    v.LanguageName = s.LanguageName;
    return v;
  }
  return std::nullopt;
}

// Yields at most one selection, from the first subtitle with a usable link. Its index is still 0,
// so the caller has to set it.
std::vector<selectedMedia> buildSubtitleSelections(const garden::Media& m) {
  for (const auto& s : m.Subtitles) {
    if (auto v = subtitleToFormat(s)) return {selectedMedia{m, v, "subtitle"}};
  }
  return {};
}

// With types given, the result follows their order and then the post's, and a type without a match
// adds nothing, so the list may be empty. Without types, it holds each non-empty media, followed
// by its subtitle if there is one, and a single cover image at the end.
Result<std::vector<selectedMedia>> selectMedias(const garden::Post* post, const std::vector<std::string>& types) {
  if (post == nullptr || post->Medias.empty()) return Fail(clierr::ErrNoMediaFound());
  std::vector<selectedMedia> out;
  if (!types.empty()) {
    for (const auto& type : types) {
      for (const auto& m : collectMediasByType(*post, type)) {
        const size_t index = IndexOf(*post, m);
        if (type == "subtitle") {
          for (auto& sub : buildSubtitleSelections(m)) {
            sub.index = index;
            out.push_back(std::move(sub));
          }
        } else {
          out.push_back({m, pickDefaultFormat(m), m.MediaType == "live" ? "live" : type, index});
        }
      }
    }
    return out;
  }
  // Points into the post's own list, which is not changed here, so it stays valid after the loop.
  const garden::Media* with_preview = nullptr;
  for (size_t i = 0; i < post->Medias.size(); ++i) {
    const auto& m = post->Medias[i];
    if (m.MediaType.empty() && m.ResourceURL.empty() && m.Variants.empty()) continue;  // an empty entry
    out.push_back({m, pickDefaultFormat(m), m.MediaType, i});
    for (auto& sub : buildSubtitleSelections(m)) {
      sub.index = i;
      out.push_back(std::move(sub));
    }
    if (!with_preview && !m.PreviewURL.empty()) with_preview = &m;
  }
  if (with_preview) {
    garden::Media cover;
    cover.MediaType = "image";
    cover.ResourceURL = with_preview->PreviewURL;
    // A link that starts with "//" has no scheme and could not be fetched outside a page.
    if (cover.ResourceURL.starts_with("//")) cover.ResourceURL = "http:" + cover.ResourceURL;
    cover.Headers = with_preview->Headers;
    cover.PreviewURL = with_preview->PreviewURL;
    cover.ResourceProxyURL = with_preview->PreviewProxyURL;
    cover.PreviewProxyURL = with_preview->PreviewProxyURL;
    cover.ResourceURLType = with_preview->ResourceURLType;
    // The index is one past the last media, so the cover's task identifier cannot clash with that
    // of an image in the post.
    out.push_back({cover, std::nullopt, "image", post->Medias.size()});
  }
  return out;
}

// Gives the links that together make up one file. A variant with separate streams yields two
// entries, video then audio; without a stream link, the media's resource link is used, then its
// preview. An empty result means there is nothing to download, and Download skips the selection.
std::vector<FileURL> buildFileURLs(const garden::Media& m, const std::optional<garden::MediaVariant>& v) {
  std::vector<FileURL> out;
  // The variant's stream, described so that the desktop program can find it
  // again in a fresh extraction when the link has expired.
  auto stream = [&](const std::string& url, const std::string& fallback, int64_t size, const char* kind,
                    const std::string& codec) {
    FileURL f;
    f.URL = url;
    f.FallbackURL = fallback;
    f.Header = m.Headers;
    f.Language = v->LanguageTag;
    f.Size = size;
    f.Kind = kind;
    f.Quality = v->Quality;
    f.Codec = codec;
    return f;
  };
  if (v) {
    if (!v->VideoURL.empty()) out.push_back(stream(v->VideoURL, v->VideoProxyURL, v->VideoFilesize, "video", v->VideoCodec));
    if (!v->AudioURL.empty()) out.push_back(stream(v->AudioURL, v->AudioProxyURL, v->AudioFilesize, "audio", v->AudioCodec));
    if (!out.empty()) return out;
  }
  std::string url = m.ResourceURL, fallback = m.ResourceProxyURL;
  if (url.empty()) {
    url = m.PreviewURL;
    // The preview's proxy goes with the preview link, but a resource proxy that is already there
    // is kept.
    if (fallback.empty()) fallback = m.PreviewProxyURL;
  }
  if (m.MediaType == "image" && fallback.empty()) fallback = m.PreviewProxyURL;
  if (!url.empty()) {
    FileURL f;
    f.URL = url;
    f.FallbackURL = fallback;
    f.Header = m.Headers;
    out.push_back(std::move(f));
  }
  return out;
}

// A live media is saved as a video; a label not listed here becomes "file".
std::string outputTypeFromMedia(const std::string& label) {
  if (label == "live") return "video";
  if (label == "audio" || label == "image" || label == "video" || label == "subtitle") return label;
  return "file";
}

// The empty string means no extension is known, as for images, plain files and selections without
// a variant.
std::string pickFileExt(const std::optional<garden::MediaVariant>& v, const std::string& output_type) {
  if (!v) return {};
  if (output_type == "audio") return v->AudioExt;
  if (output_type == "video" || output_type == "subtitle") return v->VideoExt;
  return {};
}

// --- downloadState ---

void downloadState::Add(const std::string& id, const std::string& label) {
  std::lock_guard lock(mu_);
  // The map sorts by identifier, so order_ keeps the order of adding for Unfinished and Snapshot.
  // Each identifier must be added once, or it would appear there twice; Download drops repeats
  // beforehand.
  tasks_[id] = Task{id, label, "pending", "", "", false, false};
  order_.push_back(id);
}

// Also closes the signal when there are no tasks at all, since the loop then finds nothing
// unfinished.
void downloadState::CheckAllDone() {
  for (const auto& [id, t] : tasks_) {
    if (!t.done) return;
  }
  done_.Close();
}

void downloadState::OnStatus(const nlohmann::json& payload) {
  auto ev = DecodeStreamEvent(payload);
  if (!ev || ev->TaskID.empty()) return;
  std::string status;
  try {
    if (ev->Data.is_object()) status = ev->Data.get<corvida::types::DownloadStatusResp>().Status;
  } catch (const std::exception&) {
    return;
  }
  std::lock_guard lock(mu_);
  auto it = tasks_.find(ev->TaskID);
  // Events for tasks that this run did not add are ignored.
  if (it == tasks_.end()) return;
  Task& t = it->second;
  t.status = status;
  if (!ev->Error.empty()) t.err = ev->Error;
  if (!status.empty()) reporter_->UpdateStatus(t.id, status);
  // A failure ends the task by itself, as no output file has to follow.
  if (status == "failed") {
    t.done = true;
    reporter_->StopTask(t.id);
    CheckAllDone();
  } else if (status == "completed") {
    reporter_->StopTask(t.id);
    // Finished by the output-file event, which may come before or after this one.
    if (!t.outputPath.empty()) {
      t.done = true;
      CheckAllDone();
    }
  }
}

void downloadState::OnProgress(const nlohmann::json& payload) {
  auto ev = DecodeStreamEvent(payload);
  if (!ev || ev->TaskID.empty()) return;
  corvida::types::DownloadProgress p;
  try {
    p = ev->Data.get<corvida::types::DownloadProgress>();
  } catch (const std::exception&) {
    return;
  }
  std::lock_guard lock(mu_);
  auto it = tasks_.find(ev->TaskID);
  if (it == tasks_.end() || it->second.done) return;
  if (p.Total > 0 && !it->second.isLive) {
    int percent = static_cast<int>(std::clamp(static_cast<double>(p.Done) / static_cast<double>(p.Total) * 100, 0.0, 100.0));
    // A new entry starts at 0 and never goes down: after 40, a computed 35 still shows 40.
    int& shown = progress_percent_[ev->TaskID];
    shown = std::max(shown, percent);
    // Counted in bytes, the total is the file's size; counted in media time,
    // only the bytes so far are known.
    const bool by_bytes = p.DateType == "byte";
    reporter_->UpdateTransfer(ev->TaskID, shown, by_bytes ? p.Done : p.DoneBytes, by_bytes ? p.Total : 0,
                             by_bytes ? p.Speed : 0, p.RemainingTime);
    return;
  }
  // Reached by live tasks and by those without a total, which show bytes instead of a percentage.
  // When DoneBytes is not set, Done serves if it is counted in bytes.
  int64_t bytes = p.DoneBytes;
  if (p.DoneBytes < 1 && p.DateType == "byte") bytes = p.Done;
  reporter_->UpdateTaskBytes(ev->TaskID, bytes, p.Speed);
}

void downloadState::OnOutputFile(const nlohmann::json& payload) {
  auto ev = DecodeStreamEvent(payload);
  if (!ev || ev->TaskID.empty() || !ev->Data.is_string()) return;
  std::lock_guard lock(mu_);
  auto it = tasks_.find(ev->TaskID);
  if (it == tasks_.end()) return;
  Task& t = it->second;
  // The path alone completes the task, whether or not the "completed" status has come. If that
  // status came first, the task was still open, because its path was empty.
  t.outputPath = ev->Data.get<std::string>();
  t.status = "completed";
  t.done = true;
  reporter_->UpdateOutputPath(t.id, t.outputPath);
  reporter_->UpdateStatus(t.id, "completed");
  reporter_->StopTask(t.id);
  CheckAllDone();
}

void downloadState::OnLive(const nlohmann::json& payload) {
  auto ev = DecodeStreamEvent(payload);
  if (!ev || ev->TaskID.empty()) return;
  std::lock_guard lock(mu_);
  if (auto it = tasks_.find(ev->TaskID); it != tasks_.end()) {
    // Switches the progress display to bytes and makes cancelTasks stop the stream instead of
    // removing the task.
    it->second.isLive = true;
    reporter_->SetLive(ev->TaskID);
  }
}

void downloadState::MarkEnded(const std::string& status, const Error& why) {
  std::lock_guard lock(mu_);
  for (auto& [id, t] : tasks_) {
    // Tasks that have ended keep their status and path, so an interrupt changes only what was
    // still running.
    if (t.done) continue;
    t.status = status;
    t.err = why.Text();
    t.done = true;
    reporter_->UpdateStatus(id, status);
    reporter_->StopTask(id);
  }
  CheckAllDone();
}

void downloadState::Detach() {
  // Never freed, so a handler that runs late still has a reporter to call.
  static auto* quiet = new output::MultiProgressReporter(stderr, false, true);
  // The handlers use the reporter only under mu_, so once this returns none of them touches the
  // caller's reporter again.
  std::lock_guard lock(mu_);
  reporter_ = quiet;
}

std::vector<downloadState::Task> downloadState::Unfinished() const {
  std::lock_guard lock(mu_);
  // Copies are returned, so the caller can send requests for them without holding mu_ and blocking
  // the event handlers.
  std::vector<Task> out;
  for (const auto& id : order_) {
    if (!tasks_.at(id).done) out.push_back(tasks_.at(id));
  }
  return out;
}

std::pair<std::vector<downloadState::Task>, bool> downloadState::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<Task> out;
  bool failed = false;
  for (const auto& id : order_) {
    out.push_back(tasks_.at(id));
    failed = failed || out.back().status == "failed";
  }
  return {out, failed};
}

// --- the workflow ---

namespace {

void cancelTasks(ipc::Client& client, const downloadState& state) {
  // The interrupt that led here has already ended its context, so a fresh one is needed. Its five
  // seconds are shared by the requests for all tasks, and their replies are ignored because
  // Download waits for the events.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  for (const auto& t : state.Unfinished()) {
    (void)client.SendRequest(ctx, t.isLive ? "stop-live-stream" : "remove-task", {{"id", t.id}});
  }
  cancel.Cancel();
}

// The handlers share the state: an event may still be running when the
// workflow returns.
ipc::HandlerFunc EventHandler(std::shared_ptr<downloadState> state, void (downloadState::*on)(const nlohmann::json&)) {
  // The captured pointer keeps the state alive as long as the handler exists, and `on` picks the
  // method that receives the payload.
  return [state = std::move(state), on](const Context&, const ipc::Request& r) -> Result<std::optional<ipc::Response>> {
    ((*state).*on)(r.Payload);
    return std::nullopt;
  };
}

}  // namespace

std::string downloadTaskID(const std::string& url, const selectedMedia& sel, const std::string& output_dir) {
  // The index tells apart media of the same type, and the label tells a subtitle from the video it
  // belongs to. The media's own links are left out, so a fresh extraction that returns new links
  // gives the same identifier. Changing the parts or their order gives every download a new
  // identifier, and kept parts are no longer found.
  std::string key = url + "\n" + std::to_string(sel.index) + "\n" + sel.mediaType + "\n" + output_dir;
  if (const auto& v = sel.format) {
    key += fmt::format("\n{}|{}|{}|{}|{}|{}|{}", v->QualityLabel, v->Quality, v->VideoCodec, v->AudioCodec, v->VideoExt,
                       v->AudioExt, v->LanguageTag);
  }
  return "cli-" + hash::MD5Hex(key);
}

std::pair<std::optional<types::DownloadResponse>, Error> Download(
    const Context& ctx, const Context& interrupt, const std::string& url, const std::vector<std::string>& media_types,
    const std::string& output_dir, output::MultiProgressReporter& reporter, const ipcconn::ConnectOptions& conn,
    const DownloadOptions& opts) {
  auto shared_state = std::make_shared<downloadState>(reporter);
  downloadState& state = *shared_state;
  struct StopReporter {
    output::MultiProgressReporter& r;
    downloadState& state;
    ~StopReporter() {
      // Detach comes first, so that no event can use the reporter during or after StopAll. This
      // object is declared before close_client and is therefore destroyed after it.
      state.Detach();
      r.StopAll();
    }
  } stop_reporter{reporter, state};

  auto ipc_client = ipcconn::initIPCClient(ctx, 0ms, conn);
  if (!ipc_client) return {std::nullopt, ipc_client.error()};
  ipcconn::CloseOnExit close_client{*ipc_client};
  ipc::Client& client = *ipc_client->client;
  for (auto [event, on] : {std::pair{"task:download:status", &downloadState::OnStatus},
                           std::pair{"task:download:progress", &downloadState::OnProgress},
                           std::pair{"task:download:outputFile", &downloadState::OnOutputFile},
                           std::pair{"task:download:live", &downloadState::OnLive}}) {
    // One handler that cannot be registered ends the command, before a request has been sent.
    if (auto r = client.RegisterHandler(event, EventHandler(shared_state, on)); !r) return {std::nullopt, r.error()};
  }

  reporter.Note("reading the page…");
  auto reply = client.SendRequest(interrupt, "extract-post", {{"link", url}, {"sessionID", ""}, {"cookie", ""}});
  if (Error e = CheckReply(reply)) return {std::nullopt, e};
  garden::Post post;
  try {
    post = reply->Payload.get<garden::Post>();
  } catch (const std::exception&) {
    return {std::nullopt, clierr::ErrParseDataFailed()};
  }
  if (post.Medias.empty()) return {std::nullopt, clierr::ErrNoMediaFound()};
  if (!Blank(post.DisplayText())) reporter.Note(TrimSpace(post.DisplayText()));
  auto selections = selectMedias(&post, media_types);
  if (!selections) return {std::nullopt, selections.error()};
  if (selections->empty()) return {std::nullopt, clierr::ErrNoMatchingMediaFound()};

  std::string dir = output_dir;
  if (dir.empty()) {
    std::error_code ec;
    // The error_code form reports a missing or unreadable working directory as an error instead of
    // throwing.
    dir = std::filesystem::current_path(ec).string();
    if (ec) return {std::nullopt, clierr::ErrDownloadFailed()};
  } else if (dir.starts_with("~")) {
    std::string home = platform::HomeDir().string();
    if (home.empty()) return {std::nullopt, clierr::ErrDownloadFailed()};
    // With the home folder /home/u, "~/Videos" becomes "/home/u/Videos". The identifiers are built
    // from this expanded form, so both spellings name the same task.
    dir = home + dir.substr(1);
  }

  nlohmann::json batch = nlohmann::json::array();
  std::set<std::string> ids;
  bool any_live = false;
  for (const auto& sel : *selections) {
    auto urls = buildFileURLs(sel.media, sel.format);
    if (urls.empty()) continue;
    std::string id = downloadTaskID(url, sel, dir);
    // Asking for "video" twice selects the same media twice with equal identifiers; only the first
    // is kept.
    if (!ids.insert(id).second) continue;  // the same file asked for twice
    std::string file_type = outputTypeFromMedia(sel.mediaType);
    std::string name = TrimSpace(post.Title.empty() ? post.Text : post.Title);
    if (name.empty()) name = sel.mediaType;
    corvida::types::BrowserStartDownload item;
    item.ID = id;
    item.FileURLs = std::move(urls);
    item.FileType = file_type;
    item.Filename = name;
    item.FileExt = pickFileExt(sel.format, file_type);
    item.SaveDir = dir;
    item.LastMotifyTime = "0001-01-01T00:00:00Z";
    item.AllowDuplicate = opts.force;
    item.PageURL = url;
    batch.push_back(item);
    // Done before the batch request, as events may arrive ahead of its reply.
    state.Add(id, sel.mediaType);
    reporter.StartTask(id, sel.mediaType, "downloading");
    any_live = any_live || sel.mediaType == "live";
  }
  if (batch.empty()) return {std::nullopt, clierr::ErrNoDownloadableItems()};

  reply = client.SendRequest(interrupt, "batch-start-download", batch);
  if (Error e = CheckReply(reply)) return {std::nullopt, e};

  // From here the outcome is in the state; `end` only tells why the wait stopped.
  const auto end = state.Done().WaitWork(interrupt, client.Done());
  if (end == DoneSignal::End::kDisconnected) {
    // The desktop program went away (killed, crashed): its parts stay for
    // the same command to resume from.
    state.MarkEnded("failed", clierr::ErrDesktopAppStopped());
  }
  const bool interrupted = end == DoneSignal::End::kInterrupted;
  if (interrupted) {
    for (const auto& t : state.Unfinished()) reporter.UpdateStatus(t.id, "stopping");
    cancelTasks(client, state);
    // Stopped tasks may still report an end, and a stopped recording can still deliver its file.
    // With a live media selected the wait is up to 120 seconds, otherwise 10; what is then
    // unfinished becomes "cancelled".
    if (!state.Done().WaitFor(any_live ? 120s : 10s)) state.MarkCancelled();
  }

  auto [tasks, any_failed] = state.Snapshot();
  bool all_completed = !tasks.empty();
  for (const auto& t : tasks) all_completed = all_completed && t.status == "completed";
  // An interrupt counts only if something was left incomplete: a recording that was stopped and
  // then saved is reported as "completed".
  bool cancelled = interrupted && !all_completed;

  types::DownloadResponse resp;
  resp.URL = url;
  resp.MediaTypes = media_types;
  // "cancelled" takes precedence over "failed": after an interrupt with one failed and one
  // cancelled task, the status is "cancelled" while the error is still ErrDownloadFailed. A cancel
  // without failures returns an empty error, so callers must read the status.
  resp.Status = cancelled ? "cancelled" : any_failed ? "failed" : "completed";
  for (const auto& t : tasks) resp.Tasks.push_back({t.id, t.mediaType, t.status, t.outputPath, t.err});
  // With several tasks there is no single path, so the field stays unset and the paths are in
  // Tasks.
  if (tasks.size() == 1) resp.OutputPath = tasks[0].outputPath;
  Error err;
  // Tested first, because tasks ended by the lost connection are marked "failed" and would
  // otherwise give the general download error.
  if (end == DoneSignal::End::kDisconnected) {
    err = clierr::ErrDesktopAppStopped();
  } else if (any_failed) {
    err = clierr::ErrDownloadFailed();
  }
  return {resp, err};
}

}  // namespace corvida::cli::workflow
