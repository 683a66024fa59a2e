/*
 * Prepares the reporter: a fixed configuration, static parameters computed once at init, and named
 * getters that compute volatile parameters every time the reporter asks. InitReport fills the
 * config, the static parameters and the getters in that order and hands them to Reporter::Init. If
 * that succeeds, it starts one detached virtualization probe per process. The probe waits about
 * 500 ms and then, except on Windows 7, writes HyperVState and VtState under the product key
 * unless WithdrawMachineStates has run. It holds the shared mutex while doing so, so a withdrawal
 * and a write never interleave. The pure formulas live in detail.
 */
#include "common/report/report_params.h"

#include <cpuid.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/probe/antivirus.h"
#include "common/probe/dexil_sdk.h"
#include "common/probe/cpu_probe.h"
#include "common/probe/disk_probe.h"
#include "common/probe/os_probe.h"
#include "common/probe/graphic_info.h"
#include "common/probe/opengl_probe.h"
#include "common/probe/power_status.h"
#include "common/probe/virtualization.h"
#include "common/probe/wifi_helper.h"
#include "common/report/reporter.h"
#include "common/util/logger.h"
#include "common/util/process_util.h"
#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "platform/base/clock.h"
#include "platform/base/thread_start.h"
#include "platform/files/root.h"
#include "platform/files/settings.h"
#include "platform/desktop/screen.h"
#include "platform/files/sys_root.h"
#include "platform/base/text.h"

namespace param {
namespace {

std::wstring ProductKey() { return MultiInst::GetRegKey(0); }
std::wstring AppKeyPath() { return MultiInst::GetRegKey(1); }

std::string ReadText(HKEY root, const std::wstring& key, const wchar_t* name) {
  return platform::ToUtf8(win_util::RegReadString(root, key, name, L""));
}

int64_t ReadNumber(HKEY root, const std::wstring& key, const wchar_t* name, int64_t fallback) {
  return static_cast<int64_t>(
      win_util::RegReadQword(root, key, name, static_cast<uint64_t>(fallback)));
}

// A signed 32-bit registry number, "" when it is absent (the -2 default).
std::string StateText(const wchar_t* name) {
  // The 64-bit registry value is cut to 32 bits before the comparison, so a stored 0xFFFFFFFE
  // reads as -2 and prints empty, like a missing value.
  const int32_t value = static_cast<int32_t>(ReadNumber(HKEY_LOCAL_MACHINE, ProductKey(), name, -2));
  return value == -2 ? std::string() : std::to_string(value);
}

std::string AvailableMemory() {
  if (const auto kib = platform::MeminfoKib("MemAvailable")) {
    // Shifting left by 10 and right by 20 is a division by 1024 rounded down, so 2097152 KiB gives
    // "2048MB".
    return std::to_string((*kib << 10) >> 20) + "MB";
  }
  // The fallback reports free RAM rather than available memory. If sysinfo also fails, the literal
  // text DEFAULT_VALUE is returned.
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return "DEFAULT_VALUE";
  return std::to_string((static_cast<uint64_t>(info.freeram) * info.mem_unit) >> 20) + "MB";
}

// One number of the "screen" setting: an integer within [low, high], else 0 (unknown).
int ScreenSetting(const nlohmann::json& screen, const char* name, int low, int high) {
  const auto it = screen.find(name);
  if (it == screen.end() || !it->is_number_integer()) return 0;
  const int64_t value = it->get<int64_t>();
  // A non-integer or out-of-range value becomes 0. A dpi of 20000 gives 0, and 96.0 gives 0 too
  // because it is stored as a float.
  return value >= low && value <= high ? static_cast<int>(value) : 0;
}

// The primary screen: the X display's, else the facts of the setting "/screen"
// ({"width", "height", "dpi", "width_mm", "height_mm"}, each in its range: settings.h); none
// without either.
std::optional<platform::screen::Facts> PrimaryScreen() {
  // The X display wins whenever it answers. An object setting always yields facts, possibly all
  // zero.
  if (auto facts = platform::screen::PrimaryScreen()) return facts;
  const nlohmann::json screen = platform::CheckedSetting("/screen");
  if (!screen.is_object()) return std::nullopt;
  platform::screen::Facts facts;
  facts.width = ScreenSetting(screen, "width", 1, 65535);
  facts.height = ScreenSetting(screen, "height", 1, 65535);
  facts.dpi = ScreenSetting(screen, "dpi", 1, 10000);
  facts.width_mm = ScreenSetting(screen, "width_mm", 1, 100000);
  facts.height_mm = ScreenSetting(screen, "height_mm", 1, 100000);
  return facts;
}

}  // namespace

std::string AppKey() { return dexil_sdk::ApplicationKey(); }

// Digits are inserted at the front, most significant last. The do-while makes 0 give "0", and 407
// builds "7", then "07", then "407".
std::string UIntToString(uint32_t value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + value % 10));
    value /= 10;
  } while (value != 0);
  return digits;
}

