// bench_update: checking a 100 MiB signed package, ours beside `minisign -V`; unpacking and
// swapping in a 50 MiB tree, beside `tar -xzf` of the same package; the most memory a package
// body that never ends takes, beside its cap. Prints figures; asserts nothing.
// Usage: bench_update [folder to work in, on the disk an install would use]
#include <malloc.h>
#include <sodium.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "support/https_server.h"
#include "support/minisign.h"
#include "support/tarball.h"
#include "update/app_update.h"
#include "update/extract.h"
#include "update/fetch.h"
#include "update/verify.h"

// Every C++ allocation counted, so the figure for the download is what its body really held.
std::atomic<std::size_t> g_live_heap{0};
// The highest value g_live_heap has reached since main last set this mark.
std::atomic<std::size_t> g_peak_heap{0};

// Replaces the global allocator for the whole program; the default array forms come through here
// too. Memory that C code takes straight from malloc is not counted, which is why the download is
// also measured by resident size.
void* operator new(std::size_t n) {
  // A request for zero bytes must still give a pointer of its own, so one byte is asked for.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  // Counts the block's usable size, not n, because operator delete can ask for that same size
  // again and the two then cancel out.
  std::size_t live = g_live_heap += malloc_usable_size(p);
  // A failed exchange reloads peak, so the loop ends once this thread has stored its figure or
  // another has stored one at least as high. With a peak of 100, threads reaching 120 and 150
  // leave 150 in either order.
  for (std::size_t peak = g_peak_heap; live > peak && !g_peak_heap.compare_exchange_weak(peak, live);) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  // The size has to be read before the block is freed.
  g_live_heap -= malloc_usable_size(p);
  std::free(p);
}
// The sized form goes through the same count; the size passed in is not needed.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kMiB = 1024 * 1024;
constexpr int kRuns = 7;

struct Figures {
  double median, best;
};

// Runs fn kRuns times and keeps the time of fn alone; before, if given, prepares each run off the
// clock. With seven runs the median is the fourth fastest.
Figures time_ms(const std::function<void()>& fn, const std::function<void()>& before = {}) {
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    if (before) before();
    auto start = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front()};
}

// Random bytes barely compress, so a package made of them stays about as large as its contents.
// sodium_init must have run first.
std::string random_bytes(std::size_t n) {
  std::string s(n, '\0');
  randombytes_buf(s.data(), s.size());
  return s;
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Ends the whole bench when a command fails, so a failed run never counts as a fast one. The timed
// figures include starting the shell as well as the tool.
void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "bench_update: failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// A figure of /proc/self/status ("VmHWM:", "VmRSS:") in MiB.
double status_mib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The kernel gives these figures in kB after some blanks; stod skips the blanks and stops at the
  // unit. A line with 204800 kB gives 200.0.
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
  // Reached when the file cannot be read or holds no such field.
  return 0;
}

// Starts the peak of resident memory afresh from now.
bool reset_peak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush); }

void print(const char* what, Figures f) {
  std::printf("  %-46s %8.1f ms median, %8.1f ms best\n", what, f.median, f.best);
}

}  // namespace

