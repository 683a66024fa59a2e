#include "platform/stores/firewall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "platform/base/fd_io.h"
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

// The file `name` (open as `old_fd`) carried into a fresh private file that then takes its name:
// a descriptor another user opened on the older, readable file keeps that file, and neither reads
// nor locks the new one.
void MakeAnew(int dir_fd, const std::string& name, int old_fd, const std::filesystem::path& folder) {
  const std::string fresh = name + ".private";
  const auto failed = [&](const std::string& why) {
    RemoveEntryAt(dir_fd, fresh);
    throw std::runtime_error((folder / name).string() + ": cannot be made private: " + why);
  };
  if (RemoveEntryAt(dir_fd, fresh) != 0) failed("a leftover " + fresh + " stays");
  SafeFileOptions options;
  options.access = O_WRONLY;
  options.create = true;
  options.mode = 0600;
  const SafePlace out = OpenSafeFileAt(dir_fd, fresh, folder, options);
  if (!out.ok() || !out.created) failed(out.ok() ? fresh + " was made by someone else" : out.cause);
  char buffer[64 * 1024];
  for (off_t at = 0;;) {
    const ssize_t got = RetryOnEintr([&] { return ::pread(old_fd, buffer, sizeof(buffer), at); });
    if (got < 0) failed(std::generic_category().message(errno));
    if (got == 0) break;
    if (WriteAll(out.fd.get(), buffer, static_cast<size_t>(got)).bytes != static_cast<size_t>(got)) {
      failed("the copy could not be written");
    }
    at += got;
  }
  if (::fsync(out.fd.get()) != 0) failed(std::generic_category().message(errno));
  if (::renameat(dir_fd, fresh.c_str(), dir_fd, name.c_str()) != 0) failed(std::generic_category().message(errno));
}

// The store is made here before SQLite opens it by name: through the safe walk (never a link,
// never another user's file), 0600, as no other user has a reason to read the machine's rules
// (nor to lock them); a store an older run left readable to others, and its journal, are made
// anew, private, with their contents (a new file, so no descriptor opened earlier reaches it).
void PrepareStoreFile(const std::filesystem::path& path) {
  const SafePlace dir = OpenSafeDir(path.parent_path());
  if (!dir.ok()) throw std::runtime_error(dir.cause);
  const std::string name = path.filename().string();
  for (const std::string& file : {name + "-journal", name}) {
    SafeFileOptions options;
    options.access = O_RDONLY;
    options.create = file == name;
    options.mode = 0600;
    const SafePlace opened = OpenSafeFileAt(dir.fd.get(), file, path.parent_path(), options);
    if (!opened.ok()) {
      if (opened.error == ENOENT && !options.create) continue;
      throw std::runtime_error(opened.cause);
    }
    struct stat st {};
    if (::fstat(opened.fd.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
      MakeAnew(dir.fd.get(), file, opened.fd.get(), path.parent_path());
    }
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

}  // namespace platform::firewall
