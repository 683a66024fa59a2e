#include "common/data/config_table.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <SQLiteCpp/Exception.h>

#include "common/util/crypto_util.h"
#include "common/util/product_env.h"
#include "platform/base/bounded_json.h"
#include "platform/files/root.h"
#include "platform/files/special_folders.h"

bool SqliteDatabase::Open(const std::wstring& path, const std::string& create_sql) {
  open_error_.clear();
  try {
    const std::filesystem::path host = platform::HostPath(path);
    const size_t separator = path.find_last_of(L"\\/");
    // With separator at 0 (a path like "\x"), there is no parent folder to make.
    if (separator != std::wstring::npos && separator > 0) platform::MakeFolders(path.substr(0, separator));  // errors are ignored
    auto db = std::make_shared<SQLite::Database>(
        host.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, /*busy time-out*/ 0);
    db->exec(create_sql);
    db->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
    // db_ takes the connection only after both exec calls succeed; on a throw, the local db is
    // dropped and closes.
    db_ = std::move(db);
    return true;
  } catch (const std::exception& e) {
    // A failed re-open also drops any connection kept from an earlier successful Open.
    db_.reset();
    open_error_ = e.what();
    return false;
  }
}

namespace config_table {
namespace {
// A plain function pointer, made atomic because the start-up may register it while other threads
// read it.
std::atomic<DeviceIdGetter> g_device_id_getter{nullptr};
}  // namespace

void SetDeviceIdGetter(DeviceIdGetter getter) { g_device_id_getter.store(getter); }

std::string DeviceId() {
  DeviceIdGetter getter = g_device_id_getter.load();
  return getter ? getter() : std::string();
}

namespace detail {
// The cipher key text, or nothing while no getter is registered.
std::optional<std::string> CipherKey() {
  DeviceIdGetter getter = g_device_id_getter.load();
  if (getter == nullptr) return std::nullopt;
  std::string key = getter();
  // An empty device id counts as no key, so rows are never enciphered under an empty key.
  if (key.empty()) return std::nullopt;
  return key;
}
}  // namespace detail

ConfigTable::ConfigTable(const std::wstring& path) { Open(path, kCreateConfigsSql); }

bool ConfigTable::Set(const ConfigItem& item) {
  if (!db_) return false;
  try {
    // key is unique, so REPLACE deletes an existing row of the same key and inserts a new one,
    // which gets a new id.
    SQLite::Statement statement(*db_,
                                "REPLACE INTO configs (key,value,encrypt,json_data) VALUES (?,?,?,?)");
    statement.bind(1, item.key);
    statement.bind(2, item.value);
    statement.bind(3, item.encrypt ? 1 : 0);
    if (item.encrypt) {
      std::optional<std::string> key = detail::CipherKey();
      if (!key) return false;  // never store the clear text under the encrypt flag
      statement.bind(4, crypto_util::XxteaEncryptBase64(*key, item.json_data));
    } else {
      statement.bind(4, item.json_data);
    }
    statement.exec();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<ConfigItem> ConfigTable::Get(std::string_view key) {
  if (!db_ || key.empty()) return std::nullopt;
  try {
    // SELECT * puts id in column 0, which is why ParseRow starts at column 1.
    SQLite::Statement statement(*db_, "SELECT * FROM configs where key=?");
    statement.bind(1, std::string(key));
    // No matching row gives nothing, the same as an error.
    if (!statement.executeStep()) return std::nullopt;
    return ParseRow(statement);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ConfigTable::Delete(std::string_view key) {
  if (!db_ || key.empty()) return;
  try {
    SQLite::Statement statement(*db_, "DELETE FROM configs where key=?");
    statement.bind(1, std::string(key));
    // Any SQLite error is swallowed; the caller cannot tell whether a row was removed.
    statement.executeStep();
  } catch (const std::exception&) {
  }
}

ConfigItem ConfigTable::ParseRow(SQLite::Statement& statement) {
  ConfigItem item;
  item.key = statement.getColumn(1).getString();
  item.value = statement.getColumn(2).getString();
  // Any nonzero value marks the row as enciphered.
  item.encrypt = statement.getColumn(3).getInt64() != 0;
  item.json_data = statement.getColumn(4).getString();
  if (item.encrypt) {
    std::optional<std::string> key = detail::CipherKey();
    // Without a key, json_data comes back empty, never as the enciphered text.
    item.json_data = key ? crypto_util::XxteaDecryptBase64(*key, item.json_data) : std::string();
  }
  return item;
}

}  // namespace config_table

namespace oem {

OemTable::OemTable() : ConfigTable(MultiInst::GetAppDataSubDir(4) + L"\\OTable.db") {}

OemTable::OemTable(const std::wstring& path) : ConfigTable(path) {}

std::string OemTable::CacheKey(uint64_t channel_id) {
  // The channel id is written in decimal: 42 gives "oem.channel.client_update_info.42".
  return fmt::format("oem.channel.client_update_info.{}", channel_id);
}

std::optional<data::ClientUpdateInfo> OemTable::GetClientUpdateInfo(uint64_t channel_id) {
  std::optional<ConfigItem> item = Get(CacheKey(channel_id));
  if (!item) return std::nullopt;
  try {
    // The list is kept in the value column, not json_data; a text that does not parse or convert
    // gives nothing.
    nlohmann::json j = platform::ParseOutsideJson(item->value);
    return j.get<data::ClientUpdateInfo>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void OemTable::SetClientUpdateInfo(uint64_t channel_id, const data::ClientUpdateInfo& info) {
  try {
    const nlohmann::json j = info;
    ConfigItem item;
    item.key = CacheKey(channel_id);
    item.value = j.dump();
    // Not enciphered, so these rows can be written and read before any device-id getter is
    // registered.
    item.encrypt = false;
    Set(item);
  } catch (const std::exception&) {
    // a text that is not valid UTF-8 cannot be dumped: nothing is cached
  }
}

}  // namespace oem
