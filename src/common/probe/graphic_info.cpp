/*
 * Gathers the OpenGL and display-adapter facts for the product and caches them in the registry,
 * HKCU first with HKLM as a fallback. The single detector loads both caches when it is built, then
 * FetchOpenglInfo runs the assistant's checker at most once per 15 days (by wall clock) and
 * reloads the OpenGL cache. When the process is the store, a one-time probe, started at once or
 * after 60 seconds, parses the display report and matches its adapters against the OpenGL vendor
 * to learn driver facts and a second card. All mutable fields are guarded by `lock`; `fetched` and
 * `fetchedChanged` let waiters block until a fetch ends. reportOnce allows only one probe per
 * process and applyOnce only one application of its results.
 */
#include "common/probe/graphic_info.h"

#include <chrono>
#include <map>
#include <system_error>
#include <thread>

#include "common/probe/opengl_probe.h"
#include "common/util/process_util.h"
#include "common/util/product_env.h"
#include "common/util/string_util.h"
#include "common/util/text_encoding.h"
#include "common/util/win_util.h"
#include "platform/base/clock.h"
#include "common/util/logger.h"
#include "platform/base/thread_start.h"
#include "platform/base/text.h"

namespace {

constexpr wchar_t kAssistantExe[] = L"QuorvasAssistant.exe";
constexpr wchar_t kDxdiagExe[] = L"dxdiag.exe";
constexpr wchar_t kGpuPreferenceKey[] = L"Software\\Microsoft\\DirectX\\UserGpuPreferences";
constexpr uint64_t kCheckIntervalMs = 1296000000;  // 15 days
// Tried in this order when the display report's adapters are matched to the OpenGL facts.
constexpr const char* kVendorKeywords[] = {"NVIDIA", "AMD", "Intel", "Qualcomm", "Microsoft"};

// For example, the driver-facts cache lives under "<env key>\GraphicInfo\dxdiag.exe" and the
// OpenGL cache under the assistant's name.
std::wstring CacheKey(bool dxdiag) {
  return MultiInst::GetEnvKey() + L"\\GraphicInfo\\" + (dxdiag ? kDxdiagExe : kAssistantExe);
}

bool ContainsStoreName(const std::wstring& exe_name) {
  return util::ContainsIgnoreCase(platform::ToUtf8(exe_name), "QuorvasStore");
}

}  // namespace

GraphicInfoDetector& GraphicInfoDetector::Instance() {
  // The registry it touches while it lives is built on first use during this construction, so it
  // outlives the detector at exit (the destructor may wait for the delayed task).
  static GraphicInfoDetector detector;
  return detector;
}

// Loading both caches here lets the getters answer from earlier runs before any fetch happens.
GraphicInfoDetector::GraphicInfoDetector() {
  LoadOpenglCache();
  LoadDxdiagCache();
}

GraphicInfoDetector::~GraphicInfoDetector() { StopDelayedTask(); }

// The future is taken out under the lock but waited on outside it, because the delayed task takes
// the same lock to check stopRequested; waiting while holding it would deadlock. The task checks
// once a second, so the wait lasts about a second at most, unless the probe itself is already
// running.
void GraphicInfoDetector::StopDelayedTask() {
  std::future<void> task;
  {
    std::lock_guard<std::mutex> guard(lock);
    stopRequested = true;
    task = std::move(delayedTask);
  }
  if (task.valid()) task.wait();
}

// The folder of this module is tried first, then the application's component version folder; an
// empty result means no assistant, which callers treat as "nothing to fetch".
std::wstring GraphicInfoDetector::FindAssistantExe() {
  const std::wstring folder = util::PathParent(win_util::GetModuleFilePath());
  std::wstring candidate = folder.empty() ? std::wstring(kAssistantExe) : folder + L"\\" + kAssistantExe;
  if (!folder.empty() && util::FileExists(candidate)) return candidate;
  candidate = MultiInst::FindComponentVersionDir(ComponentType::Application) + L"\\" + kAssistantExe;
  if (util::FileExists(candidate)) return candidate;
  return std::wstring();
}

bool GraphicInfoDetector::ExeIsStore() const { return ContainsStoreName(win_util::GetExeFileName()); }

