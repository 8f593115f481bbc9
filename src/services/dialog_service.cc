#include "services/dialog_service.h"

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/paths.h"
#include "storage/defaults.h"

namespace corvida::services {
namespace {

// The extensions of the conversion formats offered for each media type, in
// the order the format lists give them.
constexpr std::array<std::string_view, 15> kVideoExts = {".mp4", ".mkv", ".mov", ".webm", ".avi",
                                                         ".flv", ".ts",  ".mpg", ".mpeg", ".wmv",
                                                         ".ogv", ".3gp", ".swf", ".vob",  ".3g2"};
constexpr std::array<std::string_view, 16> kAudioExts = {".mp3", ".aac", ".m4a", ".wav",  ".flac", ".opus",
                                                         ".ogg", ".oga", ".aif", ".aiff", ".wma",  ".alac",
                                                         ".m4r", ".mp2", ".amr", ".mmf"};
constexpr std::array<std::string_view, 16> kImageExts = {".jpeg", ".jpg", ".png",  ".bmp",  ".tiff", ".webp",
                                                         ".gif",  ".tga", ".avif", ".exr",  ".ico",  ".heic",
                                                         ".heics", ".heif", ".heifs", ".hif"};
constexpr std::array<std::string_view, 3> kSubtitleExts = {".srt", ".ass", ".vtt"};

template <size_t N>
void AppendPatterns(std::string& pattern, const std::array<std::string_view, N>& exts) {
  for (auto ext : exts) {
    if (!pattern.empty()) pattern += ';';
    pattern += '*';
    pattern += ext;
  }
}

std::string StoredLanguage() { return storage::DefaultConfig().GetPreferences().General.Language; }

}  // namespace

std::vector<shell::FileFilter> DialogFilters(const std::vector<std::string>& types, std::string_view language) {
  std::string pattern;
  for (const auto& t : types) {
    if (t == "video") AppendPatterns(pattern, kVideoExts);
    else if (t == "audio") AppendPatterns(pattern, kAudioExts);
    else if (t == "image") AppendPatterns(pattern, kImageExts);
    else if (t == "subtitle") AppendPatterns(pattern, kSubtitleExts);
  }
  // An empty pattern would hide every file in the dialog.
  if (pattern.empty()) return {};
  return {shell::FileFilter{language.starts_with("zh") ? "文件" : "File", std::move(pattern)}};
}

DialogService::DialogService(shell::Shell& shell, LanguageFn language)
    : shell_(shell), language_(language ? std::move(language) : LanguageFn(StoredLanguage)) {}

shell::DialogOptions DialogService::Options(const std::string& title, const std::string& dir_path) const {
  shell::DialogOptions o;
  o.title = title;
  std::error_code ec;
  o.default_directory = !dir_path.empty() && std::filesystem::exists(dir_path, ec) ? dir_path
                                                                                   : platform::HomeDir().string();
  return o;
}

Result<std::string> DialogService::PickDirectory(const std::string& title, const std::string& dir_path) {
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock()) return std::string();
  return shell_.OpenDirectoryDialog(Options(title, dir_path));
}

Result<std::string> DialogService::PickFile(const std::string& title, const std::string& dir_path,
                                            const std::vector<std::string>& filter) {
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock()) return std::string();
  auto o = Options(title, dir_path);
  o.filters = DialogFilters(filter, language_());
  return shell_.OpenFileDialog(o);
}

Result<std::vector<std::string>> DialogService::PickMultipleFiles(const std::string& title,
                                                                  const std::string& dir_path,
                                                                  const std::vector<std::string>& filter) {
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock()) return std::vector<std::string>();
  auto o = Options(title, dir_path);
  o.filters = DialogFilters(filter, language_());
  return shell_.OpenMultipleFilesDialog(o);
}

Result<std::string> DialogService::SaveFile(const std::string& title, const std::string& dir_path,
                                            const std::string& filename) {
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock()) return std::string();
  auto o = Options(title, dir_path);
  o.default_filename = filename;
  return shell_.SaveFileDialog(o);
}

Result<std::string> DialogService::ShowMessage(const std::string& title, const std::string& message,
                                               const std::string& dialog_type) {
  const bool known = dialog_type == "info" || dialog_type == "error" || dialog_type == "warning" ||
                     dialog_type == "question";
  return shell_.MessageDialog({title, message, known ? dialog_type : "info"});
}

void DialogService::Register(shell::Bindings& b) {
  b.Bind("DialogService.PickDirectory",
         [this](std::string title, std::string dir_path) { return PickDirectory(title, dir_path); });
  b.Bind("DialogService.PickFile", [this](std::string title, std::string dir_path, std::vector<std::string> filter) {
    return PickFile(title, dir_path, filter);
  });
  b.Bind("DialogService.PickMultipleFiles",
         [this](std::string title, std::string dir_path, std::vector<std::string> filter) {
           return PickMultipleFiles(title, dir_path, filter);
         });
  b.Bind("DialogService.SaveFile", [this](std::string title, std::string dir_path, std::string filename) {
    return SaveFile(title, dir_path, filename);
  });
  b.Bind("DialogService.ShowMessage", [this](std::string title, std::string message, std::string dialog_type) {
    return ShowMessage(title, message, dialog_type);
  });
}

}  // namespace corvida::services
