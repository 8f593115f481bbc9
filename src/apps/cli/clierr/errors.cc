#include "apps/cli/clierr/errors.h"

#include <cctype>
#include <map>

#include <nlohmann/json.hpp>

#include "core/jsonx.h"
#include "core/stringx.h"

namespace corvida::cli::clierr {
namespace {

const Error& Make(const char* text) { return *new Error(Error::New(text)); }

const std::map<std::string, std::string, std::less<>>& CodeMessages() {
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {"networkError", "Network error, please check your connection and try again"},
      {"requestTimeoutError", "Request timed out, please check your network and try again"},
      {"proxyError", "Unable to connect to the proxy. Please check your proxy settings"},
      {"proxyTimeoutError", "Request timeout. Please check your proxy connection"},
      {"sslHandshakeError", "Secure connection failed, please check your network"},
      {"connectTimeoutError", "Connection timed out, please check your network and try again"},
      {"extractError", "Extraction failed, please check if the input link is correct"},
      {"unsupportedLink", "This link is not supported."},
      {"noMediaFound", "No video, audio or picture was found on this page."},
      {"invalidParameterError", "An internal error occurred. Please contact support"},
      {"downloadDirNotSetError", "Download folder not set, please check the application settings"},
      {"diskFullError", "Not enough disk space, please free up some space and try again"},
      {"diskPermissionError", "No permission to write to disk, please check your permissions"},
      {"writeFileError", "Failed to write the file. Please try again."},
      {"fileWriteFileError", "Failed to write the file. Please try again."},
      {"downloadError", "Download failed, please try again later"},
      {"drmProtectedError", "This stream is encrypted (DRM) and cannot be downloaded"},
      {"alterMD5Error", "Failed to alter MD5, please try again later"},
      {"fileNotFoundError", "File not found, please check the file path"},
      {"unsupportedConvertType", "Unsupported conversion type"},
      {"convertError", "Convert failed"},
      {"convertFormatNotFoundError", "Unsupported conversion format"},
      {"noVideoError", "No video content detected"},
      {"noAudioError", "No audio content detected"},
      {"getMediaInfoError", "Failed to retrieve file information"},
      {"moveFileError", "Move file failed"},
  };
  return *table;
}

// A detail value as text: strings as they are, anything else as JSON.
std::string DetailText(const nlohmann::json& d) {
  if (d.is_null()) return {};
  if (d.is_string()) return d.get<std::string>();
  return d.dump();
}

// The sentence for an HTTP status the server answered with (the detail:
// the status code, or empty when unknown).
std::string ServerErrorMessage(const std::string& code) {
  if (code == "403") return "The server refused access (403).";
  if (code == "404") return "The page was not found (404).";
  if (code.size() == 3 && code[0] == '5' && std::isdigit(static_cast<unsigned char>(code[1])) &&
      std::isdigit(static_cast<unsigned char>(code[2]))) {
    return "The server failed (" + code + ").";
  }
  if (code.empty()) return "The server answered with an error.";
  return "The server answered with an error (" + code + ").";
}

}  // namespace

const Error& ErrEmptyURL() { static const Error& e = Make("URL is empty or invalid."); return e; }
const Error& ErrEmptyFilePaths() { static const Error& e = Make("No file paths provided."); return e; }
const Error& ErrNoMediaFound() { static const Error& e = Make("No video, audio or picture was found on this page."); return e; }
const Error& ErrNoMatchingMediaFound() {
  static const Error& e = Make("Specified media type not found. Please check the '--media-type' option.");
  return e;
}
const Error& ErrNoDownloadableItems() { static const Error& e = Make("No video/audio/image/subtitle found"); return e; }
const Error& ErrDownloadFailed() { static const Error& e = Make("Download failed, please try again later"); return e; }
const Error& ErrConvertFailed() { static const Error& e = Make("Convert failed, please try again later"); return e; }
const Error& ErrAlterMD5Failed() { static const Error& e = Make("Failed to alter MD5, please try again later"); return e; }
const Error& ErrNeedLogin() {
  static const Error& e = Make("Not logged in. Please log in via the Corvida desktop app.");
  return e;
}
const Error& ErrConnectWrenFetch() {
  static const Error& e = Make("Failed to connect to the Corvida desktop app. Please try restarting it.");
  return e;
}
const Error& ErrStartWrenFetch() {
  static const Error& e = Make("Failed to launch the Corvida desktop app. Please start it manually.");
  return e;
}
const Error& ErrDesktopAppStopped() {
  static const Error& e =
      Make("The Corvida desktop app stopped before the work was finished. Run the same command again to resume.");
  return e;
}
const Error& ErrCancelledByUser() { static const Error& e = Make("Canceled by user"); return e; }
const Error& ErrParseDataFailed() { static const Error& e = Make("Failed to parse data. Please try again."); return e; }