void GraphicInfoDetector::FetchOpenglInfo() {
  // Without an assistant the fetch still counts as done, so any waiter wakes.
  if (FindAssistantExe().empty()) {
    {
      std::lock_guard<std::mutex> guard(lock);
      fetched = true;
    }
    fetchedChanged.notify_all();
    return;
  }
  // An absent value reads as 0, so 0 plus the interval lies in the past and the check runs on the
  // first call.
  const uint64_t check_time =
      win_util::RegReadQword(HKEY_CURRENT_USER, MultiInst::ProductKey() + L"\\Duration",
                             std::wstring(L"FetchOpenglInfo") + kAssistantExe, 0);
  const uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 platform::SystemNow().time_since_epoch())
                                                 .count());
  // A date kept on disk across runs, so the wall clock's: one that lies ahead of it (the clock was
  // stepped back since the check, or the value is not one the assistant wrote) says nothing of
  // how long ago the check ran, and the check runs again rather than wait for the clock.
  if (check_time + kCheckIntervalMs < now || check_time > now) {
    RunOpenglChecker();
    if (ExeIsStore()) StartImmediateReport();
  } else {
    bool renderer_known = false;
    bool second_unknown = false;
    {
      std::lock_guard<std::mutex> guard(lock);
      renderer_known = !openglRenderer.empty();
      second_unknown = secondGCRenderer.empty();
    }
    // The cached renderer is known but the second card is not, and no driver-facts cache exists
    // yet, so the store gathers them after a delay instead of running the checker.
    if (renderer_known && second_unknown && ExeIsStore() && !HasDxdiagCache()) {
      DelayGetSecondGraphicCardInfo();
    }
  }
  // This reloads whatever the checker may have written, so the getters reflect the new facts.
  LoadOpenglCache();
  {
    std::lock_guard<std::mutex> guard(lock);
    fetched = true;
  }
  fetchedChanged.notify_all();
}

void GraphicInfoDetector::WaitOpenglInfo() {
  // The fetch runs on the caller's thread and sets `fetched` before it returns, so the wait below
  // finds the predicate already true.
  if (FindAssistantExe().empty()) return;
  FetchOpenglInfo();
  std::unique_lock<std::mutex> guard(lock);
  fetchedChanged.wait(guard, [this] { return fetched; });
}

int32_t GraphicInfoDetector::RunOpenglChecker() {
  const std::wstring assistant = FindAssistantExe();
  // 1000 is returned both when there is no assistant and when the restricted run succeeded with a
  // complete cache.
  if (assistant.empty()) return 1000;
  // GpuPreference=2 asks Windows to run the assistant on the high-performance GPU, so it reports
  // the faster card.
  win_util::RegWriteString(HKEY_CURRENT_USER, kGpuPreferenceKey, assistant, L"GpuPreference=2;");
  NvidiaProfile::Apply(assistant);
  const std::wstring arguments =
      util::BuildCommandLineW({{L"check-opengl-process", win_util::GetExeFileName()}});
  uint32_t exit_code = 0;
  util::RunRestricted(assistant, arguments, &exit_code);
  // The restricted run's exit code 1000 counts as success only when the reloaded cache is
  // complete; otherwise the assistant is run again through ShellExecuteAndWaitEx and that result
  // is returned.
  if (exit_code == 1000 && LoadOpenglCache()) return 1000;
  return static_cast<int32_t>(util::ShellExecuteAndWaitEx(assistant, arguments, L""));
}

std::string GraphicInfoDetector::ReadCacheString(const std::wstring& name, bool dxdiag) {
  const std::wstring key = CacheKey(dxdiag);
  std::wstring value = win_util::RegReadString(HKEY_CURRENT_USER, key, name, L"");
  // An empty HKCU value counts as absent, so HKLM is tried.
  if (value.empty()) value = win_util::RegReadString(HKEY_LOCAL_MACHINE, key, name, L"");
  return sys_info::WideToUtf8(value);
}

uint64_t GraphicInfoDetector::ReadCacheQword(const std::wstring& name, bool dxdiag) {
  const std::wstring key = CacheKey(dxdiag);
  uint64_t value = win_util::RegReadQword(HKEY_CURRENT_USER, key, name, 0);
  // Likewise, a zero value is treated as absent and HKLM is tried.
  if (value == 0) value = win_util::RegReadQword(HKEY_LOCAL_MACHINE, key, name, 0);
  return value;
}

void GraphicInfoDetector::WriteCacheString(const std::wstring& name, const std::string& value,
                                           bool dxdiag) {
  const std::wstring key = CacheKey(dxdiag);
  const std::wstring wide = sys_info::Utf8ToWide(value);
  win_util::RegWriteString(HKEY_CURRENT_USER, key, name, wide);
  win_util::RegWriteString(HKEY_LOCAL_MACHINE, key, name, wide);
}

void GraphicInfoDetector::WriteCacheQword(const std::wstring& name, uint64_t value, bool dxdiag) {
  const std::wstring key = CacheKey(dxdiag);
  win_util::RegWriteQword(HKEY_CURRENT_USER, key, name, value);
  win_util::RegWriteQword(HKEY_LOCAL_MACHINE, key, name, value);
}

