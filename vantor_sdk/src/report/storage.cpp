#include "report/storage.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "common/util/logger.h"
#include "platform/base/bounded_json.h"
#include "platform/base/clock.h"
#include "platform/ipc/named_mutex.h"
#include "platform/files/root.h"
#include "platform/files/settings.h"
#include "platform/files/special_folders.h"
#include "platform/stores/store_wait.h"
#include "report/request.h"
#include "report/utils/log/log.h"
#include "report/utils/vantorutils.h"

namespace {

constexpr const char* kCreateSql =
    "CREATE TABLE IF NOT EXISTS vantor_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code "
    "TEXT,priority INTEGER,report_count INTEGER,event_time BIGINT,event_content "
    "BLOB,last_upload_failed_time INTEGER,running INTEGER)";
constexpr const char* kProbeSql = "SELECT POWER(2, 2)";
constexpr const char* kSettingsSql = "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;";
constexpr const char* kResetSql = "UPDATE vantor_events SET running = 0";
constexpr const char* kInsertSql =
    "INSERT INTO vantor_events (event_code, priority, report_count, event_time, event_content, "
    "last_upload_failed_time, running) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kRowIdSql = "SELECT last_insert_rowid()";
constexpr const char* kDeleteSql = "DELETE FROM vantor_events WHERE id=";
constexpr const char* kUpdateSql =
    "UPDATE vantor_events SET event_content = ?, report_count = ?, last_upload_failed_time = ? "
    "WHERE id=";
constexpr const char* kUpdateRunningSql =
    "UPDATE vantor_events SET event_content = ?, report_count = ?, last_upload_failed_time = ?, "
    "running = ? WHERE id=";
constexpr const char* kMarkLoadedSql = "UPDATE vantor_events SET running=1 WHERE id=?";
// An update first empties the row's content, so that the new content takes the pages of the old
// one (free pages are taken first) and the database grows only by what the row grows.
constexpr const char* kClearContentSql = "UPDATE vantor_events SET event_content = NULL WHERE id=";
constexpr const char* kPayloadSql = "SELECT length(event_content) + length(event_code) FROM vantor_events WHERE id=?";

// The bound's statements. A new file vacuums incrementally, so that the pages of dropped rows can
// be given back without rewriting the whole file; a file of an older run is rewritten once (VACUUM)
// the first time it is trimmed, and vacuums incrementally from then on. The table stays as it is.
constexpr const char* kIncrementalSql = "PRAGMA auto_vacuum=INCREMENTAL";
constexpr const char* kCountSql = "SELECT COUNT(*) FROM vantor_events";
constexpr const char* kOldestSql =
    "SELECT id, length(event_content) + length(event_code) FROM vantor_events WHERE id <> ? ORDER BY id";
constexpr const char* kDropOldestSql = "DELETE FROM vantor_events WHERE id <= ? AND id <> ?";
constexpr const char* kCheckpointSql = "PRAGMA wal_checkpoint(TRUNCATE)";
// A write-ahead log that SQLite itself starts again (after a checkpoint of its own) is cut back to
// nothing, so that it never keeps the size of a large write on disk.
constexpr const char* kJournalLimitSql = "PRAGMA journal_size_limit=0";
// Deleted rows are overwritten only where that costs no write of its own: dropping the oldest
// events then writes a few pages, not all of theirs, and so still goes on a disk that is nearly
// full. What they leave in free pages is gone once their space is given back.
constexpr const char* kSecureDeleteSql = "PRAGMA secure_delete=FAST";
constexpr const char* kPageSizeSql = "PRAGMA page_size";
// What a row takes besides its code and content (its other columns and its cell), a little more
// than it is: a trimming that frees too little goes another round.
constexpr int64_t kRowOverhead = 64;
// The pages of a store without rows (header, pointer map, the table and its sequence) and its
// shared-memory index.
constexpr int64_t kStorePages = 4;
constexpr int64_t kIndexBytes = 32 * 1024;
// At most this many rounds of one trimming.
constexpr int kMaxTrimRounds = 16;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(platform::SystemNow().time_since_epoch()).count();
}