int main(int argc, char** argv) {
  // A return of 1 means the library was already set up, so only a negative value is a failure.
  if (sodium_init() < 0) return 1;
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  std::string pattern = (base / "tallyfox-update-bench-XXXXXX").string();
  // mkdtemp rewrites the string in place, so pattern holds the real folder name from here on.
  if (!::mkdtemp(pattern.data())) return 1;
  fs::path work = pattern;
  using testsupport::shell_quote;

  // ---- verification: 100 MiB, prehashed signature with a version in its trusted comment ----
  testsupport::MinisignKey key;
  const std::string package = random_bytes(100 * kMiB);
  const fs::path file = work / "package.tar.gz";
  write_file(file, package);
  const std::string minisig = key.sign_file(file, "timestamp:1 version:1.0.0 file:package.tar.gz");
  const fs::path sig_file = work / "package.tar.gz.minisig";
  write_file(sig_file, minisig);
  const std::string sig_b64 = testsupport::base64(minisig);
  auto pub = update::parse_public_key(key.config_value());
  if (!pub) return 1;

  // Gathers the outcome of every timed verification. The &= below does not short-circuit, so each
  // run does the full work even after a refusal.
  bool all_ok = true;
  // The floor: the prehash alone, which both must do.
  auto hash_only = time_ms([&] {
    // The largest digest is 64 bytes, the 512 bits named in the printed row; the null key makes it
    // a plain hash.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(package.data()),
                       package.size(), nullptr, 0);
  });
  auto ours =
      time_ms([&] { all_ok &= update::verify_package(*pub, package, sig_b64, "1.0.0", "0.9.28").ok(); });
  const std::string verify_cmd = "minisign -V -q -p " + shell_quote(key.pub().string()) + " -m " +
                                 shell_quote(file.string()) + " -x " + shell_quote(sig_file.string());
  auto tool = time_ms([&] { run(verify_cmd); });
  std::printf("verify a 100 MiB signed package (%d runs, page cache warm)%s\n", kRuns,
              all_ok ? "" : "  [OURS REFUSED IT]");
  print("ours, package in memory (as downloaded)", ours);
  print("minisign -V", tool);
  print("BLAKE2b-512 of the bytes alone (the floor)", hash_only);
  std::printf("  ours / minisign (median): %.2f\n", ours.median / tool.median);

  // ---- extract and swap: a 50 MiB tree (half incompressible, half text-like) ----
  std::vector<testsupport::TarEntry> entries;
  // The random half: 12 MiB here and 13 files of 1 MiB make 25 MiB. The 400 text files of just
  // over 64 KiB add about another 25 MiB.
  entries.push_back({"tallyfox-menubar", random_bytes(12 * kMiB), AE_IFREG, 0755});
  entries.push_back({"lib/", "", AE_IFDIR, 0755});
  for (int i = 0; i < 13; ++i)
    entries.push_back({"lib/part" + std::to_string(i) + ".so", random_bytes(kMiB), AE_IFREG, 0755});
  std::string text;
  while (text.size() < 64 * 1024) text += "share/tallyfox/locale line " + std::to_string(text.size()) + "\n";
  entries.push_back({"share/", "", AE_IFDIR, 0755});
  for (int i = 0; i < 400; ++i) entries.push_back({"share/f" + std::to_string(i) + ".txt", text});
  std::uint64_t tree_bytes = 0;
  for (auto& e : entries) tree_bytes += e.data.size();
  const std::string tgz = testsupport::make_package(entries);
  write_file(work / "tree.tar.gz", tgz);

  const fs::path install = work / "apps" / "tallyfox";
  fs::create_directories(install);
  bool installed_ok = update::extract_tarball(tgz, install).ok();  // an old tree to replace
  // Each run installs over the tree the previous one left, so every run has an old tree of the
  // same size to replace.
  auto swap = time_ms([&] { installed_ok &= update::install_tree(install, tgz, "tallyfox-menubar").ok(); });
  const fs::path plain = work / "plain";
  const std::string tar_cmd =
      "tar -xzf " + shell_quote((work / "tree.tar.gz").string()) + " -C " + shell_quote(plain.string());
  // tar needs the target folder to exist, and emptying it off the clock makes every run unpack
  // into a fresh one.
  auto tar_plain = time_ms([&] { run(tar_cmd); },
                           [&] {
                             fs::remove_all(plain);
                             fs::create_directories(plain);
                           });
  // The sync makes this the closer comparison, since our figure includes syncing too.
  auto tar_synced = time_ms([&] { run(tar_cmd + " && sync -f " + shell_quote(plain.string())); },
                            [&] {
                              fs::remove_all(plain);
                              fs::create_directories(plain);
                            });
  std::printf("extract and swap a %.1f MiB tree, %zu entries, %.1f MiB packed (%d runs)%s\n",
              double(tree_bytes) / kMiB, entries.size(), double(tgz.size()) / kMiB, kRuns,
              installed_ok ? "" : "  [INSTALL FAILED]");
  print("ours: unpack, sync, swap, remove the old tree", swap);
  print("tar -xzf (nothing synced)", tar_plain);
  print("tar -xzf, then sync -f", tar_synced);

  // ---- an endless package body against the 256 MiB cap: the most it holds in memory ----
  testsupport::HttpsServer server(work / "tls");
  server.routes().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    // The provider never marks the body as done, so it goes on until a write fails, which happens
    // once the reader has gone.
    res.set_chunked_content_provider("application/gzip", [](size_t, httplib::DataSink& sink) {
      static const std::string chunk(256 * 1024, 'x');
      return sink.write(chunk.data(), chunk.size());
    });
  });
  server.routes().set_write_timeout(std::chrono::minutes{5});  // the reader may pause on a busy machine
  server.start();
  update::FetchRequest endless{
      server.base_url() + "/endless", {}, update::kPackageCap, std::chrono::minutes{10}};
  // Hands fetch the test server's own certificate authority, which the system's store would not
  // hold.
  endless.ca_file = server.ca_file();
  // The reset comes before the download, so that VmHWM does not still hold the peak of the earlier
  // sections.
  const bool peak_resets = reset_peak();
  const double rss_before = status_mib("VmRSS:");
  // Drops the peak to what is live now. Otherwise the earlier packages and trees would count
  // towards the download.
  g_peak_heap = g_live_heap.load();
  const std::size_t heap_before = g_live_heap;
  bool endless_ok = false;
  {
    auto got = update::fetch(endless);
    // Success means cut exactly at the cap: flagged as over it, with a body of precisely that many
    // bytes.
    endless_ok = got.ok() && got->over_cap && got->body.size() == update::kPackageCap;
    if (!got.ok())
      std::fprintf(stderr, "bench_update: the endless download failed: %s\n", got.error().c_str());
  }
  const double heap_peak = double(g_peak_heap - heap_before) / kMiB;
  // The high-water mark outlives the freed body, so it can be read after the block. If the reset
  // failed it may still show an earlier peak, which the printed row then says.
  const double rss_peak = status_mib("VmHWM:") - rss_before;
  std::printf("an endless package body, cut at the cap%s\n", endless_ok ? "" : "  [NOT CUT AT THE CAP]");
  std::printf("  %-46s %8.1f MiB\n", "the cap", double(update::kPackageCap) / kMiB);
  std::printf("  %-46s %8.1f MiB\n", "ours: most bytes allocated at once (new)", heap_peak);
  std::printf("  %-46s %8.1f MiB%s\n", "ours: peak resident growth (TLS, curl included)", rss_peak,
              peak_resets ? "" : "  [peak not resettable]");

  std::error_code ec;
  fs::remove_all(work, ec);
  // Though no time is judged, the exit code is 1 when a verification, an install or the cut at the
  // cap went wrong.
  return all_ok && installed_ok && endless_ok ? 0 : 1;
}
