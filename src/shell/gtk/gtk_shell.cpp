// The GTK backend's loop: work posted from any thread, the exit rule, start-up and the tray.
#include "shell/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "platform/linux/glib_ptr.h"
#include "runtime/log.h"
#include "shell/gtk/backend.h"
#include "shell/gtk/x11.h"

namespace shell::gtk {

bool is_app_uri(const char* uri) { return uri && std::string_view(uri).rfind(kOrigin, 0) == 0; }

GtkBackend::GtkBackend(RunOptions options, bool software_gl)
    : o_(std::move(options)), software_gl_(software_gl) {}

bool GtkBackend::is_main_thread() { return std::this_thread::get_id() == main_thread_; }

void GtkBackend::post_to_main(std::function<void()> fn) {
  std::lock_guard g(queue_mutex_);
  if (loop_ended_) return;  // fn is dropped after the lock is let go, so its waiter is answered
  if (queue_.empty()) g_idle_add(run_posted, this);
  queue_.push_back(std::move(fn));
}

// Runs what was posted so far, in order; later posts schedule the next turn.
gboolean GtkBackend::run_posted(gpointer self_ptr) {
  auto* self = static_cast<GtkBackend*>(self_ptr);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard g(self->queue_mutex_);
    batch.swap(self->queue_);
  }
  for (auto& fn : batch) {
    try {
      fn();
    } catch (const std::exception& e) {
      runtime::log_line(std::string("tallyfox: a main-thread task failed: ") + e.what());
    } catch (...) {
      runtime::log_line("tallyfox: a main-thread task failed");
    }
  }
  return G_SOURCE_REMOVE;
}

// No loop will run what is still queued or posted later: drop it, which answers every caller
// waiting for it.
void GtkBackend::end_loop() {
  std::deque<std::function<void()>> dropped;
  std::lock_guard g(queue_mutex_);
  loop_ended_ = true;
  dropped.swap(queue_);
}

void GtkBackend::request_exit(int code) {
  post_to_main([this, code] { handle_exit_request(code); });
}

namespace {

GtkBackend* g_running = nullptr;  // the backend whose loop runs, for the signal and loss handlers
std::atomic<int> g_ending_signal{0};
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

}  // namespace

int ending_signal() { return g_ending_signal.load(); }

// Logout, `kill`, Ctrl+C in the starting terminal and a closed terminal all end the app the way
// its Quit does, so the writes asked for finish and no tool run outlives it. The main loop's own
// signal source: the handler does nothing but wake the loop.
void GtkBackend::watch_endings() {
  g_running = this;
  for (int sig : kEndingSignals) {
    // A signal the starter chose to ignore stays ignored: `nohup` must keep the app past its
    // terminal, and GLib would install its handler over SIG_IGN.
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    g_unix_signal_add(sig, on_ending_signal, GINT_TO_POINTER(sig));
  }
  // The display closed: the same path. The X server gone: GDK would end the process inside the
  // loop, so that path is taken from the handler of the lost connection instead.
  if (GdkDisplay* d = gdk_display_get_default())
    g_signal_connect(d, "closed", G_CALLBACK(on_display_closed), this);
  x11::on_connection_lost(on_display_lost);
}

gboolean GtkBackend::on_ending_signal(gpointer signal_ptr) {
  const int sig = GPOINTER_TO_INT(signal_ptr);
  if (g_running && !g_running->exiting_) {
    g_running->handle_exit_request(128 + sig);
    if (g_running->exiting_) g_ending_signal.store(sig);
  }
  return G_SOURCE_CONTINUE;
}

void GtkBackend::on_display_closed(GdkDisplay*, gboolean, gpointer self_ptr) {
  static_cast<GtkBackend*>(self_ptr)->handle_exit_request(kDisplayLostExit);
}

void GtkBackend::on_display_lost() {
  GtkBackend* self = g_running;
  if (!self) _exit(kDisplayLostExit);  // before the loop: nothing of ours to finish yet
  if (!self->is_main_thread()) {
    // Another thread's call found it: the main thread takes the exit path once it runs the
    // request (Xlib answers its later calls on this display with nothing), and this thread never
    // comes back into Xlib.
    self->request_exit(kDisplayLostExit);
    for (;;) ::pause();
  }
  static bool ending = false;           // main thread only
  if (ending) _exit(self->exit_code_);  // found again by a call made from the steps below
  ending = true;
  // Inside the loop, inside Xlib: no loop turn follows and nothing may touch the display again.
  // The exit rule and the steps after the loop run here.
  self->handle_exit_request(kDisplayLostExit);
  self->after_loop();
  _exit(self->exit_code_);
}

void GtkBackend::handle_exit_request(std::optional<int> code) {
  if (exiting_) return;
  ExitRequest req{code, false};
  if (o_.on_exit_request) o_.on_exit_request(req);
  if (!code || req.prevent) return;
  exiting_ = true;
  exit_code_ = *code;
  if (gtk_main_level() > 0) gtk_main_quit();
}

