// telemetry-queue.json: the events not yet delivered, kept across restarts.
#include <ctime>

#include "json/json.h"
#include "platform/folders.h"
#include "telemetry/telemetry.h"

namespace telemetry {
namespace {

// Holds undelivered events in memory and mirrors them to a JSON file. take_batch moves pending
// events to in_flight for a send; batch_sent then forgets them, or batch_failed puts them back.
// Changes made here to what the file should hold set dirty, and write_queue saves and resets it.
// pending_size must equal the summed event_size of pending, since the byte limit relies on it.
constexpr std::int64_t kMaxAgeSeconds = 604800;

// Invalid UTF-8 is replaced, because nlohmann's default handler would throw on it.
std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::optional<QueuedEvent> read_event(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto name = v.find("name"), day = v.find("day"), props = v.find("props");
  if (name == v.end() || day == v.end() || props == v.end()) return std::nullopt;
  if (!name->is_string() || !day->is_string() || !props->is_object()) return std::nullopt;
  return QueuedEvent{name->get<std::string>(), day->get<std::string>(), *props};
}

}  // namespace

std::optional<std::filesystem::path> default_queue_file() {
  auto folder = platform::local_data_dir();
  if (!folder) return std::nullopt;
  return *folder / "tallyfox-menubar" / "telemetry-queue.json";
}

std::string event_text(const QueuedEvent& e) {
  return "{\"name\":" + dump(e.name) + ",\"day\":" + dump(e.day) + ",\"props\":" + dump(e.props) + "}";
}

std::size_t event_size(const QueuedEvent& e) { return event_text(e).size(); }

// Events in flight are written too, ahead of the newer pending ones, so a restart during a send
// loads them again as pending.
std::string queue_document(const Queue& q) {
  std::string out = "{\"events\":[";
  bool first = true;
  for (const auto* list : {&q.in_flight, &q.pending}) {
    for (const auto& e : *list) {
      if (!first) out += ',';
      first = false;
      out += event_text(e);
    }
  }
  out += ']';
  if (q.last_snapshot_day) out += ",\"last_snapshot_day\":" + dump(*q.last_snapshot_day);
  out += '}';
  return out;
}

// One malformed event rejects the whole document. A missing events list means no events, and a
// null last_snapshot_day means none.
std::optional<PersistedQueue> parse_queue_document(std::string_view text) {
  auto doc = json::parse_strict(text);  // a key given twice makes the file unusable
  if (!doc || !doc->is_object()) return std::nullopt;
  PersistedQueue out;
  if (auto events = doc->find("events"); events != doc->end()) {
    if (!events->is_array()) return std::nullopt;
    for (const auto& v : *events) {
      auto e = read_event(v);
      if (!e) return std::nullopt;
      out.events.push_back(std::move(*e));
    }
  }
  if (auto day = doc->find("last_snapshot_day"); day != doc->end() && !day->is_null()) {
    if (!day->is_string()) return std::nullopt;
    out.last_snapshot_day = day->get<std::string>();
  }
  return out;
}

std::string day_text(int year, int month, int day) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

std::string utc_day(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds < 0 ? 0 : unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return day_text(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// A missing, oversized or unparsable file gives an empty queue that still carries the path, so a
// later write_queue can replace the file.
Queue load_queue(const std::optional<std::filesystem::path>& file, std::int64_t now_unix) {
  Queue q;
  q.file = file;
  if (!file) return q;
  std::error_code ec;
  auto size = std::filesystem::file_size(*file, ec);
  if (ec || size > kQueueFileCap) return q;  // over the cap reads as damaged
  auto bytes = json::read_file(*file);
  if (!bytes || bytes->size() > kQueueFileCap) return q;
  auto persisted = parse_queue_document(*bytes);
  if (!persisted) return q;
  // Zero-padded days sort as text in date order. With now at 864000 (1970-01-11) the cutoff is
  // 1970-01-04: an event of that day stays, one of 1970-01-03 is dropped.
  std::string cutoff = utc_day((now_unix < 0 ? 0 : now_unix) - kMaxAgeSeconds);
  for (auto& e : persisted->events) {
    if (e.day >= cutoff) {
      q.pending_size += event_size(e);
      q.pending.push_back(std::move(e));
    }
  }
  q.last_snapshot_day = persisted->last_snapshot_day;
  enforce_queue_limits(q);
  return q;
}

// Drops the oldest events first, counting them before a single erase. The byte limit spares the
// last event, however large: if the cap were 50, sizes 40, 30, 30 would shrink from 100 to 60 to
// 30.
void enforce_queue_limits(Queue& q) {
  std::size_t drop = 0;
  std::size_t size = q.pending_size;
  while (q.pending.size() - drop > kMaxPendingEvents ||
         (size > kMaxPendingBytes && q.pending.size() - drop >= 2)) {
    std::size_t s = event_size(q.pending[drop]);
    size = s > size ? 0 : size - s;
    ++drop;
  }
  if (drop) q.pending.erase(q.pending.begin(), q.pending.begin() + static_cast<std::ptrdiff_t>(drop));
  q.pending_size = size;
}

bool claim_snapshot_day(Queue& q, const std::string& day) {
  if (q.last_snapshot_day == day) return false;
  q.last_snapshot_day = day;
  q.dirty = true;
  return true;
}

// The previous batch must be settled first, as in_flight is overwritten. The caller gets a copy.
// dirty is left alone because queue_document still yields the same events.
std::vector<QueuedEvent> take_batch(Queue& q) {
  q.in_flight = std::move(q.pending);
  q.pending.clear();
  q.pending_size = 0;
  q.cleared_in_flight = false;
  return q.in_flight;
}

void batch_sent(Queue& q) {
  q.in_flight.clear();
  q.dirty = true;
  q.cleared_in_flight = false;
}

void batch_failed(Queue& q, std::vector<QueuedEvent> batch) {
  q.in_flight.clear();
  q.dirty = true;
  if (q.cleared_in_flight) {
    q.cleared_in_flight = false;
    return;
  }
  // The failed batch goes ahead of events queued meanwhile, keeping the oldest in front, where
  // enforce_queue_limits drops first.
  for (auto& e : q.pending) batch.push_back(std::move(e));
  q.pending = std::move(batch);
  q.pending_size = 0;
  for (const auto& e : q.pending) q.pending_size += event_size(e);
  enforce_queue_limits(q);
}

// Changes memory only; the file keeps its old events until the queue is written.
void clear_queue(Queue& q) {
  q.cleared_in_flight = !q.in_flight.empty();
  q.pending.clear();
  q.in_flight.clear();
  q.pending_size = 0;
  q.dirty = true;
}

// Without a file the queue lives in memory only, and that counts as success.
runtime::Status write_queue(Queue& q) {
  q.dirty = false;  // a failed write waits for the next change
  if (!q.file) return {};
  std::error_code ec;
  std::filesystem::create_directories(q.file->parent_path(), ec);
  if (ec) return runtime::fail("cannot create " + q.file->parent_path().string() + ": " + ec.message());
  return json::write_file_atomic(*q.file, queue_document(q));
}

}  // namespace telemetry
