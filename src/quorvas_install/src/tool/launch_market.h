// Handing the app store a "quorvas://" pseudo-protocol URL: to the running store over IPC
// (message 10003 to "AppStore"), else by starting "QuorvasStore.exe" from the application
// component's versioned folder with the URL on its command line; and the builders of the URLs
// from the install configuration.
//
//   std::string protocol;
//   bool launched = LaunchMarket::WindowActive(protocol);   // protocol now holds the URL
//   report::ReportLaunchStore(launched, protocol);
#pragma once

#include <cstdint>
#include <string>

inline constexpr int32_t kMsgPseudoProtocol = 10003;

// The value of "extra_info" / "report_info" in the install-config record, as compact JSON text;
// "" when the record is empty, is not an object or lacks the key. Logs
// "json parse fail, message: {}" when the record is not JSON.
std::string GetExtraInfo();
std::string GetReportInfo();
// The string "apk_channel" of the object GetExtraInfo gives; "" otherwise.
std::string GetApkChannel();

// True when the URL reached the running store over IPC or the store was started with it.
bool LaunchMarketEx(const std::string& url);

namespace LaunchMarket {
// The install-and-notice URL, launched.
bool InstallAndNotice();
// Build their URL into `protocol` (replacing its content) and launch it.
bool AutoAdaptiveEnv(std::string& protocol);
bool WindowActive(std::string& protocol);

// The URLs themselves, as the launchers above build them. Every value from the configuration
// (app id, apk channel, window config, extra and report info) is percent-encoded (UTF-8 bytes,
// all but A-Z a-z 0-9 - . _ ~), so none can add or end a parameter.
std::string BuildInstallAndNoticeUrl();
std::string BuildAutoAdaptiveEnvUrl();
std::string BuildWindowActiveUrl();
}  // namespace LaunchMarket
