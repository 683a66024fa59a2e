// "install_states.db": the last install state of each package, written for the other processes
// of the product (the installer itself never reads it). One row per package name; a write
// replaces the package's row.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/data/config_table.h"

inline constexpr const char* kCreateInstallStatesSql =
    "CREATE TABLE IF NOT EXISTS install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,package_name "
    "varchar(256) unique,install_state TEXT)";

class InstallStateTable : public SqliteDatabase {
 public:
  // Opens "install_states.db" in the product's per-user "db" folder.
  InstallStateTable();
  // Opens the given file instead (Windows path text).
  explicit InstallStateTable(const std::wstring& path);

  // Writes the row of one app-state notification: package_name = its "pkgname", install_state =
  // its compact JSON text. False when the store is closed or on any error; nothing is logged.
  bool SetInstallState(std::string_view package_name, const nlohmann::json& notification);

  // The same for a notification record with a "pkgname" member and a to_json.
  template <typename Notification>
  bool SetInstallState(const Notification& notification) {
    nlohmann::json j;
    try {
      j = notification;
    } catch (const std::exception&) {
      return false;
    }
    return SetInstallState(notification.pkgname, j);
  }
};
