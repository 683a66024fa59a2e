// The display report: the adapters of the "Display Devices" section of the diagnostic text
// report that quorvas-dxdiag writes ("/t <file>", display_report_writer.h), the vendor classes of
// the OpenGL facts and of display hardware ids, and the small text tests they use. Nothing here keeps state between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// One adapter of the report. Each text is everything after the first colon of its line, not
// trimmed (it normally begins with a blank); the date is cut before its first comma.
struct DisplayCard {
  std::string cardName;
  std::string manufacturer;
  std::string driverVersion;
  std::string driverDate;
};

namespace util {

// True when `needle` occurs in `haystack`, ASCII letters compared without case (every other
// character as it is). An empty needle occurs everywhere; a longer needle never.
bool ContainsIgnoreCase(std::string_view haystack, std::string_view needle);
bool ContainsIgnoreCaseW(std::wstring_view haystack, std::wstring_view needle);
inline bool ContainsIgnoreCaseW(std::wstring_view haystack, const wchar_t* needle) {
  return ContainsIgnoreCaseW(haystack, std::wstring_view(needle ? needle : L""));
}

}  // namespace util

namespace display_report {

// Where the report of the running executable goes: the product's temporary folder (kind 0) and
// the executable's file name with every ".exe" replaced by "_", followed by "dxdiag.log".
std::wstring ReportFilePath();
// Reads the adapters of a report file (single-byte text, values converted to UTF-8). False, with
// an empty list, when the file cannot be opened.
bool ParseReportFile(const std::filesystem::path& host_path, std::vector<DisplayCard>* cards);

}  // namespace display_report
