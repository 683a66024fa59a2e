#include "common/probe/disk_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/utsname.h>

#include <atomic>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "platform/drives.h"
#include "platform/root.h"
#include "platform/text.h"

namespace sys_info {
namespace fs = std::filesystem;

namespace {

std::string VendorText(const CpuidRegs& leaf0) {
  char text[13] = {};
  std::memcpy(text, &leaf0[1], 4);
  std::memcpy(text + 4, &leaf0[3], 4);
  std::memcpy(text + 8, &leaf0[2], 4);
  return std::string(text, 12);
}

CpuidFunction RealCpuid() { return [](uint32_t leaf) { return Cpuid(leaf); }; }

// The process-wide values of the machine probes.
std::mutex g_board_mutex;
std::string g_board_manufacturer;
std::atomic<uint32_t> g_disk_bus_type{0};
std::atomic<int> g_vdi_disc_type{-1};
std::once_flag g_vdi_probe_once;

std::wstring UpperAscii(std::wstring text) {
  for (auto& c : text) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return text;
}

// 56 UTF-16 characters and their terminating NUL: 114 bytes.
constexpr char16_t kWriteTestText[] = u"Quorvas installer drive write test, this file is removed";
static_assert(sizeof(kWriteTestText) == 114);

}  // namespace

// ---- processor and system ----------------------------------------------------------------------

CpuidRegs Cpuid(uint32_t leaf) {
  CpuidRegs r{0, 0, 0, 0};
#if defined(__x86_64__) || defined(__i386__)
  __cpuid_count(leaf, 0, r[0], r[1], r[2], r[3]);
#else
  (void)leaf;
#endif
  return r;
}

namespace detail {

int GetCpuBrandFrom(const CpuidFunction& cpuid, int* vendor, std::string* brand) {
  char text[49] = {};
  for (uint32_t i = 0; i < 3; ++i) {
    const CpuidRegs r = cpuid(0x80000002u + i);
    std::memcpy(text + 16 * i, r.data(), 16);
  }
  if (text[0] != '\0' && brand) *brand = std::string(text);
  const CpuidRegs leaf0 = cpuid(0);
  int code = kCpuVendorOther;
  if (static_cast<int32_t>(leaf0[0]) <= 0) {
    code = kCpuVendorNone;
  } else {
    const std::string name = VendorText(leaf0);
    if (name == "GenuineIntel") code = kCpuVendorIntel;
    else if (name == "AuthenticAMD") code = kCpuVendorAmd;
  }
  if (vendor) *vendor = code;
  return code;
}

int VtSupportFrom(const CpuidFunction& cpuid) {
  const std::string name = VendorText(cpuid(0));
  if (name == "GenuineIntel") return (cpuid(1)[2] >> 5) & 1u;
  if (name == "AuthenticAMD") return (cpuid(0x80000001u)[2] >> 2) & 1u;
  return -1;
}

int HypervisorPresentFrom(const CpuidFunction& cpuid) {
  if (!((cpuid(1)[2] >> 31) & 1u)) return 0;
  const CpuidRegs base = cpuid(0x40000000u);
  if (base[0] < 0x40000005u) return 0;
  char text[13] = {};
  std::memcpy(text, &base[1], 4);
  std::memcpy(text + 4, &base[2], 4);
  std::memcpy(text + 8, &base[3], 4);
  if (std::string(text, 12) != "Microsoft Hv") return 0;
  if (cpuid(0x40000001u)[0] != 0x31237648u) return 0;
  return (cpuid(0x40000003u)[1] >> 11) & 1u ? 1 : 0;
}

int VirtualizationEnabledFrom(int hypervisor, int vt_support, bool firmware_enabled) {
  if (hypervisor == 1) return 1;
  if (vt_support == -1) return -1;
  return vt_support == 1 && firmware_enabled ? 1 : 0;
}

std::string OsVersionFrom(std::string_view windows_version) {
  unsigned major = 0, minor = 0, build = 0;
  const std::string text(windows_version);
  if (std::sscanf(text.c_str(), "%u.%u.%u", &major, &minor, &build) != 3) return std::string();
  return fmt::format("{}.{}.{}", major, minor, build & 0xFFFFu);
}

std::string NativeArchFrom(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "x64";
  if (machine == "aarch64" || machine == "arm64") return "ARM64";
  if (machine == "ia64") return "IA64";
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return "x86";
  if (machine.rfind("arm", 0) == 0) return "ARM";
  return "Unknown";
}

std::string BoardManufacturerFrom(std::string output) {
  auto erase_all = [&output](std::string_view what) {
    for (size_t at = output.find(what); at != std::string::npos; at = output.find(what, at)) {
      output.erase(at, what.size());
    }
  };
  erase_all("\r");
  erase_all("\n");
  erase_all(" ");
  erase_all("Manufacturer");
  return output;
}

}  // namespace detail

int GetCpuBrand(int* vendor, std::string* brand) {
  return detail::GetCpuBrandFrom(RealCpuid(), vendor, brand);
}

int GetVtSupport() {
  static const int answer = detail::VtSupportFrom(RealCpuid());
  return answer;
}

int IsHypervisorPresent() {
  static const int answer = detail::HypervisorPresentFrom(RealCpuid());
  return answer;
}

bool IsVirtFirmwareEnabled() {
  auto text = ReadSysFile("/proc/cpuinfo");
  if (!text) return false;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream flags(line.substr(colon + 1));
    std::string flag;
    while (flags >> flag) {
      if (flag == "vmx" || flag == "svm") return true;
    }
    return false;
  }
  return false;
}

