/*
 * Builds the nine-row machine description, the display-adapter list and two per-process
 * measurements from Linux sources behind Windows-style names: /proc/meminfo for memory, a minimal
 * WQL parser for the processor brand and board name, the emulated registry for the OS and
 * performance-mode text, and PCI devices for display adapters. CollectSystemInfo calls each row
 * builder in a fixed order, and every builder gives back a string rather than failing.
 * Processor-usage samplers are kept per pid in one process-lifetime map guarded by one mutex, so a
 * pid's sampler keeps its earlier sample between calls. EnumDisplayAdapters takes driver facts
 * from the registry key at the adapter's enumeration index, then fills gaps from the bound kernel
 * driver.
 */
#include "common/probe/system_info.h"

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "common/probe/cpu_probe.h"
#include "common/probe/os_probe.h"
#include "common/probe/graphic_info.h"
#include "common/probe/pci_display.h"
#include "common/util/product_env.h"
#include "common/util/text_encoding.h"
#include "common/util/win_util.h"
#include "platform/base/clock.h"
#include "platform/stores/registry.h"
#include "platform/files/sys_root.h"
#include "platform/base/text.h"

namespace sys_info {
namespace {
namespace fs = std::filesystem;

// GlobalMemoryStatusEx: the total and available physical memory in bytes (0 when unknown).
void MemoryStatus(uint64_t* available, uint64_t* total) {
  *available = 0;
  *total = 0;
  // If the file cannot be read, both outputs stay 0, and FormatMemoryText turns a 0 total into an
  // empty memory row.
  auto text = platform::ReadSysFile("/proc/meminfo");
  if (!text) return;
  std::istringstream in(*text);
  std::string key;
  uint64_t kib = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    // Each line reads as "Key: value kB". A line whose first two fields are not a word and a
    // number is skipped, and the trailing unit is ignored. For example, "MemTotal: 16384000 kB"
    // gives 16777216000 bytes.
    if (!(fields >> key >> kib)) continue;
    if (key == "MemTotal:") *total = kib * 1024;
    if (key == "MemAvailable:") *available = kib * 1024;
  }
}

// A REG_QWORD, none when absent or of another type.
std::optional<uint64_t> ReadQword(HKEY root, const std::wstring& key, const std::wstring& name) {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (platform::reg::QueryValue(root, key, name, &type, &data) != 0) return std::nullopt;
  // A REG_QWORD must be exactly eight bytes. A value of any other length or type counts as absent
  // and is not reinterpreted.
  if (type != platform::reg::kRegQword || data.size() != 8) return std::nullopt;
  uint64_t value = 0;
  // The bytes are assembled little-endian, with data[0] as the lowest byte, so 01 00 00 00 00 00
  // 00 00 gives 1.
  for (size_t i = 0; i < 8; ++i) value |= static_cast<uint64_t>(data[i]) << (8 * i);
  return value;
}

std::mutex g_sampler_mutex;
// The map is allocated on the heap and never freed, so it outlives static destruction. An entry is
// created on a pid's first query and is never erased, and every access must hold g_sampler_mutex.
std::map<uint32_t, std::unique_ptr<util::CpuUsageSampler>>& Samplers() {
  static auto* samplers = new std::map<uint32_t, std::unique_ptr<util::CpuUsageSampler>>();
  return *samplers;
}

}  // namespace

std::wstring GetOsDisplayText() {
  std::wstring name;
  if (auto version = GetNtVersionNumbers()) {
    // Only the low 16 bits of the build are compared. With major 10, build 19045 names "10" and
    // build 22631 names "11".
    const uint32_t build = version->build & 0xFFFF;
    if (version->major == 10) {
      name = build < 22000 ? L"10" : L"11";
    } else if (version->major == 6) {
      if (version->minor == 3) name = L"8.1";
      else if (version->minor == 2) name = L"8";
      else if (version->minor == 1) name = L"7";
    }
  }
  // Versions other than the ones listed leave the name empty, so the text starts "Microsoft
  // Windows " with nothing after it.
  std::wstring text = L"Microsoft Windows " + name;
  const uint16_t arch = GetNativeArchitecture();
  // Only architecture values 9 and 0 add a suffix; any other value adds nothing.
  if (arch == 9) text += L" 64位";
  else if (arch == 0) text += L" 32位";
  const std::wstring key = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  const std::wstring display = win_util::RegReadString(HKEY_LOCAL_MACHINE, key, L"DisplayVersion", L"");
  const std::wstring release = win_util::RegReadString(HKEY_LOCAL_MACHINE, key, L"ReleaseId", L"");
  // DisplayVersion is used when it is present and ReleaseId is the fallback. When both are empty,
  // the text ends in a single blank.
  text += L" " + (display.empty() ? release : display);
  return text;
}

