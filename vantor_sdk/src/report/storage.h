// The analytics event store: every event that has not yet been delivered, in a per-user SQLite
// database "vc_<app key>_0e.db", table "vantor_events". Owned by the transport manager and called
// from its transport thread only; it has no lock of its own. Every operation catches the SQLite
// library's exceptions, logs them through the SDK log and turns them into its result. Anything else
// thrown (memory running out above all) leaves the operation: the transport manager drops that
// one event. A stored row that cannot be made into a request is dropped when it is loaded.
#pragma once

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

  // Opens (creating) the database in `db_path` (UTF-8 Windows path text; empty: DefaultDir()),
  // makes the table, applies WAL and synchronous FULL, and, in the first process of the app key,
  // clears the running marks left by processes that ended.
  bool Init(const std::string& db_path, const VantorConfig& config);
  // Inserts the request (running or not) and gives its row id.
  bool RecordRequest(const RequestPtr& request, bool running, int64_t& row_id);
  // True when exactly one row was deleted.
  bool DeleteRequest(int64_t row_id);
  // Stores the request's parameters, run count and the failure time (now); the running mark stays.
  bool UpdateRequest(const RequestPtr& request);
  // The same, and marks the row not running so that it waits for its back-off.
  bool UpdateFailedRequest(const RequestPtr& request);
  // Appends requests made from at most 10 due rows (highest priority, then oldest first) and marks
  // those rows running. Returns the number of requests appended.
  size_t LoadPendingRequests(std::list<RequestPtr>& out);

  // The folder used for an empty db_path: <AppData>\Halcyte\vantor (created), or "" on failure.
  static std::string DefaultDir();
  // folder + "\" + "vc_" + app key + "_0e.db" (no separator added for an empty folder or one
  // that already ends with "\").
  static std::string DbFilePath(const std::string& folder, const std::string& app_key);
  // " ( <now> - last_upload_failed_time )  >  POWER(  ( report_count - 3 + 1 ) ,  2  ) "
  static std::string BackoffClause(int64_t now_seconds);
  // The full load query for a given time.
  static std::string LoadQuery(int64_t now_seconds);

  // Tests only: called by RecordRequest with each request before it is written; what it throws
  // leaves RecordRequest like any failure that is not SQLite's. Set or clear it while no
  // transport runs; an empty function (the default) does nothing.
  static void SetRecordHookForTesting(std::function<void(const VantorRequest&)> hook);

 private:
  bool CreateTableIfNotExist();
  bool UpdateRequestState(const std::string& app_key);
  bool Update(const RequestPtr& request, bool clear_running);

  std::shared_ptr<SQLite::Database> db_;
};
