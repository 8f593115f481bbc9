#include "shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

#include "core/logging.h"
#include "core/stringx.h"
#include "platform/open.h"

namespace corvida::shell {

bool GtkDisplayAvailable(int* argc, char*** argv) {
  auto named = [](const char* var) {
    const char* v = std::getenv(var);
    return v && *v;
  };
  if (!named("DISPLAY") && !named("WAYLAND_DISPLAY")) return false;
  return gtk_init_check(argc, argv);
}

namespace {

// "scheme://host:port" of a URL, empty when it has no authority.
std::string OriginOf(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return {};
  auto end = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, end == std::string::npos ? url.size() : end);
}

bool SameOrigin(const std::string& url, const std::string& origin) {
  if (origin.empty() || url.compare(0, origin.size(), origin) != 0) return false;
  return url.size() == origin.size() || url[origin.size()] == '/' || url[origin.size()] == '?' ||
         url[origin.size()] == '#';
}

std::vector<std::string> SplitPatterns(const std::string& pattern) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= pattern.size()) {
    auto end = pattern.find(';', start);
    if (end == std::string::npos) end = pattern.size();
    auto part = pattern.substr(start, end - start);
    auto b = part.find_first_not_of(" \t");
    auto e = part.find_last_not_of(" \t");
    if (b != std::string::npos) out.push_back(part.substr(b, e - b + 1));
    start = end + 1;
  }
  return out;
}

std::string TakeString(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

}  // namespace

struct GtkShell::Impl {
  GtkShellOptions opts;
  std::string origin;
  std::thread::id main_thread;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool minimised = false;   // main thread only
  bool running = false;     // main thread only
  bool quit_done = false;   // main thread only

  std::mutex mu;
  std::deque<std::function<void()>> queue;  // guarded by mu
  bool scheduled = false;                   // guarded by mu
  bool closed = false;                      // guarded by mu

  // The desktop's light/dark choice, followed while the window lives.
  GDBusConnection* bus = nullptr;
  guint scheme_watch = 0;

  bool OnMainThread() const { return std::this_thread::get_id() == main_thread; }

