#pragma once
// The system's power state as Linux shows it under /sys/class/power_supply:
// one folder a supply, with its `type`, and `online` (mains and USB) or
// `status` (batteries).

#include <filesystem>

namespace velkarond::conditions {

inline const std::filesystem::path SYSTEM_POWER_SUPPLIES = "/sys/class/power_supply";

// Whether the device runs on mains: true when a mains or USB supply is
// online; false when none is and a battery of the system discharges; true
// when the folder shows neither (a desktop, or no such folder at all).
// Supplies of attached devices (a mouse's battery) say nothing of the
// device's own power and are passed over.
bool on_mains(const std::filesystem::path& supplies);

}  // namespace velkarond::conditions
