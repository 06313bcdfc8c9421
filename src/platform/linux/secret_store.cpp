// The secret store as the Secret Service over the session bus, through libsecret.
#include "platform/secret_store.h"

#include <gio/gio.h>
// The search on D-Bus paths (the service's own answer of which items are locked) is kept apart as
// "subject to change", though unchanged for years; the lookup below needs that answer.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/linux/glib_ptr.h"
#include "runtime/guarded.h"
#include "runtime/pool.h"

namespace platform {
namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kPurposeAttribute = "purpose";
constexpr int kBusProbeTimeoutMs = 2000;
// How long a start of the listed Secret Service is given, and how long a failed one stands
// before the next call starts it again.
constexpr auto kStartWait = std::chrono::seconds{10};
constexpr auto kStartRetryAfter = std::chrono::minutes{5};

// What the unlock prompts left: whose prompt the user dismissed since they last acted on the keys
// (the service's unique name: a keyring started anew has not been answered), and whether the last
// read stayed behind the lock.
struct Unlocks {
  std::string dismissed_by;
  bool last_read_locked = false;
};
runtime::Guarded<Unlocks>& unlocks() {
  static auto* u = new runtime::Guarded<Unlocks>;  // a key call may still run while statics go
  return *u;
}

std::string owner_of(SecretService* service) {
  glib::Chars owner(g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service)));
  return owner ? owner.get() : "";
}

void note_user_acted() {
  if (auto u = unlocks().lock_if_healthy()) (*u)->dismissed_by.clear();
}

bool unlock_dismissed(SecretService* service) {
  auto u = unlocks().lock_if_healthy();
  return u && !(*u)->dismissed_by.empty() && (*u)->dismissed_by == owner_of(service);
}

// The unlock prompts the keyring shows for our calls, as libsecret's connection carries them: the
// call of a prompt's Prompt method puts its dialog on the screen, the prompt's Completed signal
// takes it off. Once shown, a prompt is the user's to answer: a call is never cancelled, since
// libsecret answers a cancel with the prompt's Dismiss, which gnome-keyring 42 does not survive
// (it aborts, taking every program's secrets with it).
struct Prompts {
  std::mutex mutex;
  std::set<std::string> shown;  // the prompts' object paths
  std::function<void()> on_shown;
  // Never taken by the filter, which the bus runs while it adds one.
  std::mutex watching;
  GDBusConnection* watched = nullptr;  // the connection looked at, held
};
Prompts& prompts() {
  static auto* p = new Prompts;  // the bus's worker thread may still look while statics go
  return *p;
}

// Runs on the bus's worker thread for every message in and out: it only notes what it sees.
GDBusMessage* note_prompts(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  const char* interface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  const char* path = g_dbus_message_get_path(message);
  if (!interface || !member || !path || std::strcmp(interface, "org.freedesktop.Secret.Prompt") != 0)
    return message;
  const auto type = g_dbus_message_get_message_type(message);
  const bool opens =
      !incoming && type == G_DBUS_MESSAGE_TYPE_METHOD_CALL && std::strcmp(member, "Prompt") == 0;
  const bool ends = incoming && type == G_DBUS_MESSAGE_TYPE_SIGNAL && std::strcmp(member, "Completed") == 0;
  if (!opens && !ends) return message;
  std::function<void()> tell;
  {
    auto& p = prompts();
    std::lock_guard lock(p.mutex);
    if (opens) {
      p.shown.insert(path);
      tell = p.on_shown;
    } else {
      p.shown.erase(path);
    }
  }
  if (tell) tell();
  return message;
}

// Looks at the messages of the connection `service` uses, once per connection: a bus connection
// closed and made anew (the session bus restarted) is looked at too.
void watch_prompts_of(SecretService* service) {
  GDBusConnection* connection = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
  auto& p = prompts();
  std::lock_guard lock(p.watching);
  if (!connection || connection == p.watched) return;
  if (p.watched) g_object_unref(p.watched);
  p.watched = G_DBUS_CONNECTION(g_object_ref(connection));
  g_dbus_connection_add_filter(connection, note_prompts, nullptr, nullptr);
}

// libsecret's shared service, with its prompts looked at.
SecretService* shared_service(glib::ErrorSlot& error) {
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, error.out());
  if (service) watch_prompts_of(service);
  return service;
}