// A write of the store that failed (a full disk above all): the first line of each cause is
// written, its repeats are counted.
void LogWriteFailure(const char* what, const SQLite::Exception& e) {
  QLOG_COUNTED("{}: the event store could not be written ({}, SQLite error {})", what, e.what(),
               e.getExtendedErrorCode());
}

// What writing a row whose code and content take `payload` bytes adds to the database file, and
// again to the write-ahead log until that is written back: the pages its record fills (a page
// carries its page size less 4 bytes of a long record) and four more for the pages of the table,
// its sequence, the pointer map and the header that the write changes, each with the 24 bytes
// of its frame in the log.
int64_t RowBytes(int64_t payload, int64_t page_size) {
  const int64_t carried = page_size - 4;
  return ((payload + kRowOverhead + carried - 1) / carried + 4) * (page_size + 24);
}

// Every occurrence of the store's mutex name in `text` with the application key masked: the key
// stays out of the log, every other text (the root's path too) stays as it is.
std::string WithoutKey(std::string text, const std::string& mutex_name, const std::string& masked) {
  for (size_t at = 0; (at = text.find(mutex_name, at)) != std::string::npos; at += masked.size()) {
    text.replace(at, mutex_name.size(), masked);
  }
  return text;
}

// An update whose row is no longer there: counted, nothing written.
void LogRowGone() {
  QLOG_COUNTED("analytics event's failed upload not recorded: its row is no longer in the event store (dropped "
               "to keep the store within its bound, or delivered by another process); nothing else changed");
}

void PowerFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc != 2) {
    sqlite3_result_null(context);
    return;
  }
  const double base = sqlite3_value_double(argv[0]);
  const double exponent = sqlite3_value_double(argv[1]);
  sqlite3_result_double(context, std::pow(base, exponent));
}

// Compact JSON of the parameter map, keys in map order, non-ASCII as it is; bytes that are not
// UTF-8 are replaced rather than thrown on.
std::string ContentJson(const std::map<std::string, std::string>& params) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : params) object[key] = value;
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::function<void(const VantorRequest&)>& RecordHook() {
  static auto* hook = new std::function<void(const VantorRequest&)>();
  return *hook;
}

// The named mutexes of the stores opened by this process; never closed, so each lives as long as
// the process.
std::mutex g_mutex_lock;
std::vector<std::unique_ptr<platform::NamedMutex>>& HeldMutexes() {
  static auto* held = new std::vector<std::unique_ptr<platform::NamedMutex>>();
  return *held;
}

// The store mutexes this process made as the first opener whose clearing of the running marks of
// ended processes could not be written yet.
std::set<std::string>& ResetOwed() {
  static auto* owed = new std::set<std::string>();
  return *owed;
}

// How long one operation waits for other processes' locks in all (tests shorten it).
std::atomic<int> g_open_wait_ms{platform::kStoreBusyTimeoutMs};
// The longest sleep of one lock wait before the lock is asked for again.
constexpr int64_t kBusyStepMs = 25;

// Makes the request of the row `load` stands on and appends it to `out` (true); a row that can never
// become a request to send goes to `dropped` with a log line (false).
bool LoadRow(SQLite::Statement& load, int64_t row_id, std::list<RequestStorage::RequestPtr>& out,
             std::vector<int64_t>& dropped) {
  const std::string event_code = load.getColumn(1).getString();
  const std::string content = load.getColumn(5).getString();
  const nlohmann::json parsed = platform::ParseBoundedJson(content).value_or(nullptr);
  std::map<std::string, std::string> params;
  bool ok = parsed.is_object();
  if (ok) {
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
      if (!it.value().is_string()) {
        ok = false;
        break;
      }
      params[it.key()] = it.value().get<std::string>();
    }
  }
  if (!ok) {
    // A row that can never become a request would stop every later load at the same place:
    // it is dropped, and the rows behind it still go.
    VLOG_FN(3, "RequestStorage::LoadPendingRequests") << "LoadPendingRequests json parse error";
    QLOG("analytics event {} (row {}) dropped from the event store: its content is not a JSON map of texts",
         utils::LoggedEventCode(event_code), row_id);
    dropped.push_back(row_id);
    return false;
  }
  RequestStorage::RequestPtr request = MakeVantorRequest(event_code, params);
  if (!request) return false;
  if (request->oversize != 0) {
    // Stored before such events were refused: it can never be sent.
    QLOG("analytics event {} (row {}) dropped from the event store: its encoded form takes {} bytes, more than one "
         "upload frame carries",
         utils::LoggedEventCode(event_code), row_id, request->oversize);
    dropped.push_back(row_id);
    return false;
  }
  request->row_id = row_id;
  request->priority = static_cast<decltype(request->priority)>(load.getColumn(2).getInt());
  request->report_count = static_cast<decltype(request->report_count)>(load.getColumn(3).getInt64());
  request->event_time = load.getColumn(4).getInt64();
  out.push_back(request);
  return true;
}

}  // namespace

