/*
 * Runs the display report program and reads its text output into DisplayCard records. It also
 * provides ASCII case-insensitive substring helpers and a vendor classifier. ParseDxdiag builds
 * the report path in the product temp folder, runs the program with "/t <path>" and waits without
 * a time limit. ParseReportFile then scans the file: it skips lines until one contains "Display
 * Devices", and each "Card name:" opens a card. The following fields fill that card, "Driver
 * Date/Size:" appends it, and "Sound Devices" ends the scan.
 */
#include "common/probe/display_report.h"

#include <fstream>

#include "common/probe/display_report_writer.h"
#include "common/probe/graphic_info.h"
#include "common/util/process_util.h"
#include "common/util/product_env.h"
#include "common/util/string_util.h"
#include "common/util/text_encoding.h"
#include "common/util/win_util.h"
#include "platform/files/root.h"
#include "platform/files/settings.h"
#include "platform/base/text.h"

namespace util {
namespace {

template <typename Char>
Char LowerAscii(Char c) {
  // Only A..Z are lowered; all other characters are compared as they are.
  return (c >= Char('A') && c <= Char('Z')) ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}

template <typename Char>
bool Contains(std::basic_string_view<Char> haystack, std::basic_string_view<Char> needle) {
  // An empty needle matches any haystack. Every start position is compared character by character.
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  for (size_t start = 0; start + needle.size() <= haystack.size(); ++start) {
    size_t i = 0;
    while (i < needle.size() && LowerAscii(haystack[start + i]) == LowerAscii(needle[i])) ++i;
    if (i == needle.size()) return true;
  }
  return false;
}

}  // namespace

bool ContainsIgnoreCase(std::string_view haystack, std::string_view needle) {
  return Contains<char>(haystack, needle);
}

bool ContainsIgnoreCaseW(std::wstring_view haystack, std::wstring_view needle) {
  return Contains<wchar_t>(haystack, needle);
}

}  // namespace util

namespace display_report {
namespace {

// Everything after the first colon of the line.
std::wstring ValueOf(const std::wstring& line) {
  const size_t colon = line.find(L':');
  // The value keeps its leading blank: "Card name: X" gives " X".
  return colon == std::wstring::npos ? std::wstring() : line.substr(colon + 1);
}

}  // namespace

std::wstring ReportFilePath() {
  std::wstring folder = MultiInst::GetTempDir(0);
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
  // Every ".exe" in the name is replaced, case-sensitively: "setup.exe" gives "setup_", and the
  // file becomes "setup_dxdiag.log".
  const std::wstring name = util::ReplaceAllW(win_util::GetExeFileName(), L".exe", L"_");
  return folder + name + L"dxdiag.log";
}

bool ParseReportFile(const std::filesystem::path& host_path, std::vector<DisplayCard>* cards) {
  cards->clear();
  std::ifstream in(host_path, std::ios::binary);
  if (!in) return false;
  std::string raw;
  bool in_section = false;
  bool in_card = false;
  DisplayCard record;  // not reset between cards
  while (std::getline(in, raw)) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::wstring line;
    line.reserve(raw.size());
    // Each byte becomes one wide character of the same value, so only ASCII text survives the
    // UTF-8 conversion unchanged.
    for (char c : raw) line.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    if (!in_section) {
      if (util::ContainsIgnoreCaseW(line, L"Display Devices")) in_section = true;
      continue;
    }
    // A line takes the first keyword that matches in this order. Manufacturer and driver fields
    // that come before any "Card name:" are ignored through in_card.
    if (util::ContainsIgnoreCaseW(line, L"Card name:")) {
      record.cardName = sys_info::WideToUtf8(ValueOf(line));
      in_card = true;
    } else if (util::ContainsIgnoreCaseW(line, L"Manufacturer:")) {
      if (in_card) record.manufacturer = sys_info::WideToUtf8(ValueOf(line));
    } else if (util::ContainsIgnoreCaseW(line, L"Driver Version:")) {
      if (in_card) record.driverVersion = sys_info::WideToUtf8(ValueOf(line));
    } else if (util::ContainsIgnoreCaseW(line, L"Driver Date/Size:")) {
      if (in_card) {
        std::wstring value = ValueOf(line);
        // Only the text before the first comma is kept as the date.
        value = value.substr(0, value.find(L','));
        record.driverDate = sys_info::WideToUtf8(value);
        cards->push_back(record);
        in_card = false;
      }
    } else if (util::ContainsIgnoreCaseW(line, L"Sound Devices")) {
      break;
    }
  }
  // The result is true whenever the file opened, even when no card was found.
  return true;
}

}  // namespace display_report

void GraphicInfoDetector::ParseDxdiag(std::vector<DisplayCard>& cards) {
  cards.clear();
  const std::wstring path = display_report::ReportFilePath();
  // The setting names another report program (a path or a bare name), for tests.
  const std::string setting = platform::TextSetting("/display_report/program").value_or("");
  const std::wstring program =
      setting.empty() ? std::wstring(display_report::kReportProgram) : platform::FromUtf8(setting);
  const uint32_t result = util::ShellExecuteAndWait(program, L"/t " + path, true, L"",
                                                    util::SW_SHOWNORMAL, util::kInfinite);
  // A non-zero result from the program leaves `cards` empty, since it was cleared above.
  if (result != 0) return;
  display_report::ParseReportFile(platform::HostPath(path), &cards);
}

std::string GraphicInfoDetector::ClassifyVendor(const std::string& vendor,
                                                const std::string& renderer) {
  const std::string s = vendor + " " + renderer;
  auto has = [&s](const char* word) { return s.find(word) != std::string::npos; };
  // These are case-sensitive substring tests of "vendor renderer" in a fixed order, and the first
  // match wins: "AMD" with "Radeon" gives "AMD" before any Intel check. Only "Microsoft" ignores
  // case.
  if (has("NVIDIA")) return "NVIDIA";
  if (has("AMD") || has("ATI") || has("Radeon")) return "AMD";
  if (has("Intel")) return "Intel";
  if (has("Qualcomm")) return "Qualcomm";
  if (util::ContainsIgnoreCase(s, "Microsoft")) return "Microsoft";
  return "UNKNOWN";
}
