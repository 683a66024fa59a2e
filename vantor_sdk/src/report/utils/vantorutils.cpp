/*
 * Normalises Windows-style path texts, creates folders along them, and converts text between UTF-8
 * and wide strings, mostly through platform helpers. Paths are first reduced to single
 * backslashes; CreateDirectories then walks each prefix that ends at a separator and creates the
 * ones that are not folders yet. Utf8String validates UTF-8 byte by byte before storing text and
 * its code-point count. EnsureUtf8 uses it to keep valid input, retry invalid input as ANSI
 * code-page text, and otherwise fall back to a fixed placeholder.
 */
#include "report/utils/vantorutils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/util/text_encoding.h"
#include "common/util/win_util.h"
#include "platform/base/guid.h"
#include "platform/files/root.h"
#include "platform/files/settings.h"
#include "platform/files/special_folders.h"
#include "platform/base/text.h"

namespace utils {

void NormalizePath(std::wstring& path) {
  for (wchar_t& c : path) {
    // The first pass turns every slash into a backslash, so the second pass can collapse mixed
    // runs. For example, "C:/\a//b" becomes "C:\a\b".
    if (c == L'/') c = L'\\';
  }
  std::wstring out;
  out.reserve(path.size());
  for (wchar_t c : path) {
    // Leading runs collapse too, so a UNC start "\\server" becomes "\server".
    if (c == L'\\' && !out.empty() && out.back() == L'\\') continue;
    out.push_back(c);
  }
  path.swap(out);
}

void AppendBackslash(std::wstring& path) {
  if (path.empty() || path.back() != L'\\') path.push_back(L'\\');
}

namespace {

bool IsFolder(const std::wstring& windows_path) {
  std::error_code ec;
  // The error_code overload never throws; a path that cannot be checked counts as not a folder.
  return std::filesystem::is_directory(platform::HostPath(windows_path), ec);
}

}  // namespace

bool MakeFolder(const std::wstring& windows_path) {
  // Its mode set on its descriptor whatever the umask (0700 in the profile), never through a link.
  return platform::MakeFolders(windows_path);
}

bool CreateDirectories(const wchar_t* path) {
  if (path == nullptr) return false;
  // A null pointer gives false without touching the file system.
  return CreateDirectories(std::wstring(path));
}

bool CreateDirectories(const std::wstring& path) {
  std::wstring text = path;
  // A host path ("/tmp/x", not "//x") is the Z: drive's path.
  if (text.size() >= 1 && text[0] == L'/' && (text.size() < 2 || text[1] != L'/')) {
    // For example, "/tmp/x" becomes "Z:/tmp/x", then "Z:\tmp\x\" after normalising and appending
    // the backslash.
    text = L"Z:" + text;
  }
  NormalizePath(text);
  const size_t first = text.find(L'\\');
  // Rejects texts whose first separator comes at index 0 or 1, such as "\a" or "a\b". A text with
  // no separator at all, such as a bare "C:", is rejected as well.
  if (first == std::wstring::npos || first < 2) return false;
  // The trailing backslash makes the last element one more prefix for the loop below.
  AppendBackslash(text);
  // For "Z:\tmp\x\" the prefixes are "Z:", "Z:\tmp" and "Z:\tmp\x", each ending just before a
  // separator.
  for (size_t pos = text.find(L'\\'); pos != std::wstring::npos; pos = text.find(L'\\', pos + 1)) {
    const std::wstring part = text.substr(0, pos);
    if (part.size() == 2 && part[1] == L':') {
      // The drive root exists on a real machine; the emulated drive's folder is made on demand.
      platform::MakeFolders(part + L"\\");
      continue;
    }
    // Existing folders are skipped, and the first folder that cannot be created stops the walk.
    if (!IsFolder(part) && !MakeFolder(part)) return false;
  }
  return true;
}

bool CreateParentDirectories(const std::wstring& path) {
  std::wstring text = path;
  if (text.size() >= 1 && text[0] == L'/' && (text.size() < 2 || text[1] != L'/')) {
    text = L"Z:" + text;
  }
  NormalizePath(text);
  const size_t last = text.rfind(L'\\');
  if (last == std::wstring::npos) return false;
  // For example, "C:\a\b.txt" leaves "C:\a". A file directly in a drive root leaves only "C:",
  // which has no separator, so CreateDirectories returns false.
  text.resize(last);
  if (text.empty()) return false;
  return CreateDirectories(text);
}

std::wstring GetAppDataDir() {
  std::wstring dir = platform::SpecialFolderPath(platform::Csidl::kAppData, true);
  // Creation is attempted only when the folder is missing, and its result is not checked; the path
  // comes back either way.
  if (!dir.empty() && !IsFolder(dir)) CreateDirectories(dir);
  return dir;
}

std::wstring GetModuleName() { return win_util::GetExeName(); }

std::wstring Utf8ToWide(const char* text, int64_t length) {
  if (text == nullptr) return std::wstring();
  // A negative length measures up to the first NUL, while a given length may include NUL
  // characters.
  const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  return platform::FromUtf8(std::string_view(text, n));
}

std::wstring Utf8ToWide(const std::string& text) { return platform::FromUtf8(text); }

std::string WideToUtf8(const wchar_t* text, int64_t length) {
  if (text == nullptr) return std::string();
  const size_t n = length < 0 ? std::wcslen(text) : static_cast<size_t>(length);
  return platform::ToUtf8(std::wstring_view(text, n));
}

std::string WideToUtf8(const std::wstring& text) { return platform::ToUtf8(text); }

bool IsSafeKey(const std::string& key) { return platform::IsAppKeyText(key); }

std::string FormatGuid(const uint8_t b[16]) { return platform::FormatGuid(b); }

std::string NewGuid() {
  const auto bytes = platform::NewGuid();
  // The 16 bytes are formatted only when platform::NewGuid produced them.
  return bytes ? platform::FormatGuid(bytes->data()) : std::string();
}

}  // namespace utils