namespace {

// Every window the app makes (popover, settings, dock) takes this icon in title bars and window
// switchers. A size that does not decode is left out; with none the windows keep GTK's default.
void set_default_window_icon(const std::vector<std::span<const unsigned char>>& pngs) {
  GList* icons = nullptr;
  for (auto png : pngs) {
    glib::Object<GInputStream> in(g_memory_input_stream_new_from_data(png.data(), png.size(), nullptr));
    if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(in.get(), nullptr, nullptr))
      icons = g_list_append(icons, pixbuf);
  }
  if (!icons) {
    if (!pngs.empty()) runtime::log_line("tallyfox: the window icon could not be loaded");
    return;
  }
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace

int GtkBackend::run() {
  watch_endings();
  set_default_window_icon(o_.context.window_icon_pngs);
  set_up_context();
  watch_displays();
  if (o_.context.config.tray) {
    const auto& t = *o_.context.config.tray;
    TrayIconSpec spec{t.id, Image{32, 32, o_.context.tray_icon_rgba}, t.tooltip, true};
    if (auto s = tray().create(spec); !s)
      runtime::log_line("tallyfox: failed to create the tray icon: " + s.error());
  }
  for (const auto& spec : o_.context.config.windows) {
    if (auto s = create_window(spec); !s) {
      runtime::log_line("tallyfox: failed to create the window " + spec.label + ": " + s.error());
    }
  }
  if (o_.setup_hook) {
    auto status = o_.setup_hook();
    if (!status) {
      std::fprintf(stderr, "Failed to setup app: %s\n", status.error().c_str());
      end_loop();
      return kStartupFailureExit;
    }
  }
  if (!exiting_) gtk_main();
  return after_loop();
}

int GtkBackend::after_loop() {
  end_loop();
  // The process ends soon without destructors: what the tray's connections still hold (the
  // answer to the "Quit" click itself) must be written first, or the panel hears no reply.
  if (tray_) tray_->flush(std::chrono::milliseconds{500});
  if (o_.end_process) o_.end_process(exit_code_);
  return exit_code_;
}

// ---- tray icons ----

TrayHost& GtkBackend::tray() {
  if (!tray_)
    tray_ = std::make_unique<TrayHost>(
        [](TrayClick c) {
          // Panels report the click in screen pixels; windows are placed in GDK's units.
          const int scale = gdk_window_get_scale_factor(gdk_get_default_root_window());
          if (scale > 1) c.x /= scale, c.y /= scale;
          dispatch_tray_click(c);
        },
        [](const std::string& id) { dispatch_menu_event(id); });
  return *tray_;
}

runtime::Status GtkBackend::create_tray_icon(const TrayIconSpec& spec) { return tray().create(spec); }
bool GtkBackend::has_tray_icon(const std::string& id) { return tray_ && tray_->has(id); }
runtime::Status GtkBackend::set_tray_menu(const std::vector<MenuItem>& items) {
  return tray().set_menu(items);
}
runtime::Status GtkBackend::set_tray_image(const std::string& id, const Image& image) {
  return tray().set_image(id, image);
}
runtime::Status GtkBackend::set_tray_tooltip(const std::string& id, const std::string& text) {
  return tray().set_tooltip(id, text);
}
runtime::Status GtkBackend::set_tray_visible(const std::string& id, bool visible) {
  return tray().set_visible(id, visible);
}
runtime::Status GtkBackend::set_menu_item_text(const std::string& item_id, const std::string& text) {
  return tray().set_item_text(item_id, text);
}
runtime::Status GtkBackend::set_menu_item_checked(const std::string& item_id, bool checked) {
  return tray().set_item_checked(item_id, checked);
}

namespace {

// What prepare_environment found, kept for run(); the probe's connection stays open until GTK has
// its own.
struct Prepared {
  bool done = false;
  bool software_gl = false;
  x11::HeldConnection probe;
};
Prepared& prepared() {
  static Prepared p;
  return p;
}

}  // namespace

void prepare_environment() {
  Prepared& p = prepared();
  if (p.done) return;
  p.done = true;
  if (!std::getenv("GDK_BACKEND")) setenv("GDK_BACKEND", "x11", 1);
  // Without a GPU, GTK's probe for GL visuals loads Mesa's software rasteriser at start for
  // nothing (about 300 ms of start-up); nothing of ours draws with GDK's GL. Under WebDriver too:
  // WebKit's composited drawing in that rasteriser is a path no user without a GPU takes, and its
  // web processes have crashed in it. WebKit's own switch that forces composited drawing is
  // honoured, as where there is a GPU.
  const bool forced_compositing = std::getenv("WEBKIT_FORCE_COMPOSITING_MODE") != nullptr;
  p.software_gl = !forced_compositing && !x11::direct_rendering(nullptr, &p.probe).value_or(true);
  if (p.software_gl) setenv("GDK_GL", "disable", 0);
  // WebKit's watch on the system's free memory wakes every one to five seconds for the life of
  // the app (the largest part of its idle CPU); each web process still watches its own memory.
  setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
}

int run(RunOptions options) {
  prepare_environment();
  Prepared& p = prepared();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "tallyfox: cannot open the display\n");
    return kStartupFailureExit;
  }
  p.probe.close();
  auto backend = std::make_unique<GtkBackend>(std::move(options), p.software_gl);
  install(backend.get());
  int code = backend->run();
  install(nullptr);
  // The backend is leaked on purpose: worker threads may still post to it while the process ends.
  (void)backend.release();
  return code;
}

}  // namespace shell::gtk
