// The registry of the emulated machine: SQLite hives under <root>/registry/ (HKLM.db and
// HKCU-<uid>.db). Key paths and value names are case-insensitive; values keep their type and raw
// bytes exactly (REG_SZ as UTF-16LE with whatever terminator the writer gave). HKEY_CLASSES_ROOT
// reads HKCU\Software\Classes, then HKLM\Software\Classes, and writes to HKCU\Software\Classes.
// Every call is one transaction, so several processes may use a hive at once. A user's hive and its
// -wal and -shm files are that user's alone (0600, also one an older run left readable); the
// machine's hive is readable by every user of a shared root (0644): a user's store reads the
// product's machine values. A reader there can hold a write back for the busy time-out; the write
// then fails with its cause told (TakeHiveFailure), never silently. Commits are durable once the
// file system holding the hive is synced (platform/files/sync_point.h), which a run does once before
// its done mark.
// Results are Win32 error numbers: 0 success, 2 not found, 5 access denied, 234 more data, ...
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::reg {

enum class Root : uint8_t { kClassesRoot = 0, kCurrentUser = 1, kLocalMachine = 2 };

constexpr uint32_t kRegNone = 0;
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;
constexpr uint32_t kRegMultiSz = 7;
constexpr uint32_t kRegQword = 11;

struct Value {
  std::wstring name;
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;
};

// Creates the key and its missing parents. 0 on success.
uint32_t CreateKey(Root root, std::wstring_view key);
// 0 when the key exists, 2 when it does not.
uint32_t OpenKey(Root root, std::wstring_view key);
// Sets a value of an existing key (2 when the key is missing). An empty name is the default value.
uint32_t SetValue(Root root, std::wstring_view key, std::wstring_view name, uint32_t type,
                  const std::vector<uint8_t>& data);
// Reads a value: 0 with type and data, 2 when the key or value is missing.
uint32_t QueryValue(Root root, std::wstring_view key, std::wstring_view name, uint32_t* type,
                    std::vector<uint8_t>* data);
uint32_t DeleteValue(Root root, std::wstring_view key, std::wstring_view name);
// Deletes a key without sub keys: 2 when missing, 5 when it still has sub keys or is protected.
uint32_t DeleteKey(Root root, std::wstring_view key);
// Names of the direct sub keys (in name order) and values of a key.
uint32_t EnumSubKeys(Root root, std::wstring_view key, std::vector<std::wstring>* names);
uint32_t EnumValues(Root root, std::wstring_view key, std::vector<Value>* values);

// Why a hive could not be used, for the caller's log: "<file>: <why>, not used", the file or folder
// refused (the hive, its -wal or -shm file, or the registry folder) and the cause as the safe open
// gives it ("a link", "owned by uid 65534", ...) or as SQLite does ("file is not a database").
// Every call on that hive answers 1016 (ERROR_REGISTRY_IO_FAILED) meanwhile. A call that a usable
// hive did not take answers 1016 too, told as "<file>: <SQLite's cause>, a write dropped" (or ", a
// read failed"): another process that kept the hive locked past the busy time-out ("database is
// locked"), a full disk, ... Each cause is handed
// out once per process, so a caller that logs what it takes names a hive fault once however often
// it meets it; "" when there is nothing new to tell. Any thread.
std::string TakeHiveFailure();

// Test hook: keys under which every write and delete answers 5 (access denied), like a key whose
// ACL denies the caller. Per process.
void SetDeniedKeyForTesting(Root root, std::wstring_view key);
void ClearDeniedKeysForTesting();

// Test hook: called after each value write a hive took, on the writing thread (under a lock of
// its own: the observer must not write to the registry), with the hive (HKLM or HKCU; a classes
// key names the hive that took it) and the key and value name as the caller spelled them. An
// empty function removes it.
void SetWriteObserverForTesting(std::function<void(Root, std::wstring_view, std::wstring_view)> observer);
// Test hook: the same, called before each value write is tried (past the denied keys), so a test
// can stop a run at the moment between two writes, with whatever the run did since the last one.
void SetBeforeWriteObserverForTesting(std::function<void(Root, std::wstring_view, std::wstring_view)> observer);

}  // namespace platform::reg

// The Windows names, so the installer's code reads as it would on Windows.
using HKEY = platform::reg::Root;
inline constexpr HKEY HKEY_CLASSES_ROOT = platform::reg::Root::kClassesRoot;
inline constexpr HKEY HKEY_CURRENT_USER = platform::reg::Root::kCurrentUser;
inline constexpr HKEY HKEY_LOCAL_MACHINE = platform::reg::Root::kLocalMachine;