RequestStorage::RequestStorage() = default;
RequestStorage::~RequestStorage() = default;

int RequestStorage::OnBusy(void* store, int /*count*/) {
  const auto* self = static_cast<const RequestStorage*>(store);
  auto ends = self->operation_ends_;
  if (self->give_up_at_ != nullptr) {
    const int64_t ticks = self->give_up_at_->load();
    if (ticks != 0) ends = std::min(ends, std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks)));
  }
  const auto now = platform::SteadyNow();
  if (now >= ends) return 0;
  const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(ends - now).count();
  platform::SleepMs(static_cast<uint64_t>(std::clamp<int64_t>(left, 1, kBusyStepMs)));
  return 1;
}

void RequestStorage::BeginOperation() {
  operation_ends_ = platform::SteadyNow() + std::chrono::milliseconds(g_open_wait_ms.load());
}

// Writes the write-ahead log back into the database and empties it, so that the files on disk
// are the database's pages and no more. Another process reading at the time leaves it for later.
void RequestStorage::EmptyWal() {
  try {
    db_->exec(kCheckpointSql);
  } catch (const SQLite::Exception& e) {
    LogWriteFailure("analytics event store not compacted", e);
  }
}

std::string RequestStorage::DefaultDir() {
  std::wstring folder = platform::SpecialFolderPath(platform::Csidl::kAppData, true);
  if (folder.empty()) return std::string();
  folder += L"\\Halcyte";
  if (!utils::MakeFolder(folder)) return std::string();
  folder += L"\\vantor";
  if (!utils::MakeFolder(folder)) return std::string();
  return utils::WideToUtf8(folder);
}

std::string RequestStorage::DbFilePath(const std::string& folder, const std::string& app_key) {
  std::string path = folder;
  if (!path.empty() && path.back() != '\\') path.push_back('\\');
  return path + "vc_" + app_key + "_0e.db";
}

std::string RequestStorage::BackoffClause(int64_t now_seconds) {
  const std::string now = std::to_string(now_seconds);
  return " ( ( " + now + " - last_upload_failed_time )  >  POWER(  ( report_count - 3 + 1 ) ,  2  )  OR  " +
         "last_upload_failed_time > " + now + " ) ";
}

int64_t RequestStorage::MaxBytes() {
  return platform::WholeSetting("/analytics/store_max_bytes").value_or(kDefaultMaxBytes);
}

int64_t RequestStorage::MaxRows() {
  return platform::WholeSetting("/analytics/store_max_rows").value_or(kDefaultMaxRows);
}

std::string RequestStorage::LoadQuery(int64_t now_seconds) {
  return "SELECT * FROM vantor_events WHERE running = 0 AND  ( report_count < 10 OR " +
         BackoffClause(now_seconds) +
         " )  ORDER BY priority DESC  , id ASC  , report_count DESC  LIMIT 10";
}

