// Battery and mains facts for the report parameters "laptop", "ac_status" and "power_strategy".
// The system's answer comes from /sys/class/power_supply (below the setting "/sys_root").
#pragma once

#include <cstdint>

// GetSystemPowerStatus's record.
struct SYSTEM_POWER_STATUS {
  uint8_t ACLineStatus = 255;        // 0 offline, 1 online, 255 unknown
  uint8_t BatteryFlag = 255;         // 1 high, 2 low, 4 critical, 8 charging, 128 no battery
  uint8_t BatteryLifePercent = 255;  // 0..100, 255 unknown
  uint8_t SystemStatusFlag = 0;      // 1 battery saver on
  uint32_t BatteryLifeTime = 0xFFFFFFFF;      // seconds left, 0xFFFFFFFF unknown
  uint32_t BatteryFullLifeTime = 0xFFFFFFFF;  // seconds to full charge, 0xFFFFFFFF unknown
};

// The power supplies of /sys/class/power_supply: "Mains" and "USB*" supplies give the line status
// (any online: 1, all offline: 0; without one, a discharging battery gives 0, else 1); the first
// system battery (type "Battery", scope not "Device") gives the percentage ("capacity"), the
// flags and the times ("time_to_empty_now", "time_to_full_now", else worked out from
// energy/charge and power/current). Battery saver is not reported by Linux: the flag stays 0.
// False when the folder cannot be read.
bool GetSystemPowerStatus(SYSTEM_POWER_STATUS* status);

struct PowerStatus {
  bool acOnline = true;
  bool saverOn = false;
  double batteryPercent = 1.0;
  double remainingSeconds = 0.0;
  uint32_t acLineStatus = 255;
  uint32_t powerStrategy = 0;  // never filled
  bool batteryPresent = false;

  // Fills the record from the system's answer.
  static void Query(PowerStatus& status);
  // Fills the record from one answer (false: the call failed).
  static void Apply(PowerStatus& status, bool succeeded, const SYSTEM_POWER_STATUS& system);
};
