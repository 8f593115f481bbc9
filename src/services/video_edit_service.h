#pragma once
// The editor page's service: describes videos, serves the look-up-table
// catalogue and its downloads, renders previews, and runs batches of edits
// one at a time on its own queue, reported as "task:videoedit:status" and
// "task:videoedit:output" events.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "core/records/types.h"
#include "media/edit/settings.h"
#include "shell/bindings.h"
#include "task/job_queue.h"

namespace corvida::services {

struct VideoEditTask {
  std::string TaskID;          ///< "taskID"
  types::VideoInfo VideoInfo;  ///< "videoInfo"
};
struct VideoEditTaskReq {
  std::vector<VideoEditTask> Tasks;          ///< "tasks"
  media::edit::VideoEditSettings Settings;   ///< "settings"
};
struct VideoEditCancel {
  std::string TaskID;    ///< "taskID"
  std::string FilePath;  ///< "filePath"
};
struct VideoEditProgress {
  int64_t Total = 0, Done = 0, Speed = 0, RemainingTime = 0;  ///< "total", "done", "speed", "remainingTime"
};
/// One catalogue entry.
struct VideoEditLutsInfo {
  std::string ID;           ///< "id"
  std::string Name;         ///< "name"
  std::string Thumbnail;    ///< "thumbnail": address of a PNG preview
  bool Installed = false;   ///< "installed"
  std::string DownloadURL;  ///< "download_url"
  std::string Filename;     ///< "filename"
  std::string FileDir;      ///< "fileDir"
  std::string Filepath;     ///< "filepath"
};
/// A still of the edited picture: the video, the settings and the moment.
struct VideoEditPreviewReq {
  types::VideoInfo VideoInfo;               ///< "videoInfo"
  media::edit::VideoEditSettings Settings;  ///< "settings"
  double Seconds = 0;                       ///< "seconds"
};
void to_json(nlohmann::json& j, const VideoEditTask& v);
void from_json(const nlohmann::json& j, VideoEditTask& v);
void to_json(nlohmann::json& j, const VideoEditTaskReq& v);
void from_json(const nlohmann::json& j, VideoEditTaskReq& v);
void to_json(nlohmann::json& j, const VideoEditCancel& v);
void from_json(const nlohmann::json& j, VideoEditCancel& v);
void to_json(nlohmann::json& j, const VideoEditProgress& v);
void from_json(const nlohmann::json& j, VideoEditProgress& v);
void to_json(nlohmann::json& j, const VideoEditLutsInfo& v);
void from_json(const nlohmann::json& j, VideoEditLutsInfo& v);
void to_json(nlohmann::json& j, const VideoEditPreviewReq& v);
void from_json(const nlohmann::json& j, VideoEditPreviewReq& v);

struct VideoEditServiceOptions {
  std::filesystem::path luts_dir;   ///< empty: "luts" in the data folder
  std::string luts_host;            ///< empty: the product web site
  std::string x264_preset;          ///< tests: a faster encoder preset
};

/// Thread-safe: every method may be called from any thread.
class VideoEditService {
 public:
  static constexpr const char* kStatusEvent = "task:videoedit:status";
  static constexpr const char* kOutputEvent = "task:videoedit:output";
  static constexpr size_t kWaiting = 100;

  /// Starts the queue: one worker, kWaiting waiting jobs.
  explicit VideoEditService(VideoEditServiceOptions opts = {});
  /// Cancels what is queued or running and waits for the worker.
  ~VideoEditService();
  VideoEditService(const VideoEditService&) = delete;
  VideoEditService& operator=(const VideoEditService&) = delete;

  /// Receives the window-shell context (events to the page; parent of jobs).
  void Start(Context ctx);

  /// Queues one job per task, in order. A task that cannot be queued (a bad
  /// task identifier, the queue full: "job queue is full") gets its output
  /// event with the error at once. Each job emits status "pending", then
  /// "processing" with {total, done, speed, remainingTime} once a second,
  /// then "failed" or "complete", and one output event {taskID, done, data:
  /// the new file's VideoInfo} or {taskID, done, error}. A cancelled job's
  /// error carries "videoEditCancelError" and leaves no file.
  void Submit(const VideoEditTaskReq& req);

  /// Cancels each task's queued or running job; unknown ones are ignored.
  void Cancel(const std::vector<VideoEditCancel>& tasks);

  /// Descriptions with a PNG thumbnail from the middle of each video, in
  /// request order. Fails with "invalidParameterError" ("filePaths is
  /// empty"), "fileNotFoundError" (detail: the first missing path) or
  /// "getMediaInfoError" (a probe failed; a single path that is not a video;
  /// a single video without a thumbnail). Other non-videos and videos
  /// without a thumbnail are left out.
  Result<std::vector<types::VideoInfo>> GetVideoInfo(const std::vector<std::string>& paths);

  /// A local file for the overlay element or the background: its bytes (a
  /// short preview clip for a video; files over 64 MiB are refused with
  /// "fileReadFileError"), type ("video", "image", ""), size and picture size.
  Result<types::FileInfo> GetFileinfo(const std::string& path);

  /// Width and height of the first video stream ("no video stream found").
  Result<std::pair<int64_t, int64_t>> GetMediaWH(const std::string& path);

  /// The 13 catalogue entries; "installed" when the table's file exists now.
  std::vector<VideoEditLutsInfo> GetLutsList() const;

  /// Three seconds from two seconds in, re-encoded small; the bytes of the clip.
  Result<types::Bytes> GetPreviewVideoBytes(const std::string& video);
  /// The same clip through the look-up table `luts` ("videoEditPreviewError").
  Result<types::Bytes> GetLutsPreviewVideoBytes(const std::string& video, const std::string& luts);
  /// One PNG frame of the edited picture at req.Seconds. Fails with
  /// "invalidParameterError" for bad settings, "videoEditPreviewError" when
  /// FFmpeg fails.
  Result<types::Bytes> GetPreviewFrame(const VideoEditPreviewReq& req);

  /// Fetches `address` (https; http only to loopback) into saveDir under
  /// fileName's last element (else the address path's last element, else the
  /// MD5 of the address). The file appears whole or not at all. Fails with
  /// "invalidParameterError" ("url is empty", "saveDir is empty", "invalid
  /// url"), "fileWriteFileError" or the download's error.
  Status Download(const std::string& address, const std::string& save_dir, const std::string& file_name);

  /// Binds "VideoEditService.<Method>" for every method above.
  void Register(shell::Bindings& b);

 private:
  Context ServiceContext() const;
  Result<types::VideoInfo> Edit(const Context& ctx, const Context& events, const VideoEditTask& task,
                                media::edit::VideoEditSettings settings);
  Status RunJob(const Context& ctx, const Context& events, const VideoEditTask& task,
                const media::edit::VideoEditSettings& settings);
  std::filesystem::path LutsDir() const;

  const VideoEditServiceOptions opts_;
  task::JobQueue queue_{kWaiting, 1};
  std::mutex preview_mu_;  // one preview at a time: they share fixed file names
  mutable std::mutex mu_;
  Context ctx_ = Context::Background();  // guarded by mu_
  Canceler stop_;                        // ends ctx_; guarded by mu_
};

/// The PNG of one frame of `path` at `seconds` (thumbnails).
Result<types::Bytes> GetVideoThumbnail(const Context& ctx, const std::string& path, double seconds);

}  // namespace corvida::services
