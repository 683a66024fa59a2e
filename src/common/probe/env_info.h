// The record of machine and product facts that travels as "env_info" in the body of the
// component-list request, the self-update policy request and the app-detail request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

struct EnvInfo {
  EnvInfo() = default;

  int32_t client_type = -1;
  int32_t oem_type = 0;
  int32_t cpu_core_number = 0;
  int32_t physical_memory = 0;  // GiB
  int32_t is_auto_pre_download = 0;
  int32_t is_open_market = 0;
  int32_t vt_state = -2;
  int32_t hyperv_state = -2;
  std::string nexlo_version;
  std::string quorvas_version;
  std::string architecture;
  std::string cpu_vendor;
  std::string cpu_model;
  std::string graphics_model;
  std::string graphics_vendor;
  std::string guid;
  std::string image_version;
  std::string locale;
  std::string login_openid;
  std::string login_type;
  std::string main_version;
  std::string media_channel;
  std::string dexil;
  std::string region;
  std::string system_version;
  uint64_t max_disk_size = 0;
  uint64_t zvk_install_time = 0;
  uint64_t zvk_open_time = 0;
  int32_t is_support_hyperv = 1;
};

// All 29 members under their keys: signed fields as integers, the three 64-bit fields as
// unsigned integers, texts as strings (UTF-8; a text that is not valid UTF-8 makes dump() throw).
void to_json(nlohmann::json& j, const EnvInfo& info);

// A filled record. The machine facts are gathered once per process (InitStaticEnvInfo, run
// through a one-time initialisation); the product facts are read again on every call. Never
// fails: a fact that cannot be read keeps its default. Callable from any thread.
EnvInfo CollectEnvInfo();
void InitStaticEnvInfo(EnvInfo& info);

// The user's pre-download switch: REG_QWORD "PreDownloadSwitch" under the store settings key in
// HKCU, 1 when absent, cut to 32 bits.
int32_t GetPreDownloadSwitch();

namespace env_info_detail {
// Installed memory in whole GiB from a byte count, rounded up.
int32_t MemoryGiB(uint64_t bytes);
// The installed memory in KiB as the memory blocks of <sys_root>/sys/devices/system/memory add
// up; 0 when they cannot be read.
uint64_t InstalledMemoryKiB(const std::filesystem::path& sys_root);
// The total physical memory in bytes ("MemTotal" of <sys_root>/proc/meminfo); 0 when unreadable.
uint64_t TotalMemoryBytes(const std::filesystem::path& sys_root);
// "physical_memory": installed KiB / 2^20 (remainder dropped) when known and not zero, else the
// total bytes in GiB rounded up.
int32_t PhysicalMemoryGiB(const std::filesystem::path& sys_root);
// "Unknown", "Intel", "AMD" or "Other" for the vendor codes 0..3.
std::string CpuVendorName(int vendor_code);
// "vt_state": on Windows 7 the driver's answer when the processor supports virtualization (else
// 0, no driver loaded); elsewhere sys_info::IsVirtualizationEnabled.
int32_t VtState();
// Creation time (birth time) of a host path in seconds since 1970; 0 when unknown.
uint64_t CreationTimeSeconds(const std::filesystem::path& path);
}  // namespace env_info_detail
