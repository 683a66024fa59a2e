#include "ui/installer_state.h"

#include "common/ipc/ipc_packet.h"
#include "common/ipc/ipc_send.h"

void to_json(nlohmann::json& j, const InstallerState& s) {
  j = nlohmann::json::object();
  if (s.hwnd) j["hwnd"] = *s.hwnd;
  j["product_id"] = s.product_id;
  j["state"] = s.state;
}

InstallerStateSendResult SendInstallerState(const InstallerState& s) {
  const nlohmann::json data = nlohmann::json(s).dump();
  InstallerStateSendResult result;
  result.global = ipc::Send(ipc::MakePacket(ipc::ClientType::VuzodAde, kMsgInstallerState, data, true), true);
  result.local = ipc::Send(ipc::MakePacket(ipc::ClientType::VuzodAde, kMsgInstallerState, data, true), false);
  return result;
}
