/*
 * Writes install-time values to HKEY_LOCAL_MACHINE through the win_util registry helpers. One is
 * the store auto-start switch under the key that MultiInst names. The others are the five
 * uninstall-list strings under the Uninstall key named after the product.
 */
#include "common/probe/product_registry.h"

#include <fmt/xchar.h>

#include "common/util/product_env.h"
#include "common/util/win_util.h"

bool SetAppStoreAutoStartSwitch(int32_t value) {
  const std::wstring key = MultiInst::GetStoreSettingsKey();
  // Widening through int64_t sign-extends: -1 is stored as 0xFFFFFFFFFFFFFFFF, not
  // 0x00000000FFFFFFFF.
  const bool written = win_util::RegWriteQword(HKEY_LOCAL_MACHINE, key, L"AppStoreAutoStartSwitch",
                                               static_cast<uint64_t>(static_cast<int64_t>(value)));
  // Read back and dropped, as the store's own settings reader does after a change.
  (void)win_util::RegReadQword(HKEY_LOCAL_MACHINE, key, L"AppStoreAutoStartSwitch",
                               static_cast<uint64_t>(int64_t{-1}));
  return written;
}

bool WriteUninstallEntry(const std::wstring& name, const std::wstring& uninstall_command,
                         const std::wstring& icon, const std::wstring& display_name,
                         const std::wstring& display_version, const std::wstring& publisher) {
  const std::wstring key =
      fmt::format(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{}", name);
  bool ok = true;
  // Every value is attempted even after a failed one.
  ok = win_util::RegWriteString(HKEY_LOCAL_MACHINE, key, L"DisplayIcon", icon) && ok;
  ok = win_util::RegWriteString(HKEY_LOCAL_MACHINE, key, L"DisplayName", display_name) && ok;
  ok = win_util::RegWriteString(HKEY_LOCAL_MACHINE, key, L"DisplayVersion", display_version) && ok;
  ok = win_util::RegWriteString(HKEY_LOCAL_MACHINE, key, L"Publisher", publisher) && ok;
  ok = win_util::RegWriteString(HKEY_LOCAL_MACHINE, key, L"UninstallString", uninstall_command) && ok;
  return ok;
}
