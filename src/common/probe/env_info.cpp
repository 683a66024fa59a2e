#include "common/probe/env_info.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <cctype>
#include <mutex>
#include <thread>

#include "common/util/process_util.h"
#include "common/util/product_env.h"
#include "platform/text.h"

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

std::string ArchitectureName(const std::string& machine) {
  if (machine == "x86_64" || machine == "amd64") return "x64";
  if (machine == "aarch64" || machine == "arm64") return "ARM64";
  if (machine == "ia64") return "IA64";
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return "x86";
  if (machine.rfind("arm", 0) == 0) return "ARM";
  return "Unknown";
}

int32_t MemoryGiB(uint64_t bytes) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  return static_cast<int32_t>((bytes + kGiB - 1) / kGiB);
}

}  // namespace env_info_detail

void InitStaticEnvInfo(EnvInfo& info) {
  struct utsname names {};
  if (uname(&names) == 0) {
    info.architecture = env_info_detail::ArchitectureName(names.machine);
  } else {
    info.architecture = "Unknown";
  }
  info.cpu_core_number = static_cast<int32_t>(std::thread::hardware_concurrency());
  info.locale = platform::ToUtf8(util::GetLocaleName());
  struct sysinfo memory {};
  if (sysinfo(&memory) == 0) {
    info.physical_memory = env_info_detail::MemoryGiB(static_cast<uint64_t>(memory.totalram) *
                                                      memory.mem_unit);
  }
}

EnvInfo CollectEnvInfo() {
  static EnvInfo process_wide;
  static std::once_flag once;
  std::call_once(once, [] { InitStaticEnvInfo(process_wide); });
  EnvInfo info = process_wide;
  // The per-call facts, in this order. Those of the machine probes (hypervisor, virtualization,
  // identifiers, store process, install time, user switches) keep their defaults here.
  info.nexlo_version = platform::ToUtf8(MultiInst::GetComponentVersion(ComponentType::QuorvasBox));
  info.quorvas_version =
      platform::ToUtf8(MultiInst::GetComponentVersion(ComponentType::Application));
  info.client_type = MultiInst::GetClientType();
  info.oem_type = 0;
  info.image_version = platform::ToUtf8(MultiInst::GetComponentVersion(ComponentType::Image));
  info.main_version = platform::ToUtf8(MultiInst::GetInstalledVersion());
  info.media_channel = std::to_string(MultiInst::GetChannelId());
  info.login_openid.clear();
  info.login_type.clear();
  std::string region = platform::ToUtf8(util::GetLocaleNameRaw());
  for (char& c : region) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  info.region = std::move(region);
  return info;
}
