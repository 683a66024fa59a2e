/*
 * Keeps the emulated service control manager in one SQLite table. Each public call opens its own
 * connection with the shared busy time-out, runs one or two statements, and lets the connection
 * close on return. Only CreateService creates the file and the table. The other calls open an
 * existing file, and a missing file, a missing table or a failed read mostly answers 1060.
 * Creating, starting and deleting first check IsElevated.
 */
#include "platform/stores/services.h"

#include <exception>
#include <filesystem>
#include <optional>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "platform/files/root.h"
#include "platform/stores/store_wait.h"
#include "platform/base/text.h"
#include "platform/base/win32_error.h"

namespace platform::services {

namespace {

std::string StorePath() { return (Root() / "services.db").string(); }

SQLite::Database OpenForCreate() {
  SQLite::Database db(StorePath(),
                      SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX,
                      kStoreBusyTimeoutMs);
  // IF NOT EXISTS lets every CreateService run this on a store that already has the table. The
  // NOCASE collation on the primary key makes both the uniqueness check and each later "name = ?"
  // comparison ignore ASCII case.
  db.exec(
      "CREATE TABLE IF NOT EXISTS services(name TEXT PRIMARY KEY COLLATE NOCASE, "
      "display_name TEXT, type INTEGER, start_type INTEGER, error_control INTEGER, "
      "path TEXT, running INTEGER NOT NULL DEFAULT 0);");
  return db;
}

// The store when it exists (never created here).
std::optional<SQLite::Database> OpenExisting(int flags) {
  try {
    // Without OPEN_CREATE the constructor throws when the file is missing, which becomes nullopt.
    // A file without the table still opens here and fails later, at its first statement.
    return SQLite::Database(StorePath(), flags | SQLite::OPEN_FULLMUTEX, kStoreBusyTimeoutMs);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// 0 with the row, kErrorServiceDoesNotExist without; throws on store failures.
uint32_t ReadService(SQLite::Database& db, std::wstring_view name, Service* service) {
  SQLite::Statement q(db,
                      "SELECT name, display_name, type, start_type, error_control, path, running "
                      "FROM services WHERE name = ?1;");
  q.bind(1, ToUtf8(name));
  // With no matching row, *service is left untouched. A null service pointer only tests that the
  // row exists.
  if (!q.executeStep()) return kErrorServiceDoesNotExist;
  if (service) {
    service->name = FromUtf8(q.getColumn(0).getString());
    service->display_name = FromUtf8(q.getColumn(1).getString());
    // The fields are stored as int64 and narrowed back to 32 bits.
    service->type = static_cast<uint32_t>(q.getColumn(2).getInt64());
    service->start_type = static_cast<uint32_t>(q.getColumn(3).getInt64());
    service->error_control = static_cast<uint32_t>(q.getColumn(4).getInt64());
    service->path = FromUtf8(q.getColumn(5).getString());
    service->running = q.getColumn(6).getInt() != 0;
  }
  return 0;
}

}  // namespace

uint32_t CreateService(const Service& service) {
  if (!IsElevated()) return kErrorAccessDenied;
  std::optional<SQLite::Database> db;
  try {
    db.emplace(OpenForCreate());
  } catch (const std::exception&) {
    return kErrorAccessDenied;  // the manager cannot be opened
  }
  try {
    SQLite::Statement insert(*db,
                             "INSERT INTO services(name, display_name, type, start_type, "
                             "error_control, path, running) VALUES(?1, ?2, ?3, ?4, ?5, ?6, 0);");
    insert.bind(1, ToUtf8(service.name));
    insert.bind(2, ToUtf8(service.display_name));
    insert.bind(3, static_cast<int64_t>(service.type));
    insert.bind(4, static_cast<int64_t>(service.start_type));
    insert.bind(5, static_cast<int64_t>(service.error_control));
    insert.bind(6, ToUtf8(service.path));
    insert.exec();
    return 0;
  } catch (const SQLite::Exception& e) {
    // SQLite's extended codes keep the primary code in the low byte. A duplicate name's
    // SQLITE_CONSTRAINT_PRIMARYKEY (1555) masks to SQLITE_CONSTRAINT (19) and answers 1073; any
    // other store error answers 1627.
    return (e.getErrorCode() & 0xFF) == SQLITE_CONSTRAINT ? kErrorServiceExists : kErrorFunctionFailed;
  } catch (const std::exception&) {
    return kErrorFunctionFailed;
  }
}

uint32_t QueryService(std::wstring_view name, Service* service) {
  auto db = OpenExisting(SQLite::OPEN_READONLY);
  if (!db) return kErrorServiceDoesNotExist;
  try {
    return ReadService(*db, name, service);
  } catch (const std::exception&) {
    // Any failure while reading, including a store without the table, reads as no such service.
    return kErrorServiceDoesNotExist;
  }
}

uint32_t StartService(std::wstring_view name) {
  if (!IsElevated()) return kErrorAccessDenied;
  auto db = OpenExisting(SQLite::OPEN_READWRITE);
  if (!db) return kErrorServiceDoesNotExist;
  try {
    Service service;
    if (ReadService(*db, name, &service) != 0) return kErrorServiceDoesNotExist;
    // A missing service answers 1060 before a running one answers 1056, and both are checked
    // before the file.
    if (service.running) return kErrorServiceAlreadyRunning;
    std::error_code ec;
    // The error_code overload does not throw. A path that cannot be checked counts as missing,
    // answers 2 and leaves the row stopped.
    if (!std::filesystem::is_regular_file(HostPath(std::wstring_view(service.path)), ec)) {
      return kErrorFileNotFound;
    }
    // The column's collation matches the caller's spelling to the stored name whatever its case.
    SQLite::Statement update(*db, "UPDATE services SET running = 1 WHERE name = ?1;");
    update.bind(1, ToUtf8(name));
    update.exec();
    return 0;
  } catch (const std::exception&) {
    return kErrorFunctionFailed;
  }
}

uint32_t DeleteService(std::wstring_view name) {
  if (!IsElevated()) return kErrorAccessDenied;
  auto db = OpenExisting(SQLite::OPEN_READWRITE);
  if (!db) return kErrorServiceDoesNotExist;
  try {
    SQLite::Statement remove(*db, "DELETE FROM services WHERE name = ?1 COLLATE NOCASE;");
    remove.bind(1, ToUtf8(name));
    // exec returns the number of deleted rows, so 0 means nothing matched. The row goes whatever
    // its running flag says.
    return remove.exec() > 0 ? 0 : kErrorServiceDoesNotExist;
  } catch (const std::exception&) {
    return kErrorServiceDoesNotExist;
  }
}

}  // namespace platform::services
