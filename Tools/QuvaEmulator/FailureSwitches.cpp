/*
 * Turns a fault's name into its switch by the name's position in the table, none for an unknown
 * name, and keeps the on/off states behind one mutex for the threads that share them.
 */
#include "QuvaEmulator/FailureSwitches.h"

namespace orvina::emulator {

std::optional<FailureSwitch> failureSwitchFromName(std::string_view name) {
  for (std::size_t index = 0; index < kFailureSwitchNames.size(); ++index) {
    if (kFailureSwitchNames[index] == name) return static_cast<FailureSwitch>(index);
  }
  return std::nullopt;
}

bool FailureSwitches::isOn(FailureSwitch which) const {
  std::lock_guard guard(lock_);
  return on_[static_cast<std::size_t>(which)];
}

void FailureSwitches::set(FailureSwitch which, bool on) {
  std::lock_guard guard(lock_);
  on_[static_cast<std::size_t>(which)] = on;
}

}  // namespace orvina::emulator
