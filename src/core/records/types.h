#pragma once
// Records shared by the services, the page, the IPC peers and the browser
// extension. Each serialises to JSON with exactly the keys noted on its
// fields (some spellings are irregular on purpose: the peers use them).
// "omitempty" keys are left out when empty, zero, false or null.
//
// Decoding is lenient: unknown keys are ignored, missing keys and nulls leave
// the defaults. A value of the wrong JSON type throws nlohmann::json::type_error
// (illegal Base64 in a byte field throws other_error).
//
// Enumerated string fields take the values of core/records/enums.h.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvida::types {

/// Raw bytes; Base64 text (standard alphabet, padded) in JSON.
using Bytes = std::vector<std::uint8_t>;

#define CORVIDA_DECLARE_JSON(Type)                \
  void to_json(nlohmann::json& j, const Type& v); \
  void from_json(const nlohmann::json& j, Type& v)

// --- extraction and download requests ---

/// A request to extract a post or a page of a playlist.
struct ExtractReq {
  std::string URL;     ///< "url", required
  std::string Cursor;  ///< "cursor": opaque cursor of the next playlist page
};
CORVIDA_DECLARE_JSON(ExtractReq);

/// Decoded form of a playlist cursor.
struct Cursor {
  std::int64_t Index = 0;       ///< "index"
  std::string LastExtractor;    ///< "lastExtractor": extractor target
  std::string ServerNextToken;  ///< "serverNextToken"
};
CORVIDA_DECLARE_JSON(Cursor);

/// One file of a download: where to fetch it and how.
struct FileURL {
  std::string URL;                            ///< "url"
  std::string FallbackURL;                    ///< "fallbackURL"
  std::map<std::string, std::string> Header;  ///< "header"
  std::string Language;                       ///< "language", omitempty
  std::int64_t Size = 0;                      ///< "size", bytes
  // Which variant of its page the URL is, so that an expired link can be
  // found again in a fresh extraction (all omitempty; unknown when empty).
  std::string Kind;        ///< "kind": "video" or "audio" stream of the variant
  std::int64_t Quality = 0;  ///< "quality": frame height class, e.g. 1080
  std::string Codec;       ///< "codec": the stream's codec
};
CORVIDA_DECLARE_JSON(FileURL);

/// A download submitted by the page, the command-line client or the extension.
struct DownloadReq {
  std::string TaskID;                 ///< "taskID"
  std::vector<FileURL> FileURLs;      ///< "fileURLs"
  std::string ResourceURLType;        ///< "resource_url_type", omitempty
  std::string OutputType;             ///< "outputType": download output type
  std::string OutputTypeCopywriting;  ///< "OutputTypeCopywriting", omitempty: localised type word
  std::string FileExt;                ///< "FileExt"
  std::string PlaylistName;           ///< "playlistName"
  std::string PostText;               ///< "postText"
  std::int64_t PostSerialNumber = 0;  ///< "postSerialNumber", omitempty
  std::string Scene;                  ///< "scene", omitempty: origin of the request
  std::string SaveDir;                ///< "saveDir", omitempty
  /// "lastMotifyTime", omitempty: RFC 3339 modification time for the finished file.
  std::string LastMotifyTime;
  /// "allowDuplicate", omitempty: download again even when the same download
  /// into the same folder finished before and its file is still there.
  bool AllowDuplicate = false;
  /// "pageURL", omitempty: the page the URLs were extracted from; a link of
  /// it that has expired is looked up again there.
  std::string PageURL;
};
CORVIDA_DECLARE_JSON(DownloadReq);

/// Answer to a download status query.
struct DownloadStatusResp {
  std::string Status;  ///< "status": download status
};
CORVIDA_DECLARE_JSON(DownloadStatusResp);

/// Outcome of a connectivity test against one URL.
struct TestResult {
  std::string URL;        ///< "url"
  bool Success = false;   ///< "success"
  std::int64_t Time = 0;  ///< "time"
  std::string Failure;    ///< "failure", omitempty: "proxy" (the proxy did not answer) or "site"
};
CORVIDA_DECLARE_JSON(TestResult);

/// Site display names per user-interface language ("en", "zh").
struct SupportedSite {
  std::map<std::string, std::vector<std::string>> Post;      ///< "post"
  std::map<std::string, std::vector<std::string>> Playlist;  ///< "playlist"
  bool operator==(const SupportedSite&) const = default;
};
CORVIDA_DECLARE_JSON(SupportedSite);

/// An extraction routing rule: the strategy for URLs whose host matches.
struct RouteRules {
  std::vector<std::string> Targets;  ///< "targets": "post" and/or "playlist"
  std::vector<std::string> Match;    ///< "match": host fragments
  std::string Strategy;              ///< "strategy": extractor strategy
  bool operator==(const RouteRules&) const = default;
};
CORVIDA_DECLARE_JSON(RouteRules);

