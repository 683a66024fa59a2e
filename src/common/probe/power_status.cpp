/*
 * Builds a SYSTEM_POWER_STATUS record from the supplies under /sys/class/power_supply, then turns
 * it into the PowerStatus fields the reports use. GetSystemPowerStatus reads the supply names in
 * sorted order and takes the line status from mains and USB supplies. It picks one battery for the
 * percentage, flags and times. Apply maps that record, or a failed call, onto PowerStatus, and
 * Query runs the two in order.
 */
#include "common/probe/power_status.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/sys_root.h"

namespace {
namespace fs = std::filesystem;

std::optional<std::string> ReadText(const std::string& supply, const char* attribute) {
  auto line = platform::ReadSysLine("/sys/class/power_supply/" + supply + "/" + attribute);
  if (!line) return std::nullopt;
  while (!line->empty() && (line->back() == ' ' || line->back() == '\t')) line->pop_back();
  return line;
}

// A non-negative decimal attribute; none when absent or not a number.
std::optional<uint64_t> ReadNumber(const std::string& supply, const char* attribute) {
  auto text = ReadText(supply, attribute);
  if (!text || text->empty()) return std::nullopt;
  // errno is cleared so that only this call's range error rejects the value. end must reach the
  // terminator, so "12abc" is rejected, as are negative numbers.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text->c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < 0) return std::nullopt;
  return static_cast<uint64_t>(value);
}

uint32_t Seconds(uint64_t seconds) {
  // Huge values clamp to 0xFFFFFFFE, so a real time never reads as the 0xFFFFFFFF "unknown"
  // marker.
  return seconds >= 0xFFFFFFFFull ? 0xFFFFFFFEu : static_cast<uint32_t>(seconds);
}

}  // namespace

bool GetSystemPowerStatus(SYSTEM_POWER_STATUS* status) {
  *status = SYSTEM_POWER_STATUS{};
  const fs::path folder = platform::SysRootPath("/sys/class/power_supply");
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  // Sorted names make the battery choice stable: BAT0 is picked before BAT1.
  std::sort(names.begin(), names.end());

  bool have_mains = false;
  bool mains_online = false;
  std::optional<std::string> battery;
  for (const std::string& name : names) {
    const std::string type = ReadText(name, "type").value_or("");
    // Any type starting with "USB", such as "USB_C", counts as a line supply.
    if (type == "Mains" || type.rfind("USB", 0) == 0) {
      have_mains = true;
      if (ReadNumber(name, "online").value_or(0) != 0) mains_online = true;
    } else if (type == "Battery" && !battery && ReadText(name, "scope").value_or("") != "Device" &&
               ReadNumber(name, "present").value_or(1) != 0) {
      battery = name;
    }
  }

  const std::string battery_status = battery ? ReadText(*battery, "status").value_or("") : "";
  const bool discharging = battery_status == "Discharging";
  if (have_mains) {
    status->ACLineStatus = mains_online ? 1 : 0;
  } else {
    // With no line supply, only an explicitly discharging battery reports offline. A machine with
    // no supplies at all reports online.
    status->ACLineStatus = discharging ? 0 : 1;
  }
  if (!battery) {
    // With no battery, the percentage is unknown and both times keep their unknown defaults.
    status->BatteryFlag = 128;
    status->BatteryLifePercent = 255;
    return true;
  }

  // A capacity above 100 is ignored, and the percentage stays 255.
  if (auto capacity = ReadNumber(*battery, "capacity"); capacity && *capacity <= 100) {
    status->BatteryLifePercent = static_cast<uint8_t>(*capacity);
  }
  uint8_t flag = 0;
  if (status->BatteryLifePercent != 255) {
    // 70% gives flag 1, 20% gives 2, 3% gives 2|4 = 6, and 33..66 gives 0.
    if (status->BatteryLifePercent > 66) flag |= 1;
    if (status->BatteryLifePercent < 33) flag |= 2;
    if (status->BatteryLifePercent < 5) flag |= 4;
  }
  if (battery_status == "Charging") flag |= 8;
  status->BatteryFlag = flag;

  // Energy (µWh, power in µW) or charge (µAh, current in µA): the same arithmetic.
  std::optional<uint64_t> now = ReadNumber(*battery, "energy_now");
  std::optional<uint64_t> full = ReadNumber(*battery, "energy_full");
  std::optional<uint64_t> rate = ReadNumber(*battery, "power_now");
  // The energy readings are used only when both now and rate exist. Otherwise all three charge
  // readings replace them, even if those are missing too.
  if (!now || !rate) {
    now = ReadNumber(*battery, "charge_now");
    full = ReadNumber(*battery, "charge_full");
    rate = ReadNumber(*battery, "current_now");
  }
  if (discharging) {
    if (auto left = ReadNumber(*battery, "time_to_empty_now")) {
      status->BatteryLifeTime = Seconds(*left);
    } else if (now && rate && *rate > 0) {
      // Example: 30,000,000 µWh at 10,000,000 µW gives 30,000,000 × 3600 / 10,000,000 = 10,800
      // seconds.
      status->BatteryLifeTime = Seconds(*now * 3600 / *rate);
    }
  }
  if (battery_status == "Charging") {
    if (auto left = ReadNumber(*battery, "time_to_full_now")) {
      status->BatteryFullLifeTime = Seconds(*left);
    } else if (now && full && rate && *rate > 0 && *full >= *now) {
      status->BatteryFullLifeTime = Seconds((*full - *now) * 3600 / *rate);
    }
  }
  return true;
}

void PowerStatus::Apply(PowerStatus& status, bool succeeded, const SYSTEM_POWER_STATUS& system) {
  // A failed call is reported as mains power with a full battery. acLineStatus and batteryPresent
  // are left as they were.
  if (!succeeded) {
    status.acOnline = true;
    status.saverOn = false;
    status.batteryPercent = 1.0;
    status.remainingSeconds = 0.0;
    return;
  }
  status.batteryPercent =
      system.BatteryLifePercent == 255 ? 1.0 : system.BatteryLifePercent / 100.0;
  status.saverOn = system.SystemStatusFlag != 0;
  status.acLineStatus = system.ACLineStatus;
  status.batteryPresent = (system.BatteryFlag & 128) == 0;
  status.acOnline = system.ACLineStatus != 0;
  uint32_t time = 0;
  bool have_time = true;
  // On battery it reports the time to empty. On mains with a battery that is not full, it reports
  // the time to full. On mains with a full battery, it reports no time (0).
  if (system.ACLineStatus == 0) {
    time = system.BatteryLifeTime;
  } else if (status.batteryPercent != 1.0) {
    time = system.BatteryFullLifeTime;
  } else {
    have_time = false;
  }
  if (!have_time) {
    status.remainingSeconds = 0.0;
  } else if (time == 0xFFFFFFFFu) {
    // The unknown-time marker becomes -1.
    status.remainingSeconds = -1.0;
  } else {
    status.remainingSeconds = static_cast<double>(time);
  }
}

void PowerStatus::Query(PowerStatus& status) {
  SYSTEM_POWER_STATUS system;
  const bool succeeded = GetSystemPowerStatus(&system);
  Apply(status, succeeded, system);
}