std::optional<std::string> MessageByCodeWithDetail(std::string_view code, std::string_view detail) {
  std::string c = stringx::TrimSpace(code);
  if (c.empty()) return std::nullopt;
  std::string d = stringx::TrimSpace(detail);
  if (c == "serverError") return ServerErrorMessage(d);
  if (c == "connectionRefusedError") return d.empty() ? "Cannot connect to the server." : "Cannot connect to " + d + ".";
  if (c == "duplicateDownloadError") {
    return "Already downloaded: " + (d.empty() ? std::string("an earlier file") : d) + " (use --force to download again)";
  }
  if (c == "hostNotFoundError") return d.empty() ? "Host not found." : "Host not found: " + d + ".";
  const auto& table = CodeMessages();
  if (auto it = table.find(c); it != table.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> MessageFromRawError(std::string_view raw, std::string_view fallback_code) {
  std::string text = stringx::TrimSpace(raw);
  if (text.empty()) return std::nullopt;
  const nlohmann::json doc = jsonx::TryParseOutside(text).value_or(nlohmann::json());
  JSError js;
  bool decoded = false;
  if (doc.is_object()) {
    try {
      js = doc.get<JSError>();
      decoded = true;
    } catch (const std::exception&) {
    }
  }
  if (!decoded) {
    if (auto m = MessageByCodeWithDetail(text, "")) return m;
    return MessageByCodeWithDetail(fallback_code, "");
  }
  if (js.HttpCode == 401) return ErrNeedLogin().Text();
  if (!js.Message.empty()) return js.Message;
  std::string code = stringx::TrimSpace(js.ClientCode);
  if (code.empty()) code = stringx::TrimSpace(fallback_code);
  std::string detail = DetailText(js.Detail);
  // A server error names its HTTP status in the detail or in httpCode.
  if (code == "serverError" && stringx::TrimSpace(detail).empty() && js.HttpCode != 0) detail = std::to_string(js.HttpCode);
  if (auto m = MessageByCodeWithDetail(code, detail)) return m;
  if (js.HttpCode != 0) return MessageByCodeWithDetail("serverError", std::to_string(js.HttpCode));
  return std::nullopt;
}

Error ErrorFromCode(std::string_view code) {
  if (auto m = MessageByCodeWithDetail(code, "")) return Error::New(*m);
  return ErrParseDataFailed();
}

Error ErrorFromRawIPC(std::string_view raw, std::string_view fallback_code) {
  if (auto m = MessageFromRawError(raw, fallback_code)) return Error::New(*m);
  return ErrParseDataFailed();
}

Error ParseIPCResponseError(const ipc::Envelope* reply) {
  if (reply == nullptr) return ErrParseDataFailed();
  std::string raw;
  if (reply->Payload.is_object()) {
    if (auto it = reply->Payload.find("error"); it != reply->Payload.end() && it->is_string()) raw = it->get<std::string>();
  }
  if (reply->Code.empty() || reply->Code == "OK") {
    if (raw.empty()) return {};
    return ErrorFromRawIPC(raw, reply->Code);
  }
  if (raw.empty()) return ErrorFromCode(reply->Code);
  return ErrorFromRawIPC(raw, reply->Code);
}

}  // namespace corvida::cli::clierr
