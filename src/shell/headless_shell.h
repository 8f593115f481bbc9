#pragma once
// The shell without a window: window operations change a recorded state,
// dialogs fail with "noDesktopError" (nobody could answer them), the
// clipboard is empty.

#include <functional>
#include <mutex>
#include <type_traits>

#include "shell/shell.h"

namespace corvida::shell {

class HeadlessShell : public Shell {
 public:
  /// `on_quit` runs once per Quit call (the program decides whether to end).
  explicit HeadlessShell(std::function<void()> on_quit) : on_quit_(std::move(on_quit)) {}

  void SetTitle(const std::string& t) override { Locked([&] { title_ = t; }); }
  Size GetSize() override { return Locked([&] { return size_; }); }
  void SetSize(Size s) override { Locked([&] { size_ = s; }); }
  Position GetPosition() override { return Locked([&] { return pos_; }); }
  void SetPosition(Position p) override { Locked([&] { pos_ = p; }); }
  void Center() override {
    Locked([&] { pos_ = {(kScreen.width - size_.width) / 2, (kScreen.height - size_.height) / 2}; });
  }
  void Show() override { Locked([&] { visible_ = true; }); }
  void Hide() override { Locked([&] { visible_ = false; }); }
  void Minimise() override { Locked([&] { minimised_ = true; }); }
  void Unminimise() override { Locked([&] { minimised_ = false; }); }
  bool IsMinimised() override { return Locked([&] { return minimised_; }); }
  void SetAlwaysOnTop(bool on) override { Locked([&] { on_top_ = on; }); }
  Result<std::vector<Screen>> Screens() override {
    return std::vector<Screen>{Screen{true, true, kScreen, kScreen}};
  }
  void Quit() override {
    if (on_quit_) on_quit_();
  }

  Result<std::string> OpenDirectoryDialog(const DialogOptions&) override { return Fail(NoDesktopError()); }
  Result<std::string> OpenFileDialog(const DialogOptions&) override { return Fail(NoDesktopError()); }
  Result<std::vector<std::string>> OpenMultipleFilesDialog(const DialogOptions&) override {
    return Fail(NoDesktopError());
  }
  Result<std::string> SaveFileDialog(const DialogOptions&) override { return Fail(NoDesktopError()); }
  Result<std::string> MessageDialog(const MessageOptions&) override { return Fail(NoDesktopError()); }
  std::string ClipboardText() override { return {}; }
  bool HasDesktop() override { return false; }

  bool Visible() { return Locked([&] { return visible_; }); }
  std::string Title() { return Locked([&] { return title_; }); }

  /// The screen the recorded window lives on.
  static constexpr Size kScreen{1920, 1080};

 private:
  template <typename F>
  std::invoke_result_t<F> Locked(F f) {
    std::lock_guard lk(mu_);
    return f();
  }

  std::function<void()> on_quit_;
  std::mutex mu_;
  std::string title_;            // guarded by mu_
  Size size_{1080, 800};         // guarded by mu_
  Position pos_;                 // guarded by mu_
  bool visible_ = false, minimised_ = false, on_top_ = false;  // guarded by mu_
};

}  // namespace corvida::shell
