// The installer's state message to the SDK peer (message 80005 to client type "VuzodAde"): sent by
// the SDK window as its install goes on, and by every message box's confirm button
// ("cancel_install"). Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

inline constexpr int32_t kMsgInstallerState = 80005;

struct InstallerState {
  std::string state;
  std::string product_id;
  std::optional<int64_t> hwnd;  // only with "start_install"
};
// Keys in ascending order: hwnd (when set), product_id, state.
void to_json(nlohmann::json& j, const InstallerState& s);

struct InstallerStateSendResult {
  bool global = false;
  bool local = false;
};
// Sends the record (its compact JSON text as a JSON string value, handle_self_ipc true) in the
// Global scope and then in the Local scope, whatever the first send gave.
InstallerStateSendResult SendInstallerState(const InstallerState& s);
