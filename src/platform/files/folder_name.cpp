/*
 * Checks a Windows path of the form "X:\a\b" for names Windows would refuse, returning the first
 * reason found as one line of text, or "" when every element passes. FolderPathProblem first
 * checks the drive letter, colon and separator, then splits the rest at either "\" or "/" and
 * hands each non-empty element to NameProblem. NameProblem tests, in order, for forbidden
 * characters, a trailing dot or space, a device name, the UTF-16 length and the UTF-8 byte length.
 */
#include "platform/files/folder_name.h"

#include <array>
#include <cstdint>
#include <cwctype>
#include <string>

#include "platform/base/text.h"

namespace platform {
namespace {

constexpr size_t kMaxShownBytes = 200;
constexpr size_t kMaxNameUnits = 255;  // Windows: UTF-16 code units in one name
constexpr size_t kMaxNameBytes = 255;  // the host disk: bytes of UTF-8 in one name

std::string Shown(std::wstring_view name) { return "\"" + LogSafeText(ToUtf8(name), kMaxShownBytes) + "\""; }

// A device name: the part before the first dot (spaces before it dropped), ignoring case.
bool IsDeviceName(std::wstring_view name) {
  // Only the text before the first dot counts, with its trailing spaces dropped: "nul .txt" gives
  // "nul ", then "NUL", and is refused; "COM1.log" gives "COM1".
  std::wstring base(name.substr(0, name.find(L'.')));
  while (!base.empty() && base.back() == L' ') base.pop_back();
  for (wchar_t& c : base) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  static constexpr std::array<std::wstring_view, 4> kPlain = {L"CON", L"PRN", L"AUX", L"NUL"};
  for (std::wstring_view device : kPlain) {
    if (base == device) return true;
  }
  // COM and LPT with a digit 0-9 or a superscript one, two or three.
  if (base.size() != 4 || (base.compare(0, 3, L"COM") != 0 && base.compare(0, 3, L"LPT") != 0)) return false;
  const wchar_t n = base[3];
  return (n >= L'0' && n <= L'9') || n == L'\u00B9' || n == L'\u00B2' || n == L'\u00B3';
}

// A name's length as Windows counts it (UTF-16 code units).
size_t Utf16Length(std::wstring_view name) {
  size_t units = 0;
  // A wchar_t above 0xFFFF becomes a surrogate pair in UTF-16, so it counts twice: "a" plus one
  // emoji gives 1 + 2 = 3 units.
  for (const wchar_t c : name) units += static_cast<uint32_t>(c) > 0xFFFF ? 2 : 1;
  return units;
}

// The name must not be empty, since back() is read below; FolderPathProblem skips empty elements
// before calling this.
std::string NameProblem(std::wstring_view name) {
  for (const wchar_t c : name) {
    if (c < 0x20) return "the name " + Shown(name) + " holds a control character, which Windows does not allow in a name";
    if (std::wstring_view(L"\"<>|?*:").find(c) != std::wstring_view::npos) {
      return "the name " + Shown(name) + " holds '" + ToUtf8(std::wstring(1, c)) +
             "', which Windows does not allow in a name";
    }
  }
  // Checked only after the character scan, so a name holding both a forbidden character and a
  // trailing dot reports the character.
  if (name.back() == L'.') return "the name " + Shown(name) + " ends with a dot, which Windows drops";
  if (name.back() == L' ') return "the name " + Shown(name) + " ends with a space, which Windows drops";
  if (IsDeviceName(name)) return "the name " + Shown(name) + " is kept by Windows for a device";
  if (Utf16Length(name) > kMaxNameUnits) {
    return "the name " + Shown(name) + " is longer than the " + std::to_string(kMaxNameUnits) +
           " characters Windows allows in a name";
  }
  if (ToUtf8(name).size() > kMaxNameBytes) {
    return "the name " + Shown(name) + " is longer than the " + std::to_string(kMaxNameBytes) +
           " bytes a name on the disk can take";
  }
  return std::string();
}

}  // namespace

std::string FolderPathProblem(std::wstring_view path) {
  const bool letter = !path.empty() && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
  // "C:" fails the size test, and "CC:\x" fails the colon test; "C:\" passes and has no elements,
  // so it gives "".
  if (!letter || path.size() < 3 || path[1] != L':' || (path[2] != L'\\' && path[2] != L'/')) {
    return "the folder " + Shown(path) + " is not a full path on a drive";
  }
  std::wstring_view rest = path.substr(3);
  while (!rest.empty()) {
    const size_t end = rest.find_first_of(L"\\/");
    const std::wstring_view name = rest.substr(0, end);
    // Doubled or trailing separators ("C:\a\\b\") give empty elements, which are skipped rather
    // than refused.
    if (!name.empty()) {
      if (std::string problem = NameProblem(name); !problem.empty()) return problem;
    }
    if (end == std::wstring_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::string();
}

}  // namespace platform