  // "color-scheme" of the freedesktop settings portal: 1 prefers dark, 2
  // prefers light, 0 (or no portal) leaves it to the GTK theme. WebKit's
  // prefers-color-scheme follows GTK's dark-theme preference.
  void ApplyColorScheme(GVariant* value) {
    GVariant* v = g_variant_ref(value);
    while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
      GVariant* inner = g_variant_get_variant(v);
      g_variant_unref(v);
      v = inner;
    }
    const guint32 scheme = g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(v) : 0;
    g_variant_unref(v);
    if (scheme != 1 && scheme != 2) return;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", scheme == 1 ? TRUE : FALSE, nullptr);
    // The colour shown before the page paints: the page's own background.
    const GdkRGBA bg = scheme == 1 ? GdkRGBA{0.078, 0.090, 0.106, 1.0} : GdkRGBA{1.0, 1.0, 1.0, 1.0};
    webkit_web_view_set_background_color(view, &bg);
  }

  void FollowColorScheme() {
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
        "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (r) {
      GVariant* v = g_variant_get_child_value(r, 0);
      ApplyColorScheme(v);
      g_variant_unref(v);
      g_variant_unref(r);
    }
    scheme_watch = g_dbus_connection_signal_subscribe(bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings",
                                                      "SettingChanged", "/org/freedesktop/portal/desktop", nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, &Impl::OnSettingChanged, this, nullptr);
  }

  static void OnSettingChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                               gpointer p) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
    if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0) {
      static_cast<Impl*>(p)->ApplyColorScheme(value);
    }
    g_variant_unref(value);
  }

  // Queues `fn` for the GTK thread; false once the main loop has ended.
  bool Post(std::function<void()> fn) {
    std::lock_guard lk(mu);
    if (closed) return false;
    queue.push_back(std::move(fn));
    if (!scheduled) {
      scheduled = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::Drain, this, nullptr);
    }
    return true;
  }

  static gboolean Drain(gpointer p) {
    auto* self = static_cast<Impl*>(p);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lk(self->mu);
      batch.swap(self->queue);
      self->scheduled = false;
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
  }

  // Runs `f` on the GTK thread and returns its result; inline on that thread.
  // After the main loop ended the answer is an empty value.
  template <typename F>
  std::invoke_result_t<F> Call(F f) {
    using R = std::invoke_result_t<F>;
    if (OnMainThread()) return f();
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto fut = task->get_future();
    if (!Post([task] { (*task)(); })) {
      if constexpr (std::is_void_v<R>) return;
      else return R{};
    }
    return fut.get();
  }

  // Runs `f` on the GTK thread without waiting.
  void Async(std::function<void()> f) {
    if (OnMainThread()) f();
    else Post(std::move(f));
  }

  // Ends the loop; later calls get empty answers, queued ones still run.
  void Close() {
    std::deque<std::function<void()>> rest;
    {
      std::lock_guard lk(mu);
      closed = true;
      rest.swap(queue);
    }
    for (auto& fn : rest) fn();
  }

  void LeaveLoop() {
    if (!running) return;
    running = false;
    gtk_main_quit();
  }

  // The close flow: the hook decides; an allowed close hides the window and
  // ends the main loop. Main thread only.
  void TryClose() {
    if (quit_done) return;
    bool keep = opts.before_close ? opts.before_close() : false;
    if (keep) return;
    quit_done = true;
    gtk_widget_hide(window);
    LeaveLoop();
  }

  GdkMonitor* CurrentMonitor() {
    GdkDisplay* display = gtk_widget_get_display(window);
    if (GdkWindow* w = gtk_widget_get_window(window)) {
      if (auto* m = gdk_display_get_monitor_at_window(display, w)) return m;
    }
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    return gdk_display_get_monitor_at_point(display, x + width / 2, y + height / 2);
  }

  void CenterNow() {
    GdkMonitor* m = CurrentMonitor();
    if (!m) m = gdk_display_get_primary_monitor(gtk_widget_get_display(window));
    if (!m) {
      gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
      return;
    }
    GdkRectangle area;
    gdk_monitor_get_workarea(m, &area);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    gtk_window_move(GTK_WINDOW(window), area.x + std::max(0, (area.width - width) / 2),
                    area.y + std::max(0, (area.height - height) / 2));
  }

  // A native file chooser; the chosen paths (none when cancelled).
  std::vector<std::string> RunChooser(GtkFileChooserAction action, const DialogOptions& o, bool multiple,
                                      bool save) {
    const char* accept = save ? "_Save" : "_Open";
    GtkFileChooserNative* d =
        gtk_file_chooser_native_new(o.title.c_str(), GTK_WINDOW(window), action, accept, "_Cancel");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_select_multiple(fc, multiple);
    if (!o.default_directory.empty()) gtk_file_chooser_set_current_folder(fc, o.default_directory.c_str());
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      if (!o.default_filename.empty()) gtk_file_chooser_set_current_name(fc, o.default_filename.c_str());
    }
    for (const auto& f : o.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, (f.display_name.empty() ? f.pattern : f.display_name).c_str());
      for (const auto& p : SplitPatterns(f.pattern)) gtk_file_filter_add_pattern(filter, p.c_str());
      gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
    }
    std::vector<std::string> out;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
      GSList* names = gtk_file_chooser_get_filenames(fc);
      for (GSList* it = names; it; it = it->next) out.push_back(TakeString(static_cast<gchar*>(it->data)));
      g_slist_free(names);
    }
    g_object_unref(d);
    return out;
  }

  // --- signal handlers (main thread) ---

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer p) {
    static_cast<Impl*>(p)->TryClose();
    return TRUE;  // the window is hidden, never destroyed, when the close is allowed
  }

  static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* e, gpointer p) {
    static_cast<Impl*>(p)->minimised = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
  }

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer p) {
    auto* self = static_cast<Impl*>(p);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;  // responses: the default handling
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (SameOrigin(uri, self->origin) || uri == "about:blank")) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Anything else (a dropped file, an outside link) never replaces the page;
    // web links go to the desktop's browser.
    webkit_policy_decision_ignore(decision);
    const std::string scheme = stringx::AsciiLower(uri.substr(0, uri.find(':')));
    const bool user_link = webkit_navigation_action_is_user_gesture(action) ||
                           type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if ((scheme == "http" || scheme == "https") && !SameOrigin(uri, self->origin) && user_link) {
      if (auto s = platform::OpenPath(uri); !s) logging::Warn("open link failed", {{"url", uri}, {"err", s.error()}});
    } else {
      logging::Debug("page navigation refused", {{"url", uri}});
    }
    return TRUE;
  }

  // Notifications from our own page are allowed (it shows one when a download
  // ends in the background); every other request (camera, location, ...) is
  // refused.
  static gboolean OnPermissionRequest(WebKitWebView* view, WebKitPermissionRequest* request, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    const char* uri = webkit_web_view_get_uri(view);
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) && uri && SameOrigin(uri, self->origin)) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer p) {
    return static_cast<Impl*>(p)->opts.developer_tools ? FALSE : TRUE;
  }
};

