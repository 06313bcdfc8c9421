// The GTK backend's loop: work posted from any thread, the exit rule, start-up and the tray.
#include "shell/gtk/gtk_shell.h"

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
  end_loop();
  // The process ends soon without destructors: what the tray's connections still hold (the
  // answer to the "Quit" click itself) must be written first, or the panel hears no reply.
  if (tray_) tray_->flush(std::chrono::milliseconds{500});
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

int run(RunOptions options) {
  if (!std::getenv("GDK_BACKEND")) setenv("GDK_BACKEND", "x11", 1);
  // Without a GPU, GTK's probe for GL visuals loads Mesa's software rasteriser at start for
  // nothing (about 300 ms of start-up); nothing of ours draws with GDK's GL. Under WebDriver the
  // views keep WebKit's composited drawing: its screenshots never complete without it.
  x11::HeldConnection probe;
  const bool software_gl = !options.automation && !x11::direct_rendering(nullptr, &probe).value_or(true);
  if (software_gl) setenv("GDK_GL", "disable", 0);
  // WebKit's watch on the system's free memory wakes every one to five seconds for the life of
  // the app (the largest part of its idle CPU); each web process still watches its own memory.
  setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "tallyfox: cannot open the display\n");
    return kStartupFailureExit;
  }
  probe.close();
  auto backend = std::make_unique<GtkBackend>(std::move(options), software_gl);
  install(backend.get());
  int code = backend->run();
  install(nullptr);
  // The backend is leaked on purpose: worker threads may still post to it while the process ends.
  (void)backend.release();
  return code;
}

}  // namespace shell::gtk