bool RequestStorage::Init(const std::string& db_path, const VantorConfig& config) {
  const std::string folder = db_path.empty() ? DefaultDir() : db_path;
  const std::string path = DbFilePath(folder, config.app_key);
  if (!utils::IsSafeKey(config.app_key)) {
    VLOG_FN(3, "RequestStorage::Init") << "db init error:invalid app key, path: " << path;
    return false;
  }
  BeginOperation();
  try {
    host_path_ = platform::HostPath(path).string();
    db_ = std::make_shared<SQLite::Database>(host_path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Every wait for another process's lock goes through OnBusy, by the operation's time.
    sqlite3_busy_handler(db_->getHandle(), &RequestStorage::OnBusy, this);
  } catch (const SQLite::Exception& e) {
    VLOG_FN(3, "RequestStorage::Init") << "db init error:" << e.what() << ", path: " << path;
    db_.reset();
    return false;
  }
  if (!CreateTableIfNotExist()) return false;
  if (!UpdateRequestState(config.app_key)) return false;
  // A store of an older run may be past the bounds in force now.
  KeepWithinBounds(0, 0, 0, 0);
  return true;
}

bool RequestStorage::CreateTableIfNotExist() {
  try {
    sqlite3_create_function(db_->getHandle(), "POWER", 2, SQLITE_UTF8, nullptr, &PowerFunction,
                            nullptr, nullptr);
    db_->exec(kIncrementalSql);  // takes effect in a new, empty file only
    db_->exec(kCreateSql);
    db_->exec(kProbeSql);
    db_->exec(kSettingsSql);
    db_->exec(kJournalLimitSql);
    db_->exec(kSecureDeleteSql);
    return true;
  } catch (const SQLite::Exception& e) {
    VLOG_FN(3, "RequestStorage::CreateTableIfNotExist") << "db query error:" << e.what();
    return false;
  }
}

bool RequestStorage::UpdateRequestState(const std::string& app_key) {
  const std::string name = "TVantorClient_" + app_key;
  bool already_existed = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex_lock);
    uint32_t error = 0;
    platform::NamedMutexFailure failure;
    auto mutex = platform::NamedMutex::Create(name, true, &already_existed, &error, &failure);
    // The mutex's name holds the application key, which stays out of the log.
    const std::string masked = "TVantorClient_<app key>";
    if (!mutex) QLOG("analytics store mutex not created, error {}: {}", error, WithoutKey(failure.cause, name, masked));
    if (!failure.notes.empty()) QLOG("analytics store mutex: {}", WithoutKey(failure.notes, name, masked));
    if (mutex) HeldMutexes().push_back(std::move(mutex));
    // An open tried again after its clearing failed (another process held the store) finds the
    // mutex this process made then: the clearing is still owed.
    if (ResetOwed().count(name) != 0) already_existed = false;
  }
  if (already_existed) return true;
  try {
    db_->exec(kResetSql);
    VLOG_FN(3, "RequestStorage::UpdateRequestState") << "update db state........";
    std::lock_guard<std::mutex> lock(g_mutex_lock);
    ResetOwed().erase(name);
    return true;
  } catch (const SQLite::Exception& e) {
    VLOG_FN(3, "RequestStorage::UpdateRequestState") << "db query error:" << e.what();
    std::lock_guard<std::mutex> lock(g_mutex_lock);
    ResetOwed().insert(name);
    return false;
  }
}

void RequestStorage::SetLockWaitForTesting(int ms) { g_open_wait_ms = ms > 0 ? ms : platform::kStoreBusyTimeoutMs; }

void RequestStorage::SetRecordHookForTesting(std::function<void(const VantorRequest&)> hook) {
  RecordHook() = std::move(hook);
}

