/*
 * Keeps the readers that the report uses for machine and process facts, each a function reading
 * from the system. One process-wide set is created from the defaults on first use and guarded by
 * g_mutex. SetSources lets tests replace chosen readers, and CurrentSources hands callers a copy
 * to use outside the lock.
 */
#include "common/feedback/diagnosis_sources.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "common/data/config_table.h"
#include "common/probe/cpu_probe.h"
#include "common/probe/os_probe.h"
#include "common/probe/graphic_info.h"
#include "common/probe/system_info.h"
#include "platform/process/process.h"
#include "platform/files/root.h"

namespace diagnosis {
namespace {

std::mutex g_mutex;

// Built from DefaultSources on first call; every caller holds g_mutex.
Sources& Current() {
  static Sources sources = DefaultSources();
  return sources;
}

// Moves only a set function, so an empty member of the source leaves the target's default in
// place.
template <typename F>
void Take(F& target, F& source) {
  if (source) target = std::move(source);
}

}  // namespace

Sources DefaultSources() {
  Sources s;
  s.cpu_brand = [] {
    int vendor = 0;
    std::string brand;
    sys_info::GetCpuBrand(&vendor, &brand);
    return brand;
  };
  s.os_version = [] { return sys_info::GetOsVersion(); };
  s.display_adapters = [] {
    std::vector<std::wstring> descriptions;
    for (const GpuInfo& adapter : gpu::EnumDisplayAdapters()) descriptions.push_back(adapter.description);
    return descriptions;
  };
  s.wait_opengl_info = [] { GraphicInfoDetector::Instance().WaitOpenglInfo(); };
  s.system_info = [] { return sys_info::CollectSystemInfo(); };
  s.process_cpu_usage = [](uint32_t pid) { return sys_info::GetProcessCpuUsage(pid); };
  s.process_private_memory_kb = [](uint32_t pid) {
    std::unique_ptr<platform::Process> process = platform::Process::Open(pid);
    return process ? sys_info::GetProcessPrivateMemoryKB(process.get()) : uint64_t{0};
  };
  s.find_processes = [](std::wstring_view name) { return platform::FindProcessIds(name); };
  // Resolves the /proc/<pid>/exe link; a read error or an empty link gives nullopt, which the
  // report skips.
  s.process_image_path = [](uint32_t pid) -> std::optional<std::wstring> {
    std::error_code ec;
    const std::filesystem::path exe =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return platform::WinPath(exe);
  };
  s.device_id = [] { return config_table::DeviceId(); };
  // Page count times page size, for example 4194304 pages of 4096 bytes give 17179869184; 0 when
  // either sysconf value is not positive.
  s.total_physical_memory = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page_size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size)
                                      : uint64_t{0};
  };
  // Total is kernel plus user time; idle is written straight through, and on failure nothing is
  // promised about the outputs.
  s.system_times = [](uint64_t* idle, uint64_t* total) {
    uint64_t kernel = 0, user = 0;
    if (!platform::GetSystemTimes(idle, &kernel, &user)) return false;
    *total = kernel + user;
    return true;
  };
  return s;
}

// Starts again from the defaults each call, so an earlier override is dropped unless passed again.
void SetSources(Sources sources) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Sources merged = DefaultSources();
  Take(merged.cpu_brand, sources.cpu_brand);
  Take(merged.os_version, sources.os_version);
  Take(merged.display_adapters, sources.display_adapters);
  Take(merged.wait_opengl_info, sources.wait_opengl_info);
  Take(merged.system_info, sources.system_info);
  Take(merged.process_cpu_usage, sources.process_cpu_usage);
  Take(merged.process_private_memory_kb, sources.process_private_memory_kb);
  Take(merged.find_processes, sources.find_processes);
  Take(merged.process_image_path, sources.process_image_path);
  Take(merged.device_id, sources.device_id);
  Take(merged.total_physical_memory, sources.total_physical_memory);
  Take(merged.system_times, sources.system_times);
  Current() = std::move(merged);
}

// A copy, so a later SetSources cannot change the readers of a report already running.
Sources CurrentSources() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return Current();
}

}  // namespace diagnosis
