// Loaded into the app by an end-to-end test (LD_PRELOAD): notes every GLib type made off the main
// thread before the main loop runs, a line each, in the file named by TALLYFOX_TYPE_WATCH. GLib
// makes a type the first time it is used, under a once-guard of its own and the lock it holds
// while it sets up a class: a thread making types while the main thread sets up GTK's and
// WebKit's classes can wait on that lock while the main thread waits on its once-guard, for good.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <glib-object.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

static atomic_int g_loop_runs;

static void write_line(const char* line, int n) {
  const char* path = getenv("TALLYFOX_TYPE_WATCH");
  if (!path || n <= 0) return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line: lines of processes writing at once do not mix.
  ssize_t written = write(fd, line, (size_t)n);
  (void)written;
  close(fd);
}

static void note(const char* kind, const char* name) {
  if (atomic_load(&g_loop_runs) || gettid() == getpid() || !getenv("TALLYFOX_TYPE_WATCH")) return;
  char thread[17] = "?";
  prctl(PR_GET_NAME, thread, 0, 0, 0);
  char line[400];
  int n = snprintf(line, sizeof line, "%s: %s %.200s made by the thread %s before the main loop\n",
                   program_invocation_short_name, kind, name ? name : "(unnamed)", thread);
  write_line(line, n < (int)sizeof line ? n : (int)sizeof line - 1);
}

// A line at load, so a test can tell the watch was in place.
__attribute__((constructor)) static void loaded(void) {
  char line[256];
  write_line(line, snprintf(line, sizeof line, "%.200s: loaded\n", program_invocation_short_name));
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

void gtk_main(void) {
  atomic_store(&g_loop_runs, 1);
  char line[256];
  write_line(line,
             snprintf(line, sizeof line, "%.200s: the main loop runs\n", program_invocation_short_name));
  REAL(gtk_main)();
}

GType g_type_register_static(GType parent, const gchar* name, const GTypeInfo* info, GTypeFlags flags) {
  note("type", name);
  return REAL(g_type_register_static)(parent, name, info, flags);
}

GType g_type_register_static_simple(GType parent, const gchar* name, guint class_size,
                                    GClassInitFunc class_init, guint instance_size,
                                    GInstanceInitFunc instance_init, GTypeFlags flags) {
  note("type", name);
  return REAL(g_type_register_static_simple)(parent, name, class_size, class_init, instance_size,
                                             instance_init, flags);
}

GType g_type_register_dynamic(GType parent, const gchar* name, GTypePlugin* plugin, GTypeFlags flags) {
  note("type", name);
  return REAL(g_type_register_dynamic)(parent, name, plugin, flags);
}

GType g_boxed_type_register_static(const gchar* name, GBoxedCopyFunc copy, GBoxedFreeFunc free_fn) {
  note("boxed type", name);
  return REAL(g_boxed_type_register_static)(name, copy, free_fn);
}

GType g_pointer_type_register_static(const gchar* name) {
  note("pointer type", name);
  return REAL(g_pointer_type_register_static)(name);
}

GType g_enum_register_static(const gchar* name, const GEnumValue* values) {
  note("enum type", name);
  return REAL(g_enum_register_static)(name, values);
}

GType g_flags_register_static(const gchar* name, const GFlagsValue* values) {
  note("flags type", name);
  return REAL(g_flags_register_static)(name, values);
}
