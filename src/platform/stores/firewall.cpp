#include "platform/stores/firewall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include "platform/base/fd_io.h"
#include "platform/files/byte_lock.h"
#include "platform/files/part_file.h"
#include "platform/files/root.h"
#include "platform/files/safe_path.h"
#include "platform/stores/store_wait.h"
#include "platform/base/text.h"
#include "platform/base/win32_error.h"

namespace platform::firewall {

namespace {

constexpr uint32_t kStoreFailure = 31;  // ERROR_GEN_FAILURE

std::atomic<bool> g_refuse_updates{false};

std::string Fold(std::wstring_view name) {
  std::string text = ToUtf8(name);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The cause of the last call that failed on the store, until it is taken.
std::mutex g_failure_mutex;
std::string g_failure;

void NoteFailure(std::string cause) {
  constexpr size_t kMaxCause = 512;
  if (cause.size() > kMaxCause) cause.resize(kMaxCause);
  std::lock_guard<std::mutex> lock(g_failure_mutex);
  g_failure = std::move(cause);
}

// The lock a run holds while it makes the store's files private: the first byte of
// "firewall.db.lock" beside the store, a file of the effective user alone (0600, never a link nor
// another user's: platform/files/safe_path.h OpenPrivateFileAt), so only runs of this user (root
// for a machine's store) can hold it and no other user can hold a move back.
constexpr char kStoreLockName[] = "firewall.db.lock";
constexpr off_t kStoreLockByte = 0;
// How long a run waits for another run's move: a copy of the whole store, on a slow disk too. Only
// runs of the same user hold the lock, so no other user can make a run wait this long.
constexpr std::chrono::seconds kStoreMoveWait{30};

std::mutex g_lock_observer_mutex;
std::function<void()> g_lock_observer;

bool NeedsMakingPrivate(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0;
}

UniqueFd TakeStoreLock(int dir_fd, const std::filesystem::path& folder) {
  const std::filesystem::path shown = folder / kStoreLockName;
  SafePlace lock = OpenPrivateFileAt(dir_fd, kStoreLockName, folder, O_RDWR, 0600);
  if (!lock.ok()) throw std::runtime_error(lock.cause);
  if (LockByte(lock.fd.get(), F_WRLCK, kStoreLockByte)) return std::move(lock.fd);
  if (errno != EAGAIN && errno != EACCES) {
    throw std::runtime_error(shown.string() + ": cannot be locked: " + std::generic_category().message(errno));
  }
  {
    std::lock_guard<std::mutex> guard(g_lock_observer_mutex);
    if (g_lock_observer) g_lock_observer();
  }
  if (!LockByteWithin(lock.fd.get(), F_WRLCK, kStoreLockByte, kStoreMoveWait)) {
    throw std::runtime_error(shown.string() + ": cannot be locked: " +
                             (errno == ETIMEDOUT ? fmt::format("held by another run for {} s", kStoreMoveWait.count())
                                                 : std::generic_category().message(errno)));
  }
  return std::move(lock.fd);
}

// The file `name` (open as `old_fd`) carried into a fresh private file that then takes its name:
// a descriptor another user opened on the older, readable file keeps that file, and neither reads
// nor locks the new one. The fresh file is a part of this run's own (platform/files/part_file.h),
// private from its making on; the caller holds the store's lock, so what a killed move left
// beside the store (an unlocked part) is swept first and no other run's part is ever touched.
void MakeAnew(const std::string& name, int old_fd, const std::filesystem::path& folder) {
  const std::string prefix = "." + name + ".part-";
  SweepStaleParts(folder, prefix);
  PartFile part;
  PartFolder how;
  how.mode = 0600;
  errno = 0;
  if (!CreatePartFile(folder, prefix, part, how)) {
    const int error = errno != 0 ? errno : EIO;
    throw std::runtime_error((folder / name).string() + ": cannot be made private: " +
                             std::generic_category().message(error));
  }
  const auto failed = [&](const std::string& why) {
    ::unlink(part.path.c_str());
    throw std::runtime_error((folder / name).string() + ": cannot be made private: " + why);
  };
  char buffer[64 * 1024];
  for (off_t at = 0;;) {
    const ssize_t got = RetryOnEintr([&] { return ::pread(old_fd, buffer, sizeof(buffer), at); });
    if (got < 0) failed(std::generic_category().message(errno));
    if (got == 0) break;
    if (WriteAll(part.fd.get(), buffer, static_cast<size_t>(got)).bytes != static_cast<size_t>(got)) {
      failed("the copy could not be written");
    }
    at += got;
  }
  if (::fchmod(part.fd.get(), 0600) != 0 || ::fsync(part.fd.get()) != 0) failed(std::generic_category().message(errno));
  if (::close(part.fd.release()) != 0) failed(std::generic_category().message(errno));
  if (const int error = LandPartFile(part, folder / name); error != 0) {
    throw std::runtime_error((folder / name).string() + ": cannot be made private: " +
                             std::generic_category().message(error));
  }
}

// The store is made here before SQLite opens it by name: through the safe walk (never a link,
// never another user's file), 0600, as no other user has a reason to read the machine's rules
// (nor to lock them); a store an older run left readable to others, and its journal, are made
// anew, private, with their contents (a new file, so no descriptor opened earlier reaches it).
// The move is made under the store's lock and only after the file, looked at again under it, is
// still readable to others: two runs that find one older store never both move it.
void PrepareStoreFile(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  const SafePlace dir = OpenSafeDir(folder);
  if (!dir.ok()) throw std::runtime_error(dir.cause);
  const std::string name = path.filename().string();
  UniqueFd store_lock;  // taken once a file needs its move
  for (const std::string& file : {name + "-journal", name}) {
    SafeFileOptions options;
    options.access = O_RDONLY;
    options.create = file == name;
    options.mode = 0600;
    const auto look = [&] {
      SafePlace opened = OpenSafeFileAt(dir.fd.get(), file, folder, options);
      if (!opened.ok() && !(opened.error == ENOENT && !options.create)) throw std::runtime_error(opened.cause);
      return opened;
    };
    SafePlace opened = look();
    if (!opened.ok() || !NeedsMakingPrivate(opened.fd.get())) continue;
    if (!store_lock.valid()) {
      store_lock = TakeStoreLock(dir.fd.get(), folder);
      // Another run may have moved it while this one waited.
      opened = look();
      if (!opened.ok() || !NeedsMakingPrivate(opened.fd.get())) continue;
    }
    MakeAnew(file, opened.fd.get(), folder);
  }
}

SQLite::Database Open() {
  const std::filesystem::path path = Root() / "firewall.db";
  PrepareStoreFile(path);
  SQLite::Database db(path.string(),
                      SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX,
                      kStoreBusyTimeoutMs);
  db.exec(
      "CREATE TABLE IF NOT EXISTS rules("
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
      "  name TEXT NOT NULL,"
      "  lname TEXT NOT NULL,"            // the name folded to lower case (ASCII)
      "  application_name TEXT,"          // NULL: no program
      "  action INTEGER NOT NULL,"
      "  profiles INTEGER NOT NULL,"
      "  enabled INTEGER NOT NULL,"
      "  direction INTEGER NOT NULL,"
      "  protocol INTEGER NOT NULL);"
      "CREATE INDEX IF NOT EXISTS rules_lname ON rules(lname, id);");
  return db;
}

Rule ReadRow(SQLite::Statement& q) {
  Rule rule;
  rule.name = FromUtf8(q.getColumn(0).getString());
  if (!q.getColumn(1).isNull()) rule.application_name = FromUtf8(q.getColumn(1).getString());
  rule.action = q.getColumn(2).getInt();
  rule.profiles = q.getColumn(3).getInt();
  rule.enabled = q.getColumn(4).getInt() != 0;
  rule.direction = q.getColumn(5).getInt();
  rule.protocol = q.getColumn(6).getInt();
  return rule;
}

template <typename Body>
uint32_t Guarded(Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    NoteFailure((Root() / "firewall.db").string() + ": " + e.what());
    return kStoreFailure;
  }
}

// Updates one column of the first rule of that name.
template <typename T>
uint32_t UpdateFirst(std::wstring_view name, const char* sql, const T& value) {
  if (!IsElevated() || g_refuse_updates.load()) return kErrorAccessDenied;
  return Guarded([&]() -> uint32_t {
    SQLite::Database db = Open();
    SQLite::Statement q(db, sql);
    q.bind(1, value);
    q.bind(2, Fold(name));
    return q.exec() > 0 ? kErrorSuccess : kErrorFileNotFound;
  });
}

}  // namespace

uint32_t GetRule(std::wstring_view name, Rule* rule) {
  return Guarded([&]() -> uint32_t {
    SQLite::Database db = Open();
    SQLite::Statement q(db,
                        "SELECT name, application_name, action, profiles, enabled, direction, "
                        "protocol FROM rules WHERE lname = ? ORDER BY id LIMIT 1");
    q.bind(1, Fold(name));
    if (!q.executeStep()) return kErrorFileNotFound;
    if (rule) *rule = ReadRow(q);
    return kErrorSuccess;
  });
}

uint32_t AddRule(const Rule& rule) {
  if (!IsElevated()) return kErrorAccessDenied;
  return Guarded([&]() -> uint32_t {
    SQLite::Database db = Open();
    SQLite::Statement q(db,
                        "INSERT INTO rules(name, lname, application_name, action, profiles, "
                        "enabled, direction, protocol) VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, ToUtf8(rule.name));
    q.bind(2, Fold(rule.name));
    if (rule.application_name) {
      q.bind(3, ToUtf8(*rule.application_name));
    } else {
      q.bind(3);
    }
    q.bind(4, rule.action);
    q.bind(5, rule.profiles);
    q.bind(6, rule.enabled ? 1 : 0);
    q.bind(7, rule.direction);
    q.bind(8, rule.protocol);
    q.exec();
    return kErrorSuccess;
  });
}

uint32_t SetApplicationName(std::wstring_view name, std::wstring_view application_name) {
  return UpdateFirst(name,
                     "UPDATE rules SET application_name = ? WHERE id = "
                     "(SELECT id FROM rules WHERE lname = ? ORDER BY id LIMIT 1)",
                     ToUtf8(application_name));
}

uint32_t SetEnabled(std::wstring_view name, bool enabled) {
  return UpdateFirst(name,
                     "UPDATE rules SET enabled = ? WHERE id = "
                     "(SELECT id FROM rules WHERE lname = ? ORDER BY id LIMIT 1)",
                     enabled ? 1 : 0);
}

uint32_t RemoveRule(std::wstring_view name) {
  if (!IsElevated()) return kErrorAccessDenied;
  return Guarded([&]() -> uint32_t {
    SQLite::Database db = Open();
    SQLite::Statement q(db, "DELETE FROM rules WHERE lname = ?");
    q.bind(1, Fold(name));
    return q.exec() > 0 ? kErrorSuccess : kErrorFileNotFound;
  });
}

std::vector<Rule> ListRules() {
  std::vector<Rule> rules;
  Guarded([&]() -> uint32_t {
    SQLite::Database db = Open();
    SQLite::Statement q(db,
                        "SELECT name, application_name, action, profiles, enabled, direction, "
                        "protocol FROM rules ORDER BY id");
    while (q.executeStep()) rules.push_back(ReadRow(q));
    return kErrorSuccess;
  });
  return rules;
}

std::string TakeFailure() {
  std::lock_guard<std::mutex> lock(g_failure_mutex);
  std::string cause = std::move(g_failure);
  g_failure.clear();
  return cause;
}

void RefuseRuleUpdatesForTesting(bool refuse) { g_refuse_updates.store(refuse); }

void SetStoreLockBusyObserverForTesting(std::function<void()> observer) {
  std::lock_guard<std::mutex> guard(g_lock_observer_mutex);
  g_lock_observer = std::move(observer);
}

}  // namespace platform::firewall
