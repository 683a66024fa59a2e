// Where the diagnosis report and the feedback link take their machine and product facts. Each
// source is a function with the installer's probe as its default, so that tests can hand in fixed
// facts. A field left empty keeps its default. The device id comes from the getter registered
// with the config store (config_table::SetDeviceIdGetter), as the analytics SDK sits above this
// library.
//
//   diagnosis::Sources s;
//   s.cpu_brand = [] { std::string brand; int vendor = 0; sys_info::GetCpuBrand(vendor, brand); return brand; };
//   diagnosis::SetSources(std::move(s));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace diagnosis {

using SystemInfoRows = std::vector<std::pair<std::wstring, std::wstring>>;

struct Sources {
  // Processor brand text, UTF-8. Default: sys_info::GetCpuBrand.
  std::function<std::string()> cpu_brand;
  // Windows version "major.minor.build". Default: sys_info::GetOsVersion.
  std::function<std::string()> os_version;
  // The adapter description of every display device, in device-index order (duplicates kept).
  // Default: the descriptions of gpu::EnumDisplayAdapters.
  std::function<std::vector<std::wstring>()> display_adapters;
  // Waits until the graphics detector has its OpenGL facts. Default: the detector's
  // WaitOpenglInfo.
  std::function<void()> wait_opengl_info;
  // The labelled rows of the system information table, in order. Default:
  // sys_info::CollectSystemInfo.
  std::function<SystemInfoRows()> system_info;
  // A process's share of the machine's processor time in percent, -1 for process id 0 or when
  // unknown. Default: sys_info::GetProcessCpuUsage.
  std::function<int32_t(uint32_t pid)> process_cpu_usage;
  // A process's private memory in KiB. Default: sys_info::GetProcessPrivateMemoryKB.
  std::function<uint64_t(uint32_t pid)> process_private_memory_kb;
  // Ids, ascending, of the running processes of an image name (compared ignoring case).
  // Default: the platform's process lookup.
  std::function<std::vector<uint32_t>(std::wstring_view image_name)> find_processes;
  // A process's executable path (Windows path text), nothing when it cannot be read.
  // Default: the link /proc/<pid>/exe.
  std::function<std::optional<std::wstring>(uint32_t pid)> process_image_path;
  // The analytics device id. Default: the device-id getter registered with the config store.
  std::function<std::string()> device_id;
  // Total physical memory in bytes. Default: the machine's.
  std::function<uint64_t()> total_physical_memory;
  // Idle and total (kernel + user, kernel including idle) processor time in 100-ns units;
  // false when unknown. Default: the platform's system times.
  std::function<bool(uint64_t* idle, uint64_t* total)> system_times;
};

// The defaults of every field.
Sources DefaultSources();
// Replaces the process-wide sources; empty fields take their defaults.
void SetSources(Sources sources);
// A copy of the process-wide sources (every field set).
Sources CurrentSources();

}  // namespace diagnosis
