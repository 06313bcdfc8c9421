#pragma once
// The machine's power situation, for pacing background refreshes.
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct PowerStatus {
  bool on_battery = false;
  bool battery_saver = false;
};

// One supply as /sys/class/power_supply describes it.
struct PowerSupply {
  std::string type;    // "Mains", "Battery", "USB", ...
  std::string online;  // Mains: "1"/"0"
  std::string status;  // Battery: "Discharging", "Charging", ...
  std::string scope;   // "Device" for peripherals (mice, headsets), else empty
};

// On battery when no mains supply is online and a system battery is discharging.
bool on_battery_from_supplies(const std::vector<PowerSupply>& supplies);

// UPower's OnBattery (system bus), else the supplies in /sys; the power-saver profile from
// power-profiles-daemon. Anything that cannot be read counts as false.
PowerStatus read_power_status();

}  // namespace platform