// This is not a general WQL engine. It checks for the exact shape "SELECT * FROM <class>" and then
// answers just two class/property pairs from local sources; every other pair gives none.
std::optional<std::wstring> QueryWmiText(const std::wstring& query, const std::wstring& property) {
  // "SELECT * FROM <class>", keywords in any case, blanks around every word.
  std::wistringstream words(query);
  std::wstring select, star, from, wmi_class, extra;
  words >> select >> star >> from >> wmi_class;
  auto lower = [](std::wstring w) {
    std::transform(w.begin(), w.end(), w.begin(),
                   [](wchar_t c) { return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c; });
    return w;
  };
  // The query is rejected for a wrong keyword, a missing class, any fifth word, or a class name
  // containing anything but ASCII letters, digits and underscore. For example, "select * from
  // Win32_Processor where x" fails on the extra word.
  if (lower(select) != L"select" || star != L"*" || lower(from) != L"from" || wmi_class.empty() ||
      (words >> extra) ||
      !std::all_of(wmi_class.begin(), wmi_class.end(),
                   [](wchar_t c) { return (std::iswalnum(c) != 0 && c < 128) || c == L'_'; })) {
    return std::nullopt;
  }
  // The class and property are lowered ASCII-only, so the comparisons below ignore case:
  // "Win32_BaseBoard"/"Product" matches "win32_baseboard"/"product".
  std::transform(wmi_class.begin(), wmi_class.end(), wmi_class.begin(),
                 [](wchar_t c) { return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c; });
  std::wstring name = property;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](wchar_t c) { return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c; });
  if (wmi_class == L"win32_processor" && name == L"name") {
    std::string brand;
    GetCpuBrand(nullptr, &brand);
    // An empty brand counts as no answer, not as an empty text.
    if (brand.empty()) return std::nullopt;
    return platform::FromUtf8(brand);
  }
  if (wmi_class == L"win32_baseboard" && name == L"product") {
    // A missing or unreadable board_name file gives none.
    auto board = platform::ReadSysLine("/sys/class/dmi/id/board_name");
    if (!board) return std::nullopt;
    return sys_info::Utf8ToWide(*board);
  }
  return std::nullopt;
}

std::wstring GetPerformanceModeText() {
  const std::wstring key = MultiInst::ProductKey() + L"\\Settings\\Common";
  // The guard lives until the function returns, so the registry read below happens while it is in
  // effect.
  win_util::ImpersonateConsoleUser guard(HKEY_CURRENT_USER);
  auto value = ReadQword(HKEY_CURRENT_USER, key, L"PerformanceMode");
  if (!value) return std::wstring();
  // Only the low 32 bits are compared, so a stored 0x100000001 reads as case 1. Values above 3
  // give an empty text.
  switch (static_cast<uint32_t>(*value)) {
    case 0: return L"高";
    case 1: return L"中";
    case 2: return L"低";
    case 3: return L"自定义";
    default: return std::wstring();
  }
}

std::wstring FormatMemoryText(uint64_t available_bytes, uint64_t total_bytes) {
  // A zero total means memory is unknown, and the memory row is left empty.
  if (total_bytes == 0) return std::wstring();
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  const uint64_t available = available_bytes / kGiB;
  // Available memory is rounded down and total memory is rounded up to whole GiB. With 8.5 GiB
  // free of 15.6 GiB, the row reads 8 and 16; an exact 16 GiB total stays 16.
  const uint64_t total = total_bytes / kGiB + (total_bytes % kGiB != 0 ? 1 : 0);
  return fmt::format(L"{}GB（可用）/ {}GB（总内存）", available, total);
}

