/*
 * Gathers the machine and product facts sent as "env_info" and turns them into JSON.
 * CollectEnvInfo fills a process-wide record once through InitStaticEnvInfo, then copies it and
 * overwrites the per-call fields on each call. The env_info_detail helpers take a root path, so
 * tests can point the memory probes at a fake tree. InitStaticEnvInfo blocks until the graphics
 * detector has finished its OpenGL fetch, so the first call can be slow.
 */
#include "common/probe/env_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/probe/adapter_probe.h"
#include "common/probe/dexil_ordel.h"
#include "common/probe/cpu_probe.h"
#include "common/probe/disk_probe.h"
#include "common/probe/os_probe.h"
#include "common/probe/graphic_info.h"
#include "common/probe/machine_id.h"
#include "common/probe/virtualization.h"
#include "common/util/process_util.h"
#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "platform/stores/registry.h"
#include "platform/files/root.h"
#include "platform/files/sys_root.h"
#include "platform/base/text.h"

// Each key has the name of its field. The object is rebuilt from scratch on each call, so keys
// already held in j are dropped.
void to_json(nlohmann::json& j, const EnvInfo& info) {
  j = nlohmann::json::object();
  j["client_type"] = info.client_type;
  j["oem_type"] = info.oem_type;
  j["cpu_core_number"] = info.cpu_core_number;
  j["physical_memory"] = info.physical_memory;
  j["is_auto_pre_download"] = info.is_auto_pre_download;
  j["is_open_market"] = info.is_open_market;
  j["vt_state"] = info.vt_state;
  j["hyperv_state"] = info.hyperv_state;
  j["nexlo_version"] = info.nexlo_version;
  j["quorvas_version"] = info.quorvas_version;
  j["architecture"] = info.architecture;
  j["cpu_vendor"] = info.cpu_vendor;
  j["cpu_model"] = info.cpu_model;
  j["graphics_model"] = info.graphics_model;
  j["graphics_vendor"] = info.graphics_vendor;
  j["guid"] = info.guid;
  j["image_version"] = info.image_version;
  j["locale"] = info.locale;
  j["login_openid"] = info.login_openid;
  j["login_type"] = info.login_type;
  j["main_version"] = info.main_version;
  j["media_channel"] = info.media_channel;
  j["dexil"] = info.dexil;
  j["region"] = info.region;
  j["system_version"] = info.system_version;
  j["max_disk_size"] = info.max_disk_size;
  j["zvk_install_time"] = info.zvk_install_time;
  j["zvk_open_time"] = info.zvk_open_time;
  j["is_support_hyperv"] = info.is_support_hyperv;
}

namespace env_info_detail {

// The byte count is rounded up to whole GiB: 8 GiB plus one byte gives 9, and 0 gives 0.
int32_t MemoryGiB(uint64_t bytes) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  return static_cast<int32_t>((bytes + kGiB - 1) / kGiB);
}

uint64_t InstalledMemoryKiB(const std::filesystem::path& sys_root) {
  namespace fs = std::filesystem;
  const fs::path memory = sys_root / "sys" / "devices" / "system" / "memory";
  std::ifstream size_file(memory / "block_size_bytes");
  std::string size_text;
  // block_size_bytes holds hexadecimal text without a prefix, for example "8000000" for 128 MiB.
  // Text that cannot be read or parsed gives 0, which makes the caller fall back to MemTotal.
  if (!(size_file >> size_text)) return 0;
  uint64_t block_bytes = 0;
  try {
    block_bytes = std::stoull(size_text, nullptr, 16);
  } catch (...) {
    return 0;
  }
  uint64_t blocks = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(memory, ec)) {
    const std::string name = entry.path().filename().string();
    // Only entries named "memory" followed by at least one digit and nothing else are counted, so
    // "memory12" counts and "memory" or "memory_x" do not.
    if (name.size() > 6 && name.rfind("memory", 0) == 0 &&
        name.find_first_not_of("0123456789", 6) == std::string::npos) {
      ++blocks;
    }
  }
  // A directory that cannot be listed gives 0 rather than a partial count.
  if (ec) return 0;
  // For example, 64 blocks of 0x8000000 bytes give 8388608 KiB, which is 8 GiB.
  return blocks * block_bytes / 1024;
}

uint64_t TotalMemoryBytes(const std::filesystem::path& sys_root) {
  return platform::MeminfoKib(sys_root, "MemTotal").value_or(0) * 1024;
}

int32_t PhysicalMemoryGiB(const std::filesystem::path& sys_root) {
  const uint64_t installed_kib = InstalledMemoryKiB(sys_root);
  // Dividing by 1048576 turns KiB into GiB and drops the remainder, unlike the fallback, which
  // rounds up.
  if (installed_kib != 0) return static_cast<int32_t>(installed_kib / 1048576);
  uint64_t total = TotalMemoryBytes(sys_root);
  // sysinfo describes the running machine, so it is consulted only when the root is the real "/"
  // (compared as path text); under a test root it would report the wrong system.
  if (total == 0 && sys_root == std::filesystem::path("/")) {
    struct sysinfo memory {};
    if (sysinfo(&memory) == 0) total = static_cast<uint64_t>(memory.totalram) * memory.mem_unit;
  }
  return MemoryGiB(total);
}