// The key calls under way: once none is, no prompt of theirs can still be shown.
struct CallUnderWay {
  CallUnderWay() { ++count(); }
  ~CallUnderWay() {
    if (--count() > 0) return;
    auto& p = prompts();
    std::lock_guard lock(p.mutex);
    p.shown.clear();
  }
  CallUnderWay(const CallUnderWay&) = delete;
  CallUnderWay& operator=(const CallUnderWay&) = delete;
  static std::atomic<int>& count() {
    static std::atomic<int> n{0};
    return n;
  }
};

// libsecret's own free wipes the text before releasing it.
struct SecretFree {
  void operator()(gchar* text) const { secret_password_free(text); }
};
using SecretText = std::unique_ptr<gchar, SecretFree>;

SecretSchema schema_of(const SecretItem& item) {
  SecretSchema s{};
  s.name = item.schema;
  s.flags = SECRET_SCHEMA_NONE;
  s.attributes[0] = {kPurposeAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
  s.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  return s;
}

// The service behind libsecret's shared connection is no longer there: the bus answers for the
// unique name that service had ("The name :1.12 was not provided by any .service files"), or the
// call found nobody at the well-known name.
bool service_gone(GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED);
}

// Runs one libsecret call; when the service it reached has gone (a keyring daemon restarted
// while we run), forgets libsecret's shared connection and runs the call once more, so the new
// daemon is asked over a fresh one. The error left in `error` is the last attempt's.
template <typename Call>
void with_fresh_retry(glib::ErrorSlot& error, Call call) {
  call(error);
  if (!error || !service_gone(error.get())) return;
  secret_service_disconnect();
  call(error);  // the slot drops the first error as it is handed out again
}

// A refused unlock reaches us as the service's IsLocked error on the retried call, or as a
// cancelled prompt; either way the keyring stayed locked. Other errors lose their D-Bus prefix.
std::string error_text(GError* error) {
  if (service_gone(error)) return kSecretServiceGone;
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return kKeyringStayedLocked;
  glib::Chars remote(g_dbus_error_get_remote_error(error));
  if (remote && std::strcmp(remote.get(), "org.freedesktop.Secret.Error.IsLocked") == 0)
    return kKeyringStayedLocked;
  std::string text = error->message;
  if (remote) {
    glib::ErrorSlot copy;
    *copy.out() = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy.get());
    text = copy.get()->message;
  }
  return text;
}

bool left_locked(GError* error) { return error_text(error) == kKeyringStayedLocked; }

// The user's no to a prompt stands for the reads nobody asked for. The shared service is the one
// the call just used.
void note_dismissed() {
  glib::Object<SecretService> service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr));
  if (!service) return;
  const std::string owner = owner_of(service.get());
  if (auto u = unlocks().lock_if_healthy()) (*u)->dismissed_by = owner;
}

glib::Variant bus_call(GDBusConnection* bus, const char* method, GVariant* args, const char* reply_type) {
  return glib::Variant(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
      G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, kBusProbeTimeoutMs, nullptr, nullptr));
}

// Calls a method of the Secret Service object over libsecret's own connection to it.
glib::Variant service_call(SecretService* service, const char* interface, const char* method, GVariant* args,
                           const char* reply_type, glib::ErrorSlot& error) {
  auto* proxy = G_DBUS_PROXY(service);
  return glib::Variant(g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), g_dbus_proxy_get_object_path(proxy),
      interface, method, args, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
}

