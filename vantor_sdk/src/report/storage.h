// The analytics event store: every event that has not yet been delivered, in a per-user SQLite
// database "vc_<app key>_0e.db", table "vantor_events". Owned by the transport manager and called
// from its transport thread only; it has no lock of its own. Another process of the same app key
// may use the same file: one operation (an open, a write, a load) waits for its locks at most as
// long as the machine's other stores wait for one statement (platform::kStoreBusyTimeoutMs), all
// its statements together, and fails then; the owner may set an earlier time after which no
// statement waits at all (GiveUpAt). The waits go by the injectable clock (platform/base/clock.h). Every operation catches the SQLite
// library's exceptions, logs them through the SDK log and turns them into its result. Anything else
// thrown (memory running out above all) leaves the operation: the transport manager drops that
// one event. A stored row that cannot be made into a request is dropped when it is loaded.
//
// The store is bounded: on disk (the database with its write-ahead log and shared-memory index)
// it takes at most MaxBytes() and it holds at most MaxRows() events, once it has been opened and
// after every write of an event (stored, or updated after a failed upload). Room is made before
// the write: when the files could pass the byte bound with the write in them (what it adds to the
// database: a new row, or what an updated row grows by; and the pages it writes, in the log as
// well for as long as a full disk or another process reading keeps the log from being written
// back), or the events would pass the row bound, the oldest events other than the one written
// are dropped until the store with the write in it is back at three quarters of its bounds, and the
// space they took is given back to the file system (on a disk too full for that, the free pages
// stay in the file and take the next rows). After every write the log is written back and
// emptied (one that another process is reading at the time is emptied by a later write). A
// write for which no room can be made is not made: the files stay within the bound, and a write
// that would pass the bound even in an empty store drops nothing for it. The trimming
// is logged once, its repeats counted at the end of the log. A write that fails (a full disk
// above all) drops only the event it was writing and never ends the run: the first failure of
// each cause is logged, its repeats are counted. The times it records come from the injectable
// clock (platform/base/clock.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "report/vantor_config.h"

namespace SQLite {
class Database;
}
class VantorRequest;

class RequestStorage {
 public:
  using RequestPtr = std::shared_ptr<VantorRequest>;

  RequestStorage();
  ~RequestStorage();

  // From now on no statement waits for another process's lock once the steady clock
  // (platform::SteadyNow) passes the time `*steady_ticks` holds (ticks of its time since epoch;
  // 0: no such time). Read at every wait, so another thread may set it while an operation waits;
  // it must outlive the store. Set before Init.
  void GiveUpAt(const std::atomic<int64_t>* steady_ticks) { give_up_at_ = steady_ticks; }

  // Opens (creating) the database in `db_path` (UTF-8 Windows path text; empty: DefaultDir()),
  // makes the table, applies WAL and synchronous FULL, and, in the first process of the app key,
  // clears the running marks left by processes that ended.
  bool Init(const std::string& db_path, const VantorConfig& config);
  // Makes room for the request within the bounds, inserts it (running or not) and gives its row
  // id. False when the row could not be written, when no room could be made for it, or when
  // writing the event would pass the byte bound even in an empty store (then nothing older is
  // dropped for it): the event is not kept, the store goes on.
  bool RecordRequest(const RequestPtr& request, bool running, int64_t& row_id);
  // True when exactly one row was deleted.
  bool DeleteRequest(int64_t row_id);
  // Stores the request's parameters, run count and the failure time (now); the running mark stays.
  // Room is made first for what the write adds (other rows than this one dropped); false when
  // none can be made, when the row would pass the byte bound even in an empty store (then nothing
  // is dropped for it), or when the write fails: the row then stays as it was. False, with a
  // counted log line and nothing changed, when the row is no longer there (the bound dropped it
  // while its upload ran): nothing else is dropped for it and it is not stored again. False too
  // when the row, written, leaves the store past its byte bound alone: the row is then dropped.
  bool UpdateRequest(const RequestPtr& request);
  // The same, and marks the row not running so that it waits for its back-off.
  bool UpdateFailedRequest(const RequestPtr& request);
  // Marks at most 10 due rows (highest priority, then oldest first) running and, once that is
  // committed, appends the requests made from them. Returns the number of requests appended: 0,
  // with nothing appended and the rows left due, when the marks cannot be written.
  size_t LoadPendingRequests(std::list<RequestPtr>& out);