/// The extractor routing rules.
struct ExtractRule {
  std::vector<types::RouteRules> RouteRules;  ///< "routeRules" ("route-rules" in YAML)
  bool operator==(const ExtractRule&) const = default;
};
CORVIDA_DECLARE_JSON(ExtractRule);

/// An audio track language offered to the user.
struct AudioTrackLanguage {
  std::string Value;  ///< "value"
  std::string Label;  ///< "label"
};
CORVIDA_DECLARE_JSON(AudioTrackLanguage);

/// A usage-analytics event.
struct TrackEventData {
  std::string EventName;                        ///< "eventName"
  std::map<std::string, nlohmann::json> Props;  ///< "props"
};
CORVIDA_DECLARE_JSON(TrackEventData);

// --- progress and status ---

/// Progress of one download.
struct DownloadProgress {
  std::int64_t Total = 0;          ///< "total"
  std::int64_t Done = 0;           ///< "done"
  std::int64_t Speed = 0;          ///< "speed", per second
  std::int64_t RemainingTime = 0;  ///< "remainingTime", seconds
  std::int64_t DoneBytes = 0;      ///< "doneBytes"
  std::string DateType;            ///< "dateType": "byte" or "time" (what Total and Done count)
};
CORVIDA_DECLARE_JSON(DownloadProgress);

/// Progress of a conversion, checksum alteration or merge.
struct TaskProgress {
  std::int64_t Total = 0;          ///< "total"
  std::int64_t Done = 0;           ///< "done"
  std::int64_t Speed = 0;          ///< "speed"
  std::int64_t RemainingTime = 0;  ///< "remainingTime"
};
CORVIDA_DECLARE_JSON(TaskProgress);
using ConverterProgress = TaskProgress;
using ChecksumProgress = TaskProgress;
using MediaMergeProgress = TaskProgress;

/// Progress of a transcription upload.
struct UploadFileProgress {
  std::string Stage;       ///< "stage": preparing, converting, hashing, uploading, validating
  std::int64_t Total = 0;  ///< "total"
  std::int64_t Done = 0;   ///< "done"
  std::int64_t Speed = 0;  ///< "speed"
  std::int64_t RemainingTime = 0;  ///< "remainingTime"
};
CORVIDA_DECLARE_JSON(UploadFileProgress);

/// Event payload of an asynchronous task.
struct JSStreamResp {
  std::string TaskID;   ///< "taskID"
  std::string Scene;    ///< "scene", omitempty
  bool Done = false;    ///< "done", omitempty
  std::string Error;    ///< "error", omitempty: error text
  nlohmann::json Data;  ///< "data", omitempty (left out when null)
};
CORVIDA_DECLARE_JSON(JSStreamResp);

/// Payload of a component update event.
struct ComponentUpdateData {
  bool DialogUnclosable = false;  ///< "dialogUnclosable", omitempty
  std::string Event;              ///< "event", omitempty: component update event
};
CORVIDA_DECLARE_JSON(ComponentUpdateData);

/// Payload of an application update event.
struct AppUpdateData {
  bool DialogNoClosed = false;  ///< "dialogNoClosed", omitempty
  std::string Event;            ///< "event", omitempty: app update event
  nlohmann::json OptionalData;  ///< "optionalData", omitempty (left out when null)
};
CORVIDA_DECLARE_JSON(AppUpdateData);

// --- browser-extension payloads ---

/// An installed (or known) browser and the state of the extension in it.
struct BrowserInfo {
  std::string Key;                  ///< "key"
  std::string Name;                 ///< "name"
  bool Installed = false;           ///< "installed"
  bool ExtensionInstalled = false;  ///< "extension_installed"
  bool HostRegistered = false;      ///< "host_registered": the messaging host's manifest is in its folder
  std::string Confined;             ///< "confined", omitempty: "snap" or "flatpak" (the link cannot work there)
  std::string Executable;           ///< "executable", omitempty: the program found
};
CORVIDA_DECLARE_JSON(BrowserInfo);

/// A page the extension asks the program to extract.
struct BrowserPost {
  std::string Link;       ///< "link"
  std::string SessionID;  ///< "sessionID"
  std::string Cookie;     ///< "cookie"
};
CORVIDA_DECLARE_JSON(BrowserPost);