// Whether the service's default alias leads to one of its collections: none when that could not be
// asked (the store is then left to answer for itself). Neither call needs an unlock or a prompt.
// A service gone from under the connection is the error in `error`, for the caller's retry.
std::optional<bool> has_default_collection(glib::ErrorSlot& error) {
  glib::Object<SecretService> service(shared_service(error));
  if (!service) return std::nullopt;
  auto alias = service_call(service.get(), "org.freedesktop.Secret.Service", "ReadAlias",
                            g_variant_new("(s)", "default"), "(o)", error);
  if (!alias) return std::nullopt;
  const char* collection = nullptr;
  g_variant_get(alias.get(), "(&o)", &collection);
  if (std::strcmp(collection, "/") == 0) return false;  // the alias names no collection at all
  auto reply =
      service_call(service.get(), "org.freedesktop.DBus.Properties", "Get",
                   g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"), "(v)", error);
  if (!reply) return std::nullopt;
  glib::Variant paths;
  {
    GVariant* boxed = nullptr;
    g_variant_get(reply.get(), "(v)", &boxed);
    paths.reset(boxed);
  }
  if (!g_variant_is_of_type(paths.get(), G_VARIANT_TYPE("ao"))) return std::nullopt;
  g_autoptr(GVariantIter) it = g_variant_iter_new(paths.get());
  const char* path = nullptr;
  while (g_variant_iter_next(it, "&o", &path))
    if (std::strcmp(path, collection) == 0) return true;
  return false;
}

// The paths of the items that match, as the service sorts them: those it hands out, and those
// behind a lock; a list that names none is left null. With a schema, its name must match too.
struct FoundPaths {
  glib::Strv unlocked, locked;
};

std::optional<FoundPaths> search_paths(SecretService* service, const SecretSchema* schema,
                                       GHashTable* attributes, glib::ErrorSlot& error) {
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  if (!secret_service_search_for_dbus_paths_sync(service, schema, attributes, nullptr, &unlocked, &locked,
                                                 error.out()))
    return std::nullopt;
  FoundPaths paths;
  paths.unlocked.reset(unlocked);
  paths.locked.reset(locked);
  if (paths.unlocked && !paths.unlocked.get()[0]) paths.unlocked.reset();
  if (paths.locked && !paths.locked.get()[0]) paths.locked.reset();
  return paths;
}

// Whether the bus lists the Secret Service among the names it can start on demand.
bool listed_as_activatable(GDBusConnection* bus) {
  auto reply = bus_call(bus, "ListActivatableNames", nullptr, "(as)");
  if (!reply) return false;
  g_autoptr(GVariantIter) names = nullptr;
  g_variant_get(reply.get(), "(as)", &names);
  const char* name = nullptr;
  while (g_variant_iter_next(names, "&s", &name))
    if (std::strcmp(name, kSecretsName) == 0) return true;
  return false;
}

// The starts of a listed Secret Service: at most one under way, and when the last one failed
// (none when it came up).
struct Starts {
  std::mutex mutex;
  std::condition_variable settled;
  bool under_way = false;
  std::chrono::steady_clock::time_point began;
  std::optional<std::chrono::steady_clock::time_point> failed_at;
};
Starts& starts() {
  static Starts* s = new Starts;  // a start may still run while static destructors do
  return *s;
}

// Whether what the app last read went without the keyring's keys (no Secret Service answered a
// caller that waited for one, or the keyring stayed locked), and whom to tell once they can be read.
struct Lacking {
  std::mutex mutex;
  bool lacked = false;
  std::function<void()> then;
};
Lacking& lacking() {
  static auto* l = new Lacking;  // told from the bus's and the pool's threads
  return *l;
}

void note_keys_lacked() {
  auto& l = lacking();
  std::lock_guard lock(l.mutex);
  l.lacked = true;
}

// The keyring's keys can be read now: when a read went without them, whoever asked is told, once.
void note_keyring_answers() {
  auto& l = lacking();
  std::function<void()> tell;
  {
    std::lock_guard lock(l.mutex);
    if (!l.lacked) return;
    l.lacked = false;
    tell = l.then;
  }
  if (tell) tell();
}

bool name_has_owner(GDBusConnection* bus) {
  auto reply = bus_call(bus, "NameHasOwner", g_variant_new("(s)", kSecretsName), "(b)");
  gboolean has = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &has);
  return has == TRUE;
}

// Asks the bus to start the listed service, with a bound of our own: the bus's own wait for a
// service that never takes the name is 25 s or more. Runs on a worker.
void start_listed() {
  glib::Object<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  glib::Variant reply;
  if (bus)
    reply = glib::Variant(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "StartServiceByName", g_variant_new("(su)", kSecretsName, 0u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(std::chrono::milliseconds(kStartWait).count()), nullptr,
        nullptr));
  const bool started = reply || (bus && name_has_owner(bus.get()));
  auto& s = starts();
  {
    std::lock_guard lock(s.mutex);
    s.under_way = false;
    if (started)
      s.failed_at.reset();
    else
      s.failed_at = std::chrono::steady_clock::now();
    s.settled.notify_all();
  }
  if (started) note_keyring_answers();
}

