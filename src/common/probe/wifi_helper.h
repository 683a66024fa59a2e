// The name (SSID) of the wireless network the machine is connected to, for the report parameter
// "wifi"; read afresh on every call.
//
// The WLAN service of this machine: the wireless interfaces are the network interfaces of
// /sys/class/net that carry "wireless" or "phy80211" (below the setting "/sys_root"); without one
// the service is not running. An interface is connected when its operstate is "up". Its current
// SSID comes from nl80211 (the kernel's wireless configuration interface); in a fixture tree
// (non-empty "/sys_root") from the raw bytes of the file <interface>/wireless/ssid instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wlan {

constexpr uint32_t kStateConnected = 1;
constexpr uint32_t kStateDisconnected = 4;
constexpr uint32_t kStateAuthenticating = 7;
constexpr uint32_t kQueryCurrentConnection = 7;

struct InterfaceInfo {
  std::wstring name;
  uint32_t state = kStateDisconnected;
};
struct InterfaceList {
  std::vector<InterfaceInfo> items;
};
struct ConnectionAttributes {
  uint32_t ssid_length = 0;
  uint8_t ssid[32] = {};
};
using Handle = void*;

// The WLAN client calls (Win32 error codes; 0 success). Buffers come from new and are released
// with FreeMemory.
uint32_t OpenHandle(uint32_t client_version, uint32_t* negotiated, Handle* handle);
uint32_t CloseHandle(Handle handle);
uint32_t EnumInterfaces(Handle handle, InterfaceList** list);
uint32_t QueryCurrentConnection(Handle handle, const std::wstring& interface_name,
                                ConnectionAttributes** attributes);
void FreeMemory(InterfaceList* list);
void FreeMemory(ConnectionAttributes* attributes);

}  // namespace wlan

// What WifiSsid read, owning what the WLAN calls handed out (released on destruction).
struct WifiSsidResult {
  WifiSsidResult() = default;
  ~WifiSsidResult();
  WifiSsidResult(WifiSsidResult&& other) noexcept;
  WifiSsidResult& operator=(WifiSsidResult&&) = delete;
  WifiSsidResult(const WifiSsidResult&) = delete;

  std::string ssid;
  wlan::Handle client = nullptr;
  std::vector<wlan::ConnectionAttributes*> connections;
  wlan::InterfaceList* interfaces = nullptr;
};

// The SSID of the last connected wireless interface in the list ("" when none); each failing
// WLAN call leaves one log line.
WifiSsidResult WifiSsid();

namespace wifi_helper {
// The getter of the report parameter "wifi".
std::string WifiParam();
}  // namespace wifi_helper
