#pragma once
// The yt-dlp driver: builds yt-dlp command lines, runs yt-dlp as a child
// process under a time-out, interprets its JSON output (yt_dlp_parse.h) and
// maps its error lines to JSError client codes.
//
// The page URL always follows "--", so a URL beginning with "-" can never be
// taken for an option. Logged command lines show proxies without their
// credentials.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/records/garden.h"
#include "extract/local_extractor.h"
#include "extract/ytdlp/yt_dlp_parse.h"
#include "platform/subprocess.h"
#include "storage/config_storage.h"

namespace corvida::extract::ytdlp {

using Option = std::function<void(LocalOptions&)>;
Option WithProxy(std::string proxy);
Option WithLanguageTag(std::string tag);
/// The defaults ("en", no proxy) with `opts` applied in order.
LocalOptions ApplyOptions(std::initializer_list<Option> opts);

/// root/tools/yt-dlp/<version>/yt-dlp.
std::filesystem::path GetBinPathV2(const std::filesystem::path& root, std::string_view version);
/// root/tools/deno/<version>/deno.
std::filesystem::path GetDenoBinPath(const std::filesystem::path& root, std::string_view version);

/// The programs a run uses.
struct Executables {
  std::string YtDlp = "yt-dlp";  ///< a path, or a name looked up in PATH
  std::string Deno;              ///< empty: no Deno runtime is passed to yt-dlp
};

/// yt-dlp from its versioned folder under `root` when that file exists, else
/// "yt-dlp" from PATH; Deno from its versioned folder when it exists, else none.
Executables FindExecutables(const std::filesystem::path& root, std::string_view ytdlp_version,
                            std::string_view deno_version);

/// Runs one child to completion (platform::Run by default; tests substitute it).
using Runner = std::function<Result<platform::RunResult>(const Context&, const platform::ProcessOptions&)>;

struct ClientConfig {
  /// Asked before every run, so a newly installed tool is used at once.
  std::function<Executables()> locate = [] { return Executables{}; };
  /// Added to the child's environment.
  std::vector<std::pair<std::string, std::string>> env;
  Runner run;  ///< null: platform::Run
  std::chrono::milliseconds post_timeout{15000};
  std::chrono::milliseconds post_proxy_youtube_timeout{30000};
  std::chrono::milliseconds playlist_timeout{60000};
};

/// The program's configuration: tools under the data folder (else the
/// configuration folder, where older releases put them), at the versions
/// the preferences name (read at every run).
ClientConfig DefaultClientConfig(storage::ConfigStorage& config);

/// The Post command (argv[0] = exe).
std::vector<std::string> BuildPostCmd(const Executables& exe, std::string_view cookie_file, std::string_view proxy,
                                      std::string_view url);
/// The playlist command for items start..end (full extraction).
std::vector<std::string> BuildPlayListCmd(const Executables& exe, std::string_view proxy, int64_t start, int64_t end,
                                          std::string_view url);
/// The flat listing command for items start..end.
std::vector<std::string> BuildSimplePlayListCmd(const Executables& exe, std::string_view proxy, int64_t start,
                                                int64_t end, std::string_view url);
/// `argv` as one line for the log, with proxy credentials removed.
std::string RedactCmd(const std::vector<std::string>& argv);

/// Maps one yt-dlp error line to a JSError; the line is returned alongside.
/// Unknown lines are "extractError" and are sent to the crash reporter.
std::pair<JSError, std::string> HandlerOutputError(std::string_view line);
/// Maps the first line of `output` that begins with "ERROR:"; without one,
/// a bare "extractError" and an empty line. A host or connection failure
/// names the host (and port) of `url` as its detail.
std::pair<JSError, std::string> ParseYtDlpError(std::string_view output, std::string_view url = {});

/// "yt-dlp extractor outdated": the cause a failure carries (on its JSError)
/// when yt-dlp's own message says its extractor no longer understands the site.
const Error& ErrExtractorOutdated();
/// True for yt-dlp error lines that say the extractor is broken or outdated
/// for `url`: "Unable to extract", "Sign in to confirm", or an HTTP 403 on a
/// known site. "Unsupported URL" (no media on the page) is not one.
bool IsExtractorOutdated(std::string_view line, std::string_view url);

/// Runs before a Post failure whose yt-dlp message says the extractor is
/// outdated is returned (a check for a newer yt-dlp, so the next try uses
/// it); its text is added to the failure's message. Any thread.
using OutdatedExtractorHandler = std::function<std::string(const Context& ctx, std::string_view url)>;
/// Installs the handler (null: none). Thread-safe.
void SetOutdatedExtractorHandler(OutdatedExtractorHandler handler);

/// The cursor text of the next page: Base64 of {"index": next_index, "lastExtractor": "local"}.
std::string EncodeCursor(int64_t next_index);

/// Thread-safe; keeps no state between calls.
class Client : public LocalExtractor {
 public:
  explicit Client(ClientConfig config = {});

  /// Items per playlist page, and processes of a range extraction.
  static constexpr int64_t kPageSize = 30;
  /// The largest item index a playlist cursor may name: far beyond any real
  /// playlist, far enough from INT64_MAX that a page's range never overflows.
  static constexpr int64_t kMaxPlaylistIndex = int64_t{1} << 40;
  static constexpr int kRangeWorkers = 6;

  Result<garden::Post> Post(const Context& ctx, std::string_view url, const LocalOptions& opts) override;
  Result<garden::Playlist> PlayList(const Context& ctx, std::string_view url, std::string_view cursor,
                                    const LocalOptions& opts) override;

 private:
  Result<platform::RunResult> Run(const Context& ctx, std::vector<std::string> argv) const;
  Result<garden::Playlist> FlatListing(const Context& ctx, std::string_view url, int64_t start, bool first_page,
                                       const LocalOptions& opts) const;
  Result<garden::Playlist> RangeExtraction(const Context& ctx, std::string_view url, int64_t start, bool first_page,
                                           const LocalOptions& opts) const;

  ClientConfig config_;
};

}  // namespace corvida::extract::ytdlp