// Whatever started it (a start of ours that outlived its bound, the session, the user by hand), a
// Secret Service that takes the name is used from now on, and the views hear of it at once.
void on_secrets_name_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer) {
  {
    auto& s = starts();
    std::lock_guard lock(s.mutex);
    s.failed_at.reset();
  }
  note_keyring_answers();
}

SecretStorePresence presence_within(std::chrono::milliseconds wait) {
  glib::ErrorSlot error;
  glib::Object<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) return SecretStorePresence::None;
  // One that came up since a failed start (started by hand, or by a slow activation) is used.
  if (name_has_owner(bus.get())) return SecretStorePresence::Running;
  if (!listed_as_activatable(bus.get())) return SecretStorePresence::None;

  auto& s = starts();
  std::unique_lock lock(s.mutex);
  const auto now = std::chrono::steady_clock::now();
  if (!s.under_way) {
    if (s.failed_at && now - *s.failed_at < kStartRetryAfter) return SecretStorePresence::NotStarted;
    s.under_way = true;
    s.began = now;
    runtime::spawn(start_listed);
  }
  // A start after a failed one may take as long again: meanwhile the failure stands.
  if (s.failed_at) return SecretStorePresence::NotStarted;
  s.settled.wait_until(lock, s.began + wait, [&] { return !s.under_way; });
  if (s.under_way) return SecretStorePresence::Starting;
  return s.failed_at ? SecretStorePresence::NotStarted : SecretStorePresence::Running;
}

}  // namespace

SecretStorePresence secret_store_presence(std::chrono::milliseconds wait) {
  const auto presence = presence_within(wait);
  // A zero wait only begins the start: its caller reads nothing.
  if (presence != SecretStorePresence::Running && wait.count() > 0) note_keys_lacked();
  return presence;
}

void begin_secret_store_start() {
  // The connection's set-up and its first call make every type a bus call uses, but one: GLib's
  // own bus thread checks the first write it finishes against the old async result type, which it
  // would make then. The connection is held until the worker is done, so the worker asks over this
  // very one. Without a bus, nothing starts.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  g_type_ensure(G_TYPE_SIMPLE_ASYNC_RESULT);
  G_GNUC_END_IGNORE_DEPRECATIONS
  glib::Object<GDBusConnection> made(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!made) return;
  std::shared_ptr<GDBusConnection> bus(std::move(made));
  runtime::spawn([bus] { secret_store_presence(std::chrono::milliseconds{0}); });
}

void watch_secret_service() {
  g_bus_watch_name(G_BUS_TYPE_SESSION, kSecretsName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_secrets_name_appeared,
                   nullptr, nullptr, nullptr);
}

void when_keyring_answers(std::function<void()> then) {
  auto& l = lacking();
  std::lock_guard lock(l.mutex);
  l.then = std::move(then);
}

bool secret_read_stayed_locked() {
  auto u = unlocks().lock_if_healthy();
  return u && (*u)->last_read_locked;
}

bool unlock_prompt_shown() {
  auto& p = prompts();
  std::lock_guard lock(p.mutex);
  return !p.shown.empty();
}

void when_unlock_prompt_shown(std::function<void()> then) {
  auto& p = prompts();
  std::lock_guard lock(p.mutex);
  p.on_shown = std::move(then);
}