int IsVirtualizationEnabled() {
  const int hypervisor = IsHypervisorPresent();
  if (hypervisor == 1) return 1;
  const int vt = GetVtSupport();
  return detail::VirtualizationEnabledFrom(hypervisor, vt, vt == 1 && IsVirtFirmwareEnabled());
}

std::optional<NtVersion> GetNtVersionNumbers() {
  const nlohmann::json setting = platform::Setting("/windows_version", "10.0.22631");
  if (!setting.is_string()) return std::nullopt;
  NtVersion version;
  const std::string text = setting.get<std::string>();
  if (std::sscanf(text.c_str(), "%u.%u.%u", &version.major, &version.minor, &version.build) != 3) {
    return std::nullopt;
  }
  return version;
}

std::string GetOsVersion() {
  auto version = GetNtVersionNumbers();
  if (!version) return std::string();
  return fmt::format("{}.{}.{}", version->major, version->minor, version->build & 0xFFFFu);
}

uint16_t GetNativeArchitecture() {
  struct utsname names {};
  if (::uname(&names) != 0) return 0xFFFF;
  const std::string name = detail::NativeArchFrom(names.machine);
  if (name == "x86") return 0;
  if (name == "ARM") return 5;
  if (name == "IA64") return 6;
  if (name == "x64") return 9;
  if (name == "ARM64") return 12;
  return 0xFFFF;
}

std::string GetNativeArch() {
  switch (GetNativeArchitecture()) {
    case 0: return "x86";
    case 5: return "ARM";
    case 6: return "IA64";
    case 9: return "x64";
    case 12: return "ARM64";
    default: return "Unknown";
  }
}

void GetBoardManufacturer() {
  // The console query's answer: a header line, then the maker, each line padded and ended the way
  // the console tool ends them.
  std::string output;
  if (auto vendor = ReadSysLine("/sys/class/dmi/id/board_vendor")) {
    output = "Manufacturer  \r\r\n" + *vendor + "  \r\r\n\r\r\n";
  }
  std::string text = detail::BoardManufacturerFrom(std::move(output));
  std::lock_guard<std::mutex> lock(g_board_mutex);
  g_board_manufacturer = std::move(text);
}

std::string BoardManufacturer() {
  std::lock_guard<std::mutex> lock(g_board_mutex);
  return g_board_manufacturer;
}

// ---- drives and disks --------------------------------------------------------------------------

bool IsUsbDrive(wchar_t letter) {
  auto bus = platform::drives::VolumeBusType(letter);
  return bus && *bus == platform::drives::kBusTypeUsb;
}

bool TestDriveWritable(wchar_t letter) {
  auto read_only = platform::drives::RootIsReadOnly(letter);
  if (!read_only || *read_only) return false;
  const fs::path file = platform::drives::DriveFolder(letter, true) / "quorvas_temp.txt";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const ssize_t written = ::write(fd, kWriteTestText, sizeof(kWriteTestText));
  ::close(fd);
  ::unlink(file.c_str());
  return written == static_cast<ssize_t>(sizeof(kWriteTestText));
}

std::optional<std::wstring> GetVolumeFileSystem(wchar_t letter) {
  return platform::drives::VolumeFileSystem(letter);
}

bool IsNtfsOrRefs(wchar_t letter) {
  if (letter < L'A' || letter > L'Z') return false;
  auto name = GetVolumeFileSystem(letter);
  if (!name) return false;
  const std::wstring upper = UpperAscii(*name);
  return upper == L"NTFS" || upper == L"REFS";
}

