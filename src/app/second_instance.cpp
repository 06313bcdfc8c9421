#include "app/second_instance.h"

#include <vector>

#include "app/commands_dock.h"
#include "runtime/guarded.h"
#include "shell/shell.h"
#include "tray/tray.h"

namespace app {
namespace {

struct Pending {
  InstanceAction action;
  shell::Activation activation;
};

// Actions of second starts that came while the instance was still setting up.
struct Waiting {
  bool released = false;
  std::vector<Pending> actions;
};
runtime::Guarded<Waiting> g_waiting;

void run_instance_action(InstanceAction action, const shell::Activation& activation) {
  switch (action) {
    case InstanceAction::Quit:
      shell::request_exit(0);
      break;
    case InstanceAction::ReloadSettings:
      tray::apply_external_settings();
      break;
    case InstanceAction::ShowPopover:
      tray::show_popover(std::nullopt, activation);
      break;
  }
}

void post_action(const Pending& p) {
  shell::post_to_main([p] { run_instance_action(p.action, p.activation); });
}

}  // namespace

InstanceAction instance_action(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--quit") return InstanceAction::Quit;
  for (const auto& a : args)
    if (a == "--reload-settings") return InstanceAction::ReloadSettings;
  return InstanceAction::ShowPopover;
}

void on_second_instance(const std::vector<std::string>& args, const shell::Activation& activation) {
  const Pending p{instance_action(args), activation};
  auto waiting = g_waiting.lock();
  // Posted under the lock, so no later start overtakes one still waiting.
  if (waiting && !(*waiting)->released)
    (*waiting)->actions.push_back(p);
  else
    post_action(p);
}

void release_instance_actions() {
  auto waiting = g_waiting.lock();
  if (!waiting) return;
  (*waiting)->released = true;
  for (const auto& p : (*waiting)->actions) post_action(p);
  (*waiting)->actions.clear();
}

void on_app_menu_event(const std::string& id) {
  // The dock's context menu; no tray id is handled here.
  on_dock_menu_event(id);
}

}  // namespace app