runtime::Result<std::optional<std::string>> lookup_secret(const SecretItem& item, UnlockPrompt prompt) {
  CallUnderWay under_way;
  const SecretSchema schema = schema_of(item);
  if (prompt == UnlockPrompt::Ask) note_user_acted();
  bool may_prompt = true;
  glib::ErrorSlot error;
  SecretText text;
  bool stayed_locked = false;
  with_fresh_retry(error, [&](glib::ErrorSlot& e) {
    stayed_locked = false;
    auto lookup = [&] {
      text.reset(
          secret_password_lookup_sync(&schema, nullptr, e.out(), kPurposeAttribute, item.purpose, nullptr));
    };
    glib::Object<SecretService> service(shared_service(e));
    if (!service) return;
    g_autoptr(GHashTable) attributes =
        secret_attributes_build(&schema, kPurposeAttribute, item.purpose, nullptr);
    may_prompt = prompt == UnlockPrompt::Ask || !unlock_dismissed(service.get());
    if (!may_prompt) {
      // The lookup would ask for the unlock of what it finds locked: only an item already unlocked
      // (the user unlocked the keyring meanwhile) is read.
      auto seen = search_paths(service.get(), &schema, attributes, e);
      if (!seen) return;
      if (!seen->unlocked) {
        auto unseen = seen->locked ? std::move(seen) : search_paths(service.get(), nullptr, attributes, e);
        stayed_locked = unseen && unseen->locked;
        return;
      }
    }
    lookup();
    if (e || text) return;
    // Nothing, and no error: a keyring that holds the keys would pass for an empty one. The lookup
    // answers so when what it found stayed behind a lock (its unlock dismissed, failed or not
    // shown), and it does not even find the item of a locked gnome-keyring, which matches the
    // schema's name only once unlocked. The service's own search answers locked items apart.
    auto seen = search_paths(service.get(), &schema, attributes, e);
    if (!seen) return;
    // What the lookup saw locked, it asked to unlock already.
    if (!seen->unlocked && seen->locked) {
      stayed_locked = true;
      return;
    }
    // By the one attribute alone (another program's item might share it: its keyring is then asked
    // to unlock for nothing, once), and the unlock is asked here.
    auto unseen = search_paths(service.get(), nullptr, attributes, e);
    if (!unseen || !unseen->locked) return;
    if (!may_prompt) {
      stayed_locked = true;
      return;
    }
    glib::ErrorSlot refused;  // whatever the prompt's end, the search after it tells
    secret_service_unlock_dbus_paths_sync(service.get(), const_cast<const gchar**>(unseen->locked.get()),
                                          nullptr, nullptr, refused.out());
    lookup();
    if (e || text) return;
    unseen = search_paths(service.get(), nullptr, attributes, e);
    stayed_locked = unseen && unseen->locked;
  });
  const bool locked = stayed_locked || (error && left_locked(error.get()));
  if (auto u = unlocks().lock_if_healthy()) (*u)->last_read_locked = locked;
  // What may prompt and stays locked was asked (or no prompt could be shown).
  if (locked && may_prompt) note_dismissed();
  // Any read that failed went without the keyring's keys; the first that succeeds after it tells.
  if (locked || error)
    note_keys_lacked();
  else
    note_keyring_answers();
  if (error) return runtime::fail(error_text(error.get()));
  if (stayed_locked) return runtime::fail(kKeyringStayedLocked);
  if (!text) return std::optional<std::string>{};
  return std::optional<std::string>(text.get());
}

runtime::Status store_secret(const SecretItem& item, const std::string& secret) {
  CallUnderWay under_way;
  const SecretSchema schema = schema_of(item);
  glib::ErrorSlot error;
  bool no_collection = false;
  with_fresh_retry(error, [&](glib::ErrorSlot& e) {
    // Asked first: with no collection behind the alias the store would fail on a missing path, or
    // make the service create one (asking the user for a new keyring's password).
    auto has = has_default_collection(e);
    if (e && service_gone(e.get())) return;
    e.out();  // any other error leaves the store to answer
    no_collection = has == false;
    if (no_collection) return;
    secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, item.label, secret.c_str(), nullptr,
                               e.out(), kPurposeAttribute, item.purpose, nullptr);
  });
  if (error && left_locked(error.get())) note_dismissed();
  if (error) return runtime::fail(error_text(error.get()));
  if (no_collection) return runtime::fail(kNoCollectionToStoreIn);
  return {};
}

runtime::Status clear_secret(const SecretItem& item) {
  CallUnderWay under_way;
  const SecretSchema schema = schema_of(item);
  glib::ErrorSlot error;
  bool no_collection = false;
  with_fresh_retry(error, [&](glib::ErrorSlot& e) {
    // A keyring with no collection is no keyring for a clear either: the item may wait in the
    // collection a signed-in session brings back, so the clear must be kept where it is remembered.
    auto has = has_default_collection(e);
    if (e && service_gone(e.get())) return;
    e.out();
    no_collection = has == false;
    if (no_collection) return;
    secret_password_clear_sync(&schema, nullptr, e.out(), kPurposeAttribute, item.purpose, nullptr);
  });
  if (error && left_locked(error.get())) note_dismissed();
  if (error) return runtime::fail(error_text(error.get()));
  if (no_collection) return runtime::fail(kNoCollectionToStoreIn);
  return {};
}

}  // namespace platform
