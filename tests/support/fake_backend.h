/*
 * Window calls, events and picker requests end up in lists under one mutex, and a test reads them
 * back as copies, so it can walk a list while other threads still record. Most window operations
 * only append a line of text to a shared call log and succeed; creating and destroying also change
 * a set of labels, which the existence and visibility queries answer from. A test scripts the
 * replies (monitors, display kind, picker answer, failing emits) before the code under test asks
 * for them.
 */
#pragma once
// A stand-in for the desktop shell's backend in tests without a display: runs main-thread work at
// once on the calling thread, records events and window operations, and answers the folder
// picker with a scripted reply. Install it with shell::install(&backend).
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace testsupport {

class FakeBackend : public shell::Backend {
 public:
  struct Event {
    std::string name;
    shell::Json payload;
    // Kept just as the caller gave it: nothing here checks that a window of that label exists.
    std::optional<std::string> only;
  };

  // fn has finished when this returns, and no lock is held around it, so it may call back into the
  // backend.
  void post_to_main(std::function<void()> fn) override { fn(); }
  void emit(const std::string& event, const shell::Json& payload,
            const std::optional<std::string>& only) override {
    std::lock_guard g(mutex_);
    events_.push_back({event, payload, only});
  }
  runtime::Status create_window(const shell::WindowSpec& spec) override {
    std::lock_guard g(mutex_);
    // A label already in the set fails here, before anything is recorded: two creates of "main"
    // leave one spec and one "create main".
    if (!windows_.insert(spec.label).second) return runtime::fail("exists");
    created_.push_back(spec);
    calls_.push_back("create " + spec.label);
    return {};
  }
  bool has_window(const std::string& label) override {
    std::lock_guard g(mutex_);
    return windows_.count(label) > 0;
  }
  runtime::Status show_window(const std::string& label) override { return record("show " + label); }
  runtime::Status hide_window(const std::string& label) override { return record("hide " + label); }
  runtime::Status focus_window(const std::string& label) override { return record("focus " + label); }
  // Leaves no line in the call log and succeeds for an unknown label too. The label can then be
  // created again.
  runtime::Status destroy_window(const std::string& label) override {
    std::lock_guard g(mutex_);
    windows_.erase(label);
    return {};
  }
  runtime::Status set_window_title(const std::string&, const std::string&) override { return {}; }
  runtime::Status move_window(const std::string&, shell::Rect) override { return {}; }
  // Hiding does not change the set, so a hidden window still counts as visible until it is
  // destroyed.
  bool is_window_visible(const std::string& label) override { return has_window(label); }
  std::vector<std::string> window_labels() override {
    std::lock_guard g(mutex_);
    return {windows_.begin(), windows_.end()};
  }
  void request_exit(int) override {}
  runtime::Status open_url(const std::string&) override { return {}; }
  bool screen_composited() override { return composited; }
  bool composited = true;
  void pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) override {
    {
      std::lock_guard g(mutex_);
      picker_titles_.push_back(title);
    }
    // Called after the lock is released: done may call the backend again, and the mutex is not
    // recursive, so holding it here would deadlock.
    done(picked_);
  }

  // ---- the dock's operations ----
  runtime::Status set_click_through(const std::string& label, bool ignore) override {
    return record("click-through " + label + (ignore ? " on" : " off"));
  }
  // Locks by itself rather than through record(), so the items and their log line are added in one
  // step.
  runtime::Status popup_menu(const std::string& label, const std::vector<shell::MenuItem>& items) override {
    std::lock_guard g(mutex_);
    popups_.push_back(items);
    calls_.push_back("popup " + label);
    return {};
  }
  std::vector<shell::Monitor> monitors() override {
    std::lock_guard g(mutex_);
    return monitors_;
  }
  runtime::Status place_window(const std::string& label, shell::Rect r) override {
    return record("place " + label + " " + std::to_string(r.x) + "," + std::to_string(r.y) + " " +
                  std::to_string(r.width) + "x" + std::to_string(r.height));
  }
  // The parts follow the label in the order given; an empty list leaves just "visible main".
  runtime::Status set_visible_parts(const std::string& label,
                                    const std::vector<shell::Rect>& parts) override {
    return record("visible " + label + rects(parts));
  }
  runtime::Status set_input_parts(const std::string& label, const std::vector<shell::Rect>& parts) override {
    return record("input " + label + rects(parts));
  }
  shell::DisplayKind display_kind() override { return kind.load(); }
  std::atomic<shell::DisplayKind> kind{shell::DisplayKind::Other};
  // Only this path heeds fail_emits(); a plain emit() still records. A failed try leaves no event.
  runtime::Status try_emit(const std::string& event, const shell::Json& payload,
                           const std::optional<std::string>& only) override {
    if (fail_emits_) return runtime::fail("no page");
    emit(event, payload, only);
    return {};
  }
  void set_monitors(std::vector<shell::Monitor> monitors) {
    std::lock_guard g(mutex_);
    monitors_ = std::move(monitors);
  }
  void fail_emits(bool fail) { fail_emits_ = fail; }
  std::vector<std::vector<shell::MenuItem>> popups() {
    std::lock_guard g(mutex_);
    return popups_;
  }

  // What the folder picker answers next.
  void answer_picker_with(std::optional<std::string> path) { picked_ = std::move(path); }

  std::vector<Event> events() {
    std::lock_guard g(mutex_);
    return events_;
  }
  std::vector<std::string> calls() {
    std::lock_guard g(mutex_);
    return calls_;
  }
  std::vector<shell::WindowSpec> created() {
    std::lock_guard g(mutex_);
    return created_;
  }
  std::vector<std::string> picker_titles() {
    std::lock_guard g(mutex_);
    return picker_titles_;
  }
  // Forgets events and the call log only. Windows, created specs, popups, picker titles and
  // scripted replies stay, so later counts of those include what came before.
  void clear() {
    std::lock_guard g(mutex_);
    events_.clear();
    calls_.clear();
  }

 private:
  static std::string rects(const std::vector<shell::Rect>& parts) {
    std::string out;
    for (const auto& r : parts)
      out += " " + std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
             std::to_string(r.height);
    return out;
  }
  // Takes the mutex itself, so a caller must not already hold it.
  runtime::Status record(std::string call) {
    std::lock_guard g(mutex_);
    calls_.push_back(std::move(call));
    return {};
  }

  std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::string> calls_;
  std::vector<shell::WindowSpec> created_;
  // Labels that exist now, whereas created_ keeps a spec for every successful create: creating,
  // destroying and creating "main" again gives one label here and two specs there.
  std::set<std::string> windows_;
  std::vector<std::string> picker_titles_;
  // Not used up by a pick: the same answer is given until it is replaced, and none until one is
  // set.
  std::optional<std::string> picked_;
  std::vector<shell::Monitor> monitors_;
  std::vector<std::vector<shell::MenuItem>> popups_;
  std::atomic<bool> fail_emits_{false};
};

}  // namespace testsupport
