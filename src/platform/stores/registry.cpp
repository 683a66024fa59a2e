#include "platform/stores/registry.h"

#include <sqlite3.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cwctype>
#include <filesystem>
#include <functional>
#include <locale.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/process/process.h"
#include "platform/files/root.h"
#include "platform/files/safe_path.h"
#include "platform/stores/store_wait.h"
#include "platform/base/text.h"
#include "platform/base/win32_error.h"

namespace platform::reg {
namespace {
namespace fs = std::filesystem;

// What Windows answers when a hive cannot be read or written.
constexpr uint32_t kErrorRegistryIoFailed = 1016;
// Longest name of one key path element.
constexpr size_t kMaxKeyNameLength = 255;

enum class Hive : uint8_t { kMachine, kUser };

// ---------------------------------------------------------------------------------------------
// Key paths

wchar_t FoldChar(wchar_t c) {
  if (c < 0x80) return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8) return static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), utf8));
  return c;
}

std::wstring Fold(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) c = FoldChar(c);
  return out;
}

// Splits a key path into its elements; leading, trailing and doubled backslashes are ignored.
std::vector<std::wstring> SplitKey(std::wstring_view key) {
  std::vector<std::wstring> parts;
  size_t i = 0;
  while (i < key.size()) {
    size_t j = key.find(L'\\', i);
    if (j == std::wstring_view::npos) j = key.size();
    if (j > i) parts.emplace_back(key.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// A key as the hive stores it: its elements in their own spelling and the folded lookup path.
struct KeyPath {
  Hive hive = Hive::kMachine;
  std::vector<std::wstring> parts;

  std::string Lookup(size_t count) const {
    std::wstring joined;
    for (size_t i = 0; i < count && i < parts.size(); ++i) {
      if (i) joined += L'\\';
      joined += Fold(parts[i]);
    }
    return ToUtf8(joined);
  }
  std::string Lookup() const { return Lookup(parts.size()); }
};

KeyPath MakePath(Hive hive, std::wstring_view key) { return KeyPath{hive, SplitKey(key)}; }

// The key a root and path name in a hive. HKEY_CLASSES_ROOT names the user's classes here; readers
// fall back to the machine's classes themselves.
KeyPath Resolve(Root root, std::wstring_view key, Hive classes_hive = Hive::kUser) {
  switch (root) {
    case Root::kLocalMachine:
      return MakePath(Hive::kMachine, key);
    case Root::kCurrentUser:
      return MakePath(Hive::kUser, key);
    case Root::kClassesRoot:
    default: {
      KeyPath path{classes_hive, {L"Software", L"Classes"}};
      for (auto& part : SplitKey(key)) path.parts.push_back(std::move(part));
      return path;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Denied keys (test hook)

struct DeniedKeys {
  std::mutex mutex;
  std::vector<std::pair<Hive, std::string>> keys;
};

DeniedKeys& Denied() {
  static DeniedKeys* denied = new DeniedKeys();  // never destroyed: used by detached threads
  return *denied;
}

// The observers of the value writes a hive is asked for and of those it took (test hooks).
struct WriteObserver {
  std::mutex mutex;
  std::function<void(Root, std::wstring_view, std::wstring_view)> before;
  std::function<void(Root, std::wstring_view, std::wstring_view)> observer;
};

WriteObserver& Observer() {
  static WriteObserver* observer = new WriteObserver();  // never destroyed: used by detached threads
  return *observer;
}

void TellWritten(Hive hive, std::wstring_view key, std::wstring_view name) {
  WriteObserver& written = Observer();
  std::lock_guard<std::mutex> lock(written.mutex);
  if (written.observer) written.observer(hive == Hive::kMachine ? Root::kLocalMachine : Root::kCurrentUser, key, name);
}

void TellWriting(Hive hive, std::wstring_view key, std::wstring_view name) {
  WriteObserver& written = Observer();
  std::lock_guard<std::mutex> lock(written.mutex);
  if (written.before) written.before(hive == Hive::kMachine ? Root::kLocalMachine : Root::kCurrentUser, key, name);
}

bool IsDenied(const KeyPath& path) {
  DeniedKeys& denied = Denied();
  std::lock_guard<std::mutex> lock(denied.mutex);
  if (denied.keys.empty()) return false;
  const std::string lookup = path.Lookup();
  for (const auto& [hive, key] : denied.keys) {
    if (hive != path.hive) continue;
    if (key.empty() || lookup == key ||
        (lookup.size() > key.size() && lookup.compare(0, key.size(), key) == 0 &&
         lookup[key.size()] == '\\')) {
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Hive failures: each cause is kept until a caller takes it, and handed out once.

constexpr size_t kMaxHiveFailureBytes = 1024;
constexpr size_t kMaxHiveFailures = 16;  // causes remembered (pending and handed out)

struct HiveFailures {
  std::mutex mutex;
  std::vector<std::string> pending;
  std::vector<std::string> told;
};

HiveFailures& Failures() {
  static HiveFailures* failures = new HiveFailures();  // never destroyed: used by detached threads
  return *failures;
}

void NoteHiveFailure(std::string cause, std::string_view outcome = ", not used") {
  if (cause.size() > kMaxHiveFailureBytes) cause.resize(kMaxHiveFailureBytes);
  cause += outcome;
  HiveFailures& failures = Failures();
  std::lock_guard<std::mutex> lock(failures.mutex);
  for (const std::vector<std::string>* list : {&failures.pending, &failures.told}) {
    for (const std::string& known : *list) {
      if (known == cause) return;
    }
  }
  if (failures.pending.size() + failures.told.size() >= kMaxHiveFailures) {
    if (failures.told.empty()) return;  // as many untold causes as are kept: the first ones tell
    failures.told.erase(failures.told.begin());  // the oldest told cause may be told once more
  }
  failures.pending.push_back(std::move(cause));
}

// ---------------------------------------------------------------------------------------------
// Hive connections

fs::path HivePath(Hive hive) {
  fs::path dir = platform::Root() / "registry";
  if (hive == Hive::kMachine) return dir / "HKLM.db";
  return dir / ("HKCU-" + std::to_string(::geteuid()) + ".db");
}

struct Connection {
  sqlite3* db = nullptr;
  std::mutex mutex;  // one call at a time on this connection
  pid_t pid = 0;
  dev_t dev = 0;
  ino_t ino = 0;

  ~Connection() {
    // A connection inherited through fork() belongs to the parent: leave it alone.
    if (db && pid == ::getpid()) sqlite3_close_v2(db);
  }
};

bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool SetUpHive(sqlite3* db) {
  sqlite3_busy_timeout(db, kStoreBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  // Setting up writes only into a brand-new hive (on an existing one every step is a no-op), so
  // it needs no syncs; afterwards WAL with NORMAL keeps the hive whole and may lose only the last
  // commits on a power cut.
  Exec(db, "PRAGMA synchronous=OFF;");
  // journal_mode may meet a concurrent first opener; the busy handler covers most of it, a few
  // retries cover the rest.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (Exec(db, "PRAGMA journal_mode=WAL;")) break;
    if (attempt == 4) return false;
  }
  static const char* kSchema =
      "BEGIN IMMEDIATE;"
      "CREATE TABLE IF NOT EXISTS keys("
      "  path TEXT PRIMARY KEY,"     // folded path, lookup
      "  parent TEXT NOT NULL,"      // folded path of the parent ('' for a top-level key)
      "  name TEXT NOT NULL"         // the element's own spelling
      ") WITHOUT ROWID;"
      "CREATE INDEX IF NOT EXISTS keys_parent ON keys(parent, path);"
      "CREATE TABLE IF NOT EXISTS vals("
      "  key TEXT NOT NULL,"         // folded key path
      "  lname TEXT NOT NULL,"       // folded value name ('' for the default value)
      "  name TEXT NOT NULL,"        // the value name's own spelling
      "  type INTEGER NOT NULL,"
      "  data BLOB NOT NULL,"
      "  UNIQUE(key, lname)"
      ");"
      "COMMIT;";
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (Exec(db, kSchema)) return Exec(db, "PRAGMA synchronous=NORMAL;");
    Exec(db, "ROLLBACK;");
  }
  return false;
}

struct Pool {
  std::mutex mutex;
  pid_t pid = 0;
  std::map<std::string, std::shared_ptr<Connection>> connections;
};

void BeforeFork();
void AfterFork();

Pool& Connections() {
  static Pool* pool = [] {
    auto* p = new Pool();  // never destroyed: used by detached threads
    // A SQLite connection must not cross fork(): close them all before, so neither side keeps
    // lock state the other one owns. (posix_spawn does not fork this way and keeps them.)
    pthread_atfork(BeforeFork, AfterFork, AfterFork);
    return p;
  }();
  return *pool;
}

void BeforeFork() {
  // A child that only execs uses no connection: a start neither closes them nor waits for a call.
  if (ForkingToExec()) return;
  Pool& pool = Connections();
  pool.mutex.lock();  // released in AfterFork, in the parent and in the child
  for (auto& [path, conn] : pool.connections) {
    std::lock_guard<std::mutex> lock(conn->mutex);  // waits for a call in flight
    if (conn->db && conn->pid == ::getpid()) sqlite3_close_v2(conn->db);
    conn->db = nullptr;
  }
  pool.connections.clear();
}

void AfterFork() {
  if (!ForkingToExec()) Connections().mutex.unlock();
}

// Makes sure the hive's files are what SQLite may open by name, before it does: the registry
// folder and the hive file are made by the safe walk (never through a link, never another user's),
// the hive file with its final mode. The user's hive is that user's alone (0600), the machine's is
// readable by every user of a shared root (0644). SQLite gives the -wal and -shm files it makes the
// hive file's mode, so the file is made here first; a user hive an older run left readable to
// others, and its -wal and -shm, are made private again on their descriptors. "" when the files
// may be opened, else the place refused and why.
std::string PrepareHiveFiles(Hive hive, const fs::path& path) {
  SafeDirOptions dir_options;
  dir_options.create = true;
  dir_options.mode = 0755;
  const SafePlace dir = OpenSafeDir(path.parent_path(), dir_options);
  if (!dir.ok()) return dir.cause;
  const bool user = hive == Hive::kUser;
  const mode_t mode = user ? 0600 : 0644;
  const std::string name = path.filename().string();
  for (const std::string& file : {name, name + "-wal", name + "-shm"}) {
    SafeFileOptions options;
    options.access = O_RDONLY;
    options.create = file == name;
    options.mode = mode;
    const SafePlace opened = OpenSafeFileAt(dir.fd.get(), file, path.parent_path(), options);
    if (!opened.ok()) {
      if (opened.error == ENOENT && !options.create) continue;  // SQLite makes it as needed
      return opened.cause;
    }
    if (!user || opened.created) continue;
    struct stat st {};
    if (::fstat(opened.fd.get(), &st) != 0) {
      const int err = errno;
      return (path.parent_path() / file).string() + ": " + std::generic_category().message(err);
    }
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::fchmod(opened.fd.get(), mode) != 0) {
      const int err = errno;
      return (path.parent_path() / file).string() + ": cannot be made private: " + std::generic_category().message(err);
    }
  }
  return "";
}

// The connection of a hive of the current root. Connections are kept per database file; one whose
// file was removed or replaced is closed and opened anew.
std::shared_ptr<Connection> Open(Hive hive) {
  const fs::path path = HivePath(hive);
  const std::string key = path.string();
  Pool& pool = Connections();
  std::lock_guard<std::mutex> lock(pool.mutex);
  const pid_t pid = ::getpid();
  if (pool.pid != pid) {
    pool.connections.clear();  // inherited from the parent: never used (or closed) here
    pool.pid = pid;
  }
  struct stat st {};
  if (auto it = pool.connections.find(key); it != pool.connections.end()) {
    if (::stat(key.c_str(), &st) == 0 && st.st_dev == it->second->dev &&
        st.st_ino == it->second->ino) {
      return it->second;
    }
    pool.connections.erase(it);
  }
  // Drop connections of hives that are gone (a test's root removed).
  for (auto it = pool.connections.begin(); it != pool.connections.end();) {
    if (::stat(it->first.c_str(), &st) != 0) {
      it = pool.connections.erase(it);
    } else {
      ++it;
    }
  }
  if (std::string cause = PrepareHiveFiles(hive, path); !cause.empty()) {
    NoteHiveFailure(std::move(cause));
    return nullptr;
  }
  auto conn = std::make_shared<Connection>();
  conn->pid = pid;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(key.c_str(), &conn->db, flags, nullptr) != SQLITE_OK || !SetUpHive(conn->db)) {
    NoteHiveFailure(key + ": " + (conn->db ? sqlite3_errmsg(conn->db) : "out of memory"));
    return nullptr;  // the destructor closes the handle
  }
  if (::stat(key.c_str(), &st) != 0) {
    const int err = errno;
    NoteHiveFailure(key + ": " + std::generic_category().message(err));
    return nullptr;
  }
  conn->dev = st.st_dev;
  conn->ino = st.st_ino;
  pool.connections[key] = conn;
  return conn;
}

// ---------------------------------------------------------------------------------------------
// Statements

class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Stmt& Text(int i, const std::string& text) {
    if (stmt_) sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Int(int i, int64_t value) {
    if (stmt_) sqlite3_bind_int64(stmt_, i, value);
    return *this;
  }
  Stmt& Blob(int i, const std::vector<uint8_t>& data) {
    static const uint8_t kEmpty = 0;  // a null pointer would bind NULL, not an empty blob
    if (stmt_) {
      sqlite3_bind_blob(stmt_, i, data.empty() ? &kEmpty : data.data(), static_cast<int>(data.size()),
                        SQLITE_TRANSIENT);
    }
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }

  std::string ColumnText(int i) const {
    const auto* p = sqlite3_column_text(stmt_, i);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt_, i)) : std::string();
  }
  int64_t ColumnInt(int i) const { return sqlite3_column_int64(stmt_, i); }
  std::vector<uint8_t> ColumnBlob(int i) const {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, i));
    const int n = sqlite3_column_bytes(stmt_, i);
    return p && n > 0 ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// A failed statement inside a call.
struct DbError {};

void Check(int rc) {
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw DbError{};
}

// Runs one call as one transaction on a hive. `fn` answers a Win32 error number; anything but 0
// rolls back.
template <typename Fn>
uint32_t Transact(Hive hive, bool write, Fn&& fn) {
  std::shared_ptr<Connection> conn;
  std::unique_lock<std::mutex> lock;
  for (int attempt = 0;; ++attempt) {
    conn = Open(hive);
    if (!conn) return kErrorRegistryIoFailed;
    lock = std::unique_lock<std::mutex>(conn->mutex);
    if (conn->db) break;  // else closed for a fork() meanwhile: open anew
    lock.unlock();
    if (attempt == 2) return kErrorRegistryIoFailed;
  }
  sqlite3* db = conn->db;
  // A call the hive did not take (another process kept it locked past the busy time-out, a full
  // disk, ...) is told with SQLite's cause, as a hive that cannot be used is.
  const auto dropped = [&] {
    NoteHiveFailure(HivePath(hive).string() + ": " + sqlite3_errmsg(db),
                    write ? ", a write dropped" : ", a read failed");
    return kErrorRegistryIoFailed;
  };
  if (!Exec(db, write ? "BEGIN IMMEDIATE;" : "BEGIN;")) return dropped();
  uint32_t result = kErrorRegistryIoFailed;
  bool failed_in_sqlite = false;
  try {
    result = fn(db);
  } catch (const DbError&) {
    result = kErrorRegistryIoFailed;
    failed_in_sqlite = true;
  }
  if (result == kErrorSuccess) {
    if (Exec(db, "COMMIT;")) return kErrorSuccess;
    result = dropped();
  } else if (failed_in_sqlite) {
    result = dropped();
  }
  Exec(db, "ROLLBACK;");
  return result;
}

bool KeyExists(sqlite3* db, const std::string& lookup) {
  if (lookup.empty()) return true;  // the hive's root key
  Stmt stmt(db, "SELECT 1 FROM keys WHERE path = ?1;");
  int rc = stmt.Text(1, lookup).Step();
  Check(rc);
  return rc == SQLITE_ROW;
}

bool HasSubKeys(sqlite3* db, const std::string& lookup) {
  Stmt stmt(db, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1;");
  int rc = stmt.Text(1, lookup).Step();
  Check(rc);
  return rc == SQLITE_ROW;
}

void InsertKeys(sqlite3* db, const KeyPath& path) {
  for (size_t i = 1; i <= path.parts.size(); ++i) {
    Stmt stmt(db, "INSERT OR IGNORE INTO keys(path, parent, name) VALUES(?1, ?2, ?3);");
    Check(stmt.Text(1, path.Lookup(i)).Text(2, path.Lookup(i - 1)).Text(3, ToUtf8(path.parts[i - 1])).Step());
  }
}

uint32_t CreateIn(const KeyPath& path) {
  for (const auto& part : path.parts) {
    if (part.size() > kMaxKeyNameLength) return kErrorInvalidParameter;
  }
  if (IsDenied(path)) return kErrorAccessDenied;
  return Transact(path.hive, true, [&](sqlite3* db) -> uint32_t {
    if (!KeyExists(db, path.Lookup())) InsertKeys(db, path);
    return kErrorSuccess;
  });
}

uint32_t OpenIn(const KeyPath& path) {
  bool exists = false;
  uint32_t rc = Transact(path.hive, false, [&](sqlite3* db) -> uint32_t {
    exists = KeyExists(db, path.Lookup());
    return kErrorSuccess;
  });
  if (rc != kErrorSuccess) return rc;
  return exists ? kErrorSuccess : kErrorFileNotFound;
}

uint32_t QueryIn(const KeyPath& path, std::wstring_view name, uint32_t* type, std::vector<uint8_t>* data) {
  const std::string key = path.Lookup();
  const std::string lname = ToUtf8(Fold(name));
  return Transact(path.hive, false, [&](sqlite3* db) -> uint32_t {
    Stmt stmt(db, "SELECT type, data FROM vals WHERE key = ?1 AND lname = ?2;");
    int rc = stmt.Text(1, key).Text(2, lname).Step();
    Check(rc);
    if (rc != SQLITE_ROW) return kErrorFileNotFound;  // a missing key has no values either
    if (type) *type = static_cast<uint32_t>(stmt.ColumnInt(0));
    if (data) *data = stmt.ColumnBlob(1);
    return kErrorSuccess;
  });
}

uint32_t SubKeysIn(const KeyPath& path, std::vector<std::wstring>* names) {
  const std::string key = path.Lookup();
  return Transact(path.hive, false, [&](sqlite3* db) -> uint32_t {
    if (!KeyExists(db, key)) return kErrorFileNotFound;
    Stmt stmt(db, "SELECT name FROM keys WHERE parent = ?1 ORDER BY path;");
    stmt.Text(1, key);
    int rc;
    while ((rc = stmt.Step()) == SQLITE_ROW) names->push_back(FromUtf8(stmt.ColumnText(0)));
    Check(rc);
    return kErrorSuccess;
  });
}

uint32_t ValuesIn(const KeyPath& path, std::vector<Value>* values) {
  const std::string key = path.Lookup();
  return Transact(path.hive, false, [&](sqlite3* db) -> uint32_t {
    if (!KeyExists(db, key)) return kErrorFileNotFound;
    Stmt stmt(db, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY rowid;");
    stmt.Text(1, key);
    int rc;
    while ((rc = stmt.Step()) == SQLITE_ROW) {
      Value value;
      value.name = FromUtf8(stmt.ColumnText(0));
      value.type = static_cast<uint32_t>(stmt.ColumnInt(1));
      value.data = stmt.ColumnBlob(2);
      values->push_back(std::move(value));
    }
    Check(rc);
    return kErrorSuccess;
  });
}

}  // namespace

uint32_t CreateKey(Root root, std::wstring_view key) { return CreateIn(Resolve(root, key)); }

uint32_t OpenKey(Root root, std::wstring_view key) {
  if (root != Root::kClassesRoot) return OpenIn(Resolve(root, key));
  if (SplitKey(key).empty()) return kErrorSuccess;  // HKEY_CLASSES_ROOT itself
  uint32_t rc = OpenIn(Resolve(root, key, Hive::kUser));
  if (rc == kErrorFileNotFound) rc = OpenIn(Resolve(root, key, Hive::kMachine));
  return rc;
}

uint32_t SetValue(Root root, std::wstring_view key, std::wstring_view name, uint32_t type,
                  const std::vector<uint8_t>& data) {
  const KeyPath path = Resolve(root, key);
  if (IsDenied(path)) return kErrorAccessDenied;
  if (root == Root::kClassesRoot) {
    // A class key that only the machine has gets the user's own copy, which takes the value.
    uint32_t rc = OpenIn(path);
    if (rc == kErrorFileNotFound && OpenIn(Resolve(root, key, Hive::kMachine)) == kErrorSuccess) {
      rc = CreateIn(path);
      if (rc != kErrorSuccess) return rc;
    }
  }
  const std::string lookup = path.Lookup();
  const std::string lname = ToUtf8(Fold(name));
  const std::string spelled = ToUtf8(name);
  TellWriting(path.hive, key, name);
  const uint32_t rc = Transact(path.hive, true, [&](sqlite3* db) -> uint32_t {
    if (!KeyExists(db, lookup)) return kErrorFileNotFound;
    Stmt stmt(db,
              "INSERT INTO vals(key, lname, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
              "ON CONFLICT(key, lname) DO UPDATE SET type = excluded.type, data = excluded.data;");
    Check(stmt.Text(1, lookup).Text(2, lname).Text(3, spelled).Int(4, type).Blob(5, data).Step());
    return kErrorSuccess;
  });
  if (rc == kErrorSuccess) TellWritten(path.hive, key, name);
  return rc;
}

uint32_t QueryValue(Root root, std::wstring_view key, std::wstring_view name, uint32_t* type,
                    std::vector<uint8_t>* data) {
  if (root != Root::kClassesRoot) return QueryIn(Resolve(root, key), name, type, data);
  uint32_t rc = QueryIn(Resolve(root, key, Hive::kUser), name, type, data);
  if (rc == kErrorFileNotFound) rc = QueryIn(Resolve(root, key, Hive::kMachine), name, type, data);
  return rc;
}

uint32_t DeleteValue(Root root, std::wstring_view key, std::wstring_view name) {
  const KeyPath path = Resolve(root, key);
  if (IsDenied(path)) return kErrorAccessDenied;
  const std::string lookup = path.Lookup();
  const std::string lname = ToUtf8(Fold(name));
  return Transact(path.hive, true, [&](sqlite3* db) -> uint32_t {
    Stmt stmt(db, "DELETE FROM vals WHERE key = ?1 AND lname = ?2;");
    Check(stmt.Text(1, lookup).Text(2, lname).Step());
    return sqlite3_changes(db) > 0 ? kErrorSuccess : kErrorFileNotFound;
  });
}

uint32_t DeleteKey(Root root, std::wstring_view key) {
  const KeyPath path = Resolve(root, key);
  if (path.parts.empty() || (root == Root::kClassesRoot && path.parts.size() == 2)) {
    return kErrorAccessDenied;  // a root key cannot be deleted
  }
  const std::string lookup = path.Lookup();
  const bool denied = IsDenied(path);
  return Transact(path.hive, true, [&](sqlite3* db) -> uint32_t {
    if (!KeyExists(db, lookup)) return kErrorFileNotFound;
    if (denied || HasSubKeys(db, lookup)) return kErrorAccessDenied;
    Stmt values(db, "DELETE FROM vals WHERE key = ?1;");
    Check(values.Text(1, lookup).Step());
    Stmt keys(db, "DELETE FROM keys WHERE path = ?1;");
    Check(keys.Text(1, lookup).Step());
    return kErrorSuccess;
  });
}

uint32_t EnumSubKeys(Root root, std::wstring_view key, std::vector<std::wstring>* names) {
  if (!names) return kErrorInvalidParameter;
  names->clear();
  if (root != Root::kClassesRoot) return SubKeysIn(Resolve(root, key), names);
  // The user's class keys first; the machine's add what the user does not have.
  std::vector<std::wstring> user, machine;
  const uint32_t rc_user = SubKeysIn(Resolve(root, key, Hive::kUser), &user);
  const uint32_t rc_machine = SubKeysIn(Resolve(root, key, Hive::kMachine), &machine);
  if (rc_user != kErrorSuccess && rc_machine != kErrorSuccess && !SplitKey(key).empty()) return rc_user;
  std::map<std::wstring, std::wstring> merged;
  for (auto& name : machine) merged[Fold(name)] = std::move(name);
  for (auto& name : user) merged[Fold(name)] = std::move(name);
  for (auto& [folded, name] : merged) names->push_back(std::move(name));
  return kErrorSuccess;
}

uint32_t EnumValues(Root root, std::wstring_view key, std::vector<Value>* values) {
  if (!values) return kErrorInvalidParameter;
  values->clear();
  if (root != Root::kClassesRoot) return ValuesIn(Resolve(root, key), values);
  std::vector<Value> user, machine;
  const uint32_t rc_user = ValuesIn(Resolve(root, key, Hive::kUser), &user);
  const uint32_t rc_machine = ValuesIn(Resolve(root, key, Hive::kMachine), &machine);
  if (rc_user != kErrorSuccess && rc_machine != kErrorSuccess && !SplitKey(key).empty()) return rc_user;
  std::map<std::wstring, bool> seen;
  for (auto& value : user) {
    seen[Fold(value.name)] = true;
    values->push_back(std::move(value));
  }
  for (auto& value : machine) {
    if (!seen.count(Fold(value.name))) values->push_back(std::move(value));
  }
  return kErrorSuccess;
}

std::string TakeHiveFailure() {
  HiveFailures& failures = Failures();
  std::lock_guard<std::mutex> lock(failures.mutex);
  if (failures.pending.empty()) return "";
  std::string cause = std::move(failures.pending.front());
  failures.pending.erase(failures.pending.begin());
  failures.told.push_back(cause);
  return cause;
}

void SetDeniedKeyForTesting(Root root, std::wstring_view key) {
  const KeyPath path = Resolve(root, key);
  DeniedKeys& denied = Denied();
  std::lock_guard<std::mutex> lock(denied.mutex);
  denied.keys.emplace_back(path.hive, path.Lookup());
}

void SetWriteObserverForTesting(std::function<void(Root, std::wstring_view, std::wstring_view)> observer) {
  WriteObserver& written = Observer();
  std::lock_guard<std::mutex> lock(written.mutex);
  written.observer = std::move(observer);
}

void SetBeforeWriteObserverForTesting(std::function<void(Root, std::wstring_view, std::wstring_view)> observer) {
  WriteObserver& written = Observer();
  std::lock_guard<std::mutex> lock(written.mutex);
  written.before = std::move(observer);
}

void ClearDeniedKeysForTesting() {
  DeniedKeys& denied = Denied();
  std::lock_guard<std::mutex> lock(denied.mutex);
  denied.keys.clear();
}

}  // namespace platform::reg
