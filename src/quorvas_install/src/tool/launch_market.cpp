#include "tool/launch_market.h"

#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ipc/ipc_packet.h"
#include "common/ipc/ipc_send.h"
#include "common/util/logger.h"
#include "common/util/process_util.h"
#include "common/util/product_env.h"
#include "common/util/string_util.h"
#include "common/util/win_util.h"
#include "global_config.h"
#include "platform/base/bounded_json.h"
#include "platform/base/text.h"

namespace {

using nlohmann::json;

constexpr wchar_t kStoreExe[] = L"QuorvasStore.exe";

// The value of `key` in the install-config record, dumped compactly; "" when absent.
std::string InstallSourceValue(const char* key) {
  const std::string& source = GlobalConfig::Instance().install_source;
  if (source.empty()) return std::string();
  try {
    const json record = platform::ParseOutsideJson(source);
    if (!record.is_object()) return std::string();
    auto it = record.find(key);
    if (it == record.end()) return std::string();
    // The value comes back as compact JSON, so a string value keeps its quotes. GetApkChannel then
    // parses that text to a string, not an object, and finds no channel.
    return it->dump();
  } catch (const json::exception& e) {
    QLOG("json parse fail, message: {}", e.what());
    return std::string();
  }
}

}  // namespace

std::string GetExtraInfo() { return InstallSourceValue("extra_info"); }

std::string GetReportInfo() { return InstallSourceValue("report_info"); }

std::string GetApkChannel() {
  const std::string extra = GetExtraInfo();
  if (extra.empty()) return std::string();
  try {
    const json value = platform::ParseOutsideJson(extra);
    if (!value.is_object()) return std::string();
    auto it = value.find("apk_channel");
    if (it == value.end()) return std::string();
    // A non-string apk_channel makes get throw a JSON type error, which is caught below and yields
    // an empty channel.
    return it->get<std::string>();
  } catch (const json::exception& e) {
    QLOG("json parse fail, message: {}", e.what());
    return std::string();
  }
}

bool LaunchMarketEx(const std::string& url) {
  // Any non-zero answer counts as running. A failed IPC send is logged and falls through to
  // starting the executable.
  if (util::IsProcessRunning(kStoreExe) != 0) {
    ipc::IpcPacketPtr packet =
        ipc::MakePacket(ipc::ClientType::AppStore, kMsgPseudoProtocol, json{{"content", url}}, true);
    if (ipc::Send(packet, true)) return true;
    QLOG("ipc pseudo protocol fail, protocol_string: {}", url);
  }

  // "silent" is added with an empty value unless pullup_type is 1. A missing pullup_type is read
  // as 0, so the store starts silently.
  std::map<std::string, std::string> options = {{"from", "1002"}, {"pseudo-protocol", url}};
  if (GlobalConfig::Instance().install_config.pullup_type.value_or(0) != 1) options["silent"] = "";
  const std::wstring command_line = util::BuildCommandLine(options);
  const std::wstring store =
      MultiInst::GetComponentVersionDir(ComponentType::Application) + L"\\" + kStoreExe;
  const uint32_t result =
      util::ShellExecuteAndWait(store, command_line, false, L"", util::SW_SHOWNORMAL, util::kInfinite);
  // Any non-zero result from the start is logged with the URL and reported as failure.
  if (result != 0) {
    QLOG("execute store fail, error_code: {}, protocol_string: {}", result, url);
    return false;
  }
  return true;
}

namespace LaunchMarket {

std::string BuildInstallAndNoticeUrl() {
  const GlobalConfig& config = GlobalConfig::Instance();
  const InstallConfig& c = config.install_config;
  // An absent channel_id becomes 0 and an absent client_type becomes -1.
  return fmt::format(
      "quorvas://app/installAndNoticeDownloader?zvk_downloader_channel_id={}&pkgname={}&game_type={}"
      "&apk_channel={}&silent=1&client_type={}",
      c.channel_id.value_or(0), win_util::UrlEncode(config.AppId()), config.AppType(),
      win_util::UrlEncode(GetApkChannel()), c.client_type.value_or(-1));
}

std::string BuildAutoAdaptiveEnvUrl() {
  const GlobalConfig& config = GlobalConfig::Instance();
  const InstallConfig& c = config.install_config;
  const int32_t pullup_type = c.pullup_type.value_or(0);
  int silent = 0;
  // pullup_type 2 forces silent. Otherwise install_priority decides: pullup_type 0 with
  // install_priority 1 gives silent=1, and an absent install_priority gives 0.
  if (pullup_type == 2) {
    silent = 1;
  } else {
    silent = c.install_priority.value_or(0) == 1 ? 1 : 0;
  }
  return fmt::format(
      "quorvas://app/callAppAutoAdaptiveEnv?zvk_downloader_channel_id={}&pkgname={}&game_type={}"
      "&extra_info={}&report_info={}&silent={}&app_pullup_type={}&client_type={}&window_config={}",
      c.channel_id.value_or(0), win_util::UrlEncode(config.AppId()), config.AppType(),
      win_util::UrlEncode(GetExtraInfo()), win_util::UrlEncode(GetReportInfo()), silent,
      c.app_pullup_type.value_or(0) == 2 ? 1 : 0, c.client_type.value_or(-1),
      win_util::UrlEncode(config.window_config));
}

std::string BuildWindowActiveUrl() {
  const InstallConfig& c = GlobalConfig::Instance().install_config;
  return fmt::format(
      "quorvas://client/windowActive?zvk_downloader_channel_id={}&report_info={}&silent={}&client_type={}",
      c.channel_id.value_or(0), win_util::UrlEncode(GetReportInfo()), c.pullup_type.value_or(0) == 2 ? 1 : 0,
      c.client_type.value_or(-1));
}

bool InstallAndNotice() { return LaunchMarketEx(BuildInstallAndNoticeUrl()); }

bool AutoAdaptiveEnv(std::string& protocol) {
  // The URL is stored in `protocol` before the launch, so the caller has it even when the launch
  // fails.
  protocol = BuildAutoAdaptiveEnvUrl();
  return LaunchMarketEx(protocol);
}

bool WindowActive(std::string& protocol) {
  protocol = BuildWindowActiveUrl();
  return LaunchMarketEx(protocol);
}

}  // namespace LaunchMarket