bool RequestStorage::RecordRequest(const RequestPtr& request, bool running, int64_t& row_id) {
  if (!db_ || !request) return false;
  BeginOperation();
  if (RecordHook()) RecordHook()(*request);
  const std::string content = ContentJson(request->params);
  const int64_t max_bytes = MaxBytes();
  int64_t id = 0;
  try {
    const int64_t page_size = PageSize();
    const int64_t bytes = RowBytes(static_cast<int64_t>(request->event_code.size() + content.size()), page_size);
    if (kStorePages * page_size + 2 * bytes + kIndexBytes > max_bytes) {
      // Not even an empty store would take its write: nothing older is dropped for it.
      QLOG("analytics event not kept: alone it takes more than the event store's bound of {} bytes", max_bytes);
      return false;
    }
    // Room is made before the row is written, so that the files stay within the bound even when
    // a full disk takes the row into the log but not back into the database.
    if (!KeepWithinBounds(bytes, bytes, 1, 0)) {
      QLOG_COUNTED("analytics event not kept: the event store has no room for it within its bound of {} bytes",
                   max_bytes);
      return false;
    }
    SQLite::Statement insert(*db_, kInsertSql);
    insert.bind(1, request->event_code);
    insert.bind(2, static_cast<int>(request->priority));
    insert.bind(3, static_cast<int64_t>(request->report_count));
    insert.bind(4, static_cast<int64_t>(request->event_time));
    insert.bind(5, content.data(), static_cast<int>(content.size()));
    insert.bind(6, 0);
    insert.bind(7, running ? 1 : 0);
    insert.exec();
    SQLite::Statement last(*db_, kRowIdSql);
    if (!last.executeStep()) return false;
    id = last.getColumn(0).getInt64();
  } catch (const SQLite::Exception& e) {
    VLOG_FN(3, "RequestStorage::RecordRequest") << "db query error:" << e.what();
    LogWriteFailure("analytics event not kept", e);
    // What the failed write left in the write-ahead log goes.
    EmptyWal();
    return false;
  }
  // An estimate that fell short is mended here, the new row kept while it fits alone.
  if (KeepWithinBounds(0, 0, 0, id)) {
    row_id = id;
    return true;
  }
  try {
    if (BytesInUse() <= max_bytes) {
      row_id = id;
      return true;
    }
    db_->exec(kDeleteSql + std::to_string(id));
    Reclaim();
    QLOG("analytics event not kept: alone it takes more than the event store's bound of {} bytes", max_bytes);
  } catch (const SQLite::Exception& e) {
    LogWriteFailure("analytics event store not trimmed", e);
  }
  return false;
}

bool RequestStorage::KeepWithinBounds(int64_t database_bytes, int64_t log_bytes, int64_t incoming_rows,
                                      int64_t keep) {
  const int64_t max_bytes = MaxBytes();
  const int64_t max_rows = MaxRows();
  try {
    EmptyWal();
    const auto within = [&] {
      return BytesWith(database_bytes, log_bytes) <= max_bytes &&
             db_->execAndGet(kCountSql).getInt64() + incoming_rows <= max_rows;
    };
    if (within()) return true;
    // Back to three quarters of the bounds with the incoming rows, so that the next trimming is
    // many events away. Once the space is given back, the files are the rows in use, what the
    // write adds to the database and to the log (see BytesWith) and the index.
    const int64_t besides_rows = database_bytes + log_bytes + FileBytes("-shm");
    const int64_t dropped =
        DropOldest(keep, max_bytes - max_bytes / 4 - besides_rows, max_rows - max_rows / 4 - incoming_rows);
    // On a disk too full to move the rows that stay, the free pages stay in the file and take
    // the next rows.
    Reclaim();
    if (dropped > 0) {
      QLOG_COUNTED("analytics event store at its bound of {} bytes and {} events: its oldest events dropped, back to "
                   "three quarters of it",
                   max_bytes, max_rows);
    }
    return within();
  } catch (const SQLite::Exception& e) {
    LogWriteFailure("analytics event store not trimmed", e);
    EmptyWal();
    return false;
  }
}

int64_t RequestStorage::DropOldest(int64_t keep, int64_t bytes, int64_t rows) {
  int64_t dropped = 0;
  for (int round = 0; round < kMaxTrimRounds; ++round) {
    const int64_t excess_bytes = BytesInUse() - bytes;
    const int64_t excess_rows = db_->execAndGet(kCountSql).getInt64() - rows;
    if (excess_bytes <= 0 && excess_rows <= 0) break;
    int64_t taken = 0;
    int64_t last = 0;
    {
      SQLite::Statement oldest(*db_, kOldestSql);
      oldest.bind(1, keep);
      int64_t freed = 0;
      while ((freed < excess_bytes || taken < excess_rows) && oldest.executeStep()) {
        last = oldest.getColumn(0).getInt64();
        freed += oldest.getColumn(1).getInt64() + kRowOverhead;
        ++taken;
      }
    }
    if (taken == 0) break;  // only the row kept is left
    SQLite::Statement drop(*db_, kDropOldestSql);
    drop.bind(1, last);
    drop.bind(2, keep);
    dropped += drop.exec();
  }
  return dropped;
}