/// A download started from the extension.
struct BrowserStartDownload {
  std::string ID;                     ///< "id"
  std::vector<FileURL> FileURLs;      ///< "fileURLs"
  std::string FileType;               ///< "fileType": download output type
  std::string OutputTypeCopywriting;  ///< "outputTypeCopywriting"
  std::string Filename;               ///< "filename"
  std::string FileExt;                ///< "fileExt"
  std::string SaveDir;                ///< "saveDir"
  std::string LastMotifyTime;         ///< "lastMotifyTime": RFC 3339
  bool AllowDuplicate = false;        ///< "allowDuplicate", omitempty (see DownloadReq)
  std::string PageURL;                ///< "pageURL", omitempty (see DownloadReq)
};
CORVIDA_DECLARE_JSON(BrowserStartDownload);

/// Names a task of the extension (remove it, stop its live recording).
struct BrowserTaskRef {
  std::string ID;  ///< "id"
};
CORVIDA_DECLARE_JSON(BrowserTaskRef);
using BrowserRemoveTask = BrowserTaskRef;
using BrowserStopLiveStream = BrowserTaskRef;

/// The extension asks to open a folder.
struct BrowserOpenDownloadFolder {
  std::string Directory;  ///< "directory"
};
CORVIDA_DECLARE_JSON(BrowserOpenDownloadFolder);

/// The extension asks to open a URL in the program.
struct BrowserOpenAppURL {
  std::string URL;  ///< "url"
};
CORVIDA_DECLARE_JSON(BrowserOpenAppURL);

/// The extension changes the download folder.
struct BrowserUpdateDownloadDir {
  std::string Title;        ///< "title"
  std::string DownloadDir;  ///< "downloadDir"
};
CORVIDA_DECLARE_JSON(BrowserUpdateDownloadDir);

// --- files, conversion, merge and checksum ---

/// A conversion job.
struct ConverterTask {
  std::string TaskID;         ///< "task_id"
  std::string Type;           ///< "type", omitempty: converter type
  std::string InputFilePath;  ///< "inputFilePath", omitempty
  std::string OutputDir;      ///< "outputDir", omitempty
  std::string OutputName;     ///< "outputName", omitempty
};
CORVIDA_DECLARE_JSON(ConverterTask);

/// A checksum alteration job.
struct AlterMD5Request {
  std::string Path;    ///< "path"
  std::string TaskID;  ///< "task_id"
};
CORVIDA_DECLARE_JSON(AlterMD5Request);

/// Result of a checksum alteration.
struct ChecksumStatus {
  std::string OldMD5;          ///< "oldMD5"
  std::string NewMD5;          ///< "newMD5"
  std::string NewMD5FilePath;  ///< "newMD5FilePath"
};
CORVIDA_DECLARE_JSON(ChecksumStatus);

/// The streams taken from one input file of a merge.
struct MediaStreamSelectionInput {
  std::string FilePath;           ///< "filePath"
  std::vector<std::int64_t> IDs;  ///< "ids": stream indexes
};
CORVIDA_DECLARE_JSON(MediaStreamSelectionInput);

/// The output name and the streams of a merge.
struct MediaStreamSelection {
  std::string Name;                              ///< "name"
  std::vector<MediaStreamSelectionInput> Input;  ///< "input"
};
CORVIDA_DECLARE_JSON(MediaStreamSelection);

/// A merge job.
struct MediaMergeTask {
  std::string TaskID;                ///< "taskID"
  std::string OutputDir;             ///< "outputDir", omitempty
  MediaStreamSelection StreamInput;  ///< "steamInput" (sic)
};
CORVIDA_DECLARE_JSON(MediaMergeTask);

/// One stream of a media file as ffprobe reports it.
struct StreamInfo {
  std::int64_t ID = 0;    ///< "id": ffprobe stream index
  std::string CodecType;  ///< "codecType"
  std::string Duration;   ///< "duration", omitempty: ffprobe's text
  std::string CodecName;  ///< "codecName"
};
CORVIDA_DECLARE_JSON(StreamInfo);

/// A media file and its streams.
struct VideoMediaInfo {
  std::string Name;                  ///< "name"
  std::string FilePath;              ///< "filePath"
  std::vector<StreamInfo> Children;  ///< "children"
};
CORVIDA_DECLARE_JSON(VideoMediaInfo);

/// Summary of a probed media file.
struct FileMediaInfo {
  std::string FilePath;       ///< "filePath"
  std::string Format;         ///< "format"
  std::int64_t Duration = 0;  ///< "duration", microseconds
  std::int64_t Size = 0;      ///< "size"
  std::int64_t Bitrate = 0;   ///< "bitrate"
  std::int64_t Width = 0;     ///< "width"
  std::int64_t Height = 0;    ///< "height"
  std::string FileType;       ///< "fileType": media type
  bool IsDir = false;         ///< "isDir"
  bool HasAudio = false;      ///< "hasAudio"
};
CORVIDA_DECLARE_JSON(FileMediaInfo);

