// The product's entries in the machine registry written at the end of an install: the store's
// auto-start switch and the entry in the Windows list of installed programs. Both write under
// HKEY_LOCAL_MACHINE (keys created when missing).
#pragma once

#include <cstdint>
#include <string>

// Writes REG_QWORD "AppStoreAutoStartSwitch" = value (sign-extended to 64 bits) under the store
// settings key, then reads it back (default -1). False when the write failed.
bool SetAppStoreAutoStartSwitch(int32_t value);

// Writes the REG_SZ values "DisplayIcon", "DisplayName", "DisplayVersion", "Publisher" and
// "UninstallString" (in this order) under
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\<name>". Every write is attempted; true
// only when all five succeeded.
bool WriteUninstallEntry(const std::wstring& name, const std::wstring& uninstall_command,
                         const std::wstring& icon, const std::wstring& display_name,
                         const std::wstring& display_version, const std::wstring& publisher);
