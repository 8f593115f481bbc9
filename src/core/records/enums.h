#pragma once
// String enumerations shared by the backend, the page and the IPC peers.
// The published ones reach the page as named constant sets
// (PublishedConstantSets); the others are validated or only used in records.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvida::enums {

// Network rule (proxy mode of the preferences).
inline constexpr std::string_view kNetworkRuleSystem = "system";
inline constexpr std::string_view kNetworkRuleDirect = "direct";
inline constexpr std::string_view kNetworkRuleHTTP = "http";
inline constexpr std::string_view kNetworkRuleSocks5 = "socks5";

// Converter type.
inline constexpr std::string_view kConverterTypeVideo = "video";
inline constexpr std::string_view kConverterTypeAudio = "audio";
inline constexpr std::string_view kConverterTypeImage = "image";

// Download output type.
inline constexpr std::string_view kDownloadOutputTypeVideo = "video";
inline constexpr std::string_view kDownloadOutputTypeAudio = "audio";
inline constexpr std::string_view kDownloadOutputTypeImage = "image";
inline constexpr std::string_view kDownloadOutputTypeFile = "file";

// Dialog type (message boxes).
inline constexpr std::string_view kDialogTypeInfo = "info";
inline constexpr std::string_view kDialogTypeWarning = "warning";
inline constexpr std::string_view kDialogTypeError = "error";
inline constexpr std::string_view kDialogTypeQuestion = "question";

// Media type. The published set has the first three; a Media may also be a file.
inline constexpr std::string_view kMediaTypeVideo = "video";
inline constexpr std::string_view kMediaTypeAudio = "audio";
inline constexpr std::string_view kMediaTypeImage = "image";
inline constexpr std::string_view kMediaTypeFile = "file";

// Component update event.
inline constexpr std::string_view kComponentUpdateEventSuccess = "success";
inline constexpr std::string_view kComponentUpdateEventFailed = "failed";
inline constexpr std::string_view kComponentUpdateEventUpdating = "updating";
inline constexpr std::string_view kComponentUpdateEventContactDialog = "contactDialog";
inline constexpr std::string_view kComponentUpdateEventDownloadDialog = "downloadDialog";
inline constexpr std::string_view kComponentUpdateEventInstallingDialog = "installingDialog";

// Application update event.
inline constexpr std::string_view kAppUpdateEventInstallButton = "installButton";
inline constexpr std::string_view kAppUpdateEventJumpWebButton = "jumpWebButton";
inline constexpr std::string_view kAppUpdateEventProgressDialog = "progressDialog";
inline constexpr std::string_view kAppUpdateEventInstallDialog = "installDialog";
inline constexpr std::string_view kAppUpdateEventJumpWebDialog = "jumpWebDialog";

// Resource URL type of a Media.
inline constexpr std::string_view kResourceURLTypePost = "post";
inline constexpr std::string_view kResourceURLTypeResource = "resource";

// Download status.
inline constexpr std::string_view kDownloadStatusPending = "pending";
inline constexpr std::string_view kDownloadStatusPreparing = "preparing";
inline constexpr std::string_view kDownloadStatusWaitingDownload = "waitingDownload";
inline constexpr std::string_view kDownloadStatusDownloading = "downloading";
inline constexpr std::string_view kDownloadStatusWaitingConvert = "waitingConvert";
inline constexpr std::string_view kDownloadStatusConverting = "converting";
inline constexpr std::string_view kDownloadStatusMoving = "moving";
inline constexpr std::string_view kDownloadStatusCompleted = "completed";
inline constexpr std::string_view kDownloadStatusFailed = "failed";

// Dialog filter type (file dialogs); validated, not published.
inline constexpr std::string_view kDialogFilterAudio = "audio";
inline constexpr std::string_view kDialogFilterImage = "image";
inline constexpr std::string_view kDialogFilterVideo = "video";
inline constexpr std::string_view kDialogFilterSubtitle = "subtitle";

// Origin of a download request (DownloadReq.Scene).
inline constexpr std::string_view kScenePost = "post";
inline constexpr std::string_view kSceneBulk = "bulk";
inline constexpr std::string_view kScenePlaylist = "playlist";
inline constexpr std::string_view kSceneBrowserExtension = "browser-extension";
inline constexpr std::string_view kSceneCLI = "cli";

// What the counters of a DownloadProgress measure.
inline constexpr std::string_view kProgressDateTypeByte = "byte";
inline constexpr std::string_view kProgressDateTypeTime = "time";

// Stage of a transcription upload (UploadFileProgress.Stage).
inline constexpr std::string_view kUploadStagePreparing = "preparing";
inline constexpr std::string_view kUploadStageConverting = "converting";
inline constexpr std::string_view kUploadStageHashing = "hashing";
inline constexpr std::string_view kUploadStageUploading = "uploading";
inline constexpr std::string_view kUploadStageValidating = "validating";

/// One enumeration as the page receives it.
struct ConstantSet {
  std::string name;  ///< "NetworkRule", "DownloadStatus", ...
  /// (upper-case constant name, value), e.g. ("WAITING_DOWNLOAD", "waitingDownload").
  std::vector<std::pair<std::string, std::string>> values;
};

/// The constant sets published to the page, in publishing order: NetworkRule,
/// ConverterType, DownloadOutputType, DialogType, MediaType,
/// ComponentUpdateEvent, AppUpdateEvent, ResourceURLType, DownloadStatus.
const std::vector<ConstantSet>& PublishedConstantSets();

/// True for "info", "error", "warning" and "question".
bool IsValidDialogType(std::string_view type);
/// True for "audio", "image", "video" and "subtitle".
bool IsValidDialogFilterType(std::string_view type);

}  // namespace corvida::enums