// Each row queries its source afresh. The GPU row walks the PCI devices and the registry on every
// call, and the two WMI rows fall back to an empty text through value_or.
SystemInfoTable CollectSystemInfo() {
  SystemInfoTable table;
  table.emplace_back(L"操作系统", GetOsDisplayText());
  table.emplace_back(L"CPU型号", QueryWmiText(L"SELECT * FROM Win32_Processor", L"Name").value_or(L""));
  table.emplace_back(L"主板", QueryWmiText(L"SELECT * FROM Win32_BaseBoard", L"Product").value_or(L""));
  uint64_t available = 0, total = 0;
  MemoryStatus(&available, &total);
  table.emplace_back(L"内存", FormatMemoryText(available, total));
  table.emplace_back(L"显卡型号", gpu::FormatGpuList());
  table.emplace_back(L"OpenGL版本",
                     sys_info::Utf8ToWide(GraphicInfoDetector::Instance().GetOpenglVersion()));
  table.emplace_back(L"栈果仓版本", MultiInst::GetInstalledVersion());
  table.emplace_back(L"栈果仓路径", MultiInst::FindComponentVersionDir(ComponentType::Application));
  table.emplace_back(L"性能配置", GetPerformanceModeText());
  return table;
}

int32_t GetProcessCpuUsage(uint32_t pid) {
  // pid 0 is refused before the lock is taken.
  if (pid == 0) return -1;
  std::lock_guard<std::mutex> guard(g_sampler_mutex);
  // The sampler for a pid is created on its first query and reused afterwards, so later calls
  // measure against its earlier sample.
  auto& sampler = Samplers()[pid];
  if (!sampler) sampler = std::make_unique<util::CpuUsageSampler>(pid);
  // A reading of 0xFFFF means no value yet and is retried after 250 ms, up to three times. The
  // global lock stays held throughout, so queries for other pids wait.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const uint16_t usage = util::GetProcessCpuUsage(*sampler);
    if (usage != 0xFFFF) return usage;
    platform::SleepMs(250);
  }
  return -1;
}

uint64_t GetProcessPrivateMemoryKB(const platform::Process* process) {
  if (!process || process->id() == 0) return 0;
  // The sizes of the mappings listed in /proc/<pid>/maps are summed. If the file cannot be opened,
  // the result is 0.
  std::ifstream in("/proc/" + std::to_string(process->id()) + "/maps");
  if (!in) return 0;
  uint64_t total = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode_text, path;
    // Each line is "start-end perms offset dev inode [path]". Lines with fewer than five fields
    // are skipped, and the path is read but not used.
    if (!(fields >> range >> perms >> offset >> device >> inode_text)) continue;
    std::getline(fields >> std::ws, path);
    const size_t dash = range.find('-');
    if (dash == std::string::npos || perms.size() < 4) continue;
    // The bounds are hex. For example, "1000-3000" with perms "rw-p" and inode 0 is anonymous,
    // committed and private, and adds 0x2000 = 8192 bytes.
    const uint64_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // Only private mappings, with 'p' as the fourth permission character, are counted. Shared
    // mappings and empty or inverted ranges are skipped.
    if (end <= begin || perms[3] != 'p') continue;
    const bool anonymous = inode_text == "0";
    const bool committed = perms.substr(0, 3) != "---";  // no access: reserved only
    const bool writable = perms[1] == 'w';
    // Private committed memory, or the writable (copy-on-write) part of a mapped image.
    if ((anonymous && committed) || (!anonymous && writable)) total += end - begin;
  }
  // The byte total is converted to KiB, rounding down; the 8192-byte example contributes 8.
  return total / 1024;
}

}  // namespace sys_info

