/*
 * Reads the connected Wi-Fi SSID through the WLAN client calls and hands it back together with the
 * client handle, interface list and connection records those calls allocated, which the result's
 * destructor releases. WifiSsid opens a client, enumerates interfaces and queries each connected
 * one, keeping every connection record it gets. Moving a result transfers ownership by emptying
 * the source, and WifiParam copies out the SSID and lets the result free the rest.
 */
#include "common/probe/wifi_helper.h"

#include <algorithm>

#include "common/util/logger.h"
#include "common/util/text_encoding.h"

namespace wlan = platform::wlan;

WifiSsidResult::~WifiSsidResult() {
  for (wlan::ConnectionAttributes* connection : connections) wlan::FreeMemory(connection);
  if (interfaces) wlan::FreeMemory(interfaces);
  if (client) wlan::CloseHandle(client);
}

WifiSsidResult::WifiSsidResult(WifiSsidResult&& other) noexcept
    : ssid(std::move(other.ssid)),
      client(other.client),
      connections(std::move(other.connections)),
      interfaces(other.interfaces) {
  // The source is emptied so that its destructor frees nothing the new object now owns.
  other.client = nullptr;
  other.connections.clear();
  other.interfaces = nullptr;
}

WifiSsidResult WifiSsid() {
  WifiSsidResult result;
  uint32_t negotiated = 0;
  uint32_t error = wlan::OpenHandle(2, &negotiated, &result.client);
  if (error != 0) {
    result.client = nullptr;
    QLOG_COUNTED("WlanOpenHandle failed, error: {}", error);
    return result;
  }
  error = wlan::EnumInterfaces(result.client, &result.interfaces);
  if (error != 0) {
    QLOG_COUNTED("WlanEnumInterfaces failed, error: {}", error);
    return result;
  }
  for (const wlan::InterfaceInfo& info : result.interfaces->items) {
    if (info.state != wlan::kStateConnected) continue;
    wlan::ConnectionAttributes* connection = nullptr;
    error = wlan::QueryCurrentConnection(result.client, info.name, &connection);
    if (error != 0) {
      QLOG_COUNTED("WlanQueryInterface failed, error: {}", error);
      continue;
    }
    result.connections.push_back(connection);
    const std::string bytes(reinterpret_cast<const char*>(connection->ssid),
                            std::min<uint32_t>(connection->ssid_length, 32));
    // At most 32 SSID bytes are taken, whatever ssid_length says, and they pass through UTF-8 to
    // wide and back before being stored. Each connected interface overwrites ssid, so the last one
    // wins.
    result.ssid = sys_info::WideToUtf8(sys_info::Utf8ToWide(bytes));
  }
  return result;
}

namespace wifi_helper {

std::string WifiParam() {
  WifiSsidResult result = WifiSsid();
  return result.ssid;
}

}  // namespace wifi_helper
