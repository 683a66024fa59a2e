/*
 * Tests RequestStorage, the SQLite queue of VantorRequest rows, by driving it through its own
 * methods and then reading the file through a second, plain sqlite3 connection (RawDb). Each
 * fixture test opens a store under kDir for the app key kKey. It then records, updates, loads or
 * deletes rows, and reads vantor_events back to check the columns, the running marks and the load
 * order. The static test checks the file name and the exact SQL of the backoff and load queries.
 * The load tests check the same rules on real rows whose failure times are set against std::time.
 */
#include <sqlite3.h>

#include <ctime>
#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files/root.h"
#include "platform/files/special_folders.h"
#include "report/request.h"
#include "report/storage.h"
#include "support/test_root.h"

namespace {
using quorvas_test::RootTest;

const char* kKey = "STORETESTKEY0001";

// A second connection through the plain sqlite3 API.
class RawDb {
 public:
  // Opens the file read-write without the create flag, so a wrong path fails here; EXPECT_EQ
  // records the failure and lets the test go on.
  explicit RawDb(const std::filesystem::path& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  }
  ~RawDb() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* error = nullptr;
    // The sqlite3 error text is printed with the SQL, then freed; sqlite3_free does nothing when
    // no error was set.
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "") << " in " << sql;
    sqlite3_free(error);
  }
  // Returns every row as text, one string per column, with SQL NULL given as "<null>" and numbers
  // as decimal text, so expectations compare plain strings.
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    // The null check ends the loop at once when prepare failed and left no statement.
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = sqlite3_column_text(stmt, i);
        row.push_back(text ? reinterpret_cast<const char*>(text) : "<null>");
      }
      rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

class StorageTest : public RootTest {
 protected:
  // Creates the store folder before each test and sets the app key, which becomes part of the
  // database file name.
  void SetUp() override {
    std::filesystem::create_directories(platform::HostPath(kDir));
    config_.app_key = kKey;
  }
  // Builds the same path that RequestStorage::DbFilePath gives for kDir and kKey, so RawDb opens
  // the file the store wrote.
  std::filesystem::path DbFile() const {
    return platform::HostPath(std::string(kDir) + "\\vc_" + kKey + "_0e.db");
  }
  // Fixes event_time so that the stored row can be compared against one exact value.
  static std::shared_ptr<VantorRequest> Request(const std::string& code,
                                                std::map<std::string, std::string> params) {
    auto request = MakeVantorRequest(code, params);
    request->event_time = 1700000000123;
    return request;
  }
  static constexpr const char* kDir = "C:\\store";
  VantorConfig config_;
};

TEST(StorageText, PathsAndQueries) {
  // Folder and key are joined with one backslash. A trailing backslash on the folder is not
  // doubled, and an empty folder gives the bare file name.
  EXPECT_EQ(RequestStorage::DbFilePath("C:\\a", "K"), "C:\\a\\vc_K_0e.db");
  EXPECT_EQ(RequestStorage::DbFilePath("C:\\a\\", "K"), "C:\\a\\vc_K_0e.db");
  EXPECT_EQ(RequestStorage::DbFilePath("", "K"), "vc_K_0e.db");
  // A row may go again once the seconds since its last failure exceed (report_count - 2) squared,
  // or when that failure time lies after now. With report_count 10 the bound is 64 seconds.
  EXPECT_EQ(RequestStorage::BackoffClause(100),
            " ( ( 100 - last_upload_failed_time )  >  POWER(  ( report_count - 3 + 1 ) ,  2  )  OR  "
            "last_upload_failed_time > 100 ) ");
  // Takes rows that are not running and have either fewer than 10 tries or a passed backoff. They
  // come highest priority first, then lowest id, and at most 10 are taken.
  EXPECT_EQ(RequestStorage::LoadQuery(7),
            "SELECT * FROM vantor_events WHERE running = 0 AND  ( report_count < 10 OR  ( ( 7 - "
            "last_upload_failed_time )  >  POWER(  ( report_count - 3 + 1 ) ,  2  )  OR  "
            "last_upload_failed_time > 7 )  )  ORDER BY priority DESC  , id ASC  , report_count DESC  LIMIT 10");
}

TEST_F(StorageTest, DefaultFolderIsUnderAppData) {
  RequestStorage storage;
  // An empty folder puts the database in a fixed subfolder of AppData, which Init creates.
  ASSERT_TRUE(storage.Init("", config_));
  const std::wstring appdata = platform::SpecialFolderPath(platform::Csidl::kAppData);
  EXPECT_TRUE(std::filesystem::exists(
      platform::HostPath(appdata + L"\\Halcyte\\vantor\\vc_STORETESTKEY0001_0e.db")));
}

