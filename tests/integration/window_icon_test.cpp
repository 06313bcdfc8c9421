// The application icon in the real GTK shell under Xvfb: every window the app makes (the
// popover from the configuration, the settings window and the dock) carries it where window
// switchers read it, in the sizes built from the artwork.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <set>

#include "dock/dock.h"
#include "settings/window.h"
#include "shell/context.h"
#include "shell/gtk/gtk_shell.h"
#include "support/gtk_desk.h"
#include "support/gui_leaks.h"

namespace {

// The sizes of the icons in a window's _NET_WM_ICON (width, height, then the pixels, repeated).
std::set<std::pair<long, long>> window_icon_sizes(GtkWidget* window) {
  std::set<std::pair<long, long>> sizes;
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk) return sizes;
  GdkAtom type = nullptr;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  if (!gdk_property_get(gdk, gdk_atom_intern_static_string("_NET_WM_ICON"),
                        gdk_atom_intern_static_string("CARDINAL"), 0, G_MAXLONG, FALSE, &type, &format,
                        &length, &data) ||
      !data)
    return sizes;
  // On X11 a 32-bit property arrives as longs; length counts bytes.
  const auto* values = reinterpret_cast<const long*>(data);
  const unsigned long count = format == 32 ? static_cast<unsigned long>(length) / sizeof(long) : 0;
  for (unsigned long i = 0; i + 2 <= count;) {
    long w = values[i], h = values[i + 1];
    if (w <= 0 || h <= 0 || i + 2 + static_cast<unsigned long>(w * h) > count) break;
    sizes.emplace(w, h);
    i += 2 + static_cast<unsigned long>(w * h);
  }
  g_free(data);
  return sizes;
}

TEST(WindowIcon, EveryWindowCarriesTheAppIcon) {
  testsupport::GtkDesk desk;

  auto context = shell::build_app_context(testsupport::probe_assets(""));
  ASSERT_TRUE(context.ok()) << context.error();
  EXPECT_EQ(context->window_icon_pngs.size(), 7u);

  std::map<std::string, std::set<std::pair<long, long>>> seen;
  int default_icons = 0;
  shell::gtk::RunOptions options;
  options.context = std::move(context).value();
  options.invoke_handler = [](shell::Call&) { return false; };
  options.setup_hook = [&]() -> runtime::Status {
    auto* b = shell::backend();
    if (auto made = b->create_window(settings::settings_window_spec()); !made) return made;
    // The dock's own window settings: undecorated, transparent, off the taskbar.
    shell::WindowSpec dock;
    dock.label = "dock";
    dock.width = 60;
    dock.height = 200;
    dock.resizable = dock.visible = dock.decorations = dock.focus = dock.shadow = false;
    dock.transparent = dock.always_on_top = dock.skip_taskbar = true;
    if (auto made = b->create_window(dock); !made) return made;
    GList* icons = gtk_window_get_default_icon_list();
    default_icons = static_cast<int>(g_list_length(icons));
    g_list_free(icons);
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next) {
      auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), "tallyfox-label"));
      if (label) seen[label] = window_icon_sizes(GTK_WIDGET(l->data));
    }
    g_list_free(windows);
    shell::request_exit(0);
    return {};
  };
  EXPECT_EQ(shell::gtk::run(std::move(options)), 0);

  EXPECT_EQ(default_icons, 7);
  const std::set<std::pair<long, long>> ours = {{16, 16}, {24, 24},   {32, 32},  {48, 48},
                                                {64, 64}, {128, 128}, {256, 256}};
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [label, sizes] : seen) {
    EXPECT_FALSE(sizes.empty()) << label << " has no icon";
    for (const auto& s : sizes) EXPECT_TRUE(ours.count(s)) << label << ": " << s.first << "x" << s.second;
    EXPECT_TRUE(sizes.count({32, 32})) << label;
  }
  EXPECT_TRUE(seen.count("popover") && seen.count("settings") && seen.count("dock"));
}

}  // namespace