std::string CpuVendorName(int vendor_code) {
  switch (vendor_code) {
    case 1: return "Intel";
    case 2: return "AMD";
    case 3: return "Other";
    default: return "Unknown";
  }
}

uint64_t CreationTimeSeconds(const std::filesystem::path& path) {
  struct statx info {};
  // A flags value of 0 follows symbolic links. Any statx failure gives 0.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &info) != 0) return 0;
  // Filesystems that do not record birth time leave STATX_BTIME out of the mask; times before 1970
  // are also reported as 0.
  if (!(info.stx_mask & STATX_BTIME) || info.stx_btime.tv_sec < 0) return 0;
  return static_cast<uint64_t>(info.stx_btime.tv_sec);
}

}  // namespace env_info_detail

int32_t GetPreDownloadSwitch() {
  constexpr uint64_t kDefaultPreDownloadSwitch = 1;  // the user-setting default
  // The 64-bit value is cut to its low 32 bits by the cast.
  return static_cast<int32_t>(win_util::RegReadQword(HKEY_CURRENT_USER,
                                                     MultiInst::GetStoreSettingsKey(),
                                                     L"PreDownloadSwitch",
                                                     kDefaultPreDownloadSwitch));
}

void InitStaticEnvInfo(EnvInfo& info) {
  info.architecture = sys_info::GetNativeArch();
  // hardware_concurrency may return 0 when the count is unknown, and that 0 is stored as it is.
  info.cpu_core_number = static_cast<int32_t>(std::thread::hardware_concurrency());
  info.locale = platform::ToUtf8(util::GetLocaleName());
  info.physical_memory = env_info_detail::PhysicalMemoryGiB(platform::SysRoot());
  info.system_version = sys_info::GetOsVersion();
  info.max_disk_size = sys_info::PickLargestFreeDrive().free_space;
  int vendor = 0;
  std::string brand;
  sys_info::GetCpuBrand(&vendor, &brand);
  // An empty brand leaves cpu_model at its default.
  if (!brand.empty()) info.cpu_model = brand;
  info.cpu_vendor = env_info_detail::CpuVendorName(vendor);
  GraphicInfoDetector& graphics = GraphicInfoDetector::Instance();
  // This blocks until the detector marks its fetch done, which may include running the OpenGL
  // checker process.
  graphics.WaitOpenglInfo();
  info.graphics_vendor = graphics.GetVendorClass();
  info.graphics_model = graphics.GetOpenglRenderer();
  info.guid = dexil_ordel::GetOrdel32OrDeviceId();
}

namespace env_info_detail {

int32_t VtState() {
  if (win_util::IsWindows7()) {
    // The driver is queried only when GetVtSupport reports 1; any other answer gives 0.
    return sys_info::GetVtSupport() == 1 ? QueryVtStateByDriver() : 0;
  }
  return sys_info::IsVirtualizationEnabled();
}

}  // namespace env_info_detail

EnvInfo CollectEnvInfo() {
  static EnvInfo process_wide;
  static std::once_flag once;
  // call_once makes concurrent first callers wait for the one initialisation, so every copy below
  // sees a filled record.
  std::call_once(once, [] { InitStaticEnvInfo(process_wide); });
  EnvInfo info = process_wide;
  // The per-call facts, in this order.
  info.nexlo_version = platform::ToUtf8(MultiInst::GetComponentVersion(ComponentType::QuorvasBox));
  info.quorvas_version =
      platform::ToUtf8(MultiInst::GetComponentVersion(ComponentType::Application));
  info.client_type = MultiInst::GetClientType();
  info.oem_type = 0;
  info.hyperv_state = sys_info::IsHypervisorPresent();
  info.image_version = platform::ToUtf8(MultiInst::GetComponentVersion(ComponentType::Image));
  info.main_version = platform::ToUtf8(MultiInst::GetInstalledVersion());
  info.media_channel = std::to_string(MultiInst::GetChannelId());
  info.vt_state = env_info_detail::VtState();
  // These fields are cleared on every call, whatever the shared record holds.
  info.login_openid.clear();
  info.login_type.clear();
  info.dexil = dexil_ordel::GetOrdel40OrDexil36();
  std::string region = platform::ToUtf8(util::GetLocaleNameRaw());
  // The cast to unsigned char keeps toupper defined for bytes above 127; only single bytes are
  // changed, so multi-byte UTF-8 letters stay as they are.
  for (char& c : region) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  info.region = std::move(region);
  info.is_auto_pre_download = GetPreDownloadSwitch();
  info.is_open_market = util::IsProcessRunning(L"QuorvasStore.exe") != 0 ? 1 : 0;
  const std::wstring install_path = MultiInst::FindInstallPath();  // a lookup: made by the install only
  // With no install path the time is 0 and no file is examined.
  info.zvk_install_time = install_path.empty() ? 0
                              : env_info_detail::CreationTimeSeconds(
                                    platform::HostPath(install_path));
  info.zvk_open_time = static_cast<uint64_t>(MultiInst::GetAppStoreLaunchTime());
  return info;
}