namespace gpu {
namespace {
namespace fs = std::filesystem;

// This is the class folder under Control\Class where each adapter's driver key is looked up by a
// four-digit index.
constexpr wchar_t kDisplayClass[] = L"{4d36e968-e325-11ce-bfc1-08002be10318}";

// The four hex digits after `tag` ("VEN_", "DEV_") in a hardware id, or "".
std::wstring HexAfter(const std::wstring& text, std::wstring_view tag) {
  // Every occurrence of the tag is tried, and the first one followed by four ASCII hex digits
  // wins, so "VEN_XY&VEN_10DE" yields "10DE". An occurrence too near the end stops the search,
  // since any later one is nearer still.
  for (std::size_t at = text.find(tag); at != std::wstring::npos; at = text.find(tag, at + 1)) {
    const std::size_t start = at + tag.size();
    if (start + 4 > text.size()) break;
    const bool hex = std::all_of(text.begin() + start, text.begin() + start + 4,
                                 [](wchar_t c) { return std::iswxdigit(c) != 0 && c < 128; });
    if (hex) return text.substr(start, 4);
  }
  return std::wstring();
}

}  // namespace

int32_t ClassifyGpuVendor(const std::wstring& hardware_id) {
  // Each tag is a substring search anywhere in the id. If an id carries several tags, the first
  // match in this order wins.
  if (hardware_id.find(L"VEN_10DE") != std::wstring::npos) return 3;
  if (hardware_id.find(L"VEN_1002") != std::wstring::npos) return 2;
  if (hardware_id.find(L"VEN_8086") != std::wstring::npos) return 1;
  if (hardware_id.find(L"VEN_5143") != std::wstring::npos) return 4;
  return 0;
}

std::wstring ExtractVendorId(const std::wstring& hardware_id) {
  return HexAfter(hardware_id, L"VEN_");
}

std::wstring ExtractDeviceId(const std::wstring& hardware_id) {
  return HexAfter(hardware_id, L"DEV_");
}

std::vector<GpuInfo> EnumDisplayAdapters() {
  std::vector<GpuInfo> adapters;
  uint32_t index = 0;
  // index counts every enumerated device, including ones whose vendor or device file cannot be
  // read, so the Nth device always uses driver key N.
  for (const fs::path& device : pci::DisplayDevices()) {
    GpuInfo info;
    auto vendor = pci::ReadHex(device / "vendor");
    auto id = pci::ReadHex(device / "device");
    // Without both ids, the entry keeps an empty description, empty ids and vendorClass 0, but it
    // is still given driver facts below.
    if (vendor && id) {
      info.description = pci::DeviceName(*vendor, *id);
      // A Windows-style hardware id is built so that the same classifier and extractors serve PCI
      // data. For example, vendor 0x10de and device 0x1c82 give
      // "PCI\VEN_10DE&DEV_1C82&SUBSYS_...", which yields vendorClass 3. In the SUBSYS part, the
      // subsystem device is printed before the subsystem vendor.
      const std::wstring hardware_id = fmt::format(
          L"PCI\\VEN_{:04X}&DEV_{:04X}&SUBSYS_{:04X}{:04X}&REV_{:02X}", *vendor, *id,
          pci::ReadHex(device / "subsystem_device").value_or(0),
          pci::ReadHex(device / "subsystem_vendor").value_or(0), pci::ReadHex(device / "revision").value_or(0));
      info.vendorClass = ClassifyGpuVendor(hardware_id);
      info.deviceId = ExtractDeviceId(hardware_id);
      info.vendorId = ExtractVendorId(hardware_id);
    }
    // The key ends in the zero-padded index, so the second device reads ...\Class\<class>\0001.
    const std::wstring driver_key = fmt::format(L"SYSTEM\\CurrentControlSet\\Control\\Class\\{}\\{:04}",
                                                kDisplayClass, index);
    info.driverDate = win_util::RegReadString(HKEY_LOCAL_MACHINE, driver_key, L"DriverDate", L"");
    info.driverVersion = win_util::RegReadString(HKEY_LOCAL_MACHINE, driver_key, L"DriverVersion", L"");
    // Nothing on this machine installs display drivers into the registry: what it lacks comes from
    // the bound kernel driver itself.
    if (info.driverDate.empty() || info.driverVersion.empty()) {
      // Kernel-driver facts only fill what the registry left empty. A year of 0 means there is no
      // date, so driverDate stays empty.
      const pci::DriverFacts facts = pci::KernelDriverFacts(device);
      if (info.driverDate.empty() && facts.year != 0) {
        // The date is written in unpadded month-day-year order.
        info.driverDate = fmt::format(L"{}-{}-{}", facts.month, facts.day, facts.year);
      }
      if (info.driverVersion.empty()) info.driverVersion = facts.version;
    }
    adapters.push_back(std::move(info));
    ++index;
  }
  return adapters;
}

std::wstring FormatGpuEntry(const GpuInfo& info) {
  // An adapter without a date still gets "()" after its description.
  return info.description + L"(" + info.driverDate + L")";
}

std::wstring FormatGpuList() {
  std::wstring text;
  for (const GpuInfo& info : EnumDisplayAdapters()) {
    // A newline goes only between entries, and with no adapters the list is empty.
    if (!text.empty()) text += L"\n";
    text += FormatGpuEntry(info);
  }
  return text;
}

}  // namespace gpu
