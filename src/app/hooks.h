#pragma once
// Places where the app's start-up wires parts that own a resource to the commands that use it.
#include <functional>
#include <string>

namespace app {

// Sets the text of the tray menu's usage item; does nothing while there is no tray menu.
void set_usage_item_text(const std::string& text);
void set_usage_item_setter(std::function<void(const std::string&)> setter);

}  // namespace app
