#include "apps/cli/commands/commands.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "apps/cli/clierr/errors.h"
#include "apps/cli/interrupt.h"
#include "apps/cli/output/output.h"
#include "apps/cli/workflow/download.h"
#include "apps/cli/workflow/md5.h"
#include "core/stringx.h"
#include "core/urlx.h"
#include "platform/terminal.h"
#include "utils/files.h"

namespace corvida::cli::commands {
namespace {

using stringx::TrimSpace;

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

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

Error RequireArgs(const std::vector<std::string>& args, size_t n) {
  if (args.size() >= n) return {};
  return Error::Format("requires at least {} arg(s), only received {}", n, args.size());
}

bool IsHTTPURL(const std::string& text) { return urlx::IsHTTPURL(text); }

Error RunDownload(const std::vector<std::string>& args, const std::string& media_type, const std::string& output_dir,
                  const ipcconn::ConnectOptions& conn) {
  std::string url = args.empty() ? "" : TrimSpace(args[0]);
  if (url.empty() || !IsHTTPURL(url)) return clierr::ErrEmptyURL();
  auto types = parseMediaTypes(media_type);
  std::string dir = normalizeOutputDir(output_dir);
  output::MultiProgressReporter reporter;
  interrupt::Scope scope(Context::Background());
  auto [resp, err] = workflow::Download(Context::Background(), scope.ctx(), url, types, dir, reporter, conn);
  if (!resp) return err;
  for (const auto& t : resp->Tasks) {
    if (resp->Status == "cancelled" && t.Status != "completed") {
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
  return {};
}

Error RunConvert(const std::vector<std::string>& args, const std::string& to, const std::string& output_dir,
                 const ipcconn::ConnectOptions& conn) {
  auto paths = sanitizePaths(args);
  if (paths.empty()) return clierr::ErrEmptyFilePaths();
  std::string target = TrimSpace(to);
  if (target.empty()) return clierr::ErrConvertFailed();
  std::string dir = normalizeOutputDir(output_dir);
  interrupt::Scope scope(Context::Background());
  for (const auto& path : paths) {
    // Updates come one at a time (the conversion state serialises them).
    std::unique_ptr<taskLineRenderer> renderer;
    bool line_open = false;
    auto on_update = [&](const workflow::ConvertOneUpdate& u) {
      if (!renderer) {
        renderer = std::make_unique<taskLineRenderer>(path);
        renderer->Draw({u.TaskID, path, "converting", 0, "", "", false});
        line_open = true;
      }
      if (renderer->Draw(u)) line_open = false;
    };
    auto [result, err] = workflow::ConvertOneWithOptions(Context::Background(), scope.ctx(), path, target, dir, on_update, conn);
    if (line_open) std::fputc('\n', stdout);
    if (!result) return err;
    if (result->Status.empty()) result->Status = err ? "failed" : "completed";
    if (result->Status == "cancelled" || err.Is(clierr::ErrCancelledByUser())) break;
  }
  std::fflush(stdout);
  return {};
}

Error RunMD5(const std::vector<std::string>& args, const ipcconn::ConnectOptions& conn) {
  auto paths = sanitizePaths(args);
  if (paths.empty()) return clierr::ErrEmptyFilePaths();
  interrupt::Scope scope(Context::Background());
  auto [resp, err] = workflow::AlterMD5(Context::Background(), scope.ctx(), paths, conn);
  if (!resp) return err;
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
  return {};
}

}  // namespace

std::vector<std::string> parseMediaTypes(const std::string& value) {
  std::vector<std::string> out;
  std::string v = TrimSpace(value);
  size_t start = 0;
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    std::string part = Lower(TrimSpace(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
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
  std::string pad(last_len_ > line.size() ? last_len_ - line.size() : 0, ' ');
  std::fprintf(out_, "\r%s%s", line.c_str(), pad.c_str());
  last_len_ = line.size();
  if (u.Done) std::fputc('\n', out_);
  std::fflush(out_);
  return u.Done;
}

int Run(int argc, char** argv, const ipcconn::ConnectOptions& conn) {
  CLI::App app{"Corvida CLI", "corvida"};
  app.set_help_all_flag("", "");

  std::vector<std::string> dl_args, conv_args, info_args, md5_args;
  std::string media_type, dl_output_dir, to, conv_output_dir;

  auto* download = app.add_subcommand("download", "Download media from a URL. Downloads all types by default");
  download->add_option("url", dl_args, "download <url>");
  download->add_option("--media_type", media_type,
                       "Filter by media types, comma-separated: video,audio,image,live,subtitle (default: all types)");
  download->add_option("--output-dir", dl_output_dir, "Directory to save downloaded files (default: current directory)");
  download->footer(fmt::format("Examples:\n  corvida download {0}\n  corvida download {0} --media_type video\n"
                               "  corvida download {0} --media_type audio,image",
                               kExampleURL));

  auto* convert = app.add_subcommand("convert", "Convert media files between formats (video, audio, image)");
  convert->add_option("files", conv_args, "convert <file1> <file2> ...");
  convert->add_option("--to", to, "Target format, e.g. mp3, mp4, png")->required();
  convert->add_option("--output-dir", conv_output_dir, "Output directory (default: same as input file)");
  convert->footer(
      "Examples:\n  corvida convert video.mkv --to mp4\n  corvida convert audio.wav --to mp3\n  corvida convert *.png --to webp");

  auto* info = app.add_subcommand("info", "List available media (video, audio, image, subtitles, etc.) from a URL");
  info->add_option("url", info_args, "info <url>");
  info->footer(fmt::format("Examples:\n  corvida info {}", kExampleURL));

  auto* version = app.add_subcommand("version", "Show app version");

  auto* md5 = app.add_subcommand("md5", "Copy files and alter MD5 to avoid duplicate detection");
  md5->add_option("files", md5_args, "md5 <file1> <file2> ...");
  md5->footer("Examples:\n  corvida md5 video1.mp4 video2.mp4");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    PrintError(e.what());
    return 1;
  }

  Error err;
  if (download->parsed()) {
    err = RunDownload(dl_args, media_type, dl_output_dir, conn);
  } else if (convert->parsed()) {
    err = RequireArgs(conv_args, 1);
    if (!err) err = RunConvert(conv_args, to, conv_output_dir, conn);
  } else if (info->parsed()) {
    std::string url = info_args.empty() ? "" : TrimSpace(info_args[0]);
    if (url.empty() || !IsHTTPURL(url)) {
      err = clierr::ErrEmptyURL();
    } else {
      interrupt::Scope scope(Context::Background());
      auto post = workflow::Info(scope.ctx(), url, conn);
      if (post) output::PrintJSON(*post);
      else err = post.error();
    }
  } else if (version->parsed()) {
    auto v = workflow::Version(Context::Background(), conn);
    if (v) output::PrintJSON(types::VersionResponse{*v});
    else err = v.error();
  } else if (md5->parsed()) {
    err = RequireArgs(md5_args, 1);
    if (!err) err = RunMD5(md5_args, conn);
  } else {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  }
  if (err) {
    PrintError(err.Text());
    return 1;
  }
  return 0;
}

}  // namespace corvida::cli::commands
