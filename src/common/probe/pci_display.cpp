/*
 * Lists the PCI functions under the sysfs tree rooted by SysRootPath and keeps those whose class
 * has the display base class. For one adapter it then looks up vendor and device names in the
 * first readable pci.ids file, the bound driver's module, version and size plus the kernel build
 * date, and the adapter memory from the VRAM attribute or the resource table. ReadSmall, FirstLine
 * and ParseHex64 bound every read and reject malformed text, so an absent or odd file yields an
 * empty value rather than an error.
 */
#include "common/probe/pci_display.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/util/text_encoding.h"
#include "platform/files/sys_root.h"

namespace pci {
namespace {
namespace fs = std::filesystem;

constexpr size_t kSmallFileLimit = 64 * 1024;   // sysfs attributes are a page at most
constexpr size_t kPciIdsLineLimit = 4096;
constexpr size_t kDeviceLimit = 4096;           // PCI functions looked at, at most

// At most `limit` bytes of a file; none when it cannot be read.
std::optional<std::string> ReadSmall(const fs::path& file, size_t limit = kSmallFileLimit) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // The buffer is filled up to the limit and then shrunk to the bytes actually read. Reaching end
  // of file sets failbit but not badbit, so a short file still succeeds.
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

std::string FirstLine(const fs::path& file) {
  std::string line = ReadSmall(file).value_or(std::string());
  // With no newline, find gives npos and substr keeps the whole text.
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::optional<uint64_t> ParseHex64(const std::string& word) {
  const char* text = word.c_str();
  // The prefix is skipped only when something follows it. A bare "0x" is parsed as digits and
  // fails on the 'x'.
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) text += 2;
  // More than 16 hex digits could overflow 64 bits, so they are rejected, even when they are
  // leading zeros.
  if (*text == '\0' || std::strlen(text) > 16) return std::nullopt;
  uint64_t value = 0;
  for (const char* p = text; *p; ++p) {
    const char c = *p;
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    // Each digit shifts in four bits: "0x0300" gives 0x300.
    value = (value << 4) | static_cast<uint64_t>(digit);
  }
  return value;
}

// Walks pci.ids to the line of `vendor`: with `want_vendor` answers that line's name, else the
// name that `on_device` takes from one of the vendor's device lines ("" when none does).
template <typename OnDevice>
std::wstring FindInPciIds(uint32_t vendor, OnDevice on_device, bool want_vendor) {
  // The first file that opens is the only one searched. Its result, found or not, is returned at
  // the end of the loop body.
  for (const char* file : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
    std::ifstream in(platform::SysRootPath(file));
    if (!in) continue;
    // Vendor lines begin with four lowercase hex digits and two spaces. Vendor 0x10DE, for
    // example, matches lines starting "10de  ".
    const std::string vendor_hex = fmt::format("{:04x}  ", vendor);
    std::string line;
    bool in_vendor = false;
    while (in) {
      line.clear();
      // One line, bounded: an overlong line is cut and its rest skipped.
      char c;
      // Reads up to the newline. Characters past the limit are consumed but dropped.
      while (in.get(c) && c != '\n') {
        if (line.size() < kPciIdsLineLimit) line.push_back(c);
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      // An unindented line starts a new vendor or class block. Once inside the wanted vendor, the
      // next such line ends the search.
      if (line[0] != '\t') {
        if (in_vendor) break;
        in_vendor = line.rfind(vendor_hex, 0) == 0;
        if (in_vendor && want_vendor) return sys_info::Utf8ToWide(line.substr(vendor_hex.size()));
        continue;
      }
      if (in_vendor) {
        std::wstring name;
        if (on_device(line, &name)) return name;
      }
    }
    return std::wstring();
  }
  return std::wstring();
}

}  // namespace

std::optional<uint32_t> ReadHex(const fs::path& file) {
  std::istringstream words(ReadSmall(file).value_or(std::string()));
  std::string word, extra;
  // Exactly one word is accepted: "0x0300 extra" is rejected.
  if (!(words >> word) || (words >> extra)) return std::nullopt;
  const auto value = ParseHex64(word);
  // Values above 32 bits are rejected rather than truncated.
  if (!value || *value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

std::vector<fs::path> DisplayDevices() {
  std::vector<fs::path> paths;
  std::error_code ec;
  fs::directory_iterator it(platform::SysRootPath("/sys/bus/pci/devices"), ec);
  if (ec) return paths;
  size_t seen = 0;
  // At most kDeviceLimit entries are examined. An iteration error stops the scan but keeps what
  // was already found.
  for (; it != fs::directory_iterator() && seen < kDeviceLimit; it.increment(ec), ++seen) {
    if (ec) break;
    const auto pci_class = ReadHex(it->path() / "class");
    // The class value is 24 bits with the base class in the top byte. 0x030000 and 0x038000 both
    // shift to 0x03.
    if (pci_class && (*pci_class >> 16) == 0x03) paths.push_back(it->path());
  }
  // Sorting the paths orders them by slot name, such as "0000:01:00.0" before "0000:02:00.0".
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::wstring VendorName(uint32_t vendor) {
  // The callback never matches, so only the vendor line's own name can come back.
  return FindInPciIds(vendor, [](const std::string&, std::wstring*) { return false; }, true);
}

std::wstring DeviceName(uint32_t vendor, uint32_t device) {
  // Device lines start with one tab and then the id. Subsystem lines start with two tabs, so they
  // never match this prefix.
  const std::string device_hex = fmt::format("\t{:04x}  ", device);
  return FindInPciIds(
      vendor,
      [&device_hex](const std::string& line, std::wstring* name) {
        if (line.rfind(device_hex, 0) != 0) return false;
        *name = sys_info::Utf8ToWide(line.substr(device_hex.size()));
        return true;
      },
      false);
}

DriverFacts KernelDriverFacts(const fs::path& device) {
  DriverFacts facts;
  std::error_code ec;
  // Without a driver symlink no driver is bound, and every fact stays empty.
  if (fs::symlink_status(device / "driver", ec).type() != fs::file_type::symlink) return facts;
  const fs::path module = fs::read_symlink(device / "driver" / "module", ec);
  std::string version;
  if (!ec && !module.filename().empty()) {
    const fs::path module_dir = platform::SysRootPath("/sys/module") / module.filename();
    facts.module = sys_info::Utf8ToWide(module.filename().string());
    version = FirstLine(module_dir / "version");
    const std::string size = FirstLine(module_dir / "coresize");
    // At most 19 digits keeps the value below 10^19, so stoull cannot exceed the 64-bit range.
    if (!size.empty() && size.size() <= 19 &&
        std::all_of(size.begin(), size.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      facts.size_bytes = std::stoull(size);
    }
  } else {
    // A driver built into the kernel has no module link: the driver's own name stands for it.
    const fs::path driver = fs::read_symlink(device / "driver", ec);
    if (!ec) facts.module = sys_info::Utf8ToWide(driver.filename().string());
  }
  // The kernel release stands in when the module declares no version or has no module link.
  if (version.empty()) version = FirstLine(platform::SysRootPath("/proc/sys/kernel/osrelease"));
  facts.version = sys_info::Utf8ToWide(version);
  const std::string build = FirstLine(platform::SysRootPath("/proc/sys/kernel/version"));
  // Tries each '(' in the kernel version text. Groups that do not scan as year-month-day are
  // skipped, and the first one that does, within the checked ranges, wins.
  for (size_t at = build.find('('); at != std::string::npos; at = build.find('(', at + 1)) {
    int year = 0, month = 0, day = 0;
    char close = 0;
    // The fourth conversion must read ')', so a date followed by other text inside the parentheses
    // is refused.
    if (std::sscanf(build.c_str() + at, "(%4d-%2d-%2d%c", &year, &month, &day, &close) == 4 &&
        close == ')' && year >= 1970 && month >= 1 && month <= 12 && day >= 1 && day <= 31) {
      facts.year = year;
      facts.month = month;
      facts.day = day;
      break;
    }
  }
  return facts;
}

uint64_t AdapterMemoryBytes(const fs::path& device) {
  const std::string vram = FirstLine(device / "mem_info_vram_total");
  if (!vram.empty() && vram.size() <= 19 &&
      std::all_of(vram.begin(), vram.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const uint64_t bytes = std::stoull(vram);
    // A VRAM total of 0 falls through to the resource table.
    if (bytes != 0) return bytes;
  }
  // Each resource line holds start, end and flags in hex. Only prefetchable memory windows count.
  constexpr uint64_t kMemory = 0x200, kPrefetch = 0x2000;  // IORESOURCE_MEM, IORESOURCE_PREFETCH
  std::istringstream lines(ReadSmall(device / "resource").value_or(std::string()));
  std::string line;
  uint64_t largest = 0;
  // At most 64 lines are read.
  for (int n = 0; n < 64 && std::getline(lines, line); ++n) {
    std::istringstream words(line);
    std::string start_text, end_text, flags_text;
    if (!(words >> start_text >> end_text >> flags_text)) continue;
    const auto start = ParseHex64(start_text), end = ParseHex64(end_text), flags = ParseHex64(flags_text);
    // Lines with end not above start, such as an unused "0x0 0x0 0x0" entry, are skipped.
    if (!start || !end || !flags || *end <= *start) continue;
    if ((*flags & kMemory) == 0 || (*flags & kPrefetch) == 0) continue;
    // The window is inclusive: start 0xe0000000 and end 0xefffffff give 0x10000000 bytes (256
    // MiB).
    largest = std::max(largest, *end - *start + 1);
  }
  return largest;
}

}  // namespace pci