namespace detail {

std::string DpiScale(int dpi) {
  // 96 dpi is scale 1, so 144 gives "1.50", 120 gives "1.25", and 0 gives "0.00".
  const float scale = static_cast<float>(dpi) / 96.0f;
  return fmt::format("{:.2f}", scale);
}

std::string ScreenInch(int width_mm, int height_mm) {
  const double diagonal =
      std::sqrt(static_cast<double>(width_mm) * width_mm + static_cast<double>(height_mm) * height_mm);
  // A 527 x 296 mm screen has a diagonal of sqrt(277729 + 87616), about 604.4 mm, which is 23.8
  // inches after dividing by 25.4.
  return fmt::format("{:.1f}", diagonal / 25.4);
}

uint32_t InstructionCode(bool avx, bool avx2, bool aes, bool movbe) {
  // Each flag owns one decimal digit: avx2 and aes alone give 110, and all four give 1111.
  return (avx ? 1u : 0u) + (avx2 ? 10u : 0u) + (aes ? 100u : 0u) + (movbe ? 1000u : 0u);
}

uint64_t PhysicalMemoryGiB(uint64_t installed_kib, uint64_t total_bytes) {
  // A non-zero installed KiB figure wins and is shifted down to GiB. Otherwise the total bytes are
  // rounded up, so 16 GiB minus 200 MiB gives 16.
  if (installed_kib != 0) return installed_kib >> 20;
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  return (total_bytes + kGiB - 1) / kGiB;
}

int VtState(int hypervisor, int vt_support, bool firmware_enabled) {
  // A running hypervisor means enabled. Otherwise unknown support stays -1, and support counts
  // only when the firmware has it enabled.
  if (hypervisor == 1) return 1;
  if (vt_support == -1) return -1;
  return (vt_support == 1 && firmware_enabled) ? 1 : 0;
}

Probes& CurrentProbes() {
  // The table is built once, but each entry calls its source on every use, so
  // ProbeVirtualization's two hypervisor_present calls ask twice.
  static Probes probes{
      [] { return sys_info::IsHypervisorPresent(); },
      [] { return sys_info::GetVtSupport(); },
      [] { return sys_info::IsVirtFirmwareEnabled(); },
      [] { GraphicInfoDetector::Instance().FetchOpenglInfo(); },
  };
  return probes;
}

}  // namespace detail

void InitReportConfig(quorvas_report::ReportConfig& config) {
  config.app_key = AppKey();
  // Debug is on only when the registry number is exactly 1; a missing value falls back to 0 and
  // keeps it off.
  config.debug = ReadNumber(HKEY_LOCAL_MACHINE, ProductKey(), L"DEV_enable_vantor_debug", 0) == 1;
  config.db_path = platform::ToUtf8(MultiInst::GetAppDataSubDir(4));
}