  // The folder used for an empty db_path: <AppData>\Halcyte\vantor (created), or "" on failure.
  static std::string DefaultDir();
  // folder + "\" + "vc_" + app key + "_0e.db" (no separator added for an empty folder or one
  // that already ends with "\").
  static std::string DbFilePath(const std::string& folder, const std::string& app_key);
  // " ( ( <now> - last_upload_failed_time )  >  POWER(  ( report_count - 3 + 1 ) ,  2  )  OR  "
  // "last_upload_failed_time > <now> ) ". The failure time is a date on the wall clock (the store
  // outlives the run and is shared by processes); one that lies ahead of <now> (the clock was
  // stepped back since) ends the back-off rather than stretch it until the clock catches up.
  static std::string BackoffClause(int64_t now_seconds);
  // The full load query for a given time.
  static std::string LoadQuery(int64_t now_seconds);

  // The bounds in force: setting "/analytics/store_max_bytes" (bytes on disk, default 16 MiB;
  // [1 MiB, 2^40]) and "/analytics/store_max_rows" (events, default 10000; [1, 10^9]). The
  // settings check (platform/files/settings.h) refuses a figure outside its range; it reads as the default.
  static constexpr int64_t kDefaultMaxBytes = 16 * 1024 * 1024;
  static constexpr int64_t kDefaultMaxRows = 10000;
  static int64_t MaxBytes();
  static int64_t MaxRows();

  // Tests only: called by RecordRequest with each request before it is written; what it throws
  // leaves RecordRequest like any failure that is not SQLite's. Set or clear it while no
  // transport runs; an empty function (the default) does nothing.
  static void SetRecordHookForTesting(std::function<void(const VantorRequest&)> hook);
  // Tests only: how long one operation of a store waits for another process's lock from now on
  // (0 or less: platform::kStoreBusyTimeoutMs again).
  static void SetLockWaitForTesting(int ms);

 private:
  // SQLite's busy handler: sleeps a step and asks again while the operation's time (and the
  // owner's GiveUpAt) lasts.
  static int OnBusy(void* store, int count);
  // Starts an operation's time for lock waits.
  void BeginOperation();
  // Writes the write-ahead log back into the database and empties it (see EmptyWal in the source).
  void EmptyWal();
  bool CreateTableIfNotExist();
  bool UpdateRequestState(const std::string& app_key);
  bool Update(const RequestPtr& request, bool clear_running);
  // Empties the write-ahead log; then, when the files with a write that adds `database_bytes` to
  // the database and `log_bytes` to the log (see BytesWith), or the rows with `incoming_rows` more,
  // would pass a bound, drops the oldest rows other than `keep` (0: none) until the rows in use
  // with the write take three quarters of the bounds, and gives their space back. True when the
  // files and rows with the write are then within the bounds. Failures are logged; nothing is
  // thrown but what is not SQLite's.
  bool KeepWithinBounds(int64_t database_bytes, int64_t log_bytes, int64_t incoming_rows, int64_t keep);
  // Deletes the oldest rows other than `keep` until the rows in use take at most `bytes` and
  // number at most `rows`; the number deleted.
  int64_t DropOldest(int64_t keep, int64_t bytes, int64_t rows);
  // Gives the free pages back to the file system and empties the write-ahead log.
  void Reclaim();
  // Bytes of the store's file with `suffix` ("", "-wal", "-shm"); 0 when it is not there.
  int64_t FileBytes(const char* suffix) const;
  // Bytes the store's files take on disk now.
  int64_t BytesOnDisk() const;
  // The most they take once a write is made that adds `database_bytes` (RowBytes) to the pages in
  // use and `log_bytes` of pages to the log: the database with its free pages taking the new pages
  // first, and the log holding the pages written when it cannot be written back.
  int64_t BytesWith(int64_t database_bytes, int64_t log_bytes);
  int64_t PageSize();
  // Bytes of the database's pages in use (its free pages not counted).
  int64_t BytesInUse();

  std::shared_ptr<SQLite::Database> db_;
  std::string host_path_;  // the database file on the host
  std::chrono::steady_clock::time_point operation_ends_{};  // no lock wait past it
  const std::atomic<int64_t>* give_up_at_ = nullptr;
};
