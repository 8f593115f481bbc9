#pragma once
// The shell with a real window: a GTK 3 window holding a WebKit2GTK view of
// the bridge page. GTK runs on the thread that created the shell (the
// program's main thread); every method may be called from any thread and is
// carried over to that thread, waiting for the answer where one is returned.
// This header keeps GTK out of its users.

#include <functional>
#include <memory>
#include <string>

#include "shell/shell.h"

namespace corvida::shell {

/// True when a display is named (DISPLAY or WAYLAND_DISPLAY) and GTK could
/// open it. Initialises GTK on success; call on the main thread.
bool GtkDisplayAvailable(int* argc, char*** argv);

struct GtkShellOptions {
  std::string title;
  /// The theme icon of every window of the program (empty: GTK's default).
  std::string icon_name;
  std::string url;  ///< the bridge page, token included (or later through Load)
  /// Asked when the window is about to close; true keeps it open.
  std::function<bool()> before_close;
  /// Developer tools and the page's context menu.
  bool developer_tools = false;
};

class GtkShell : public Shell {
 public:
  /// Creates the window (hidden) and starts loading the page. Call on the
  /// thread that will call Run(), after GtkDisplayAvailable succeeded.
  explicit GtkShell(GtkShellOptions o);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  /// Loads the bridge page (token included); navigation stays on its origin.
  void Load(const std::string& url);

  /// Runs the GTK main loop until the close flow allows the close (or Stop).
  /// Calls that arrive afterwards return at once with empty answers.
  void Run();
  /// Leaves the main loop without consulting the close hook.
  void Stop();

  void SetTitle(const std::string& title) override;
  Size GetSize() override;
  void SetSize(Size s) override;
  Position GetPosition() override;
  void SetPosition(Position p) override;
  void Center() override;
  void Show() override;
  void Hide() override;
  void Minimise() override;
  void Unminimise() override;
  bool IsMinimised() override;
  void SetAlwaysOnTop(bool on) override;
  Result<std::vector<Screen>> Screens() override;
  /// Runs the close hook once more and ends Run() when it allows the close.
  void Quit() override;

  Result<std::string> OpenDirectoryDialog(const DialogOptions& o) override;
  Result<std::string> OpenFileDialog(const DialogOptions& o) override;
  Result<std::vector<std::string>> OpenMultipleFilesDialog(const DialogOptions& o) override;
  Result<std::string> SaveFileDialog(const DialogOptions& o) override;
  Result<std::string> MessageDialog(const MessageOptions& o) override;
  std::string ClipboardText() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvida::shell