void RequestStorage::Reclaim() {
  try {
    if (db_->execAndGet("PRAGMA freelist_count").getInt64() > 0) {
      if (db_->execAndGet("PRAGMA auto_vacuum").getInt() == 2) {
        db_->exec("PRAGMA incremental_vacuum");
      } else {
        // A file of an older run: rewritten once, vacuuming incrementally from then on.
        db_->exec(kIncrementalSql);
        db_->exec("VACUUM");
      }
    }
  } catch (const SQLite::Exception& e) {
    LogWriteFailure("analytics event store not compacted", e);
  }
  EmptyWal();
}

int64_t RequestStorage::FileBytes(const char* suffix) const {
  std::error_code ec;
  const auto size = std::filesystem::file_size(host_path_ + suffix, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

int64_t RequestStorage::BytesOnDisk() const { return FileBytes("") + FileBytes("-wal") + FileBytes("-shm"); }

int64_t RequestStorage::BytesWith(int64_t database_bytes, int64_t log_bytes) {
  // The database once the log is written back, its free pages taking the new pages first; the log
  // with the pages the write changes, as a write leaves it when it cannot be written back (a disk
  // too full for the database to grow, another process reading); the index.
  return std::max(FileBytes(""), BytesInUse() + database_bytes) + FileBytes("-wal") + log_bytes +
         FileBytes("-shm");
}

int64_t RequestStorage::PageSize() { return db_->execAndGet(kPageSizeSql).getInt64(); }

int64_t RequestStorage::BytesInUse() {
  const int64_t pages = db_->execAndGet("PRAGMA page_count").getInt64();
  const int64_t free_pages = db_->execAndGet("PRAGMA freelist_count").getInt64();
  return (pages - free_pages) * PageSize();
}

bool RequestStorage::DeleteRequest(int64_t row_id) {
  if (!db_) return false;
  BeginOperation();
  try {
    return db_->exec(kDeleteSql + std::to_string(row_id)) == 1;
  } catch (const SQLite::Exception& e) {
    VLOG_FN(3, "RequestStorage::DeleteRequest") << "db query error:" << e.what();
    return false;
  }
}

bool RequestStorage::Update(const RequestPtr& request, bool clear_running) {
  if (!db_ || !request) return false;
  BeginOperation();
  const char* function =
      clear_running ? "RequestStorage::UpdateFailedRequest" : "RequestStorage::UpdateRequest";
  const int64_t max_bytes = MaxBytes();
  try {
    const std::string content = ContentJson(request->params);
    const int64_t page_size = PageSize();
    const int64_t bytes = RowBytes(static_cast<int64_t>(request->event_code.size() + content.size()), page_size);
    if (kStorePages * page_size + 2 * bytes + kIndexBytes > max_bytes) {
      // Not even an empty store would take its write: nothing else is dropped for it.
      QLOG_COUNTED("analytics event's failed upload not recorded: alone it takes more than the event store's bound "
                   "of {} bytes",
                   max_bytes);
      return false;
    }
    // The new content takes the pages of the old one (see kClearContentSql): the database grows
    // by what the row grows, and the log takes the pages of the row as it is written.
    int64_t old_bytes = 0;
    bool stored = false;
    if (request->row_id != 0) {
      SQLite::Statement payload(*db_, kPayloadSql);
      payload.bind(1, request->row_id);
      if (payload.executeStep()) {
        stored = true;
        old_bytes = RowBytes(payload.getColumn(0).getInt64(), page_size);
      }
    }
    if (!stored) {
      // The row is gone (the bound dropped it while its upload ran, or another process delivered
      // it): there is nothing to update, and nothing else is dropped for it.
      LogRowGone();
      return false;
    }
    const int64_t growth = std::max<int64_t>(0, bytes - old_bytes);
    if (!KeepWithinBounds(growth, bytes, 0, request->row_id)) {
      QLOG_COUNTED("analytics event's failed upload not recorded: the event store has no room for it within its "
                   "bound of {} bytes",
                   max_bytes);
      return false;
    }
    const std::string id = std::to_string(request->row_id);
    const std::string sql = std::string(clear_running ? kUpdateRunningSql : kUpdateSql) + id;
    SQLite::Transaction transaction(*db_, SQLite::TransactionBehavior::IMMEDIATE);
    db_->exec(kClearContentSql + id);
    SQLite::Statement update(*db_, sql);
    update.bind(1, content.data(), static_cast<int>(content.size()));
    update.bind(2, static_cast<int64_t>(request->report_count));
    update.bind(3, NowSeconds());
    if (clear_running) update.bind(4, 0);
    if (update.exec() != 1) {
      // Dropped between the look above and this write (the trimming keeps it, so only another
      // process can have): the transaction is rolled back, nothing is written.
      LogRowGone();
      return false;
    }
    transaction.commit();
  } catch (const SQLite::Exception& e) {
    VLOG_FN(3, function) << "db query error:" << e.what();
    LogWriteFailure("analytics event's failed upload not recorded", e);
    // What the failed write left in the write-ahead log goes.
    EmptyWal();
    return false;
  }
  // An estimate that fell short is mended here, the updated row kept while it fits alone.
  if (KeepWithinBounds(0, 0, 0, request->row_id)) return true;
  try {
    if (BytesInUse() <= max_bytes) return true;
    db_->exec(kDeleteSql + std::to_string(request->row_id));
    Reclaim();
    QLOG_COUNTED("analytics event dropped: with its failed upload recorded it takes more than the event store's "
                 "bound of {} bytes",
                 max_bytes);
  } catch (const SQLite::Exception& e) {
    LogWriteFailure("analytics event store not trimmed", e);
  }
  return false;
}


bool RequestStorage::UpdateRequest(const RequestPtr& request) { return Update(request, false); }

bool RequestStorage::UpdateFailedRequest(const RequestPtr& request) {
  return Update(request, true);
}

size_t RequestStorage::LoadPendingRequests(std::list<RequestPtr>& out) {
  if (!db_) return 0;
  BeginOperation();
  // Handed out only once the rows are marked: a load whose mark cannot be written (a full disk,
  // another process's lock past the wait) hands out nothing and leaves the rows for a later load.
  std::list<RequestPtr> loaded;
  try {
    const std::string sql = LoadQuery(NowSeconds());
    // Immediate: the write lock is waited for before the rows are read, not refused when the
    // marks are written.
    SQLite::Transaction transaction(*db_, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement load(*db_, sql);
    std::vector<int64_t> dropped;
    while (load.executeStep()) {
      const int64_t row_id = load.getColumn(0).getInt64();
      try {
        if (!LoadRow(load, row_id, loaded, dropped)) continue;
      } catch (const SQLite::Exception&) {
        throw;
      } catch (const std::exception& e) {
        // Memory ran out making this row's request: the row is dropped, the rows behind it still go.
        QLOG("analytics event (row {}) dropped from the event store: it could not be loaded ({})", row_id,
             e.what());
        dropped.push_back(row_id);
        continue;
      }
      SQLite::Statement mark(*db_, kMarkLoadedSql);
      mark.bind(1, row_id);
      mark.exec();
    }
    for (const int64_t row_id : dropped) db_->exec(kDeleteSql + std::to_string(row_id));
    transaction.commit();
  } catch (const SQLite::Exception& e) {
    VLOG_FN(3, "RequestStorage::LoadPendingRequests") << "LoadPendingRequests db error:" << e.what();
    LogWriteFailure("analytics events not loaded", e);
    // What the failed write left in the write-ahead log goes.
    EmptyWal();
    return 0;
  }
  const size_t added = loaded.size();
  out.splice(out.end(), loaded);
  return added;
}
