/*
 * Records which of a fixed set of security products the security center reports, as a sum of
 * decimal flags stored under the data registry key. In a process whose executable name holds the
 * marker checked below, the first call starts one detached thread. That thread queries WMI, sums
 * the flags and writes the value. Calls never wait for it: they read the stored value, and the
 * first value found is cached for the process.
 */
#include "common/probe/antivirus.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/probe/display_report.h"
#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "platform/base/text.h"
#include "common/util/logger.h"
#include "platform/base/thread_start.h"
#include "platform/stores/wmi.h"

// Each fragment has its own decimal digit, so a sum of 10010 means the second and fifth fragments
// matched.
const std::vector<std::pair<std::wstring, int32_t>> kAntivirusFlags = {
    {L"守机坊", 1}, {L"360", 10}, {L"金山", 100}, {L"瑞星", 1000}, {L"火绒", 10000},
};

namespace {

// -1 means nothing is cached yet; it changes only once a stored value has been read.
std::atomic<int32_t> g_cache{-1};
std::once_flag g_compute_once;

}  // namespace

int32_t SecurityDetector::GetSecuritySoftwareType() {
  const int32_t cached = g_cache.load();
  if (cached != -1) return cached;
  // Other processes only read the stored value and never start the probe.
  if (util::ContainsIgnoreCase(platform::ToUtf8(win_util::GetExeFileName()), "QuorvasStore")) {
    std::call_once(g_compute_once,
                   [] {
                     // No thread (a task limit): the recorded value (or 0) is given.
                     if (platform::ThreadStart started = platform::StartDetachedThread(
                             "security software probe", &SecurityDetector::ComputeSecuritySoftwareType);
                         !started) {
                       QLOG("{}", started.cause);
                     }
                   });
  }
  const std::wstring key = MultiInst::GetRegKey(ComponentType::Data);
  // With no stored value the call gives 0 without caching, so a later call can see what the thread
  // writes.
  if (!win_util::RegHasQwordHklm(key, L"SecuritySoftwareType")) return 0;
  // Only the low 32 bits of the qword are kept, read as a signed value.
  const int32_t value = static_cast<int32_t>(static_cast<uint32_t>(
      win_util::RegReadQword(HKEY_LOCAL_MACHINE, key, L"SecuritySoftwareType", 0)));
  g_cache.store(value);
  return value;
}

int32_t SecurityDetector::SumFlags(const std::vector<std::wstring>& names) {
  int32_t sum = 0;
  std::set<int32_t> counted;
  for (const std::wstring& name : names) {
    for (const auto& [fragment, flag] : kAntivirusFlags) {
      // Only the first matching fragment counts for a name, and the set adds each flag once across
      // all names.
      if (name.find(fragment) == std::wstring::npos) continue;
      if (counted.insert(flag).second) sum += flag;
      break;
    }
  }
  return sum;
}

void SecurityDetector::ComputeSecuritySoftwareType() {
  std::vector<std::wstring> names;
  QueryAntivirus(names);
  const int32_t sum = SumFlags(names);
  // The sum is written even when it is 0, so "nothing found" is stored too.
  win_util::RegWriteQword(HKEY_LOCAL_MACHINE, MultiInst::GetRegKey(ComponentType::Data),
                          L"SecuritySoftwareType", static_cast<uint64_t>(static_cast<int64_t>(sum)));
}

void SecurityDetector::QueryAntivirus(std::vector<std::wstring>& names) {
  const auto products = platform::wmi::QueryClass(L"ROOT\\SecurityCenter2", "AntiVirusProduct");
  if (!products) return;
  for (const nlohmann::json& product : *products) {
    const auto name = product.find("displayName");
    if (name == product.end() || !name->is_string()) continue;
    const std::string text = name->get<std::string>();
    if (!text.empty()) names.push_back(platform::FromUtf8(text));
  }
}
