#pragma once
// The desktop's secret store: one text per item, kept sealed by the session's keyring. Error
// texts name the step that failed, never the secret.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "runtime/result.h"

namespace platform {

struct SecretItem {
  const char* schema;   // the item's schema name, e.g. "org.example.app.Keys"
  const char* purpose;  // its one attribute, "purpose"
  const char* label;    // what keyring managers show
};

// The error text of every call below when the keyring is locked and stays so: the user dismissed
// its unlock prompt (or no prompt could be shown). Callers compare against it to say so plainly.
inline constexpr const char* kKeyringStayedLocked = "the keyring stayed locked";

// The error text of every call below when the Secret Service did not answer, even over a fresh
// connection: it went away (or restarted) while the app was running.
inline constexpr const char* kSecretServiceGone = "the Secret Service did not answer";

// The error text of store_secret and clear_secret when the Secret Service answers but has no
// collection to store into: its default alias names none, or one that does not exist (a keyring
// daemon that the session bus started on first use, with no keyring unlocked at sign-in).
inline constexpr const char* kNoCollectionToStoreIn = "the keyring has no collection to store into";

// What the session bus has of a secret store. Asked without the store itself, so a desktop
// without one answers quickly and quietly.
enum class SecretStorePresence {
  None,     // none runs and the bus lists none it could start
  Running,  // one owns the name (started now if the bus only listed it)
  // The bus lists one and its start is under way, past the caller's wait.
  Starting,
  // The bus lists one, but starting it failed: its program exited, or it did not take the name in
  // time (a keyring package installed on a desktop that does not start it for the session).
  // Such a failure is remembered for a few minutes, during which the answer comes at once.
  NotStarted,
};

// A Secret Service the bus only lists is started in the background, one start at a time and
// bounded by a wait of our own. A caller waits for the first start at most `wait`, counted from
// when that start began, so calls queued behind each other never add up their waits; once a
// start has failed, the next one (a few minutes on) is made in the background while callers take
// the failed start's word at once. A zero wait only begins the start.
SecretStorePresence secret_store_presence(std::chrono::milliseconds wait);

// Begins the first start of a Secret Service the bus only lists, as secret_store_presence with a
// zero wait does, for a caller about to set up GTK and WebKit on this thread: the session bus is
// connected here, so the worker that asks the bus makes no GLib type of its own meanwhile.
void begin_secret_store_start();

// Called once the keyring's keys can be read after a read went without them: a Secret Service came
// up after a caller stopped waiting for it (its start outlived the caller's wait or its own bound,
// or it was started by other hands), or a keyring that stayed locked was read unlocked. Told from
// any thread, never under a lock of the key calls'. Set before the first key call.
void when_keyring_answers(std::function<void()> then);

// Watches the session bus for the Secret Service's name, so one that comes up at any time is met
// at once (see when_keyring_answers). On the main thread, whose loop then tells.
void watch_secret_service();

// Whether a read may show the keyring's unlock prompt. What the user does to the keys (a listing
// for the pane, a save, a clear) always may. A read in the background (a quota run) may until the
// user dismisses one: from then on it reads only what is unlocked, until the user acts on the keys
// again, so a dismissed prompt is not put back in front of them unbidden.
enum class UnlockPrompt { Ask, UnlessDismissed };

// Whether the last read of a secret stayed behind a lock (refused, or not asked once dismissed):
// what the app read lacks the keyring's keys.
bool secret_read_stayed_locked();

// Whether a key call waits on an unlock prompt the keyring shows: only the user ends it (no call
// is ever cancelled, as libsecret would dismiss its prompt, which some keyring daemons do not
// survive). Nothing should wait for such a call; the exit leaves it and the dialog to the user.
bool unlock_prompt_shown();

// Called (on the bus's own thread, briefly) each time a key call's unlock prompt is shown.
void when_unlock_prompt_shown(std::function<void()> then);

// Each call below that meets a Secret Service gone from under its connection (restarted since the
// connection was made) drops the connection and tries once more over a fresh one.

// The stored text; none when the item does not exist. An error when the store cannot be read:
// kKeyringStayedLocked when the item exists only behind a lock that stayed shut once the unlock
// was asked (dismissed, failed, or no prompt could be shown).
runtime::Result<std::optional<std::string>> lookup_secret(const SecretItem& item, UnlockPrompt prompt);

// Both may prompt: only what the user did (or what a read of the unlocked keyring follows) stores.
runtime::Status store_secret(const SecretItem& item, const std::string& secret);
runtime::Status clear_secret(const SecretItem& item);

}  // namespace platform
