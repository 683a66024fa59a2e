// The WLAN client of the emulated machine (WlanOpenHandle, WlanEnumInterfaces, WlanQueryInterface
// for the current connection, WlanFreeMemory). Safe from any thread; the calls keep no state.
//
// The wireless interfaces are the network interfaces of /sys/class/net that carry "wireless" or
// "phy80211" (below the setting "/sys_root", platform/files/sys_root.h); without one the service is not
// running. An interface is connected when its operstate is "up". Its current SSID comes from
// nl80211 (the kernel's wireless configuration interface); in a fixture tree (non-empty
// "/sys_root") from the raw bytes of the file <interface>/wireless/ssid instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::wlan {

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

}  // namespace platform::wlan
