// The machine description of the diagnosis report: nine labelled rows (operating system,
// processor, board, memory, display adapters, OpenGL version, product version and folder,
// performance mode), the display-adapter list, and two per-process samplers (processor share and
// private memory).
//
// Display adapters are the PCI devices of the display class in /sys/bus/pci/devices (below the
// setting "/sys_root"), named from pci.ids when the machine has it; their driver facts are the
// "DriverDate" / "DriverVersion" values of their driver key in the emulated registry. Memory comes
// from /proc/meminfo. The management queries answer Win32_Processor "Name" (the processor's brand
// text) and Win32_BaseBoard "Product" (/sys/class/dmi/id/board_name).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/util/process_util.h"

using SystemInfoTable = std::vector<std::pair<std::wstring, std::wstring>>;

namespace sys_info {

// The nine rows, always all of them, each empty when its fact cannot be read.
SystemInfoTable CollectSystemInfo();
// "Microsoft Windows <name>[ 64位| 32位] <DisplayVersion or ReleaseId>".
std::wstring GetOsDisplayText();
// The first object's text property of a WQL query in ROOT\CIMV2; none when there is no such text.
std::optional<std::wstring> QueryWmiText(const std::wstring& query, const std::wstring& property);
// HKCU "PerformanceMode" of the product's Settings\Common key: "高", "中", "低", "自定义" or "".
std::wstring GetPerformanceModeText();
// The memory row: "{}GB（可用）/ {}GB（总内存）" (available rounded down, total rounded up, in GiB);
// "" when the total is 0.
std::wstring FormatMemoryText(uint64_t available_bytes, uint64_t total_bytes);

// The process's share of the machine's processor time in percent, or -1. Waits up to 750 ms
// (three 250 ms sleeps) for a value, holding the process-wide sampler lock throughout.
int32_t GetProcessCpuUsage(uint32_t pid);
// The committed private memory of the process in KiB (private writable and anonymous mappings);
// 0 when it cannot be read.
uint64_t GetProcessPrivateMemoryKB(const platform::Process* process);

}  // namespace sys_info

struct GpuInfo {
  int32_t vendorClass = 0;
  std::wstring description;
  std::wstring driverDate;
  std::wstring driverVersion;
  std::wstring deviceId;
  std::wstring vendorId;
};

namespace gpu {

// The present display-class devices in enumeration order.
std::vector<GpuInfo> EnumDisplayAdapters();
// 3 NVIDIA, 2 AMD, 1 Intel, 4 Qualcomm (by "VEN_10DE", "VEN_1002", "VEN_8086", "VEN_5143",
// matching case), else 0.
int32_t ClassifyGpuVendor(const std::wstring& hardware_id);
std::wstring ExtractVendorId(const std::wstring& hardware_id);
std::wstring ExtractDeviceId(const std::wstring& hardware_id);
// description + "(" + driver date + ")".
std::wstring FormatGpuEntry(const GpuInfo& info);
// The entries of EnumDisplayAdapters joined by "\n".
std::wstring FormatGpuList();

}  // namespace gpu
