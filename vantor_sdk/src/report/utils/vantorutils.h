// Small free functions of the analytics SDK: path normalising and folder creation (on Windows path
// texts), the executable's file name, UTF-8/wide conversion and the UTF-8 guard every report value
// passes (EnsureUtf8).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

// "/" becomes "\", and every run of backslashes becomes one.
void NormalizePath(std::wstring& path);
// Appends "\" unless the text already ends with one ("" becomes "\").
void AppendBackslash(std::wstring& path);
// Creates every missing folder of a Windows path text ("C:\a\b"; a host path "/a/b" counts as
// "Z:\a\b"). A path whose first separator comes before index 2 ("\a", "\\server\share") gives
// false without creating anything; folders made before a failure stay.
bool CreateDirectories(const std::wstring& path);
bool CreateDirectories(const wchar_t* path);
// Creates the folders above the last element.
bool CreateParentDirectories(const std::wstring& path);
// The user's roaming application-data folder (created), "" on failure.
std::wstring GetAppDataDir();
// The running executable's file name, extension included.
std::wstring GetModuleName();
// Length negative: up to the first NUL.
std::wstring Utf8ToWide(const char* text, int64_t length = -1);
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const wchar_t* text, int64_t length = -1);
std::string WideToUtf8(const std::wstring& text);
// Creates one folder (a Windows path; its parent must exist); true when it exists afterwards.
bool MakeFolder(const std::wstring& windows_path);
// True when the app key may name a file and a mutex: the settings check's rule for app keys
// (platform::IsAppKeyText: 1 to 64 letters, digits, "_" and "-").
bool IsSafeKey(const std::string& key);
// "%08lX-%04hX-%04hX-%02hhX%02hhX-%02hhX..." of 16 GUID bytes: 36 upper-case characters.
std::string FormatGuid(const uint8_t bytes[16]);
// A new GUID in that form, "" when none could be made.
std::string NewGuid();

}  // namespace utils

// A holder that only ever holds well-formed UTF-8 (lead bytes 0xC0/0xC1 accepted; encoded
// surrogates and values past U+10FFFF rejected).
class Utf8String {
 public:
  // Validates and stores; throws std::invalid_argument("Invalid UTF-8 string\n") and keeps the
  // previous text when the input is not valid.
  void Assign(const std::string& text);
  void Assign(const char* text);
  const std::string& str() const { return text_; }
  uint64_t count() const { return count_; }

  static bool IsValid(std::string_view text);
  static uint64_t CountCodePoints(std::string_view text);

 private:
  std::string text_;
  uint64_t count_ = 0;
};

// Valid UTF-8 comes back unchanged; other text is read in the machine's ANSI code page and
// converted; what cannot be made UTF-8 (or whose UTF-8 form needs more than 2 x (length + 1)
// bytes with its terminator) becomes "Invalid UTF-8 String".
std::string EnsureUtf8(const std::string& value);
