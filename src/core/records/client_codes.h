#pragma once
// The program's own error codes (JSError::ClientCode). Each constant is k +
// the code with its first letter capitalised. The page and the command-line
// client translate the codes into messages, so the spellings are part of the
// wire format.

#include <string_view>

namespace corvida::codes {

// Requests and payloads.
inline constexpr std::string_view kInvalidParameterError = "invalidParameterError";
inline constexpr std::string_view kJsonParseError = "jsonParseError";

// Network.
inline constexpr std::string_view kNetworkError = "networkError";
inline constexpr std::string_view kRequestTimeoutError = "requestTimeoutError";
inline constexpr std::string_view kConnectTimeoutError = "connectTimeoutError";
inline constexpr std::string_view kSslHandshakeError = "sslHandshakeError";
inline constexpr std::string_view kProxyError = "proxyError";
inline constexpr std::string_view kProxyTimeoutError = "proxyTimeoutError";
/// A media host or manifest server answered with an HTTP error; the status is in Detail.
inline constexpr std::string_view kServerError = "serverError";
inline constexpr std::string_view kDeadHostError = "deadHostError";
/// Nothing listened at the host's address; Detail is "host:port".
inline constexpr std::string_view kConnectionRefusedError = "connectionRefusedError";
/// The host name did not resolve; Detail is the host.
inline constexpr std::string_view kHostNotFoundError = "hostNotFoundError";

// Extraction.
inline constexpr std::string_view kExtractError = "extractError";
inline constexpr std::string_view kNoMediaFound = "noMediaFound";

// Downloads, folders and files.
inline constexpr std::string_view kDownloadError = "downloadError";
inline constexpr std::string_view kDownloadCanceledError = "downloadCanceledError";
/// The same download finished before into the same folder; the detail is its file.
inline constexpr std::string_view kDuplicateDownloadError = "duplicateDownloadError";
inline constexpr std::string_view kDownloadDirNotSetError = "downloadDirNotSetError";
inline constexpr std::string_view kDownloadDirNotExistError = "downloadDirNotExistError";
inline constexpr std::string_view kDiskFullError = "diskFullError";
inline constexpr std::string_view kDiskPermissionError = "diskPermissionError";
/// The stream is protected by DRM (or an encryption Corvida cannot undo).
inline constexpr std::string_view kDrmProtectedError = "drmProtectedError";
inline constexpr std::string_view kFileNotFoundError = "fileNotFoundError";
inline constexpr std::string_view kFileReadFileError = "fileReadFileError";
inline constexpr std::string_view kFileWriteFileError = "fileWriteFileError";
inline constexpr std::string_view kMoveFileError = "moveFileError";
inline constexpr std::string_view kOpenFileLocationError = "openFileLocationError";

// Components.
inline constexpr std::string_view kCorruptedFileError = "corruptedFileError";
inline constexpr std::string_view kInstallComponentError = "installComponentError";

// Media processing.
inline constexpr std::string_view kConvertError = "convertError";
inline constexpr std::string_view kConvertCancelError = "convertCancelError";
inline constexpr std::string_view kUnsupportedConvertType = "unsupportedConvertType";
inline constexpr std::string_view kNoAudioError = "noAudioError";
inline constexpr std::string_view kGetMediaInfoError = "getMediaInfoError";
inline constexpr std::string_view kMergeError = "mergeError";
inline constexpr std::string_view kMergeCancelError = "mergeCancelError";
inline constexpr std::string_view kVideoEditError = "videoEditError";
inline constexpr std::string_view kVideoEditCancelError = "videoEditCancelError";
inline constexpr std::string_view kVideoEditTrimTimeError = "videoEditTrimTimeError";
inline constexpr std::string_view kVideoEditPreviewError = "videoEditPreviewError";
inline constexpr std::string_view kAlterMD5Error = "alterMD5Error";
inline constexpr std::string_view kGetMD5Error = "getMD5Error";

// Transcription upload and export.
inline constexpr std::string_view kUploadFileError = "uploadFileError";
/// A prepared transcription audio file exceeds 2 GiB.
inline constexpr std::string_view kAudioFileTooLarge = "audioFileTooLarge";
inline constexpr std::string_view kExportError = "exportError";

// Browser extension.
inline constexpr std::string_view kExtensionsInstalledError = "extensionsInstalledError";
inline constexpr std::string_view kExtensionsRedirectError = "extensionsRedirectError";
/// The browser must be closed while its extension is installed.
inline constexpr std::string_view kExtensionsBrowserOpenError = "extensionsBrowserOpenError";

/// A dialog, the file manager or another part of the desktop was asked for
/// while Corvida runs without a window (--headless).
inline constexpr std::string_view kNoDesktopError = "noDesktopError";

// Known only to the command-line client's message table.
inline constexpr std::string_view kUnsupportedLink = "unsupportedLink";
inline constexpr std::string_view kWriteFileError = "writeFileError";
inline constexpr std::string_view kNoVideoError = "noVideoError";
inline constexpr std::string_view kConvertFormatNotFoundError = "convertFormatNotFoundError";

}  // namespace corvida::codes
