/*
 * Decides the Ordel mode once per process from the current channel and logs that decision. The two
 * Ordel-named getters first force the decision, then return the Dexil identifier or the device id
 * whatever the mode is; GetDeviceId skips the decision.
 */
#include "common/probe/dexil_ordel.h"

#include <mutex>

#include "common/probe/dexil_sdk.h"
#include "common/probe/machine_id.h"
#include "common/probe/sdk_channel.h"
#include "common/util/logger.h"
#include "common/util/win_util.h"
#include "platform/base/text.h"

namespace dexil_ordel {

bool DexilOrdel::isOrdel() {
  static std::once_flag once;
  static bool ordel = false;
  // call_once runs the channel lookup and the log line only once, even with concurrent callers.
  // Later calls only return the stored flag.
  std::call_once(once, [] {
    const int32_t kind = sdk_channel::GetCurrentChannel()->GetInfo().kind;
    ordel = kind != 1;
    std::wstring module = win_util::GetModuleFilePath();
    if (module.size() > 260) module.resize(260);
    Logger::Instance().Log("[{}]process \"{}\" isOrdel: {}, sdk_channel: {}",
                           "dexil_ordel::DexilOrdel::isOrdel", platform::ToUtf8(module),
                           ordel ? "true" : "false", kind);
  });
  return ordel;
}

std::string GetOrdel40OrDexil36() {
  DexilOrdel::isOrdel();
  return dexil::GetDexil36();
}

std::string GetOrdel32OrDeviceId() {
  DexilOrdel::isOrdel();
  return ZJMacID::DeviceIdText();
}

std::string GetDeviceId() { return ZJMacID::DeviceIdText(); }

}  // namespace dexil_ordel
