/*
 * Builds the "Display Devices" section of the text report from the PCI display adapters and writes
 * it to a file. BuildReport lists the adapters, picks the one that drives the X display with
 * XAdapter, and hands each one to Card, which appends its label lines through Line. Only that one
 * adapter gets the X screen's monitors and modes. Every name-like value passes through Clean
 * before it reaches a line, so it stays on one line and cannot carry a marker word. WriteReport
 * queries the X display, builds the whole text and writes it in one piece.
 */
#include "common/probe/display_report_writer.h"

#include <fstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "common/probe/pci_display.h"
#include "common/util/text_encoding.h"

namespace display_report {
namespace {
namespace fs = std::filesystem;

// Values are cut to this many characters before cleaning, so a marker can only be found inside the
// first 256.
constexpr size_t kMaxValue = 256;

// The words the report's reader looks for; a value never carries one whole.
constexpr std::wstring_view kMarkers[] = {L"card name:", L"manufacturer:", L"driver version:",
                                          L"driver date/size:", L"sound devices",
                                          L"display devices"};

// Only 'A'..'Z' are lowered, matching the ASCII-only case rule of the report's reader.
wchar_t LowerAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c; }

// One value as it goes into the report: one line, bounded, single-byte, no marker word.
std::string Clean(std::wstring_view text) {
  std::wstring value(text.substr(0, kMaxValue));
  for (wchar_t& c : value) {
    if (c < 0x20 || c == 0x7F) c = L' ';
  }
  std::wstring lower(value.size(), L'\0');
  for (size_t i = 0; i < value.size(); ++i) lower[i] = LowerAscii(value[i]);
  for (std::wstring_view marker : kMarkers) {
    // The search runs on the lowered copy, so "Card Name:" is found as well; replacing the
    // marker's last character (its colon, or the final 's') in both copies keeps them aligned. For
    // example, "x card name: y" becomes "x card name_ y".
    for (size_t at = lower.find(marker); at != std::wstring::npos; at = lower.find(marker, at + 1)) {
      value[at + marker.size() - 1] = L'_';
      lower[at + marker.size() - 1] = L'_';
    }
  }
  std::string bytes;
  bytes.reserve(value.size());
  // Characters up to 0xFF map to one byte each (Latin-1); any other character becomes '?'.
  for (wchar_t c : value) bytes.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
  return bytes;
}

std::string Clean(const std::string& utf8) { return Clean(sys_info::Utf8ToWide(utf8)); }

// The label is right-aligned in 20 columns, so "Card name" gets 11 leading blanks. The value then
// starts after ": ", which is why parsed values begin with a blank.
void Line(std::string* out, std::string_view label, const std::string& value) {
  *out += fmt::format("{:>20}: {}\r\n", label, value);
}

// For example, 1920, 1080, 24 and 60 give "1920 x 1080 (24 bit) (60Hz)"; a zero depth or rate
// drops its part.
std::string Mode(int width, int height, int depth, int refresh_hz) {
  std::string text = fmt::format("{} x {}", width, height);
  if (depth > 0) text += fmt::format(" ({} bit)", depth);
  if (refresh_hz > 0) text += fmt::format(" ({}Hz)", refresh_hz);
  return text;
}

// The adapter that drives the X display: the one the firmware booted with, else the first.
size_t XAdapter(const std::vector<fs::path>& devices) {
  for (size_t i = 0; i < devices.size(); ++i) {
    if (pci::ReadHex(devices[i] / "boot_vga") == 1u) return i;
  }
  // Also 0 for an empty list; BuildReport then loops over nothing, so the index is never used.
  return 0;
}

void Card(std::string* out, const fs::path& device, const platform::screen::DisplayInfo* x_display) {
  const auto vendor = pci::ReadHex(device / "vendor");
  const auto id = pci::ReadHex(device / "device");
  std::wstring name, maker, key;
  if (vendor && id) {
    name = pci::DeviceName(*vendor, *id);
    maker = pci::VendorName(*vendor);
    // The subsystem device id comes before the subsystem vendor id. A missing subsystem or
    // revision file prints zeros, for example "VEN_10DE&DEV_1B80&SUBSYS_00000000&REV_00".
    key = fmt::format(L"Enum\\PCI\\VEN_{:04X}&DEV_{:04X}&SUBSYS_{:04X}{:04X}&REV_{:02X}", *vendor,
                      *id, pci::ReadHex(device / "subsystem_device").value_or(0) & 0xFFFF,
                      pci::ReadHex(device / "subsystem_vendor").value_or(0) & 0xFFFF,
                      pci::ReadHex(device / "revision").value_or(0) & 0xFF);
  }
  Line(out, "Card name", name.empty() ? "Unknown" : Clean(name));
  Line(out, "Manufacturer", maker.empty() ? "Unknown" : Clean(maker));
  Line(out, "Chip type", name.empty() ? "Unknown" : Clean(name));
  Line(out, "Device Key", key.empty() ? "Unknown" : Clean(key));
  // The memory is shown in whole MiB, with the remainder dropped: 8589934592 bytes prints "8192
  // MB".
  if (const uint64_t memory = pci::AdapterMemoryBytes(device); memory != 0) {
    Line(out, "Display Memory", fmt::format("{} MB", memory >> 20));
  }
  if (x_display) {
    for (const platform::screen::Monitor& monitor : x_display->monitors) {
      Line(out, "Monitor Name", Clean(monitor.output));
      Line(out, "Current Mode",
           Mode(monitor.width, monitor.height, x_display->depth, monitor.refresh_hz));
      if (monitor.native_width > 0 && monitor.native_height > 0) {
        Line(out, "Native Mode", Mode(monitor.native_width, monitor.native_height, 0, 0));
      }
    }
    // The screen-wide mode stands in only when no monitor was listed; it has no refresh rate.
    if (x_display->monitors.empty()) {
      Line(out, "Current Mode", Mode(x_display->width, x_display->height, x_display->depth, 0));
    }
  }
  const pci::DriverFacts driver = pci::KernelDriverFacts(device);
  Line(out, "Driver Name", driver.module.empty() ? "Unknown" : Clean(driver.module));
  Line(out, "Driver Version", driver.version.empty() ? "Unknown" : Clean(driver.version));
  // The month, day and year are printed unpadded. The size follows the comma, so the reader's date
  // cut keeps only the date part.
  const std::string date = driver.year != 0
                               ? fmt::format("{}/{}/{}", driver.month, driver.day, driver.year)
                               : std::string("Unknown");
  Line(out, "Driver Date/Size", fmt::format("{}, {} bytes", date, driver.size_bytes));
  *out += "\r\n";
}

}  // namespace

std::string BuildReport(const std::optional<platform::screen::DisplayInfo>& x_display) {
  std::string out = "---------------\r\nDisplay Devices\r\n---------------\r\n";
  const std::vector<fs::path> devices = pci::DisplayDevices();
  const size_t x_adapter = XAdapter(devices);
  for (size_t i = 0; i < devices.size(); ++i) {
    Card(&out, devices[i], (x_display && i == x_adapter) ? &*x_display : nullptr);
  }
  return out;
}

bool WriteReport(const fs::path& file) {
  const std::string text = BuildReport(platform::screen::QueryDisplay());
  // Binary mode keeps the "\r\n" line ends byte for byte; trunc drops any older report.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing before the check makes a failed final flush show up in the stream state, so the result
  // is false.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace display_report
