#pragma once
// The window shell as the services see it: window operations, native
// dialogs, the clipboard and the event bus towards the page. A GTK
// implementation drives a real window; the headless one records the window
// state and answers every dialog as cancelled.

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace corvida::shell {

struct Size {
  int64_t width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
struct Position {
  int64_t x = 0, y = 0;
  bool operator==(const Position&) const = default;
};
struct Screen {
  bool is_current = false;
  bool is_primary = false;
  Size size;           ///< logical size
  Size physical_size;
};

/// One file-type filter of a file dialog: "*.mp4;*.mkv" style pattern.
struct FileFilter {
  std::string display_name;
  std::string pattern;
};

struct DialogOptions {
  std::string title;
  std::string default_directory;
  std::string default_filename;
  std::vector<FileFilter> filters;
};

struct MessageOptions {
  std::string title;
  std::string message;
  std::string type;  ///< "info", "error", "warning", "question"
};

/// Thread-safe: every method may be called from any thread.
class Shell {
 public:
  virtual ~Shell() = default;

  virtual void SetTitle(const std::string& title) = 0;
  virtual Size GetSize() = 0;
  virtual void SetSize(Size s) = 0;
  virtual Position GetPosition() = 0;
  virtual void SetPosition(Position p) = 0;
  virtual void Center() = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Minimise() = 0;
  virtual void Unminimise() = 0;
  virtual bool IsMinimised() = 0;
  virtual void SetAlwaysOnTop(bool on) = 0;
  virtual Result<std::vector<Screen>> Screens() = 0;
  /// Asks the shell to end its run loop (the before-close hook is consulted first).
  virtual void Quit() = 0;

  /// Empty string = cancelled.
  virtual Result<std::string> OpenDirectoryDialog(const DialogOptions& o) = 0;
  virtual Result<std::string> OpenFileDialog(const DialogOptions& o) = 0;
  virtual Result<std::vector<std::string>> OpenMultipleFilesDialog(const DialogOptions& o) = 0;
  virtual Result<std::string> SaveFileDialog(const DialogOptions& o) = 0;
  /// The pressed button's text.
  virtual Result<std::string> MessageDialog(const MessageOptions& o) = 0;

  /// The clipboard's text; empty when it cannot be read.
  virtual std::string ClipboardText() = 0;

  /// False when there is no desktop behind the shell (no window, no file
  /// manager): dialogs then fail with "noDesktopError".
  virtual bool HasDesktop() { return true; }
};

/// The error of a desktop feature asked for without a desktop.
JSError NoDesktopError();

}  // namespace corvida::shell