TEST_F(StorageTest, RejectsKeyThatIsNoName) {
  // A key holding path parts would move the file out of the folder, so Init refuses it.
  config_.app_key = "..\\evil";
  RequestStorage storage;
  EXPECT_FALSE(storage.Init(kDir, config_));
}

TEST_F(StorageTest, RecordUpdateDeleteAndSettings) {
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(kDir, config_));
  // The params are given out of key order; the stored JSON below lists them sorted by key, as a
  // blob.
  auto request = Request("evt", {{"b", "2"}, {"a", "\xE4\xB8\xAD"}});
  request->priority = 3;
  int64_t row_id = 0;
  // Passing true stores the row already marked running, as the running column checked below shows.
  ASSERT_TRUE(storage.RecordRequest(request, true, row_id));
  EXPECT_GT(row_id, 0);
  request->row_id = row_id;

  RawDb raw(DbFile());
  // Init switches the database to write-ahead logging, which the second connection can see.
  EXPECT_EQ(raw.Rows("PRAGMA journal_mode")[0][0], "wal");
  auto rows = raw.Rows("SELECT event_code, priority, report_count, event_time, event_content, "
                       "last_upload_failed_time, running, typeof(event_content) FROM vantor_events");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"evt", "3", "0", "1700000000123",
                                               "{\"a\":\"\xE4\xB8\xAD\",\"b\":\"2\"}", "0", "1",
                                               "blob"}));

  // UpdateRequest writes the new count, keeps the running mark and sets a failure time.
  // UpdateFailedRequest then clears the mark, so the row can be loaded again.
  request->report_count = 2;
  request->params["report_count"] = "2";
  ASSERT_TRUE(storage.UpdateRequest(request));
  rows = raw.Rows("SELECT report_count, running, last_upload_failed_time > 0 FROM vantor_events");
  EXPECT_EQ(rows[0], (std::vector<std::string>{"2", "1", "1"}));
  ASSERT_TRUE(storage.UpdateFailedRequest(request));
  EXPECT_EQ(raw.Rows("SELECT running FROM vantor_events")[0][0], "0");

  // A delete succeeds once. A second delete of the same id, and a delete of id 0, both report
  // false.
  EXPECT_TRUE(storage.DeleteRequest(row_id));
  EXPECT_FALSE(storage.DeleteRequest(row_id));
  EXPECT_FALSE(storage.DeleteRequest(0));
  EXPECT_TRUE(raw.Rows("SELECT * FROM vantor_events").empty());
}