DrivePick PickLargestFreeDrive() {
  DrivePick pick{0, L'C'};
  const uint32_t mask = platform::drives::LogicalDrives();
  for (wchar_t letter = L'C'; letter <= L'Z'; ++letter) {
    if (!(mask & (1u << (letter - L'A')))) continue;
    if (platform::drives::DriveType(letter) != platform::drives::kDriveFixed) continue;
    if (!IsNtfsOrRefs(letter) || IsUsbDrive(letter) || !TestDriveWritable(letter)) continue;
    auto free_bytes = platform::drives::FreeBytesAvailable(letter);
    if (!free_bytes) continue;
    if (*free_bytes >= pick.free_space) pick = DrivePick{*free_bytes, letter};
  }
  return pick;
}

std::optional<DrivePick> GetDiskMediaInfo(DiskMap& map, bool strict) {
  std::optional<DrivePick> best;
  for (const auto& [disk, letters] : map.disks) {
    auto media = platform::drives::PhysicalDiskMedia(disk);
    if (!media) continue;
    const bool solid_state = !media->seek_penalty && media->trim_enabled && media->rotation_rate < 2;
    if (!solid_state) continue;
    map.letters.insert(map.letters.end(), letters.begin(), letters.end());
    std::optional<DrivePick> disk_best;
    for (wchar_t letter : letters) {
      auto free_bytes = platform::drives::FreeBytesAvailable(letter);
      if (!free_bytes) continue;
      const uint64_t gib = *free_bytes >> 30;
      if (gib == 0) continue;
      if (!disk_best || gib > disk_best->free_space) disk_best = DrivePick{gib, letter};
    }
    if (!disk_best) continue;
    if (best && disk_best->free_space <= best->free_space) continue;
    if (strict && (IsUsbDrive(disk_best->letter) || !IsNtfsOrRefs(disk_best->letter))) continue;
    best = disk_best;
  }
  return best;
}

namespace {

// The drive letter of the root of a Windows path text ("C:\\..."), 0 when it has none.
wchar_t RootLetter(const std::wstring& path) {
  if (path.size() >= 2 && path[1] == L':' && std::iswalpha(path[0])) return path[0];
  return 0;
}

wchar_t UpperLetter(wchar_t c) { return (c >= L'a' && c <= L'z') ? c - L'a' + L'A' : c; }

}  // namespace

int GetVdiImageDiscType() {
  const int cached = g_vdi_disc_type.load();
  if (cached != -1) return cached;
  std::call_once(g_vdi_probe_once, [] { std::thread(ProbeVdiImageDiscType).detach(); });
  const std::wstring key = MultiInst::GetRegKey(ComponentType::Data);
  if (!win_util::RegHasQwordHklm(key, L"VDIImageDiscType")) return 0;
  const int value =
      static_cast<int>(win_util::RegReadQword(HKEY_LOCAL_MACHINE, key, L"VDIImageDiscType", 0));
  g_vdi_disc_type.store(value);
  return value;
}

void ProbeVdiImageDiscType() {
  DiskMap map = GetFixedDiskDriveMap();
  GetDiskMediaInfo(map, false);
  const wchar_t letter = UpperLetter(RootLetter(MultiInst::GetComponentVersionDir(ComponentType::Image)));
  uint64_t type = 0;
  for (wchar_t ssd : map.letters) {
    if (letter != 0 && UpperLetter(ssd) == letter) type = 1;
  }
  win_util::RegWriteQword(HKEY_LOCAL_MACHINE, MultiInst::GetRegKey(ComponentType::Data),
                          L"VDIImageDiscType", type);
}

void ProbeImageDiskBusType() {
  const wchar_t letter = RootLetter(MultiInst::GetComponentVersionDir(ComponentType::Image));
  uint32_t bus = 0;
  if (letter != 0) {
    // Opening "\\.\X:" for reading and writing needs administrator rights.
    if (win_util::IsElevated()) bus = platform::drives::VolumeBusType(letter).value_or(0);
  }
  g_disk_bus_type.store(bus);
}

uint32_t ImageDiskBusType() { return g_disk_bus_type.load(); }

}  // namespace sys_info

FixedDiskDriveMap GetFixedDiskDriveMap() {
  FixedDiskDriveMap map;
  const uint32_t mask = platform::drives::LogicalDrives();
  for (uint32_t i = 0; i < 32; ++i) {
    if (!(mask & (1u << i))) continue;
    const wchar_t letter = static_cast<wchar_t>(L'A' + i);
    if (platform::drives::DriveType(letter) != platform::drives::kDriveFixed) continue;
    auto number = platform::drives::VolumeDeviceNumber(letter);
    if (!number) continue;
    map.disks[*number].push_back(letter);
  }
  return map;
}
