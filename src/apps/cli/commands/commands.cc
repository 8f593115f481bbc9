#include "apps/cli/commands/commands.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <map>
#include <optional>
#include <set>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "apps/cli/clierr/errors.h"
#include "apps/cli/interrupt.h"
#include "apps/cli/output/output.h"
#include "apps/cli/workflow/download.h"
#include "apps/cli/workflow/md5.h"
#include "core/project_info.h"
#include "core/stringx.h"
#include "core/urlx.h"
#include "platform/terminal.h"
#include "utils/files.h"

namespace corvida::cli::commands {
namespace {

using stringx::TrimSpace;

void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void PrintError(const std::string& text) {
  if (platform::StderrIsTerminal()) {
    std::fprintf(stderr, "\x1b[1;37;41m ERROR \x1b[0m %s\n", text.c_str());
  } else {
    std::fprintf(stderr, "ERROR %s\n", text.c_str());
  }
}

const char* kExampleURL = "https://www.example.com/watch/clip-1";

CLI::App* FindCommand(CLI::App& app, const std::string& name) {
  for (auto* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

// The first option on the command line that neither the command (argv[1])
// nor the program knows.
std::optional<std::string> UnknownOption(CLI::App& app, int argc, char** argv) {
  CLI::App* sub = argc > 1 ? FindCommand(app, argv[1]) : nullptr;
  if (!sub) return std::nullopt;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') continue;
    const std::string name = arg.substr(0, arg.find('='));
    if (!sub->get_option_no_throw(name) && !app.get_option_no_throw(name)) return name;
  }
  return std::nullopt;
}

// Output choices shared by the commands.
struct Style {
  bool quiet = false;
};

// Every URL must be one before anything starts; the first that is not ends
// the command as a usage error.
Error CheckURLs(const std::vector<std::string>& urls) {
  for (const auto& raw : urls) {
    std::string url = TrimSpace(raw);
    if (url.empty() || !urlx::IsHTTPURL(url)) {
      return url.empty() ? clierr::ErrEmptyURL() : Error::New(clierr::ErrEmptyURL().Text() + " (" + url + ")");
    }
  }
  return {};
}

// An error that belongs to one of several items names the item.
std::string ItemError(const std::vector<std::string>& items, const std::string& item, const Error& err) {
  return items.size() > 1 ? item + ": " + err.Text() : err.Text();
}

void PrintDownloadResult(const types::DownloadResponse& resp) {
  for (const auto& t : resp.Tasks) {
    if (resp.Status == "cancelled" && t.Status != "completed") {
      PrintLine(fmt::format("{} {} -> {}", t.MediaType, "cancelled", clierr::ErrCancelledByUser().Text()));
      continue;
    }
    std::string line = fmt::format("{} {}", t.MediaType, t.Status);
    if (!t.OutputPath.empty()) {
      line += " -> " + t.OutputPath;
    } else if (!t.Error.empty()) {
      line += " -> " + clierr::MessageFromRawError(t.Error, "").value_or(clierr::ErrDownloadFailed().Text());
    }
    PrintLine(line);
  }
}

// The URLs one after another, each reported; Ctrl+C ends the run.
int RunDownload(const std::vector<std::string>& urls, const std::string& media_type, const std::string& output_dir,
                bool force, const Style& style, const ipcconn::ConnectOptions& conn) {
  if (Error e = CheckURLs(urls)) {
    PrintError(e.Text());
    return kExitUsage;
  }
  auto types = parseMediaTypes(media_type);
  std::string dir = normalizeOutputDir(output_dir);
  interrupt::Scope scope(Context::Background());
  int status = kExitOK;
  for (const auto& raw : urls) {
    const std::string url = TrimSpace(raw);
    output::MultiProgressReporter reporter(stderr, output::MultiProgressReporter::DefaultInteractive(), style.quiet);
    if (urls.size() > 1) reporter.Note(url);
    workflow::DownloadOptions opts;
    opts.force = force;
    auto [resp, err] = workflow::Download(Context::Background(), scope.ctx(), url, types, dir, reporter, conn, opts);
    const bool interrupted = scope.ctx().Done();
    if (!resp) {
      if (interrupted) return kExitInterrupted;
      PrintError(ItemError(urls, url, err));
      status = kExitFailed;
      continue;
    }
    PrintDownloadResult(*resp);
    // Said once for the run, beside the per-file lines.
    if (err.Is(clierr::ErrDesktopAppStopped())) PrintError(err.Text());
    if (resp->Status == "cancelled") return kExitInterrupted;
    if (resp->Status != "completed") status = kExitFailed;
    // A live recording stopped with Ctrl+C ends as a success, and the run ends with it.
    if (interrupted) break;
  }
  return status;
}

int RunConvert(const std::vector<std::string>& args, const std::string& to, const std::string& output_dir,
               const Style& style, const ipcconn::ConnectOptions& conn) {
  auto paths = sanitizePaths(args);
  if (paths.empty()) {
    PrintError(clierr::ErrEmptyFilePaths().Text());
    return kExitFailed;
  }
  std::string target = TrimSpace(to);
  if (target.empty()) {
    PrintError("--to needs a format, e.g. mp4");
    return kExitUsage;
  }
  std::string dir = normalizeOutputDir(output_dir);
  const bool interactive = platform::StdoutIsTerminal();
  interrupt::Scope scope(Context::Background());
  int status = kExitOK;
  for (const auto& path : paths) {
    // The renderer is shared with the callback, which the workflow lets go
    // of before it returns.
    auto renderer = std::make_shared<taskLineRenderer>(path, stdout, interactive, style.quiet ? nullptr : stderr);
    auto line_open = std::make_shared<bool>(false);
    auto on_update = [renderer, line_open, path](const workflow::ConvertOneUpdate& u) {
      if (!*line_open) renderer->Draw({u.TaskID, path, "converting", 0, "", "", false});
      *line_open = !renderer->Draw(u);
    };
    auto [result, err] = workflow::ConvertOneWithOptions(Context::Background(), scope.ctx(), path, target, dir, on_update, conn);
    if (*line_open && interactive) std::fputc('\n', stdout);
    if (!result) {
      if (scope.ctx().Done()) return kExitInterrupted;
      PrintError(ItemError(paths, path, err));
      status = kExitFailed;
      continue;
    }
    if (result->Status.empty()) result->Status = err ? "failed" : "completed";
    if (result->Status == "cancelled" || err.Is(clierr::ErrCancelledByUser())) return kExitInterrupted;
    if (result->Status != "completed") status = kExitFailed;
  }
  std::fflush(stdout);
  return status;
}

int RunInfo(const std::vector<std::string>& urls, bool json, const ipcconn::ConnectOptions& conn) {
  if (Error e = CheckURLs(urls)) {
    PrintError(e.Text());
    return kExitUsage;
  }
  interrupt::Scope scope(Context::Background());
  int status = kExitOK;
  for (size_t i = 0; i < urls.size(); ++i) {
    const std::string url = TrimSpace(urls[i]);
    auto post = workflow::Info(scope.ctx(), url, conn);
    if (!post) {
      if (scope.ctx().Done()) return kExitInterrupted;
      PrintError(ItemError(urls, url, post.error()));
      status = kExitFailed;
      continue;
    }
    if (json) {
      output::PrintJSON(*post);  // one JSON document per line
      continue;
    }
    garden::Post decoded;
    try {
      decoded = post->get<garden::Post>();
    } catch (const std::exception&) {
      PrintError(ItemError(urls, url, clierr::ErrParseDataFailed()));
      status = kExitFailed;
      continue;
    }
    if (urls.size() > 1) {
      if (i > 0) std::fputc('\n', stdout);
      PrintLine(url);
    }
    std::string text = output::formatPostSummary(decoded);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  return status;
}

int RunMD5(const std::vector<std::string>& args, const Style& style, const ipcconn::ConnectOptions& conn) {
  auto paths = sanitizePaths(args);
  if (paths.empty()) {
    PrintError(clierr::ErrEmptyFilePaths().Text());
    return kExitFailed;
  }
  // A progress line per file each time it gets a tenth further (standard
  // error, so the result lines stay alone on standard output).
  std::map<std::string, int> shown;
  workflow::AlterMD5Progress progress;
  if (!style.quiet) {
    progress = [&shown](const std::string& path, int percent) {
      auto [it, added] = shown.try_emplace(path, -1);
      if (percent / 10 == it->second) return;
      it->second = percent / 10;
      std::fprintf(stderr, "%s running %d%%\n", path.c_str(), percent);
      std::fflush(stderr);
    };
  }
  interrupt::Scope scope(Context::Background());
  auto [resp, err] = workflow::AlterMD5(Context::Background(), scope.ctx(), paths, conn, progress);
  if (!resp) {
    if (scope.ctx().Done()) return kExitInterrupted;
    PrintError(err.Text());
    return kExitFailed;
  }
  for (const auto& t : resp->Tasks) {
    std::string line = fmt::format("{} {}", t.Path, t.Status);
    if (!t.NewFilePath.empty()) {
      line += " -> " + t.NewFilePath;
    } else if (!t.Error.empty()) {
      std::string msg = TrimSpace(t.Error).empty() ? clierr::ErrAlterMD5Failed().Text()
                                                   : clierr::MessageFromRawError(t.Error, "alterMD5Error").value_or(t.Error);
      line += " -> " + msg;
    }
    PrintLine(line);
  }
  if (resp->Status == "cancelled") return kExitInterrupted;
  return resp->Status == "completed" ? kExitOK : kExitFailed;
}

}  // namespace

std::vector<std::string> parseMediaTypes(const std::string& value) {
  std::vector<std::string> out;
  std::string v = TrimSpace(value);
  size_t start = 0;
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    std::string part = stringx::AsciiLower(TrimSpace(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (!part.empty()) out.push_back(part);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string normalizeOutputDir(const std::string& dir) {
  std::string d = TrimSpace(dir);
  if (d.empty()) return d;
  if (auto home = utils::ExpandHomePath(d)) d = *home;
  std::error_code ec;
  auto abs = std::filesystem::absolute(d, ec);
  return ec ? d : abs.lexically_normal().string();
}

std::vector<std::string> sanitizePaths(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : args) {
    std::string arg = TrimSpace(raw);
    if (arg.empty()) continue;
    auto files = utils::ExpandGlob(arg);
    if (!files) continue;
    for (const auto& f : *files) {
      std::error_code ec;
      auto abs = std::filesystem::absolute(f, ec);
      if (ec) continue;
      std::string p = abs.lexically_normal().string();
      if (seen.insert(p).second) out.push_back(p);
    }
  }
  return out;
}

std::string taskLineRenderer::Line(const workflow::ConvertOneUpdate& u) const {
  std::string status = TrimSpace(u.Status);
  if (status.empty()) status = "converting";
  int progress = std::clamp(u.Progress, 0, 100);
  if (status == "completed") progress = std::max(progress, 100);
  std::string line = fmt::format("{} {}", input_, status);
  if (!u.Done) return fmt::format("{} {}%", line, progress);
  if (!u.OutputPath.empty()) return line + " -> " + u.OutputPath;
  if (!u.Error.empty()) {
    std::string msg = u.Error;
    if (msg != clierr::ErrCancelledByUser().Text()) msg = clierr::MessageFromRawError(u.Error, "").value_or(u.Error);
    if (TrimSpace(msg).empty()) msg = clierr::ErrConvertFailed().Text();
    return line + " -> " + msg;
  }
  if (u.Status == "failed") return line + " -> " + clierr::ErrConvertFailed().Text();
  return line;
}

bool taskLineRenderer::Draw(const workflow::ConvertOneUpdate& u) {
  std::lock_guard lock(mu_);
  std::string line = Line(u);
  if (!interactive_) {
    if (u.Done) {
      std::fprintf(out_, "%s\n", line.c_str());
      std::fflush(out_);
    } else if (log_ != nullptr) {
      // A step is worth a line when the status changes or a tenth more is done.
      std::string step = u.Status + "|" + std::to_string(std::clamp(u.Progress, 0, 100) / 10);
      if (step != last_logged_) {
        last_logged_ = step;
        std::fprintf(log_, "%s\n", line.c_str());
        std::fflush(log_);
      }
    }
    return u.Done;
  }
  std::string pad(last_len_ > line.size() ? last_len_ - line.size() : 0, ' ');
  std::fprintf(out_, "\r%s%s", line.c_str(), pad.c_str());
  last_len_ = line.size();
  if (u.Done) std::fputc('\n', out_);
  std::fflush(out_);
  return u.Done;
}

int Run(int argc, char** argv, const ipcconn::ConnectOptions& conn) {
  CLI::App app{"Corvida CLI: download media from web pages and convert files, through the Corvida desktop app",
               "corvida"};
  app.set_help_all_flag("", "");
  app.require_subcommand(0, 1);
  app.set_version_flag("--version", fmt::format("corvida {}", corvida::Version()), "Show the version and exit");
  Style style;
  app.add_flag("-q,--quiet", style.quiet, "Print only results and errors: no progress");
  app.footer(fmt::format("Run 'corvida <command> --help' for the options of a command.\n\nExamples:\n"
                         "  corvida download {0}\n  corvida info {0}\n  corvida convert video.mkv --to mp4",
                         kExampleURL));

  std::vector<std::string> dl_urls, conv_args, info_urls, md5_args, help_topic;
  std::string media_type, dl_output_dir, to, conv_output_dir;
  bool force = false, info_json = false;

  // Options given after a command's own (--version, --quiet) are the root's.
  auto command = [&app](const char* name, const char* description) {
    auto* c = app.add_subcommand(name, description);
    c->fallthrough();
    return c;
  };

  auto* download = command("download", "Download media from one or more URLs. Downloads all types by default");
  download->add_option("url", dl_urls, "The page(s) to download from, one after another")->required();
  download->add_option("--media-type,--media_type", media_type,
                       "Filter by media types, comma-separated: video,audio,image,live,subtitle (default: all types)");
  download->add_option("-o,--output-dir", dl_output_dir, "Directory to save downloaded files (default: current directory)");
  download->add_flag("-f,--force", force, "Download again even if the same file was downloaded to this folder before");
  download->footer(fmt::format("Examples:\n  corvida download {0}\n  corvida download {0} --media-type video\n"
                               "  corvida download {0} --media-type audio,image -o ~/Downloads",
                               kExampleURL));

  auto* convert = command("convert", "Convert media files between formats (video, audio, image)");
  convert->add_option("files", conv_args, "The files to convert (patterns like *.png work)")->required();
  convert->add_option("--to", to, "Target format, e.g. mp3, mp4, png")->required();
  convert->add_option("-o,--output-dir", conv_output_dir, "Output directory (default: same as input file)");
  convert->footer(
      "Examples:\n  corvida convert video.mkv --to mp4\n  corvida convert audio.wav --to mp3\n  corvida convert *.png --to webp");

  auto* info = command("info", "List the media (video, audio, image, subtitles, etc.) of one or more URLs");
  info->add_option("url", info_urls, "The page(s) to look at")->required();
  info->add_flag("--json", info_json, "Print the page's data as JSON (one document per line)");
  info->footer(fmt::format("Examples:\n  corvida info {0}\n  corvida info {0} --json", kExampleURL));

  auto* version = command("version", "Show the version of the Corvida desktop app");

  auto* md5 = command("md5", "Copy files and alter MD5 to avoid duplicate detection");
  md5->add_option("files", md5_args, "The files to copy")->required();
  md5->footer("Examples:\n  corvida md5 video1.mp4 video2.mp4");

  auto* help = command("help", "Show help for a command");
  help->add_option("command", help_topic, "The command");

  // An unknown word where the command belongs is named as such (the parser
  // would only say it was not expected).
  if (argc > 1 && argv[1][0] != '-' && FindCommand(app, argv[1]) == nullptr) {
    PrintError(fmt::format("Unknown command \"{}\". Run 'corvida --help' for the commands.", argv[1]));
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);  // --help, --version
  } catch (const CLI::ParseError& e) {
    // The parser checks for missing arguments before unknown options, so
    // "download --nope" would only say the URL is missing.
    if (auto unknown = UnknownOption(app, argc, argv)) {
      PrintError(fmt::format("Unknown option \"{}\". Run 'corvida {} --help' for usage.", *unknown, argv[1]));
      return kExitUsage;
    }
    std::string where = "corvida";
    for (const auto* sub : app.get_subcommands()) where += " " + sub->get_name();
    PrintError(fmt::format("{}. Run '{} --help' for usage.", e.what(), where));
    return kExitUsage;
  }

  if (download->parsed()) return RunDownload(dl_urls, media_type, dl_output_dir, force, style, conn);
  if (convert->parsed()) return RunConvert(conv_args, to, conv_output_dir, style, conn);
  if (info->parsed()) return RunInfo(info_urls, info_json, conn);
  if (md5->parsed()) return RunMD5(md5_args, style, conn);
  if (version->parsed()) {
    auto v = workflow::Version(Context::Background(), conn);
    if (!v) {
      PrintError(v.error().Text());
      return kExitFailed;
    }
    output::PrintJSON(types::VersionResponse{*v});
    return kExitOK;
  }
  if (help->parsed() && !help_topic.empty()) {
    if (help_topic.size() > 1) {
      PrintError("help takes one command. Run 'corvida --help' for the commands.");
      return kExitUsage;
    }
    auto* topic = FindCommand(app, help_topic[0]);
    if (topic == nullptr || topic == help) {
      PrintError(fmt::format("Unknown command \"{}\". Run 'corvida --help' for the commands.", help_topic[0]));
      return kExitUsage;
    }
    std::fputs(topic->help().c_str(), stdout);
    return kExitOK;
  }
  std::fputs(app.help().c_str(), stdout);
  return kExitOK;
}

}  // namespace corvida::cli::commands