/// A video as the editor sees it.
struct VideoInfo {
  std::string FilePath;       ///< "filePath"
  std::string Format;         ///< "format"
  std::int64_t Duration = 0;  ///< "duration", microseconds
  std::int64_t Size = 0;      ///< "size"
  std::int64_t Width = 0;     ///< "width"
  std::int64_t Height = 0;    ///< "height"
  Bytes Thumbnail;            ///< "thumbnail"
  bool HasVideo = false;      ///< "hasVideo" (set when the file has an audio stream)
};
CORVIDA_DECLARE_JSON(VideoInfo);

/// A local file read for the page.
struct FileInfo {
  std::string Filename;       ///< "filename"
  std::string Filepath;       ///< "filepath"
  Bytes Filebytes;            ///< "filebytes"
  std::int64_t Filesize = 0;  ///< "filesize"
  std::string Filetype;       ///< "filetype"
  std::int64_t Width = 0;     ///< "width"
  std::int64_t Height = 0;    ///< "height"
};
CORVIDA_DECLARE_JSON(FileInfo);

/// Content of a file read through the file route.
struct ReadFileResp {
  Bytes Data;  ///< "Data"
};
CORVIDA_DECLARE_JSON(ReadFileResp);

// --- spreadsheet export ---

/// A spreadsheet cell link.
struct ExportHyperLink {
  std::string URL;          ///< "url"
  std::string DisplayText;  ///< "displayText"
};
CORVIDA_DECLARE_JSON(ExportHyperLink);

/// One file row of an exported post.
struct ExportFile {
  std::string FileType;      ///< "fileType"
  ExportHyperLink FileLink;  ///< "fileLink"
};
CORVIDA_DECLARE_JSON(ExportFile);

/// Column titles of a post export (already translated).
struct PostExportHeaderText {
  std::string IndexName;        ///< "indexName"
  std::string CopywritingName;  ///< "copywritingName"
  std::string PostURLName;      ///< "postURLName"
  std::string FileTypeName;     ///< "fileTypeName"
  std::string FileURLName;      ///< "fileURLName"
};
CORVIDA_DECLARE_JSON(PostExportHeaderText);

/// One post of a post export.
struct PostExportItem {
  std::int64_t SerialNumber = 0;  ///< "serialNumber"
  std::string Copywriting;        ///< "copywriting"
  std::string PostURL;            ///< "postURL"
  std::vector<ExportFile> Files;  ///< "files"
};
CORVIDA_DECLARE_JSON(PostExportItem);

/// A post export: where to save and what to write.
struct PostExportReq {
  std::string OutputPath;             ///< "outputPath"
  PostExportHeaderText Header;        ///< "header"
  std::vector<PostExportItem> Items;  ///< "items"
};
CORVIDA_DECLARE_JSON(PostExportReq);

/// Column titles of a playlist export (already translated).
struct PlaylistExportHeaderText {
  std::string IndexName;                     ///< "indexName"
  std::string CopywritingName;               ///< "copywritingName"
  std::string PostURLName;                   ///< "postURLName"
  std::optional<std::string> LikeCountName;  ///< "likeCountName"; null = no like column
  std::optional<std::string> ViewCountName;  ///< "viewCountName"; null = no view column
  std::string FileTypeName;                  ///< "fileTypeName"
  std::string FileURLName;                   ///< "fileURLName"
};
CORVIDA_DECLARE_JSON(PlaylistExportHeaderText);

/// One post of a playlist export.
struct PlaylistExportItem {
  std::int64_t SerialNumber = 0;          ///< "serialNumber"
  std::string Copywriting;                ///< "copywriting"
  std::string PostURL;                    ///< "postURL"
  std::optional<std::int64_t> LikeCount;  ///< "likeCount"
  std::optional<std::int64_t> ViewCount;  ///< "viewCount"
  std::vector<ExportFile> Files;          ///< "files"
};
CORVIDA_DECLARE_JSON(PlaylistExportItem);

/// A playlist export: where to save and what to write.
struct PlaylistExportReq {
  std::string OutputPath;                 ///< "outputPath"
  PlaylistExportHeaderText Header;        ///< "header"
  std::vector<PlaylistExportItem> Items;  ///< "items"
};
CORVIDA_DECLARE_JSON(PlaylistExportReq);

/// Answer of an export: the path the workbook was saved under.
struct ExportResp {
  std::string FilePath;  ///< "filePath"
};
CORVIDA_DECLARE_JSON(ExportResp);
using PostExportResp = ExportResp;
using PlaylistExportResp = ExportResp;

#undef CORVIDA_DECLARE_JSON

}  // namespace corvida::types
