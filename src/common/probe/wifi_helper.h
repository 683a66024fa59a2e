// The name (SSID) of the wireless network the machine is connected to, for the report parameter
// "wifi"; read afresh on every call through the WLAN client calls (platform/stores/wlan.h).
#pragma once

#include <string>
#include <vector>

#include "platform/stores/wlan.h"

// What WifiSsid read, owning what the WLAN calls handed out (released on destruction).
struct WifiSsidResult {
  WifiSsidResult() = default;
  ~WifiSsidResult();
  WifiSsidResult(WifiSsidResult&& other) noexcept;
  WifiSsidResult& operator=(WifiSsidResult&&) = delete;
  WifiSsidResult(const WifiSsidResult&) = delete;

  std::string ssid;
  platform::wlan::Handle client = nullptr;
  std::vector<platform::wlan::ConnectionAttributes*> connections;
  platform::wlan::InterfaceList* interfaces = nullptr;
};

// The SSID of the last connected wireless interface in the list ("" when none); each failing
// WLAN call leaves one log line.
WifiSsidResult WifiSsid();

namespace wifi_helper {
// The getter of the report parameter "wifi".
std::string WifiParam();
}  // namespace wifi_helper