bool GraphicInfoDetector::LoadOpenglCache() {
  std::lock_guard<std::mutex> guard(lock);
  openglVendor = ReadCacheString(L"OpenglVendor", false);
  openglRenderer = ReadCacheString(L"OpenglRenderer", false);
  openglVersion = ReadCacheString(L"OpenglVersion", false);
  openglMajorVersion = static_cast<int32_t>(ReadCacheQword(L"OpenglMajorVersion", false));
  openglMinorVersion = static_cast<int32_t>(ReadCacheQword(L"OpenglMinorVersion", false));
  vendorClass = ClassifyVendor(openglVendor, openglRenderer);
  // The result is true only when all five facts and the vendor class are present and non-zero.
  return !openglVendor.empty() && !openglRenderer.empty() && !openglVersion.empty() &&
         openglMajorVersion != 0 && openglMinorVersion != 0 && !vendorClass.empty();
}

void GraphicInfoDetector::LoadDxdiagCache() {
  std::lock_guard<std::mutex> guard(lock);
  openglDriverVersion = ReadCacheString(L"OpenglDriverVersion", true);
  openglDriverPublishDate = ReadCacheString(L"OpenglDriverPublishDate", true);
  secondGCVendor = ReadCacheString(L"SecondGCVendor", true);
  secondGCRenderer = ReadCacheString(L"SecondGCRenderer", true);
  secondGCDriverVersion = ReadCacheString(L"SecondGCDriverVersion", true);
  secondGCDriverPublishDate = ReadCacheString(L"SecondGCDriverPublishDate", true);
  const uint64_t count = ReadCacheQword(L"GraphicCardCount", true);
  // A count of 0, 1 or absent becomes 1; larger values are cut to 32 bits.
  graphicCardCount = count > 1 ? static_cast<int32_t>(static_cast<uint32_t>(count)) : 1;
}

void GraphicInfoDetector::SaveDxdiagCache() {
  std::lock_guard<std::mutex> guard(lock);
  const std::pair<const wchar_t*, const std::string*> texts[] = {
      {L"OpenglDriverVersion", &openglDriverVersion},
      {L"OpenglDriverPublishDate", &openglDriverPublishDate},
      {L"SecondGCVendor", &secondGCVendor},
      {L"SecondGCRenderer", &secondGCRenderer},
      {L"SecondGCDriverVersion", &secondGCDriverVersion},
      {L"SecondGCDriverPublishDate", &secondGCDriverPublishDate},
  };
  for (const auto& [name, value] : texts) {
    // Empty texts are skipped, so an earlier cached value is never replaced by an empty one. The
    // count is always written.
    if (!value->empty()) WriteCacheString(name, *value, true);
  }
  WriteCacheQword(L"GraphicCardCount", static_cast<uint64_t>(static_cast<int64_t>(graphicCardCount)),
                  true);
}

// Only HKLM is checked, and only a REG_QWORD value counts; a non-zero QueryValue result means the
// value could not be read.
bool GraphicInfoDetector::HasDxdiagCache() {
  std::lock_guard<std::mutex> guard(lock);
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (platform::reg::QueryValue(HKEY_LOCAL_MACHINE, CacheKey(true), L"GraphicCardCount", &type,
                                &data) != 0) {
    return false;
  }
  return type == platform::reg::kRegQword;
}

void GraphicInfoDetector::StartImmediateReport() {
  // reportOnce is shared with DelayGetSecondGraphicCardInfo, so whichever runs first is the only
  // probe in this process. The detached thread can use `this` because the detector is a static
  // that lives until exit.
  std::call_once(reportOnce, [this] {
    // No thread (a task limit): the second card stays unknown in this process.
    if (platform::ThreadStart started =
            platform::StartDetachedThread("graphic card probe", [this] { GetSecondGraphicCardInfo(); });
        !started) {
      QLOG("{}", started.cause);
    }
  });
}

void GraphicInfoDetector::DelayGetSecondGraphicCardInfo() {
  std::call_once(reportOnce, [this] {
    std::future<void> task;
    // std::async throws std::system_error when no thread can be started.
    try {
      task = std::async(std::launch::async, [this] {
        auto stopping = [this] {
          std::lock_guard<std::mutex> guard(lock);
          return stopRequested;
        };
        // Sixty one-second sleeps give the delay; checking the stop flag each second keeps
        // StopDelayedTask's wait short.
        for (int i = 0; i < 60; ++i) {
          if (stopping()) return;
          platform::SleepMs(1000);
        }
        if (stopping()) return;
        GetSecondGraphicCardInfo();
      });
    } catch (const std::system_error& error) {
      // No thread (a task limit): the second card stays unknown in this process.
      QLOG("the delayed graphic card probe thread cannot start: {}", error.code().message());
      return;
    }
    // The future is stored under the lock so StopDelayedTask can take it and wait for it.
    std::lock_guard<std::mutex> guard(lock);
    delayedTask = std::move(task);
  });
}

