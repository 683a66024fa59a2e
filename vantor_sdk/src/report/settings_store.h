// The analytics settings store: a process-wide read-through cache over the SDK's two per-user ini
// files, "<AppData>\Halcyte\VantorConfig\<app key>.ini" (the per-executable event counter) and
// "<AppData>\Halcyte\QxConfig\<app key>.ini" (the Qx time stamp). A value is read from disk only
// the first time it is asked for; every flush writes every cached value back.
#pragma once

#include <map>
#include <mutex>
#include <string>

class IniStore {
 public:
  static IniStore& Instance();

  // The cached value, or the value read from the file (then cached; an absent key caches the
  // default). At most 258 characters come from the file.
  std::wstring Get(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                   const std::wstring& default_value);
  // Puts the value into the cache only.
  void Set(const std::wstring& file, const std::wstring& section, const std::wstring& key,
           const std::wstring& value);
  // Writes every cached value to its file. An empty file path is never written.
  void Flush();
  // Forgets every cached value. Only for tests.
  void ClearForTesting();

 private:
  IniStore() = default;
  std::mutex mutex_;
  std::map<std::wstring, std::map<std::wstring, std::map<std::wstring, std::wstring>>> cache_;
};

namespace ini_file {
// GetPrivateProfileStringW / WritePrivateProfileStringW over a Windows path text: section names
// and keys compare without regard to ASCII case, the file is read as UTF-8 (a UTF-16LE file with
// its byte-order mark is read too) and written as UTF-8. A section's name runs from its line's "["
// to the line's last "]" (so it may hold "]"); blanks at a name's ends do not count and a control
// character in it is written as "?", so the reader finds every section the writer writes. A write
// replaces the whole file through a temporary file of its own (unique name, O_EXCL) renamed over
// it: readers never see a part of it, whatever other processes write at the same time. A write
// first removes the temporary files beside it of writers that have ended (killed between their
// write and their rename); those of running processes stay.
std::wstring ReadString(const std::wstring& file, const std::wstring& section,
                        const std::wstring& key, const std::wstring& default_value,
                        size_t buffer_chars);
bool WriteString(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                 const std::wstring& value);
}  // namespace ini_file

namespace utils {
// Built once per process with the app key in force; empty for an empty app key.
const std::wstring& GetVantorConfigIniPath();
const std::wstring& GetQxConfigIniPath();
// The Qx time stamp (source of "A88").
std::wstring GetQxSeqTimestamp();
}  // namespace utils
