/*
 * Runs the OpenGL demo checker in the background and applies a driver profile for the assistant
 * through the NVIDIA driver-settings interface. GetDemoResult returns a result cached in HKLM
 * under the product's environment key, or starts RunDemo once per process on a detached thread,
 * which runs opengl_checker.exe and stores its exit code for later processes. NvidiaProfile::Apply
 * looks up the driver-settings functions by interface id, finds or creates a profile named after
 * the assistant executable, sets four settings in it and saves them; tests can replace the query
 * function.
 */
#include "common/probe/opengl_probe.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "common/util/process_util.h"
#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "platform/files/root.h"
#include "common/util/logger.h"
#include "platform/base/thread_start.h"
#include "platform/base/text.h"
#include "platform/process/trusted_library.h"

// ---- OpenGL demo -------------------------------------------------------------------------------

int32_t OpenglChecker::GetDemoResult() {
  const std::wstring key = MultiInst::GetEnvKey();
  // Only an existing value counts as a result; its low 32 bits are read back as a signed code.
  if (win_util::RegHasQwordHklm(key, L"OpenglDemoResult")) {
    return static_cast<int32_t>(
        static_cast<uint32_t>(win_util::RegReadQword(HKEY_LOCAL_MACHINE, key, L"OpenglDemoResult", 0)));
  }
  static std::once_flag once;
  std::call_once(once, [] {
    // No thread (a task limit): no result in this process; a later one runs the demo.
    if (platform::ThreadStart started = platform::StartDetachedThread("OpenGL demo", &OpenglChecker::RunDemo);
        !started) {
      QLOG("{}", started.cause);
    }
  });
  // The first call of a process starts the demo and every call without a stored value returns
  // kNoResult, since the demo's result reaches only later calls.
  return kNoResult;
}

void OpenglChecker::RunDemo() {
  const std::wstring key = MultiInst::GetEnvKey();
  // A stored 0 stops the run; a missing value reads as 1, so the demo runs when nothing is stored
  // yet.
  if (win_util::RegReadQword(HKEY_LOCAL_MACHINE, key, L"OpenglDemoResult", 1) == 0) return;
  const std::wstring folder = MultiInst::FindComponentVersionDir(ComponentType::Application);
  const std::wstring path = folder + L"\\opengl_checker.exe";
  if (!util::FileExists(path)) return;
  // The checker runs hidden from the application's version folder and is waited for without a time
  // limit, so this thread can stay blocked for as long as it runs.
  const uint32_t result =
      util::ShellExecuteAndWait(path, L"", true, folder, util::SW_HIDE, util::kInfinite);
  // The exit code is sign-extended before storing, so -1 is stored as all ones and GetDemoResult
  // reads it back as -1.
  win_util::RegWriteQword(HKEY_LOCAL_MACHINE, key, L"OpenglDemoResult",
                          static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(result))));
}

// ---- GPU profile -------------------------------------------------------------------------------

namespace {

using nvdrs::QueryInterfaceFn;
using SessionHandle = void*;
using ProfileHandle = void*;

std::atomic<QueryInterfaceFn> g_test_query{nullptr};

// The library only from the emulated system folder, and only when the trust rule of
// platform::OpenTrustedLibrary holds.
QueryInterfaceFn LoadQueryInterface() {
  // A query function set for testing takes precedence, so tests never load the driver library.
  if (QueryInterfaceFn test = g_test_query.load()) return test;
  void* library = platform::LoadTrustedLibrary(
      platform::HostPath(L"C:\\Windows\\System32\\nvapi64.dll"));  // stays loaded
  return reinterpret_cast<QueryInterfaceFn>(platform::LibrarySymbol(library, "nvapi_QueryInterface"));
}

void CopyText(char16_t* target, const std::wstring& text) {
  std::u16string units = platform::ToUtf16(text);
  // Text is cut to leave room for the terminating zero of the fixed-size field.
  if (units.size() > nvdrs::kStringChars - 1) units.resize(nvdrs::kStringChars - 1);
  std::memcpy(target, units.data(), units.size() * sizeof(char16_t));
  target[units.size()] = u'\0';
}

}  // namespace

uint32_t NvidiaProfile::ThreadControlValue(unsigned hardware_threads) {
  // Fewer than 6 hardware threads, including 0 when the count is unknown, gives 2; 4 threads give
  // 2 and 8 give 0.
  return hardware_threads < 6 ? 2u : 0u;
}

void NvidiaProfile::SetQueryInterfaceForTesting(QueryInterfaceFn query) { g_test_query.store(query); }

