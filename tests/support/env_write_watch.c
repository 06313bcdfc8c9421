// Loaded into the app by an end-to-end test (LD_PRELOAD): notes every setenv or putenv made while
// the process has other threads, a line each, in the file named by TALLYFOX_ENV_WRITE_WATCH. Such a
// write may move the environment's array and free the old one under a thread reading it (getenv),
// which then crashes. unsetenv only shifts entries within the array, so it is not noted.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// The threads already running when the watch is loaded (a library's own, started as it loads):
// the app cannot write before them, so they are not counted.
static long g_before[16];
static int g_before_count;

static int known(long tid) {
  for (int i = 0; i < g_before_count; ++i)
    if (g_before[i] == tid) return 1;
  return 0;
}

static void note(const char* call, const char* name) {
  const char* path = getenv("TALLYFOX_ENV_WRITE_WATCH");
  DIR* tasks = opendir("/proc/self/task");
  if (!path || !tasks) {
    if (tasks) closedir(tasks);
    return;
  }
  char names[1024] = "";
  int count = 0;
  for (struct dirent* e; (e = readdir(tasks));) {
    if (e->d_name[0] == '.' || known(atol(e->d_name)) || atol(e->d_name) == (long)getpid()) continue;
    ++count;
    char comm_path[300], comm[32] = "?";
    snprintf(comm_path, sizeof comm_path, "/proc/self/task/%s/comm", e->d_name);
    FILE* f = fopen(comm_path, "r");
    if (f) {
      if (fgets(comm, sizeof comm, f)) comm[strcspn(comm, "\n")] = '\0';
      fclose(f);
    }
    size_t used = strlen(names);
    snprintf(names + used, sizeof names - used, " %s", comm);
  }
  closedir(tasks);
  if (count == 0) return;
  char line[1400];
  int n = snprintf(line, sizeof line, "%s: %s(%.40s) with %d other threads:%s\n", program_invocation_short_name, call,
                   name, count, names);
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line: lines of processes writing at once do not mix.
  ssize_t written = write(fd, line, n < (int)sizeof line ? (size_t)n : sizeof line - 1);
  (void)written;
  close(fd);
}

// A line at load, so a test can tell the watch was in place.
__attribute__((constructor)) static void loaded(void) {
  const char* path = getenv("TALLYFOX_ENV_WRITE_WATCH");
  if (!path) return;
  DIR* tasks = opendir("/proc/self/task");
  for (struct dirent* e; tasks && (e = readdir(tasks)) && g_before_count < 16;)
    if (e->d_name[0] != '.') g_before[g_before_count++] = atol(e->d_name);
  if (tasks) closedir(tasks);
  char line[256];
  int n = snprintf(line, sizeof line, "%.200s: loaded\n", program_invocation_short_name);
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t written = write(fd, line, (size_t)n);
  (void)written;
  close(fd);
}

int setenv(const char* name, const char* value, int overwrite) {
  note("setenv", name);
  int (*real)(const char*, const char*, int) = (int (*)(const char*, const char*, int))dlsym(RTLD_NEXT, "setenv");
  return real(name, value, overwrite);
}

int putenv(char* string) {
  note("putenv", string);
  int (*real)(char*) = (int (*)(char*))dlsym(RTLD_NEXT, "putenv");
  return real(string);
}