GtkShell::GtkShell(GtkShellOptions o) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.opts = std::move(o);
  d.origin = OriginOf(d.opts.url);
  d.main_thread = std::this_thread::get_id();

  d.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(d.window), d.opts.title.c_str());
  if (!d.opts.icon_name.empty()) gtk_window_set_default_icon_name(d.opts.icon_name.c_str());
  GdkGeometry hints{};
  hints.min_width = 1080;
  hints.min_height = 0;
  gtk_window_set_geometry_hints(GTK_WINDOW(d.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_default_size(GTK_WINDOW(d.window), 1080, 800);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, d.opts.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  d.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_settings(settings));
  g_object_unref(settings);
  const GdkRGBA white{1.0, 1.0, 1.0, 1.0};
  webkit_web_view_set_background_color(d.view, &white);
  gtk_container_add(GTK_CONTAINER(d.window), GTK_WIDGET(d.view));

  g_signal_connect(d.window, "delete-event", G_CALLBACK(&Impl::OnDelete), &d);
  g_signal_connect(d.window, "window-state-event", G_CALLBACK(&Impl::OnWindowState), &d);
  g_signal_connect(d.view, "decide-policy", G_CALLBACK(&Impl::OnDecidePolicy), &d);
  g_signal_connect(d.view, "context-menu", G_CALLBACK(&Impl::OnContextMenu), &d);
  g_signal_connect(d.view, "permission-request", G_CALLBACK(&Impl::OnPermissionRequest), &d);

  d.FollowColorScheme();

  gtk_widget_show(GTK_WIDGET(d.view));  // the window itself stays hidden until Show()
  gtk_widget_realize(d.window);
  if (!d.opts.url.empty()) webkit_web_view_load_uri(d.view, d.opts.url.c_str());
}

void GtkShell::Load(const std::string& url) {
  impl_->Async([d = impl_.get(), url] {
    d->opts.url = url;
    d->origin = OriginOf(url);
    webkit_web_view_load_uri(d->view, url.c_str());
  });
}

GtkShell::~GtkShell() {
  impl_->Close();
  if (impl_->bus) {
    if (impl_->scheme_watch) g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->scheme_watch);
    g_object_unref(impl_->bus);
  }
  if (impl_->window) gtk_widget_destroy(impl_->window);
}

void GtkShell::Run() {
  Impl& d = *impl_;
  if (!d.quit_done) {
    d.running = true;
    gtk_main();
    d.running = false;
  }
  d.Close();
}

void GtkShell::Stop() {
  impl_->Async([d = impl_.get()] {
    d->quit_done = true;
    d->LeaveLoop();
  });
}

void GtkShell::SetTitle(const std::string& title) {
  impl_->Async([d = impl_.get(), title] { gtk_window_set_title(GTK_WINDOW(d->window), title.c_str()); });
}

Size GtkShell::GetSize() {
  return impl_->Call([d = impl_.get()] {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(d->window), &w, &h);
    return Size{w, h};
  });
}

void GtkShell::SetSize(Size s) {
  impl_->Async([d = impl_.get(), s] {
    gtk_window_resize(GTK_WINDOW(d->window), static_cast<int>(std::max<int64_t>(s.width, 1)),
                      static_cast<int>(std::max<int64_t>(s.height, 1)));
  });
}

Position GtkShell::GetPosition() {
  return impl_->Call([d = impl_.get()] {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(d->window), &x, &y);
    return Position{x, y};
  });
}

void GtkShell::SetPosition(Position p) {
  impl_->Async([d = impl_.get(), p] {
    gtk_window_move(GTK_WINDOW(d->window), static_cast<int>(p.x), static_cast<int>(p.y));
  });
}

void GtkShell::Center() {
  impl_->Async([d = impl_.get()] { d->CenterNow(); });
}

void GtkShell::Show() {
  // Showing does not lift a minimised window: a minimised launch stays minimised.
  impl_->Async([d = impl_.get()] { gtk_widget_show(d->window); });
}

void GtkShell::Hide() {
  impl_->Async([d = impl_.get()] { gtk_widget_hide(d->window); });
}

