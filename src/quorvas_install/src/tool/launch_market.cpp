#include "tool/launch_market.h"

#include "common/util/logger.h"

// The store launch is not wired up yet: every call logs and reports that nothing was launched.

bool LaunchMarketEx(const std::string& url) {
  QLOG("store launch not available, url: {}", url);
  return false;
}

namespace LaunchMarket {

bool InstallAndNotice() {
  QLOG("store launch not available");
  return false;
}

bool AutoAdaptiveEnv(std::string& protocol) {
  QLOG("store launch not available");
  protocol.clear();
  return false;
}

bool WindowActive(std::string& protocol) {
  QLOG("store launch not available");
  protocol.clear();
  return false;
}

}  // namespace LaunchMarket