bool Utf8String::IsValid(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  // Checks that byte at exists and lies in [lo, hi]; by default this is the continuation range
  // 0x80..0xBF.
  auto cont = [&](size_t at, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return at < n && p[at] >= lo && p[at] <= hi;
  };
  while (i < n) {
    const unsigned char c = p[i];
    if (c <= 0x7F) {
      i += 1;
    } else if (c >= 0xC0 && c <= 0xDF) {
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // These bounds on the second byte reject overlong three-byte forms after 0xE0 and encoded
      // surrogates after 0xED.
      const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
      const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
      if (!cont(i + 1, lo, hi) || !cont(i + 2)) return false;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      // These bounds on the second byte reject overlong four-byte forms after 0xF0 and values
      // above U+10FFFF after 0xF4.
      const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
      const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
      if (!cont(i + 1, lo, hi) || !cont(i + 2) || !cont(i + 3)) return false;
      i += 4;
    } else {
      // A stray continuation byte (0x80..0xBF) or a lead byte from 0xF5 up ends the check here.
      return false;
    }
  }
  return true;
}

uint64_t Utf8String::CountCodePoints(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  uint64_t count = 0;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = p[i];
    // Counts one per lead byte and skips by the length that byte announces, without checking
    // continuation bytes. This is correct only for text that passed IsValid, as in Assign.
    if ((c & 0xF8) == 0xF0) {
      i += 4;
    } else if ((c & 0xF0) == 0xE0) {
      i += 3;
    } else if ((c & 0xE0) == 0xC0) {
      i += 2;
    } else {
      i += 1;
    }
    ++count;
  }
  return count;
}

void Utf8String::Assign(const std::string& text) {
  // Validation happens before any member changes, so a throw leaves both the text and the count as
  // they were.
  if (!IsValid(text)) throw std::invalid_argument("Invalid UTF-8 string\n");
  text_ = text;
  count_ = CountCodePoints(text_);
}

// A null pointer is treated as the empty text.
void Utf8String::Assign(const char* text) { Assign(std::string(text ? text : "")); }

std::string EnsureUtf8(const std::string& value) {
  if (value.empty()) return value;
  Utf8String holder;
  try {
    // Invalid input throws and leaves count() at 0, which the next test reads as "not UTF-8".
    holder.Assign(value);
  } catch (...) {
  }
  // The value is not empty here, so a count of zero means the UTF-8 check failed.
  if (holder.count() != 0) return value;

  // Text in the machine's ANSI code page: the bytes with their terminator, to UTF-8 into a buffer
  // of 2 x (length + 1) bytes; a conversion that fails or does not fit leaves the empty text.
  std::string converted;
  // The terminator is converted along with the text, so the UTF-8 result ends with a NUL.
  const std::string with_nul = value + '\0';
  const std::wstring wide = sys_info::AnsiToWide(with_nul);
  if (!wide.empty()) {
    std::string utf8 = platform::ToUtf8(wide);  // includes the terminator
    // For example, a 3-byte value allows at most 8 UTF-8 bytes including the terminator; a longer
    // result leaves converted empty.
    if (utf8.size() <= 2 * (value.size() + 1)) {
      // Copying through c_str stops at the first NUL, which drops the terminator and anything
      // after an embedded NUL.
      converted.assign(utf8.c_str());  // up to the first NUL
    }
  }
  Utf8String result;
  try {
    result.Assign(converted);
  } catch (...) {
  }
  // An empty or invalid conversion leaves the count at 0 and gives the placeholder text.
  if (result.count() == 0) return "Invalid UTF-8 String";
  return result.str();
}
