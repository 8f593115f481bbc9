#include "core/records/types.h"

#include "core/records/json_fields.h"

namespace corvida::types {

using records::Key;
using records::OmitEmpty;

// Extraction and download requests.

CORVIDA_JSON_RECORD(ExtractReq, Key("url", &R::URL), Key("cursor", &R::Cursor))

CORVIDA_JSON_RECORD(Cursor, Key("index", &R::Index), Key("lastExtractor", &R::LastExtractor),
                    Key("serverNextToken", &R::ServerNextToken))

CORVIDA_JSON_RECORD(FileURL, Key("url", &R::URL), Key("fallbackURL", &R::FallbackURL),
                    Key("header", &R::Header), OmitEmpty("language", &R::Language),
                    Key("size", &R::Size), OmitEmpty("kind", &R::Kind), OmitEmpty("quality", &R::Quality),
                    OmitEmpty("codec", &R::Codec))

CORVIDA_JSON_RECORD(DownloadReq, Key("taskID", &R::TaskID), Key("fileURLs", &R::FileURLs),
                    OmitEmpty("resource_url_type", &R::ResourceURLType),
                    Key("outputType", &R::OutputType),
                    OmitEmpty("OutputTypeCopywriting", &R::OutputTypeCopywriting),
                    Key("FileExt", &R::FileExt), Key("playlistName", &R::PlaylistName),
                    Key("postText", &R::PostText),
                    OmitEmpty("postSerialNumber", &R::PostSerialNumber),
                    OmitEmpty("scene", &R::Scene), OmitEmpty("saveDir", &R::SaveDir),
                    OmitEmpty("lastMotifyTime", &R::LastMotifyTime),
                    OmitEmpty("allowDuplicate", &R::AllowDuplicate))

CORVIDA_JSON_RECORD(DownloadStatusResp, Key("status", &R::Status))

CORVIDA_JSON_RECORD(TestResult, Key("url", &R::URL), Key("success", &R::Success),
                    Key("time", &R::Time), OmitEmpty("failure", &R::Failure))

CORVIDA_JSON_RECORD(SupportedSite, Key("post", &R::Post), Key("playlist", &R::Playlist))

CORVIDA_JSON_RECORD(RouteRules, Key("targets", &R::Targets), Key("match", &R::Match),
                    Key("strategy", &R::Strategy))

CORVIDA_JSON_RECORD(ExtractRule, Key("routeRules", &R::RouteRules))

CORVIDA_JSON_RECORD(AudioTrackLanguage, Key("value", &R::Value), Key("label", &R::Label))

CORVIDA_JSON_RECORD(TrackEventData, Key("eventName", &R::EventName), Key("props", &R::Props))

// Progress and status.

CORVIDA_JSON_RECORD(DownloadProgress, Key("total", &R::Total), Key("done", &R::Done),
                    Key("speed", &R::Speed), Key("remainingTime", &R::RemainingTime),
                    Key("doneBytes", &R::DoneBytes), Key("dateType", &R::DateType))

CORVIDA_JSON_RECORD(TaskProgress, Key("total", &R::Total), Key("done", &R::Done),
                    Key("speed", &R::Speed), Key("remainingTime", &R::RemainingTime))

CORVIDA_JSON_RECORD(UploadFileProgress, Key("stage", &R::Stage), Key("total", &R::Total),
                    Key("done", &R::Done), Key("speed", &R::Speed),
                    Key("remainingTime", &R::RemainingTime))

CORVIDA_JSON_RECORD(JSStreamResp, Key("taskID", &R::TaskID), OmitEmpty("scene", &R::Scene),
                    OmitEmpty("done", &R::Done), OmitEmpty("error", &R::Error),
                    OmitEmpty("data", &R::Data))

CORVIDA_JSON_RECORD(ComponentUpdateData, OmitEmpty("dialogUnclosable", &R::DialogUnclosable),
                    OmitEmpty("event", &R::Event))

CORVIDA_JSON_RECORD(AppUpdateData, OmitEmpty("dialogNoClosed", &R::DialogNoClosed),
                    OmitEmpty("event", &R::Event), OmitEmpty("optionalData", &R::OptionalData))

// Browser-extension payloads.

CORVIDA_JSON_RECORD(BrowserInfo, Key("key", &R::Key), Key("name", &R::Name),
                    Key("installed", &R::Installed),
                    Key("extension_installed", &R::ExtensionInstalled),
                    Key("host_registered", &R::HostRegistered), OmitEmpty("confined", &R::Confined),
                    OmitEmpty("executable", &R::Executable))

CORVIDA_JSON_RECORD(BrowserPost, Key("link", &R::Link), Key("sessionID", &R::SessionID),
                    Key("cookie", &R::Cookie))

CORVIDA_JSON_RECORD(BrowserStartDownload, Key("id", &R::ID), Key("fileURLs", &R::FileURLs),
                    Key("fileType", &R::FileType),
                    Key("outputTypeCopywriting", &R::OutputTypeCopywriting),
                    Key("filename", &R::Filename), Key("fileExt", &R::FileExt),
                    Key("saveDir", &R::SaveDir), Key("lastMotifyTime", &R::LastMotifyTime),
                    OmitEmpty("allowDuplicate", &R::AllowDuplicate), OmitEmpty("pageURL", &R::PageURL))

CORVIDA_JSON_RECORD(BrowserTaskRef, Key("id", &R::ID))

CORVIDA_JSON_RECORD(BrowserOpenDownloadFolder, Key("directory", &R::Directory))

CORVIDA_JSON_RECORD(BrowserOpenAppURL, Key("url", &R::URL))

CORVIDA_JSON_RECORD(BrowserUpdateDownloadDir, Key("title", &R::Title),
                    Key("downloadDir", &R::DownloadDir))

// Files, conversion, merge and checksum.

CORVIDA_JSON_RECORD(ConverterTask, Key("task_id", &R::TaskID), OmitEmpty("type", &R::Type),
                    OmitEmpty("inputFilePath", &R::InputFilePath),
                    OmitEmpty("outputDir", &R::OutputDir), OmitEmpty("outputName", &R::OutputName))

CORVIDA_JSON_RECORD(AlterMD5Request, Key("path", &R::Path), Key("task_id", &R::TaskID))

CORVIDA_JSON_RECORD(ChecksumStatus, Key("oldMD5", &R::OldMD5), Key("newMD5", &R::NewMD5),
                    Key("newMD5FilePath", &R::NewMD5FilePath))

CORVIDA_JSON_RECORD(MediaStreamSelectionInput, Key("filePath", &R::FilePath), Key("ids", &R::IDs))

CORVIDA_JSON_RECORD(MediaStreamSelection, Key("name", &R::Name), Key("input", &R::Input))

CORVIDA_JSON_RECORD(MediaMergeTask, Key("taskID", &R::TaskID),
                    OmitEmpty("outputDir", &R::OutputDir), Key("steamInput", &R::StreamInput))

CORVIDA_JSON_RECORD(StreamInfo, Key("id", &R::ID), Key("codecType", &R::CodecType),
                    OmitEmpty("duration", &R::Duration), Key("codecName", &R::CodecName))

CORVIDA_JSON_RECORD(VideoMediaInfo, Key("name", &R::Name), Key("filePath", &R::FilePath),
                    Key("children", &R::Children))

CORVIDA_JSON_RECORD(FileMediaInfo, Key("filePath", &R::FilePath), Key("format", &R::Format),
                    Key("duration", &R::Duration), Key("size", &R::Size),
                    Key("bitrate", &R::Bitrate), Key("width", &R::Width), Key("height", &R::Height),
                    Key("fileType", &R::FileType), Key("isDir", &R::IsDir),
                    Key("hasAudio", &R::HasAudio))

CORVIDA_JSON_RECORD(VideoInfo, Key("filePath", &R::FilePath), Key("format", &R::Format),
                    Key("duration", &R::Duration), Key("size", &R::Size), Key("width", &R::Width),
                    Key("height", &R::Height), Key("thumbnail", &R::Thumbnail),
                    Key("hasVideo", &R::HasVideo))

CORVIDA_JSON_RECORD(FileInfo, Key("filename", &R::Filename), Key("filepath", &R::Filepath),
                    Key("filebytes", &R::Filebytes), Key("filesize", &R::Filesize),
                    Key("filetype", &R::Filetype), Key("width", &R::Width),
                    Key("height", &R::Height))

CORVIDA_JSON_RECORD(ReadFileResp, Key("Data", &R::Data))

// Spreadsheet export.

CORVIDA_JSON_RECORD(ExportHyperLink, Key("url", &R::URL), Key("displayText", &R::DisplayText))

CORVIDA_JSON_RECORD(ExportFile, Key("fileType", &R::FileType), Key("fileLink", &R::FileLink))

CORVIDA_JSON_RECORD(PostExportHeaderText, Key("indexName", &R::IndexName),
                    Key("copywritingName", &R::CopywritingName),
                    Key("postURLName", &R::PostURLName), Key("fileTypeName", &R::FileTypeName),
                    Key("fileURLName", &R::FileURLName))

CORVIDA_JSON_RECORD(PostExportItem, Key("serialNumber", &R::SerialNumber),
                    Key("copywriting", &R::Copywriting), Key("postURL", &R::PostURL),
                    Key("files", &R::Files))

CORVIDA_JSON_RECORD(PostExportReq, Key("outputPath", &R::OutputPath), Key("header", &R::Header),
                    Key("items", &R::Items))

CORVIDA_JSON_RECORD(PlaylistExportHeaderText, Key("indexName", &R::IndexName),
                    Key("copywritingName", &R::CopywritingName),
                    Key("postURLName", &R::PostURLName), Key("likeCountName", &R::LikeCountName),
                    Key("viewCountName", &R::ViewCountName), Key("fileTypeName", &R::FileTypeName),
                    Key("fileURLName", &R::FileURLName))

CORVIDA_JSON_RECORD(PlaylistExportItem, Key("serialNumber", &R::SerialNumber),
                    Key("copywriting", &R::Copywriting), Key("postURL", &R::PostURL),
                    Key("likeCount", &R::LikeCount), Key("viewCount", &R::ViewCount),
                    Key("files", &R::Files))

CORVIDA_JSON_RECORD(PlaylistExportReq, Key("outputPath", &R::OutputPath), Key("header", &R::Header),
                    Key("items", &R::Items))

CORVIDA_JSON_RECORD(ExportResp, Key("filePath", &R::FilePath))

}  // namespace corvida::types