void InitStaticParams(StaticParams& params) {
  params["architecture"] = sys_info::GetNativeArch();
  params["biz_id"] = "Quorvas";
  // hardware_concurrency may report 0 when it is unknown. The logical count falls back from online
  // to configured processors, then to 0.
  params["cpu_core_number"] = std::to_string(std::thread::hardware_concurrency());
  long logical = sysconf(_SC_NPROCESSORS_ONLN);
  if (logical <= 0) logical = sysconf(_SC_NPROCESSORS_CONF);
  params["logic_cpu_core_number"] = std::to_string(logical > 0 ? logical : 0);
  params["windows_manufacturer"] =
      ReadText(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\BIOS", L"SystemManufacturer");
  params["locale"] = platform::ToUtf8(util::GetLocaleName());
  params["system_type"] = "windows";
  params["system_version"] = sys_info::GetOsVersion();
  // No installed-memory figure exists here: the total physical memory, rounded up.
  struct sysinfo memory {};
  // If sysinfo fails, the total is 0, and PhysicalMemoryGiB(0, 0) makes physical_memory "0".
  const uint64_t total =
      sysinfo(&memory) == 0 ? static_cast<uint64_t>(memory.totalram) * memory.mem_unit : 0;
  params["physical_memory"] = std::to_string(detail::PhysicalMemoryGiB(0, total));
  params["session_id"] = win_util::NewGuidString();
  params["install_source"] = ReadText(HKEY_LOCAL_MACHINE, ProductKey(), L"InstallSource");
  int vendor = 0;
  std::string brand;
  sys_info::GetCpuBrand(&vendor, &brand);
  params["cpu_vendor"] = vendor == sys_info::kCpuVendorIntel ? "Intel"
                         : vendor == sys_info::kCpuVendorAmd ? "AMD"
                         : vendor == sys_info::kCpuVendorOther ? "Other"
                                                               : "Unknown";
  params["cpu_model"] = brand;
  // These defaults (AC status 255, no battery, strategy 0) remain for any field that Query does
  // not set.
  PowerStatus power;
  power.acLineStatus = 255;
  power.batteryPresent = false;
  power.powerStrategy = 0;
  PowerStatus::Query(power);
  params["laptop"] = power.batteryPresent ? "1" : "0";
  params["ac_status"] = std::to_string(power.acLineStatus);
  params["power_strategy"] = std::to_string(power.powerStrategy);
  params["opengl_demo_enable"] = std::to_string(OpenglChecker::GetDemoResult());
  params["image_type"] = std::to_string(MultiInst::GetVmDiskFiles());
}

void InitDexilOrdelGuid(ParamGetters& getters) {
  // ordel32 and ordel40 always report empty text.
  getters["ordel32"] = [] { return std::string(); };
  getters["ordel40"] = [] { return std::string(); };
  getters["guid"] = [] { return quorvas_report::Reporter::Instance().DeviceId(); };
  getters["dx36"] = [] {
    // The statics are heap-allocated and never freed. The lock lets just one caller at a time run
    // GetDexil36, and an empty result is asked for again on the next call.
    static std::mutex* lock = new std::mutex();
    static std::string* cached = new std::string();
    std::lock_guard<std::mutex> guard(*lock);
    if (cached->empty()) *cached = dexil::GetDexil36();
    return *cached;
  };
}

void InitVolatileParams(ParamGetters& getters) {
  // This factory captures the component type, so version(2) yields a getter that reads component
  // 2's version on every call.
  auto version = [](int32_t type) {
    return [type] { return platform::ToUtf8(MultiInst::GetComponentVersion(type)); };
  };
  getters["main_version"] = [] { return platform::ToUtf8(MultiInst::GetInstalledVersion()); };
  getters["nexlo_version"] = version(2);
  getters["applet_version"] = version(4);
  getters["quorvas_version"] = version(1);
  getters["image_version"] = version(3);
  getters["client_type"] = [] {
    const int32_t type = MultiInst::GetClientType();
    // A client type of -1 reports as empty text.
    return type == -1 ? std::string() : std::to_string(type);
  };
  getters["hyperv_enable"] = [] { return StateText(L"HyperVState"); };
  getters["vt_enable"] = [] { return StateText(L"VtState"); };
  getters["media_channel"] = [] {
    return UIntToString(MultiInst::GetChannelId());
  };
  getters["dpi"] = [] {
    // A stored CurrentDpi string is reported as it is. Only when it is absent is the screen dpi
    // converted to a scale, giving "0.00" when no screen is known.
    std::string dpi = ReadText(HKEY_CURRENT_USER, AppKeyPath(), L"CurrentDpi");
    if (!dpi.empty()) return dpi;
    const auto screen = PrimaryScreen();
    return detail::DpiScale(screen ? screen->dpi : 0);
  };
  getters["screen_inch"] = [] {
    const auto screen = PrimaryScreen();
    // Without a physical size, the value is the sentinel "-1"; the resolution getter below uses
    // "0x0" in the same way.
    if (!screen || screen->width_mm <= 0 || screen->height_mm <= 0) return std::string("-1");
    return detail::ScreenInch(screen->width_mm, screen->height_mm);
  };
  getters["resolution"] = [] {
    const auto screen = PrimaryScreen();
    if (!screen || screen->width <= 0 || screen->height <= 0) return std::string("0x0");
    return fmt::format("{}x{}", screen->width, screen->height);
  };
  getters["imei"] = [] { return std::string(); };
  getters["login_openid"] = [] { return std::string(); };
  getters["login_type"] = [] { return std::string(); };
  getters["region"] = [] { return std::string("CN"); };
  getters["memory_avail_phys"] = [] { return AvailableMemory(); };
  // This adapts a GraphicInfoDetector member that returns a string into a getter calling it on the
  // singleton each time.
  auto gpu = [](std::string (GraphicInfoDetector::*field)()) {
    return [field] { return (GraphicInfoDetector::Instance().*field)(); };
  };
  getters["graphics_type"] = gpu(&GraphicInfoDetector::GetOpenglRenderer);
  getters["graphics_vendor"] = gpu(&GraphicInfoDetector::GetVendorClass);
  getters["opengl_version"] = gpu(&GraphicInfoDetector::GetOpenglVersion);
  getters["graphics_driver_version"] = gpu(&GraphicInfoDetector::GetOpenglDriverVersion);
  getters["graphics_driver_publish_date"] = gpu(&GraphicInfoDetector::GetOpenglDriverPublishDate);
  getters["graphics_card_count"] = [] {
    return std::to_string(GraphicInfoDetector::Instance().GetGraphicCardCount());
  };
  getters["second_graphics_type"] = gpu(&GraphicInfoDetector::GetSecondGCRenderer);
  getters["second_graphics_vendor"] = gpu(&GraphicInfoDetector::GetSecondGCVendor);
  getters["second_graphics_driver_version"] = gpu(&GraphicInfoDetector::GetSecondGCDriverVersion);
  getters["second_graphics_driver_publish_date"] =
      gpu(&GraphicInfoDetector::GetSecondGCDriverPublishDate);
  getters["vdi_disc_type"] = [] { return std::to_string(sys_info::GetVdiImageDiscType()); };
  getters["vdi_disk_bus_type"] = [] {
    static std::once_flag once;
    // The disk bus type is probed once per process and only read after that.
    std::call_once(once, [] { sys_info::ProbeImageDiskBusType(); });
    return std::to_string(sys_info::ImageDiskBusType());
  };
  getters["cpu_special_instruction"] = [] {
    // CPUID is read once. Leaf 1 ECX gives AVX (bit 28), AES (bit 25) and MOVBE (bit 22); leaf 7
    // EBX bit 5 gives AVX2, asked only when the maximum leaf reaches 7.
    static const std::string code = [] {
      unsigned a = 0, b = 0, c = 0, d = 0;
      __cpuid_count(1, 0, a, b, c, d);
      const unsigned ecx1 = c;
      bool avx2 = false;
      if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        avx2 = (b >> 5) & 1u;
      }
      return UIntToString(detail::InstructionCode((ecx1 >> 28) & 1u, avx2, (ecx1 >> 25) & 1u,
                                                  (ecx1 >> 22) & 1u));
    }();
    return code;
  };
  getters["security_software_type"] = [] {
    return std::to_string(SecurityDetector::GetSecuritySoftwareType());
  };
  InitDexilOrdelGuid(getters);
  getters["is_system_tray_mode"] = [] {
    return std::to_string(ReadNumber(HKEY_CURRENT_USER, AppKeyPath(), L"is_system_tray_mode", -1));
  };
  getters["image_boot_count"] = [] {
    // ImageBootCount is read from the environment key, not from the application key used by its
    // neighbours.
    return std::to_string(ReadNumber(HKEY_CURRENT_USER, MultiInst::GetEnvKey(), L"ImageBootCount", 0));
  };
  getters["virtual_engine_type"] = [] {
    return std::to_string(ReadNumber(HKEY_CURRENT_USER, AppKeyPath(), L"VirtualEngineType", 0));
  };
  getters["wifi"] = [] { return wifi_helper::WifiParam(); };
}

