#pragma once
// The command-line client's error texts and the translation of the desktop
// program's error codes into messages a user can act on.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "ipc/envelope.h"

namespace corvida::cli::clierr {

const Error& ErrEmptyURL();              ///< "URL is empty or invalid."
const Error& ErrEmptyFilePaths();        ///< "No file paths provided."
const Error& ErrNoMediaFound();          ///< "No video/audio/image/subtitle found"
const Error& ErrNoMatchingMediaFound();  ///< "Specified media type not found. ..."
const Error& ErrNoDownloadableItems();   ///< "No video/audio/image/subtitle found"
const Error& ErrDownloadFailed();        ///< "Download failed, please try again later"
const Error& ErrConvertFailed();         ///< "Convert failed, please try again later"
const Error& ErrAlterMD5Failed();        ///< "Failed to alter MD5, please try again later"
const Error& ErrNeedLogin();             ///< "Not logged in. ..."
const Error& ErrConnectWrenFetch();      ///< "Failed to connect to the Corvida desktop app. ..."
const Error& ErrStartWrenFetch();        ///< "Failed to launch the Corvida desktop app. ..."
const Error& ErrDesktopAppStopped();     ///< "The Corvida desktop app stopped before the work was finished. ..."
const Error& ErrCancelledByUser();       ///< "Canceled by user"
const Error& ErrParseDataFailed();       ///< "Failed to parse data. Please try again."

/// The message of a client code, with `detail` filling the "serverError"
/// text; nullopt for an unknown or blank code.
std::optional<std::string> MessageByCodeWithDetail(std::string_view code, std::string_view detail);
/// The message for a raw error text from the desktop program: a JSError's
/// JSON, or a bare code; `fallback_code` when the text names none.
std::optional<std::string> MessageFromRawError(std::string_view raw, std::string_view fallback_code);
/// The message of `code` as an error, else ErrParseDataFailed.
Error ErrorFromCode(std::string_view code);
/// MessageFromRawError as an error, else ErrParseDataFailed.
Error ErrorFromRawIPC(std::string_view raw, std::string_view fallback_code);
/// The error a reply stands for; the null error for success.
Error ParseIPCResponseError(const ipc::Envelope* reply);

}  // namespace corvida::cli::clierr
