#pragma once
// The page's native dialogs: folder, file and save pickers (one at a time)
// and message boxes.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "shell/bindings.h"
#include "shell/shell.h"

namespace corvida::services {

/// The file-dialog filter for the requested types ("video", "audio", "image",
/// "subtitle"): one filter whose pattern lists "*<ext>" for every extension of
/// each type, in request order and list order, joined by ";". Unknown types
/// add nothing; when nothing is left there is no filter at all. The display
/// name is "文件" when `language` begins with "zh", else "File".
std::vector<shell::FileFilter> DialogFilters(const std::vector<std::string>& types, std::string_view language);

/// Thread-safe. Each picker blocks its caller while the dialog shows.
class DialogService {
 public:
  /// Returns the preferences' general language ("zh-CN", "en", ...).
  using LanguageFn = std::function<std::string()>;

  /// `language` defaults to reading the stored preferences.
  explicit DialogService(shell::Shell& shell, LanguageFn language = {});

  /// The pickers show at most one dialog of this service at a time: a call
  /// made while one shows returns an empty answer at once. The dialog starts
  /// in `dir_path` when it exists, else in the home folder. An empty answer
  /// means cancelled (or busy); errors are the shell's.
  Result<std::string> PickDirectory(const std::string& title, const std::string& dir_path);
  /// `filter`: see DialogFilters.
  Result<std::string> PickFile(const std::string& title, const std::string& dir_path,
                               const std::vector<std::string>& filter);
  Result<std::vector<std::string>> PickMultipleFiles(const std::string& title, const std::string& dir_path,
                                                     const std::vector<std::string>& filter);
  /// `filename` is the proposed name.
  Result<std::string> SaveFile(const std::string& title, const std::string& dir_path, const std::string& filename);

  /// A message box of `dialog_type` ("info", "error", "warning", "question";
  /// anything else shows as "info") with the system's default buttons; the
  /// pressed button's text. Not subject to the one-at-a-time rule.
  Result<std::string> ShowMessage(const std::string& title, const std::string& message,
                                  const std::string& dialog_type);

  /// Binds "DialogService.<Method>".
  void Register(shell::Bindings& b);

 private:
  shell::DialogOptions Options(const std::string& title, const std::string& dir_path) const;

  shell::Shell& shell_;
  LanguageFn language_;
  std::mutex mu_;  // held while a picker dialog shows
};

}  // namespace corvida::services
