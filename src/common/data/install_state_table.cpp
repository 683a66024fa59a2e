/*
 * Opens "install_states.db" with its schema and writes one row per package holding the
 * notification as compact JSON text. A failed Open leaves the store closed, and every write then
 * answers false.
 */
#include "common/data/install_state_table.h"

#include <exception>

#include <SQLiteCpp/Exception.h>

#include "common/util/product_env.h"

InstallStateTable::InstallStateTable()
    : InstallStateTable(MultiInst::GetAppDataSubDir(4) + L"\\install_states.db") {}

InstallStateTable::InstallStateTable(const std::wstring& path) {
  Open(path, kCreateInstallStatesSql);
}

bool InstallStateTable::SetInstallState(std::string_view package_name,
                                        const nlohmann::json& notification) {
  if (!db_) return false;
  try {
    // The dump happens first: with the default error handler, it throws on text that is not valid
    // UTF-8, which returns false before any statement runs.
    const std::string text = notification.dump();
    SQLite::Statement statement(
        *db_, "REPLACE INTO install_states (package_name,install_state) VALUES (?,?)");
    statement.bind(1, std::string(package_name));
    statement.bind(2, text);
    statement.exec();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
