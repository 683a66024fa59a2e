// Handing the app store a "quorvas://" pseudo-protocol URL: to the running store over IPC, else
// by starting "QuorvasStore.exe" with it, and the builders of the URLs from the configuration.
#pragma once

#include <string>

// True when the URL reached the running store or the store was started with it.
bool LaunchMarketEx(const std::string& url);

namespace LaunchMarket {
// The install-and-notice URL, launched.
bool InstallAndNotice();
// Build their URL into `protocol` (replacing its content) and launch it.
bool AutoAdaptiveEnv(std::string& protocol);
bool WindowActive(std::string& protocol);
}  // namespace LaunchMarket