bool NvidiaProfile::Apply(const std::wstring& assistant_path) {
  const QueryInterfaceFn query = LoadQueryInterface();
  if (!query) return false;
  using Simple = int32_t (*)();
  using WithSession = int32_t (*)(SessionHandle);
  using CreateSession = int32_t (*)(SessionHandle*);
  using CreateProfile = int32_t (*)(SessionHandle, nvdrs::Profile*, ProfileHandle*);
  using CreateApplication = int32_t (*)(SessionHandle, ProfileHandle, nvdrs::Application*);
  using SetSetting = int32_t (*)(SessionHandle, ProfileHandle, nvdrs::Setting*);
  using FindProfile = int32_t (*)(SessionHandle, char16_t*, ProfileHandle*);
  auto initialize = reinterpret_cast<Simple>(query(nvdrs::kInitialize));
  auto create_session = reinterpret_cast<CreateSession>(query(nvdrs::kCreateSession));
  auto destroy_session = reinterpret_cast<WithSession>(query(nvdrs::kDestroySession));
  auto unload = reinterpret_cast<Simple>(query(nvdrs::kUnload));
  auto load_settings = reinterpret_cast<WithSession>(query(nvdrs::kLoadSettings));
  auto create_profile = reinterpret_cast<CreateProfile>(query(nvdrs::kCreateProfile));
  auto create_application = reinterpret_cast<CreateApplication>(query(nvdrs::kCreateApplication));
  auto save_settings = reinterpret_cast<WithSession>(query(nvdrs::kSaveSettings));
  auto set_setting = reinterpret_cast<SetSetting>(query(nvdrs::kSetSetting));
  auto find_profile = reinterpret_cast<FindProfile>(query(nvdrs::kFindProfileByName));
  // Every function must be found before initialize is called, so a partial interface changes
  // nothing in the driver.
  if (!initialize || !create_session || !destroy_session || !unload || !load_settings ||
      !create_profile || !create_application || !save_settings || !set_setting || !find_profile) {
    return false;
  }
  if (initialize() != 0) return false;
  SessionHandle session = nullptr;
  if (create_session(&session) != 0) {
    unload();
    return false;
  }
  // Each failure after initialization tears down in reverse: the session first when one exists,
  // then unload.
  if (load_settings(session) != 0) {
    destroy_session(session);
    unload();
    return false;
  }
  const std::wstring file_name = win_util::GetFileNameOfPath(assistant_path);
  const size_t dot = file_name.rfind(L'.');
  // "foo.exe" gives the stem "foo" and the profile name "foo Nvidia Profile"; a name without a dot
  // is used whole.
  const std::wstring stem = dot == std::wstring::npos ? file_name : file_name.substr(0, dot);
  // The records are large (the application one is 20 KB): built on the heap, zeroed.
  auto profile_record = std::make_unique<nvdrs::Profile>();
  std::memset(profile_record.get(), 0, sizeof(nvdrs::Profile));
  profile_record->version = nvdrs::kProfileVersion;
  CopyText(profile_record->profileName, stem + L" Nvidia Profile");
  profile_record->isPredefined = 0;

  ProfileHandle profile = nullptr;
  // A nonzero result means no profile of that name, so the profile is created and the executable's
  // file name attached to it; an existing profile is reused as is.
  if (find_profile(session, profile_record->profileName, &profile) != 0) {
    auto application = std::make_unique<nvdrs::Application>();
    std::memset(application.get(), 0, sizeof(nvdrs::Application));
    application->version = nvdrs::kApplicationVersion;
    application->isPredefined = 0;
    CopyText(application->appName, file_name);
    CopyText(application->userFriendlyName, stem);
    if (create_profile(session, profile_record.get(), &profile) != 0 ||
        create_application(session, profile, application.get()) != 0) {
      destroy_session(session);
      unload();
      return false;
    }
  }
  const std::pair<uint32_t, uint32_t> settings[] = {
      {nvdrs::kOglThreadControlId, ThreadControlValue(std::thread::hardware_concurrency())},
      {nvdrs::kShimMcCompatId, 1},
      {nvdrs::kShimRenderingModeId, 1},
      {nvdrs::kShimRenderingOptionsId, 0},
  };
  // Each setting is built in a fresh zeroed record; the result of set_setting is not checked, so a
  // setting that fails does not stop the others or the save.
  for (const auto& [id, value] : settings) {
    auto setting = std::make_unique<nvdrs::Setting>();
    std::memset(setting.get(), 0, sizeof(nvdrs::Setting));
    setting->version = nvdrs::kSettingVersion;
    setting->settingId = id;
    setting->settingType = 0;
    setting->predefinedValue.u32Value = value;
    setting->currentValue.u32Value = value;
    set_setting(session, profile, setting.get());
  }
  // The session is destroyed whether or not saving worked; only a failed save makes Apply return
  // false at this point.
  const int32_t saved = save_settings(session);
  destroy_session(session);
  if (saved != 0) {
    unload();
    return false;
  }
  return true;
}
