/*
 * Sends the installer's state to the SDK peer. It serialises an InstallerState to JSON and puts
 * that text into one JSON string packet, which is sent twice.
 */
#include "ui/installer_state.h"

#include "common/ipc/ipc_send.h"

void to_json(nlohmann::json& j, const InstallerState& state) {
  j = nlohmann::json::object();
  j["state"] = state.state;
  j["product_id"] = state.product_id;
  if (state.hwnd) j["hwnd"] = *state.hwnd;
}

ipc::IpcPacketPtr MakeInstallerStatePacket(const InstallerState& state) {
  const nlohmann::json record = state;
  // error_handler_t::replace turns invalid UTF-8 into U+FFFD instead of throwing.
  const std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return ipc::MakePacket(ipc::ClientType::VuzodAde, kMsgInstallerState, nlohmann::json(text),
                         /*handle_self_ipc=*/true);
}

InstallerStateSent SendInstallerState(const InstallerState& state) {
  InstallerStateSent sent;
  // Each scope gets its own newly built packet.
  sent.global = ipc::Send(MakeInstallerStatePacket(state), true);
  sent.local = ipc::Send(MakeInstallerStatePacket(state), false);
  return sent;
}

InstallerState CancelInstallState(const std::string& sdk_product) {
  return InstallerState{kStateCancelInstall, sdk_product, std::nullopt};
}
