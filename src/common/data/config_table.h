// The installer's small SQLite stores in the product's per-user "db" folder:
//   "OTable.db"   table "configs": the component-list cache per channel (oem::OemTable)
//   "Configs.db"  table "configs": the app-detail cache of the backend fetcher
// and the base every store sits on (SqliteDatabase). "install_states.db" is InstallStateTable
// (install_state_table.h).
//
// A store that cannot be opened stays closed: Get answers nothing, Set answers false. No
// operation throws and none logs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "common/data/client_update_info.h"

// One open SQLite file, shared by copies; the file closes when the last copy goes.
class SqliteDatabase {
 public:
  // Creates the parent folder (errors ignored), opens or creates the file (read-write, create,
  // busy time-out 0), runs create_sql, then "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;".
  // path is a Windows path text. False when any step fails; the store then stays closed.
  bool Open(const std::wstring& path, const std::string& create_sql);

  bool is_open() const { return static_cast<bool>(db_); }
  // The open connection (empty while closed).
  const std::shared_ptr<SQLite::Database>& database() const { return db_; }
  // Why the last Open failed (empty after a successful one).
  const std::string& open_error() const { return open_error_; }

 protected:
  std::shared_ptr<SQLite::Database> db_;
  std::string open_error_;
};

// One row of a "configs" table. json_data is kept enciphered in the file when encrypt is set.
struct ConfigItem {
  std::string key;
  std::string value;
  bool encrypt = false;
  std::string json_data;

  bool operator==(const ConfigItem&) const = default;
};

namespace config_table {

inline constexpr const char* kCreateConfigsSql =
    "CREATE TABLE IF NOT EXISTS configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) "
    "unique,value TEXT,encrypt int,json_data TEXT)";

// The key text of the enciphered json_data column is the machine's device id
// (VantorClient::VantorDeviceId). The analytics SDK sits above this library, so the start-up
// registers the getter; until then rows with encrypt set can be neither written nor read.
using DeviceIdGetter = std::string (*)();
void SetDeviceIdGetter(DeviceIdGetter getter);
// The registered getter's text, empty while none is registered.
std::string DeviceId();

// A key/value table "configs".
class ConfigTable : public SqliteDatabase {
 public:
  // Opens the file (Windows path text) with the "configs" creation text.
  explicit ConfigTable(const std::wstring& path);
  virtual ~ConfigTable() = default;
  ConfigTable(const ConfigTable&) = default;
  ConfigTable& operator=(const ConfigTable&) = default;

  // Writes one row (a key written again replaces its row). False when closed or on any error.
  bool Set(const ConfigItem& item);
  // The row of key; nothing when closed, the key is empty, no row matches or on any error.
  std::optional<ConfigItem> Get(std::string_view key);
  // Removes the row of key; no result.
  void Delete(std::string_view key);

 protected:
  ConfigTable() = default;
  // Columns 1 to 4 of the current row: key, value, encrypt, json_data (deciphered).
  virtual ConfigItem ParseRow(SQLite::Statement& statement);
};

}  // namespace config_table

namespace oem {

// "OTable.db": the component list of each channel, cached by the install engine.
class OemTable : public config_table::ConfigTable {
 public:
  // Opens "OTable.db" in the product's per-user "db" folder.
  OemTable();
  // Opens the given file instead (Windows path text).
  explicit OemTable(const std::wstring& path);

  // The row key of a channel: "oem.channel.client_update_info.{channel_id}".
  static std::string CacheKey(uint64_t channel_id);

  // The cached list; nothing when there is no row or its value does not read as a list.
  std::optional<data::ClientUpdateInfo> GetClientUpdateInfo(uint64_t channel_id);
  // Stores the list as compact JSON (encrypt 0, json_data empty); the result is dropped.
  void SetClientUpdateInfo(uint64_t channel_id, const data::ClientUpdateInfo& info);
};

}  // namespace oem
