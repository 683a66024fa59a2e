// The installer's own state as the SDK peer learns it: message 80005 to client type 20001
// ("VuzodAde"), sent in the Global scope and then in the Local scope. The SDK window sends
// "start_install" (with its window id) and "end_install"; the confirm button of every message box
// sends "cancel_install".
//
// The packet's data is a JSON string whose text is the compact dump of the record, keys in
// ascending order: {"hwnd":<int>,"product_id":"...","state":"..."} ("hwnd" only when set).
// Any thread; each send is one ipc::Send per scope, never retried.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/ipc/ipc_packet.h"

inline constexpr int32_t kMsgInstallerState = 80005;

inline constexpr char kStateStartInstall[] = "start_install";
inline constexpr char kStateEndInstall[] = "end_install";
inline constexpr char kStateCancelInstall[] = "cancel_install";

struct InstallerState {
  std::string state;
  std::string product_id;      // the option "sdk-product"
  std::optional<int32_t> hwnd;  // the window id; only with "start_install"
};

void to_json(nlohmann::json& j, const InstallerState& state);

// The packet to the SDK peer: data = the record's compact text as one JSON string,
// handle_self_ipc true.
ipc::IpcPacketPtr MakeInstallerStatePacket(const InstallerState& state);

struct InstallerStateSent {
  bool global = false;
  bool local = false;
};
// Sends the packet with scope Global, then with scope Local whatever the first gave.
InstallerStateSent SendInstallerState(const InstallerState& state);

// The record a message box's confirm sends: "cancel_install" for the configured product.
InstallerState CancelInstallState(const std::string& sdk_product);