void GraphicInfoDetector::GetSecondGraphicCardInfo() {
  std::vector<DisplayCard> cards;
  ParseDxdiag(cards);
  bool vendor_known = false;
  {
    std::lock_guard<std::mutex> guard(lock);
    vendor_known = !openglVendor.empty();
  }
  // Without a cached OpenGL vendor there is no keyword to match on, so the parsed cards are
  // dropped.
  if (vendor_known) MatchCards(cards);
}

void GraphicInfoDetector::MatchCards(const std::vector<DisplayCard>& cards) {
  const std::vector<DisplayCard> copy = cards;
  // applyOnce makes the first probe's cards the only ones applied in this process.
  std::call_once(applyOnce, [this, &copy] { ApplyCards(copy); });
}

void GraphicInfoDetector::ApplyCards(const std::vector<DisplayCard>& cards) {
  const size_t n = cards.size();
  if (n == 0) return;
  {
    std::lock_guard<std::mutex> guard(lock);
    const char* keyword = nullptr;
    // The first keyword of the list found in the vendor or renderer wins. For example, vendor
    // "NVIDIA Corporation" picks "NVIDIA".
    for (const char* candidate : kVendorKeywords) {
      if (util::ContainsIgnoreCase(openglVendor, candidate) ||
          util::ContainsIgnoreCase(openglRenderer, candidate)) {
        keyword = candidate;
        break;
      }
    }
    if (!keyword) return;
    size_t i = n;
    for (size_t k = 0; k < n; ++k) {
      if (util::ContainsIgnoreCase(cards[k].cardName, keyword) ||
          util::ContainsIgnoreCase(cards[k].manufacturer, keyword)) {
        i = k;
        break;
      }
    }
    if (i < n) {
      openglDriverVersion = cards[i].driverVersion;
      openglDriverPublishDate = cards[i].driverDate;
    }
    if (n >= 2) {
      // The other card is cards[0] unless the match was card 0. With [Intel UHD, NVIDIA RTX] and
      // an NVIDIA vendor, i is 1, so the driver facts come from card 1 and the second card is card
      // 0. With no match (i == n), card 0 is taken as the second card. The count is set to 2 even
      // when there are more adapters.
      const DisplayCard& other = i != 0 ? cards[0] : cards[1];
      secondGCVendor = other.manufacturer;
      secondGCRenderer = other.cardName;
      secondGCDriverVersion = other.driverVersion;
      secondGCDriverPublishDate = other.driverDate;
      graphicCardCount = 2;
    }
  }
  // This is called after the lock is released, because SaveDxdiagCache takes the same
  // non-recursive mutex itself.
  SaveDxdiagCache();
}

// Each getter returns a copy of its field taken under the lock, so a reader never sees a
// half-written value.
#define QV_GETTER(type, name, field)             \
  type GraphicInfoDetector::name() {             \
    std::lock_guard<std::mutex> guard(lock);     \
    return field;                                \
  }
QV_GETTER(bool, IsFetched, fetched)
QV_GETTER(int32_t, GetOpenglMajorVersion, openglMajorVersion)
QV_GETTER(int32_t, GetOpenglMinorVersion, openglMinorVersion)
QV_GETTER(std::string, GetOpenglVendor, openglVendor)
QV_GETTER(std::string, GetOpenglRenderer, openglRenderer)
QV_GETTER(std::string, GetOpenglVersion, openglVersion)
QV_GETTER(std::string, GetVendorClass, vendorClass)
QV_GETTER(std::string, GetOpenglDriverVersion, openglDriverVersion)
QV_GETTER(std::string, GetOpenglDriverPublishDate, openglDriverPublishDate)
QV_GETTER(std::string, GetSecondGCVendor, secondGCVendor)
QV_GETTER(std::string, GetSecondGCRenderer, secondGCRenderer)
QV_GETTER(std::string, GetSecondGCDriverVersion, secondGCDriverVersion)
QV_GETTER(std::string, GetSecondGCDriverPublishDate, secondGCDriverPublishDate)
QV_GETTER(int32_t, GetGraphicCardCount, graphicCardCount)
#undef QV_GETTER
