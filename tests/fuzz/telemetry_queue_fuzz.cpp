// The telemetry queue file and the older build's identity file: any bytes are read or dropped as
// damaged, a queue read from them keeps within its limits, and a queue written reads back alike.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/same_json.h"
#include "fuzz/scratch.h"
#include "json/json.h"
#include "telemetry/telemetry.h"

namespace fs = std::filesystem;

namespace {

// Each input becomes a clock value and a text, and the text takes two routes: parsed, trimmed and
// round-tripped in memory, then written to a file and loaded from there. The queue from either
// route must pass check_limits. g_folder is set once at start-up, and each input writes the same
// file name inside it.
fs::path g_folder;

void check_limits(const telemetry::Queue& q) {
  std::size_t size = 0;
  for (const auto& e : q.pending) size += telemetry::event_size(e);
  fuzz::expect(q.pending.size() <= telemetry::kMaxPendingEvents, "more queued events than allowed");
  fuzz::expect(size == q.pending_size, "the queue's size is not the sum of its events");
  // A single event larger than the byte cap passes; from two events up the cap holds.
  fuzz::expect(size <= telemetry::kMaxPendingBytes || q.pending.size() <= 1, "a queue over its byte cap");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_folder = fuzz::scratch_folder();
  if (g_folder.empty()) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // The provider takes integers from the end of the data, so a 20-byte input gives 12 bytes of
  // text and its last 8 as the clock.
  const auto now = in.ConsumeIntegral<std::int64_t>();
  const std::string text = in.ConsumeRemainingBytesAsString();

  (void)telemetry::parse_legacy_identity(text);
  (void)telemetry::utc_day(now);

  if (auto persisted = telemetry::parse_queue_document(text)) {
    telemetry::Queue q;
    q.pending = persisted->events;
    // Filling pending directly bypasses the running total, which check_limits compares with a
    // fresh sum.
    for (const auto& e : q.pending) q.pending_size += telemetry::event_size(e);
    q.last_snapshot_day = persisted->last_snapshot_day;
    telemetry::enforce_queue_limits(q);
    check_limits(q);
    auto again = telemetry::parse_queue_document(telemetry::queue_document(q));
    fuzz::expect(again.has_value(), "a written queue does not read back");
    // Counts are compared first because the loop indexes both lists with the same i.
    fuzz::expect(again->events.size() == q.pending.size() && again->last_snapshot_day == q.last_snapshot_day,
                 "a written queue reads back different");
    for (std::size_t i = 0; i < q.pending.size(); ++i)
      fuzz::expect(again->events[i].name == q.pending[i].name && again->events[i].day == q.pending[i].day &&
                       fuzz::same_json(again->events[i].props, q.pending[i].props),
                   "a written event reads back different");
  }

  const fs::path file = g_folder / "telemetry-queue.json";
  (void)json::write_file_atomic(file, text, 0600);
  auto loaded = telemetry::load_queue(file, now);
  check_limits(loaded);
  return 0;
}