namespace {
struct MachineStates {
  std::mutex mutex;
  bool withdrawn = false;
};
// This is the process-wide withdrawal flag. Once set, ProbeVirtualization writes nothing until
// ResetMachineStatesForTesting clears it.
MachineStates g_machine_states;
}  // namespace

void WithdrawMachineStates() {
  std::lock_guard<std::mutex> lock(g_machine_states.mutex);
  g_machine_states.withdrawn = true;
}

void ResetMachineStatesForTesting() {
  std::lock_guard<std::mutex> lock(g_machine_states.mutex);
  g_machine_states.withdrawn = false;
}

void ProbeVirtualization() {
  const auto start = platform::SteadyNow();
  const auto wait = std::chrono::milliseconds(500);
  // The loop sleeps until 500 ms of steady time have passed, recomputing the remainder so that an
  // early wake-up sleeps again, for at least 1 ms each time.
  while (platform::SteadyNow() - start < wait) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        wait - (platform::SteadyNow() - start));
    platform::SleepMs(static_cast<uint64_t>(std::max<int64_t>(left.count(), 1)));
  }
  detail::Probes& probes = detail::CurrentProbes();
  if (!win_util::IsWindows7()) {
    // Ordered against WithdrawMachineStates: never written back under a removed product key.
    std::lock_guard<std::mutex> lock(g_machine_states.mutex);
    if (g_machine_states.withdrawn) return;
    const int hyperv = probes.hypervisor_present();
    // Best effort: a value the hive does not take is logged (the hive's cause just before) and
    // written by the next run's probe.
    if (hyperv != -1 && !win_util::RegWriteQword(HKEY_LOCAL_MACHINE, ProductKey(), L"HyperVState",
                                                 static_cast<uint64_t>(static_cast<int64_t>(hyperv)))) {
      QLOG("the record HyperVState cannot be written; the next run writes it again");
    }
    // hypervisor_present is asked again here, separately from the HyperVState value written above.
    const int hypervisor = probes.hypervisor_present();
    // When a hypervisor is present, vt_support is not asked, and firmware_enabled is asked only
    // when vt is 1.
    const int vt = hypervisor == 1 ? 1 : probes.vt_support();
    const int state = detail::VtState(hypervisor, vt, vt == 1 && probes.firmware_enabled());
    // -1 is never written, so an undetermined result leaves the previous VtState in place.
    if (state != -1 && !WriteVtState(state)) QLOG("the record VtState cannot be written; the next run writes it again");
  }
  // This is reached on Windows 7 and after the writes. The withdrawn return above skips it, so no
  // OpenGL info is fetched then.
  probes.fetch_opengl_info();
}

std::string InitReport() {
  quorvas_report::ReportConfig config;
  // These are defaults; InitReportConfig then replaces debug with the registry value.
  config.transport = 1;
  config.debug = false;
  config.enable_storage = true;
  config.flush_timeout_ms = 1000;
  InitReportConfig(config);
  StaticParams static_params;
  InitStaticParams(static_params);
  ParamGetters getters;
  InitVolatileParams(getters);
  // If Init fails, its cause is returned and no probe starts; a later successful call can still
  // start it.
  if (std::string cause = quorvas_report::Reporter::Instance().Init(config, static_params, getters); !cause.empty()) {
    return cause;
  }
  static std::once_flag probe_once;
  // call_once allows at most one probe thread per process across repeated InitReport calls. The
  // flag is consumed even when starting the thread fails.
  std::call_once(probe_once, [] {
    // Without the probe the states are left as they are; the next run's probe writes them.
    if (platform::ThreadStart started = platform::StartDetachedThread("virtualization probe", ProbeVirtualization);
        !started) {
      QLOG("{}", started.cause);
    }
  });
  return {};
}

}  // namespace param