void GtkShell::Minimise() {
  impl_->Async([d = impl_.get()] {
    d->minimised = true;  // until the window manager says otherwise
    gtk_window_iconify(GTK_WINDOW(d->window));
  });
}

void GtkShell::Unminimise() {
  impl_->Async([d = impl_.get()] {
    d->minimised = false;
    gtk_window_deiconify(GTK_WINDOW(d->window));
  });
}

bool GtkShell::IsMinimised() {
  return impl_->Call([d = impl_.get()] { return d->minimised; });
}

void GtkShell::SetAlwaysOnTop(bool on) {
  impl_->Async([d = impl_.get(), on] { gtk_window_set_keep_above(GTK_WINDOW(d->window), on); });
}

Result<std::vector<Screen>> GtkShell::Screens() {
  return impl_->Call([d = impl_.get()]() -> Result<std::vector<Screen>> {
    GdkDisplay* display = gtk_widget_get_display(d->window);
    const int n = gdk_display_get_n_monitors(display);
    GdkMonitor* current = d->CurrentMonitor();
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (!primary && n > 0) primary = gdk_display_get_monitor(display, 0);
    std::vector<Screen> out;
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      const int scale = std::max(1, gdk_monitor_get_scale_factor(m));
      Screen s;
      s.is_current = m == current;
      s.is_primary = m == primary;
      s.size = {g.width, g.height};
      s.physical_size = {int64_t{g.width} * scale, int64_t{g.height} * scale};
      out.push_back(s);
    }
    return out;
  });
}

void GtkShell::Quit() {
  impl_->Async([d = impl_.get()] { d->TryClose(); });
}

Result<std::string> GtkShell::OpenDirectoryDialog(const DialogOptions& o) {
  return impl_->Call([d = impl_.get(), &o]() -> Result<std::string> {
    auto r = d->RunChooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, o, false, false);
    return r.empty() ? std::string() : r.front();
  });
}

Result<std::string> GtkShell::OpenFileDialog(const DialogOptions& o) {
  return impl_->Call([d = impl_.get(), &o]() -> Result<std::string> {
    auto r = d->RunChooser(GTK_FILE_CHOOSER_ACTION_OPEN, o, false, false);
    return r.empty() ? std::string() : r.front();
  });
}

Result<std::vector<std::string>> GtkShell::OpenMultipleFilesDialog(const DialogOptions& o) {
  return impl_->Call([d = impl_.get(), &o]() -> Result<std::vector<std::string>> {
    return d->RunChooser(GTK_FILE_CHOOSER_ACTION_OPEN, o, true, false);
  });
}

Result<std::string> GtkShell::SaveFileDialog(const DialogOptions& o) {
  return impl_->Call([d = impl_.get(), &o]() -> Result<std::string> {
    auto r = d->RunChooser(GTK_FILE_CHOOSER_ACTION_SAVE, o, false, true);
    return r.empty() ? std::string() : r.front();
  });
}

Result<std::string> GtkShell::MessageDialog(const MessageOptions& o) {
  return impl_->Call([d = impl_.get(), &o]() -> Result<std::string> {
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (o.type == "error") type = GTK_MESSAGE_ERROR;
    else if (o.type == "warning") type = GTK_MESSAGE_WARNING;
    else if (o.type == "question") type = GTK_MESSAGE_QUESTION;
    GtkWidget* dlg = gtk_message_dialog_new(GTK_WINDOW(d->window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                            o.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), o.title.c_str());
    if (type == GTK_MESSAGE_QUESTION) {
      gtk_dialog_add_buttons(GTK_DIALOG(dlg), "No", GTK_RESPONSE_NO, "Yes", GTK_RESPONSE_YES, nullptr);
      gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_YES);
    } else {
      gtk_dialog_add_button(GTK_DIALOG(dlg), "Ok", GTK_RESPONSE_OK);
    }
    const int response = gtk_dialog_run(GTK_DIALOG(dlg));
    gtk_widget_destroy(dlg);
    switch (response) {
      case GTK_RESPONSE_OK: return std::string("Ok");
      case GTK_RESPONSE_YES: return std::string("Yes");
      case GTK_RESPONSE_NO: return std::string("No");
      default: return type == GTK_MESSAGE_QUESTION ? std::string("No") : std::string("Ok");
    }
  });
}

std::string GtkShell::ClipboardText() {
  return impl_->Call([] {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    return TakeString(gtk_clipboard_wait_for_text(cb));
  });
}

}  // namespace corvida::shell