TEST_F(StorageTest, BackoffAndLoadOrder) {
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(kDir, config_));
  RawDb raw(DbFile());
  // Failure times are placed relative to the real clock in seconds, the same clock the load
  // compares against.
  const int64_t now = std::time(nullptr);
  // id, priority, report_count, seconds since the last failure, running
  const struct {
    int priority, count;
    int64_t ago;
    int running;
  } rows[] = {
      {0, 9, 0, 0},     // 1: due (fewer than 10 runs)
      {0, 10, 60, 0},   // 2: not due (needs more than 64 s)
      {0, 10, 70, 0},   // 3: due
      {5, 0, 0, 0},     // 4: due, loaded first
      {0, 0, 0, 1},     // 5: running, not loaded
      {0, 12, 99, 0},   // 6: not due (needs more than 100 s)
      {0, 10, -3600, 0},  // 7: due: failed "an hour from now", the wall clock was stepped back since
  };
  // Rows are inserted with raw SQL so that ids 1 to 7 follow the array order and each failure time
  // can be chosen.
  for (const auto& r : rows) {
    raw.Exec("INSERT INTO vantor_events (event_code, priority, report_count, event_time, "
             "event_content, last_upload_failed_time, running) VALUES ('e', " +
             std::to_string(r.priority) + ", " + std::to_string(r.count) + ", 5, '{\"k\":\"v\"}', " +
             std::to_string(now - r.ago) + ", " + std::to_string(r.running) + ")");
  }
  std::list<std::shared_ptr<VantorRequest>> loaded;
  // Traced through the backoff: row 2 needs 60 > 64 and row 6 needs 99 > (12 - 2)^2 = 100, so both
  // fail, and row 5 is already running. The other four load, row 4 first for its priority and the
  // rest by id.
  EXPECT_EQ(storage.LoadPendingRequests(loaded), 4u);
  std::vector<int64_t> ids;
  for (const auto& r : loaded) ids.push_back(r->row_id);
  EXPECT_EQ(ids, (std::vector<int64_t>{4, 1, 3, 7}));
  EXPECT_EQ(loaded.front()->priority, 5);
  EXPECT_EQ(loaded.back()->report_count, 10u);
  EXPECT_EQ(loaded.front()->event_time, 5);
  EXPECT_EQ(loaded.front()->params.at("k"), "v");
  // Loading marks each loaded row running, which is why the second load right after finds nothing.
  EXPECT_EQ(raw.Rows("SELECT id FROM vantor_events WHERE running = 1 ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"1"}, {"3"}, {"4"}, {"5"}, {"7"}}));
  loaded.clear();
  EXPECT_EQ(storage.LoadPendingRequests(loaded), 0u);
}

TEST_F(StorageTest, LoadsAtMostTenAndDropsBadContent) {
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(kDir, config_));
  // Passing false leaves the rows not running, so all 11 qualify and the limit of 10 stops the
  // load at id 10.
  for (int i = 0; i < 11; ++i) {
    int64_t id = 0;
    ASSERT_TRUE(storage.RecordRequest(Request("e" + std::to_string(i), {{"i", std::to_string(i)}}),
                                      false, id));
  }
  std::list<std::shared_ptr<VantorRequest>> loaded;
  EXPECT_EQ(storage.LoadPendingRequests(loaded), 10u);
  EXPECT_EQ(loaded.front()->row_id, 1);
  EXPECT_EQ(loaded.back()->row_id, 10);
  RawDb raw(DbFile());
  EXPECT_EQ(raw.Rows("SELECT id FROM vantor_events WHERE running = 0"),
            (std::vector<std::vector<std::string>>{{"11"}}));

  // Rows 12 to 14 behind row 11, row 12 not JSON and row 13 not a map of texts: both are
  // dropped and the rows around them still go, in this load and in every later one.
  raw.Exec("INSERT INTO vantor_events (event_code, priority, report_count, event_time, "
           "event_content, last_upload_failed_time, running) VALUES ('bad', 0, 0, 1, 'not json', 0, 0)");
  raw.Exec("INSERT INTO vantor_events (event_code, priority, report_count, event_time, "
           "event_content, last_upload_failed_time, running) VALUES ('bad', 0, 0, 1, '{\"n\":1}', 0, 0)");
  raw.Exec("INSERT INTO vantor_events (event_code, priority, report_count, event_time, "
           "event_content, last_upload_failed_time, running) VALUES ('ok', 0, 0, 1, '{}', 0, 0)");
  loaded.clear();
  // The two bad rows are deleted from the table, not just skipped; rows 11 and 14 are loaded and
  // marked running.
  EXPECT_EQ(storage.LoadPendingRequests(loaded), 2u);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded.front()->row_id, 11);
  EXPECT_EQ(loaded.back()->row_id, 14);
  EXPECT_EQ(raw.Rows("SELECT id, running FROM vantor_events WHERE id > 10"),
            (std::vector<std::vector<std::string>>{{"11", "1"}, {"14", "1"}}));
  loaded.clear();
  EXPECT_EQ(storage.LoadPendingRequests(loaded), 0u);
}

TEST_F(StorageTest, RunningMarksClearedOnlyByFirstOpener) {
  // Marks left by a process that ended: the first opener of the app key clears them.
  std::filesystem::create_directories(DbFile().parent_path());
  {
    // Creates the table by hand with one row left marked running, before any store opens the file.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(DbFile().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE vantor_events(id INTEGER PRIMARY KEY AUTOINCREMENT,"
                           "event_code TEXT,priority INTEGER,report_count INTEGER,event_time "
                           "BIGINT,event_content BLOB,last_upload_failed_time INTEGER,running "
                           "INTEGER);INSERT INTO vantor_events (event_code, running) VALUES ('old', 1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  RequestStorage first;
  ASSERT_TRUE(first.Init(kDir, config_));
  int64_t id = 0;
  ASSERT_TRUE(first.RecordRequest(Request("e", {}), true, id));
  // AUTOINCREMENT continues after the hand-made row, so the new row gets id 2.
  EXPECT_EQ(id, 2);
  RawDb raw(DbFile());
  EXPECT_EQ(raw.Rows("SELECT id, running FROM vantor_events ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"1", "0"}, {"2", "1"}}));
  // This process holds the store's mutex now: a second opener leaves the marks alone and keeps
  // the rows and the one table.
  RequestStorage second;
  // Init on an existing table creates no second one, so the count of tables named vantor_events
  // stays at one.
  ASSERT_TRUE(second.Init(kDir, config_));
  EXPECT_EQ(raw.Rows("SELECT running FROM vantor_events WHERE id = 2")[0][0], "1");
  EXPECT_EQ(raw.Rows("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND "
                     "name='vantor_events'")[0][0], "1");
}

}  // namespace
