// The event store's bounds, locks and write failures, on real SQLite files: after every write its
// files are within the byte bound and its events within the row bound, the oldest dropped first
// and their space given back, even on a disk too full to take a trimming; an update makes room
// only for what it adds; the trimming is logged once and counted at the log's end; a store of an
// older run is trimmed when opened; a write that fails (a full disk) drops only its event with one
// line for all its repeats; a load whose marks cannot be written hands out nothing; a write waits
// for another connection's lock; and the mutex line masks the key in the mutex's name only.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/util/logger.h"
#include "platform/base/clock.h"
#include "platform/files/root.h"
#include "report/request.h"
#include "report/storage.h"
#include "support/child_run.h"
#include "support/files.h"
#include "support/line_child.h"
#include "support/process_log.h"
#include "support/test_root.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using quorvas_test::LogWatch;

[[maybe_unused]] const bool kLogFirst = quorvas_test::StartLogBeforeTests();

const char* kKey = "STOREBOUNDKEY001";
constexpr const char* kDir = "C:\\store";
constexpr const char* kTrimmed = "analytics event store at its bound of ";
constexpr int64_t kMiB = 1 << 20;
// Names the file a child run of this program leaves its log in.
constexpr const char* kLogChildVariable = "QUORVAS_STORE_LOG_CHILD";

// A second connection through the plain sqlite3 API.
class RawDb {
 public:
  explicit RawDb(const fs::path& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  }
  ~RawDb() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "") << " in " << sql.substr(0, 200);
    sqlite3_free(error);
  }
  std::vector<int64_t> Ids() {
    std::vector<int64_t> ids;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT id FROM vantor_events ORDER BY id", -1, &stmt, nullptr), SQLITE_OK);
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    return ids;
  }
  int64_t Integer(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    int64_t value = -1;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    if (stmt && sqlite3_step(stmt) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The row ids from `first` to `last`.
std::vector<int64_t> Range(int64_t first, int64_t last) {
  std::vector<int64_t> ids;
  for (int64_t id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

class StoreBoundTest : public quorvas_test::RootTest {
 protected:
  void SetUp() override {
    fs::create_directories(platform::HostPath(kDir));
    config_.app_key = kKey;
  }
  fs::path DbFile() const { return platform::HostPath(std::string(kDir) + "\\vc_" + kKey + "_0e.db"); }
  // What the store's files take on disk: the database, its write-ahead log and its index.
  int64_t BytesOnDisk() const {
    int64_t total = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ec;
      const auto size = fs::file_size(DbFile().string() + suffix, ec);
      if (!ec) total += static_cast<int64_t>(size);
    }
    return total;
  }
  // Event `n` with `bytes` bytes of content of its own.
  static std::shared_ptr<VantorRequest> Event(int n, size_t bytes) {
    auto request = MakeVantorRequest("big_" + std::to_string(n),
                                     {{"n", std::to_string(n)}, {"record", std::string(bytes, static_cast<char>('a' + n % 26))}});
    request->event_time = 1700000000000 + n;
    return request;
  }
  // Stores `event` in `storage`; its row id, 0 when it was not stored.
  static int64_t Store(RequestStorage& storage, const std::shared_ptr<VantorRequest>& event) {
    int64_t row_id = 0;
    return storage.RecordRequest(event, false, row_id) ? row_id : 0;
  }
  // What the transport writes for an event whose uploads fail: the event stored as running, then
  // its run count (a parameter too, which makes the row longer) after each failed run, the third
  // marking it not running. `after` is called after each of the four writes.
  static void StoreAndFailThreeTimes(RequestStorage& storage, const std::shared_ptr<VantorRequest>& event,
                                     const std::function<void(const char* write)>& after) {
    int64_t row_id = 0;
    ASSERT_TRUE(storage.RecordRequest(event, true, row_id));
    event->row_id = row_id;
    after("record");
    for (int run = 1; run <= 3; ++run) {
      event->report_count = run;
      event->params["report_count"] = std::to_string(run);
      if (run < 3) {
        EXPECT_TRUE(storage.UpdateRequest(event));
        after("update");
      } else {
        EXPECT_TRUE(storage.UpdateFailedRequest(event));
        after("failed update");
      }
    }
  }
  // The rows a later process loads, as their "n" parameters, all of them.
  std::vector<std::string> LoadedNumbers() {
    RequestStorage reader;
    EXPECT_TRUE(reader.Init(kDir, config_));
    std::vector<std::string> numbers;
    for (;;) {
      std::list<std::shared_ptr<VantorRequest>> loaded;
      if (reader.LoadPendingRequests(loaded) == 0) break;
      for (const auto& request : loaded) numbers.push_back(request->params.at("n"));
    }
    return numbers;
  }

  platform::ScopedFakeClock clock_;
  VantorConfig config_;
};

TEST_F(StoreBoundTest, TheBoundsComeFromTheSettingsAndFiguresOutsideTheirRangeLeaveTheDefaults) {
  EXPECT_EQ(RequestStorage::MaxBytes(), 16777216);
  EXPECT_EQ(RequestStorage::MaxRows(), 10000);
  const struct {
    nlohmann::json bytes, rows;
    int64_t max_bytes, max_rows;
  } cases[] = {
      {1048576, 1, 1048576, 1},
      {int64_t{1} << 40, 1000000000, int64_t{1} << 40, 1000000000},
      {1048575, 0, 16777216, 10000},
      {(int64_t{1} << 40) + 1, 1000000001, 16777216, 10000},
      {-1, -1, 16777216, 10000},
      {"2097152", "5", 16777216, 10000},
      {2097152.5, 1e300, 16777216, 10000},
      {nullptr, nlohmann::json::array(), 16777216, 10000},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::SetSetting("/analytics/store_max_bytes", c.bytes));
    ASSERT_TRUE(platform::SetSetting("/analytics/store_max_rows", c.rows));
    EXPECT_EQ(RequestStorage::MaxBytes(), c.max_bytes) << c.bytes.dump();
    EXPECT_EQ(RequestStorage::MaxRows(), c.max_rows) << c.rows.dump();
  }
}

TEST_F(StoreBoundTest, AStoreWithASmallBoundIsWithinItAfterEveryWriteAndKeepsTheNewest) {
  // Events of a tenth of the bound whose uploads fail (each written four times), and events of a
  // third of it: a row that large and its copy in the write-ahead log leave room for no older one.
  const struct {
    size_t bytes;
    int events;
    bool failing_uploads;
  } cases[] = {{100 * 1024, 40, true}, {340 * 1024, 6, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const quorvas_test::TempRoot fresh;  // a machine, and so a store, of its own for each case
    fs::create_directories(platform::HostPath(kDir));
    ASSERT_TRUE(platform::SetSetting("/analytics/store_max_bytes", kMiB));
    RequestStorage storage;
    ASSERT_TRUE(storage.Init(kDir, config_));
    RawDb raw(DbFile());
    LogWatch watch;
    size_t rows_before = 0;
    int trimmings = 0;
    for (int n = 0; n < c.events; ++n) {
      const auto event = Event(n, c.bytes);
      const auto check = [&](const char* write) {
        // The database, its log and its index, after every write of every event.
        EXPECT_LE(BytesOnDisk(), kMiB) << n << ", " << write;
      };
      if (c.failing_uploads) {
        StoreAndFailThreeTimes(storage, event, check);
      } else {
        event->row_id = Store(storage, event);
        check("record");
      }
      const int64_t id = event->row_id;
      ASSERT_GT(id, 0) << n;
      const std::vector<int64_t> ids = raw.Ids();
      // The newest stay, the oldest go first: the rows are the last ones stored, without a gap.
      ASSERT_FALSE(ids.empty());
      EXPECT_EQ(ids, Range(id - static_cast<int64_t>(ids.size()) + 1, id)) << n;
      if (ids.size() < rows_before + 1) ++trimmings;
      rows_before = ids.size();
    }
    ASSERT_GT(trimmings, 1);
    // The trimming is said once (its repeats are counted at the end of the log), naming the bounds.
    EXPECT_LE(watch.CountPrefix(kTrimmed), 1);
    for (const std::string& message : watch.Messages()) {
      if (message.rfind(kTrimmed, 0) == 0) {
        EXPECT_NE(message.find("1048576 bytes and 10000 events"), std::string::npos) << message;
      }
    }
    // A later process loads the newest events.
    const std::vector<std::string> numbers = LoadedNumbers();
    ASSERT_EQ(numbers.size(), rows_before);
    EXPECT_EQ(numbers.back(), std::to_string(c.events - 1));
  }
}

TEST_F(StoreBoundTest, ByDefaultTheStoreStaysWithin16MiB) {
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(kDir, config_));
  LogWatch watch;
  int64_t last = 0;
  for (int n = 0; n < 28; ++n) {
    last = Store(storage, Event(n, 700 * 1024));
    ASSERT_GT(last, 0) << n;
    EXPECT_LE(BytesOnDisk(), 16 * kMiB) << n;
  }
  // 20 MB stored: the store was trimmed, not emptied.
  EXPECT_GT(BytesOnDisk(), 8 * kMiB);
  EXPECT_LE(watch.CountPrefix(kTrimmed), 1);
  for (const std::string& message : watch.Messages()) {
    if (message.rfind(kTrimmed, 0) == 0) {
      EXPECT_NE(message.find("16777216 bytes and 10000 events"), std::string::npos) << message;
    }
  }
  EXPECT_EQ(RawDb(DbFile()).Ids().back(), last);
}

TEST_F(StoreBoundTest, PastTheRowBoundTheOldestEventsGo) {
  ASSERT_TRUE(platform::SetSetting("/analytics/store_max_rows", 8));
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(kDir, config_));
  RawDb raw(DbFile());
  LogWatch watch;
  for (int n = 0; n < 30; ++n) {
    const int64_t id = Store(storage, Event(n, 10));
    ASSERT_GT(id, 0);
    const std::vector<int64_t> ids = raw.Ids();
    EXPECT_LE(ids.size(), 8u);
    EXPECT_EQ(ids, Range(id - static_cast<int64_t>(ids.size()) + 1, id));
  }
  // A ninth row is past the bound: each trimming goes back to three quarters of it (6 rows with
  // the new one), so it drops 3 and the next one comes 3 events later.
  EXPECT_EQ(raw.Ids(), Range(25, 30));
  EXPECT_LE(watch.CountPrefix(kTrimmed), 1);
}

TEST_F(StoreBoundTest, AnEventLargerThanTheBoundAloneIsNotKept) {
  ASSERT_TRUE(platform::SetSetting("/analytics/store_max_bytes", kMiB));
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(kDir, config_));
  ASSERT_GT(Store(storage, Event(1, 1000)), 0);
  LogWatch watch;
  EXPECT_EQ(Store(storage, Event(2, 2 * kMiB)), 0);
  EXPECT_LE(BytesOnDisk(), kMiB);
  EXPECT_EQ(watch.Count("analytics event not kept: alone it takes more than the event store's bound of 1048576 bytes"),
            1);
  // Nothing older was dropped for it, and the store goes on.
  const int64_t after = Store(storage, Event(3, 1000));
  EXPECT_GT(after, 0);
  EXPECT_EQ(LoadedNumbers(), (std::vector<std::string>{"1", "3"}));
}

TEST_F(StoreBoundTest, AnUpdateMakesRoomOnlyForWhatItAddsAndNoneWhenItCouldNotFitAlone) {
  // The newest event's upload fails and its row is rewritten with the run count and `grows_by`
  // bytes more: only the row's growth and the log's copy of its pages need room.
  const struct {
    const char* what;
    int64_t bound;
    std::vector<size_t> events;  // content bytes of each event, oldest first
    size_t grows_by;
    bool recorded;
  } cases[] = {
      {"ten small events and one of 350 KB in 1 MiB",
       kMiB,
       {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 350 * 1000},
       0,
       true},
      {"six events of 2 MiB in 16 MiB", 16 * kMiB, std::vector<size_t>(6, 2 * kMiB), 0, true},
      // 450 KB fits an empty store of 1 MiB (with its copy in the log), 490 KB does not.
      {"an event that grows past what an empty store of 1 MiB takes", kMiB, {100, 100, 100, 450 * 1024},
       40 * 1024, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const quorvas_test::TempRoot fresh;
    fs::create_directories(platform::HostPath(kDir));
    ASSERT_TRUE(platform::SetSetting("/analytics/store_max_bytes", c.bound));
    RequestStorage storage;
    ASSERT_TRUE(storage.Init(kDir, config_));
    std::shared_ptr<VantorRequest> event;
    for (size_t n = 0; n < c.events.size(); ++n) {
      event = Event(static_cast<int>(n), c.events[n]);
      event->row_id = Store(storage, event);
      ASSERT_GT(event->row_id, 0) << n;
    }
    RawDb raw(DbFile());
    const std::vector<int64_t> ids = raw.Ids();
    ASSERT_EQ(ids.size(), c.events.size());
    event->report_count = 1;
    event->params["report_count"] = "1";
    event->params["grown"] = std::string(c.grows_by, 'g');
    EXPECT_EQ(storage.UpdateFailedRequest(event), c.recorded);
    // Nothing older was dropped, the files are within the bound, and the row is the new one (or,
    // refused, the old one).
    EXPECT_EQ(raw.Ids(), ids);
    EXPECT_LE(BytesOnDisk(), c.bound);
    EXPECT_EQ(raw.Integer(fmt::format("SELECT instr(event_content, '\"grown\"') > 0 FROM vantor_events WHERE id={}",
                                      event->row_id)),
              c.recorded ? 1 : 0);
  }
}

TEST_F(StoreBoundTest, AnUpdateForARowTrimmedWhileItsUploadRanChangesNothingAndSaysSo) {
  // An event of 450 KB and ten of 20 KB after it in 1 MiB. The large one's row is dropped while its
  // upload runs (as a trimming for a later event drops it); then its upload fails and the
  // transport records the failure. Counted as new growth, its 450 KB would have trimmed the
  // others for a write that updates nothing.
  ASSERT_TRUE(platform::SetSetting("/analytics/store_max_bytes", kMiB));
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(kDir, config_));
  const auto large = Event(0, 450 * 1000);
  large->row_id = Store(storage, large);
  ASSERT_GT(large->row_id, 0);
  for (int n = 1; n <= 10; ++n) ASSERT_GT(Store(storage, Event(n, 20 * 1000)), 0) << n;
  RawDb raw(DbFile());
  raw.Exec("DELETE FROM vantor_events WHERE id=" + std::to_string(large->row_id));
  raw.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::vector<int64_t> others = raw.Ids();
  ASSERT_EQ(others.size(), 10u);
  LogWatch log;
  for (const bool failed : {false, true}) {
    large->report_count = failed ? 3 : 1;
    large->params["report_count"] = std::to_string(large->report_count);
    EXPECT_FALSE(failed ? storage.UpdateFailedRequest(large) : storage.UpdateRequest(large));
    EXPECT_EQ(raw.Ids(), others);
  }
  EXPECT_LE(BytesOnDisk(), kMiB);
  EXPECT_NE(log.Text().find("its row is no longer in the event store"), std::string::npos) << log.Text();
  // An update for a request that was never stored changes nothing either.
  const auto unstored = Event(11, 100);
  EXPECT_FALSE(storage.UpdateFailedRequest(unstored));
  EXPECT_EQ(raw.Ids(), others);
}

TEST_F(StoreBoundTest, AStoreOfAnOlderRunPastTheBoundIsTrimmedWhenOpenedAndStillLoads) {
  // The file as earlier versions left it: the same table, no incremental vacuum, 5 MB of events.
  fs::create_directories(DbFile().parent_path());
  {
    RawDb old(DbFile());
    old.Exec("CREATE TABLE IF NOT EXISTS vantor_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code "
             "TEXT,priority INTEGER,report_count INTEGER,event_time BIGINT,event_content "
             "BLOB,last_upload_failed_time INTEGER,running INTEGER);PRAGMA journal_mode=WAL;");
    for (int n = 0; n < 50; ++n) {
      old.Exec(fmt::format("INSERT INTO vantor_events (event_code, priority, report_count, event_time, "
                           "event_content, last_upload_failed_time, running) VALUES ('old', 0, 12, 5, "
                           "'{{\"n\":\"{}\",\"record\":\"{}\"}}', 0, 1)",
                           n, std::string(100 * 1024, 'x')));
    }
    EXPECT_EQ(old.Integer("PRAGMA auto_vacuum"), 0);
  }
  ASSERT_GT(BytesOnDisk(), 4 * kMiB);
  ASSERT_TRUE(platform::SetSetting("/analytics/store_max_bytes", kMiB));
  LogWatch watch;
  {
    RequestStorage storage;
    ASSERT_TRUE(storage.Init(kDir, config_));
    EXPECT_LE(BytesOnDisk(), kMiB);
    const std::vector<int64_t> ids = RawDb(DbFile()).Ids();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids, Range(51 - static_cast<int64_t>(ids.size()), 50));
    EXPECT_LE(watch.CountPrefix(kTrimmed), 1);
    // The next trimming of the same file gives its pages back without rewriting it.
    EXPECT_EQ(RawDb(DbFile()).Integer("PRAGMA auto_vacuum"), 2);
  }
  const std::vector<std::string> numbers = LoadedNumbers();
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), "49");
}

TEST_F(StoreBoundTest, AWriteThatFailsDropsOnlyItsEventAndIsLoggedOnceForAllItsRepeats) {
  // A file-size limit of 256 KiB in a child: events of 300 KB find the disk full, small ones fit.
  quorvas_test::ChildLimits limits;
  limits.file_size = 256 * 1024;
  const auto outcome = quorvas_test::RunInChild(limits, [this] {
    RequestStorage storage;
    if (!storage.Init(kDir, config_)) return std::string("no store");
    LogWatch watch;
    std::string stored;
    for (int n = 1; n <= 4; ++n) stored += Store(storage, Event(n, n == 2 || n == 3 ? 300 * 1024 : 100)) > 0 ? 'T' : 'F';
    return fmt::format("{} {}", stored,
                       watch.CountPrefix("analytics event not kept: the event store could not be written ("));
  });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, "TFFT 1");
  EXPECT_EQ(LoadedNumbers(), (std::vector<std::string>{"1", "4"}));
}

TEST_F(StoreBoundTest, ALoadWhoseMarksCannotBeWrittenHandsOutNothingAndALaterLoadEachEventOnce) {
  // In a child, three events are stored; then the disk is full (a file-size limit below one page
  // of the log) and the events are loaded twice. The loads' numbers, and those of what they gave.
  quorvas_test::ChildLimits limits;
  limits.file_size = 16 * kMiB;
  const auto outcome = quorvas_test::RunInChild(limits, [this] {
    RequestStorage storage;
    if (!storage.Init(kDir, config_)) return std::string("no store");
    for (int n = 1; n <= 3; ++n) {
      if (Store(storage, Event(n, 100)) == 0) return std::string("not stored");
    }
    const rlimit full{1024, 1024};
    if (::setrlimit(RLIMIT_FSIZE, &full) != 0) return std::string("no limit");
    std::list<std::shared_ptr<VantorRequest>> loaded;
    const size_t first = storage.LoadPendingRequests(loaded);
    const size_t second = storage.LoadPendingRequests(loaded);
    return fmt::format("{} {} {}", first, second, loaded.size());
  });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, "0 0 0");
  // With room again, the events are handed out by one load, and not again by the next.
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(kDir, config_));
  std::list<std::shared_ptr<VantorRequest>> loaded;
  EXPECT_EQ(storage.LoadPendingRequests(loaded), 3u);
  EXPECT_EQ(storage.LoadPendingRequests(loaded), 0u);
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded.back()->params.at("n"), "3");
}

// True while thread `tid` of this process sleeps (as SQLite's busy handler does between its tries).
bool Sleeping(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return (in >> number) && (number == SYS_nanosleep || number == SYS_clock_nanosleep);
}

TEST_F(StoreBoundTest, AWriteWaitsForAnotherConnectionsLock) {
  // The lock waits go by the injectable clock: here the real one, whose waits really sleep.
  platform::SetClock(nullptr);
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(kDir, config_));
  const int64_t delivered = Store(storage, Event(1, 100));
  ASSERT_GT(delivered, 0);
  RawDb other(DbFile());
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  // `write` runs while the other connection holds the write lock; that connection lets go once
  // this thread sleeps waiting for it (or the write has ended without waiting).
  const auto while_locked = [&](const std::function<bool()>& write) {
    other.Exec("BEGIN IMMEDIATE");
    std::atomic<bool> ended{false};
    std::thread holder([&] {
      quorvas_test::WaitFor([&] { return ended.load() || Sleeping(self); }, std::chrono::seconds(2));
      other.Exec("COMMIT");
    });
    const bool written = write();
    ended = true;
    holder.join();
    return written;
  };
  int64_t stored = 0;
  EXPECT_TRUE(while_locked([&] { return (stored = Store(storage, Event(2, 100))) > 0; }));
  EXPECT_TRUE(while_locked([&] { return storage.DeleteRequest(delivered); }));
  EXPECT_EQ(other.Ids(), (std::vector<int64_t>{stored}));
  platform::SetClock(&clock_.clock());
}

// A lock held past the wait: each operation waits 5 s in all, by the injectable clock, however
// many statements it takes (a write takes several), and then fails; a time the owner sets cuts
// every wait from then on.
TEST_F(StoreBoundTest, EachOperationWaitsForAHeldLockFiveSecondsInAll) {
  std::atomic<int64_t> give_up_at{0};
  RequestStorage storage;
  storage.GiveUpAt(&give_up_at);
  ASSERT_TRUE(storage.Init(kDir, config_));
  const int64_t first = Store(storage, Event(1, 100));
  ASSERT_GT(first, 0);
  RawDb other(DbFile());
  other.Exec("BEGIN IMMEDIATE");
  const auto waited = [&](const std::function<bool()>& operation) {
    const auto before = clock_->TotalSlept();
    EXPECT_FALSE(operation());
    return clock_->TotalSlept() - before;
  };
  const struct {
    const char* what;
    std::function<bool()> operation;
  } cases[] = {
      {"record", [&] { return Store(storage, Event(2, 100)) > 0; }},
      {"update", [&] {
         auto event = Event(1, 200);
         event->row_id = first;
         return storage.UpdateFailedRequest(event);
       }},
      {"delete", [&] { return storage.DeleteRequest(first); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto slept = waited(c.operation);
    EXPECT_GE(slept, std::chrono::milliseconds(5000));
    EXPECT_LE(slept, std::chrono::milliseconds(5000 + 25));
  }
  // From the owner's time on, nothing waits.
  give_up_at = platform::SteadyNow().time_since_epoch().count();
  EXPECT_EQ(waited([&] { return Store(storage, Event(3, 100)) > 0; }), std::chrono::milliseconds(0));
  other.Exec("COMMIT");
  EXPECT_EQ(other.Ids(), (std::vector<int64_t>{first}));
}

TEST_F(StoreBoundTest, OnADiskThatFillsTheEventThatDoesNotFitIsDroppedAndTheOthersStay) {
  // A file-size limit of 1 MiB in a child stands for a disk that fills; the bound is the default.
  quorvas_test::ChildLimits limits;
  limits.file_size = kMiB;
  const auto outcome = quorvas_test::RunInChild(limits, [this] {
    RequestStorage storage;
    if (!storage.Init(kDir, config_)) return std::string("no store");
    std::string stored;
    for (int n = 0; n < 20; ++n) stored += Store(storage, Event(n, 100 * 1024)) > 0 ? 'T' : 'F';
    return stored;
  });
  ASSERT_TRUE(outcome.has_value());
  ASSERT_EQ(outcome->size(), 20u) << *outcome;
  // The events stored until the disk was full, then none of the big ones.
  const size_t kept = outcome->find('F');
  ASSERT_NE(kept, std::string::npos) << *outcome;
  EXPECT_GT(kept, 0u) << *outcome;
  std::vector<std::string> expected;
  for (size_t n = 0; n < outcome->size(); ++n) {
    if ((*outcome)[n] == 'T') expected.push_back(std::to_string(n));
  }
  // Each event either whole in the store or not there, and the store opens and loads afterwards.
  EXPECT_EQ(LoadedNumbers(), expected);
}

TEST_F(StoreBoundTest, TheBoundKeepsAStoreWorkingOnASmallDisk) {
  // 3 MiB of disk, a bound of 1 MiB: 4 MB of events are all stored, the newest kept.
  ASSERT_TRUE(platform::SetSetting("/analytics/store_max_bytes", kMiB));
  quorvas_test::ChildLimits limits;
  limits.file_size = 3 * kMiB;
  const auto outcome = quorvas_test::RunInChild(limits, [this] {
    RequestStorage storage;
    if (!storage.Init(kDir, config_)) return std::string("no store");
    std::string stored;
    for (int n = 0; n < 40; ++n) stored += Store(storage, Event(n, 100 * 1024)) > 0 ? 'T' : 'F';
    return stored;
  });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, std::string(40, 'T'));
  EXPECT_LE(BytesOnDisk(), kMiB);
  const std::vector<std::string> numbers = LoadedNumbers();
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), "39");
}

TEST_F(StoreBoundTest, OnAFullDiskTheStoreStaysWithinItsBoundAndGoesOn) {
  // A disk of its own for the store (a tmpfs in a child), filled by the store itself near its
  // bound of 1 MiB: writing a row back into the database, dropping the oldest rows and moving the
  // rows that stay each find the disk full at some point.
  ASSERT_TRUE(platform::SetSetting("/analytics/store_max_bytes", kMiB));
  const struct {
    const char* disk;
    uint64_t bytes;
  } cases[] = {
      {"as large as the bound", static_cast<uint64_t>(kMiB)},
      {"64 KiB larger than the bound", static_cast<uint64_t>(kMiB + 64 * 1024)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disk);
    quorvas_test::ChildLimits limits;
    limits.tmpfs_at = platform::HostPath(kDir);
    limits.tmpfs_bytes = c.bytes;
    // One line an event, "<T or F> <bytes on disk after it>", then the last event a later
    // process loads (the disk goes with the child).
    const auto outcome = quorvas_test::RunInChild(limits, [this] {
      std::string lines;
      {
        RequestStorage storage;
        if (!storage.Init(kDir, config_)) return std::string("no store");
        for (int n = 0; n < 30; ++n) {
          const bool stored = Store(storage, Event(n, 100 * 1024)) > 0;
          lines += fmt::format("{} {}\n", stored ? 'T' : 'F', BytesOnDisk());
        }
      }
      RequestStorage reader;
      std::list<std::shared_ptr<VantorRequest>> loaded;
      std::string last = "none";
      if (reader.Init(kDir, config_)) {
        while (reader.LoadPendingRequests(loaded) > 0) last = loaded.back()->params.at("n");
      }
      return lines + "loaded " + last;
    });
    if (!outcome) GTEST_SKIP() << "no tmpfs of our own here";
    std::istringstream in(*outcome);
    std::string stored;
    int64_t bytes = 0;
    int n = 0;
    for (; n < 30 && in >> stored >> bytes; ++n) EXPECT_LE(bytes, kMiB) << "after event " << n << ": " << *outcome;
    ASSERT_EQ(n, 30) << *outcome;
    // The run went on, and so did the store: its newest event is there.
    EXPECT_EQ(stored, "T") << *outcome;
    EXPECT_NE(outcome->find("loaded 29"), std::string::npos) << *outcome;
  }
}

// Run by the next test in a process of its own, whose log ends with the test: a line said once is
// counted when the log ends. The log's text goes to the file the variable names.
TEST_F(StoreBoundTest, TrimmingLogChild) {
  const char* out = std::getenv(kLogChildVariable);
  if (!out) GTEST_SKIP() << "run by TheTrimmingIsLoggedOnceAndCountedAtTheEndOfTheLog";
  ASSERT_TRUE(platform::SetSetting("/analytics/store_max_rows", 8));
  {
    RequestStorage storage;
    ASSERT_TRUE(storage.Init(kDir, config_));
    for (int n = 0; n < 30; ++n) ASSERT_GT(Store(storage, Event(n, 10)), 0);
  }
  Logger::Instance().End();
  std::ofstream(out) << quorvas_test::ReadFile(quorvas_test::ProcessLogFile());
}

TEST(StoreBoundLog, TheTrimmingIsLoggedOnceAndCountedAtTheEndOfTheLog) {
  quorvas_test::TempDir dir;
  const fs::path log = dir.path() / "child.log";
  const quorvas_test::OwnTestRun child = quorvas_test::RunOwnTest(
      "StoreBoundTest.TrimmingLogChild", {std::string(kLogChildVariable) + "=" + log.string()});
  ASSERT_TRUE(child.code.has_value()) << child.output;
  ASSERT_EQ(*child.code, 0) << child.output;
  ASSERT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
  // 30 events against a bound of 8: a trimming at the 9th and every third event after it, 8 in
  // all, said once and counted before the log's end.
  const std::string line =
      "analytics event store at its bound of 16777216 bytes and 8 events: its oldest events dropped, back to three "
      "quarters of it";
  const std::vector<std::string> messages = quorvas_test::LogMessages(quorvas_test::ReadFile(log));
  std::vector<std::string> trimming_lines;
  for (const std::string& message : messages) {
    if (message.rfind(kTrimmed, 0) == 0) trimming_lines.push_back(message);
  }
  EXPECT_EQ(trimming_lines, (std::vector<std::string>{line, line + " (8 times in all)"}));
}

TEST_F(StoreBoundTest, AFailedUploadIsRecordedAtTheTimeOfTheInjectableClock) {
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(kDir, config_));
  auto event = Event(1, 10);
  event->row_id = Store(storage, event);
  ASSERT_GT(event->row_id, 0);
  clock_->Advance(std::chrono::hours(24 * 365));
  event->report_count = 12;
  ASSERT_TRUE(storage.UpdateFailedRequest(event));
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  EXPECT_EQ(RawDb(DbFile()).Integer("SELECT last_upload_failed_time FROM vantor_events"), now);
  // Due again by the same clock: more than (12 - 2)^2 s later, not before.
  std::list<std::shared_ptr<VantorRequest>> loaded;
  clock_->Advance(std::chrono::seconds(100));
  EXPECT_EQ(storage.LoadPendingRequests(loaded), 0u);
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_EQ(storage.LoadPendingRequests(loaded), 1u);
}

TEST(StoreMutexLine, MasksTheKeyInTheMutexNameOnly) {
  // A root whose own path holds the key, where the mutex's folder cannot be made.
  quorvas_test::TempDir parent;
  const fs::path root = parent.path() / (std::string(kKey) + "-root");
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  const char* previous = std::getenv("QUORVAS_ROOT");
  const std::string saved = previous ? previous : "";
  ::setenv("QUORVAS_ROOT", root.c_str(), 1);
  std::ofstream(root / "ipc") << "not a folder";
  fs::create_directories(platform::HostPath(kDir));
  LogWatch watch;
  {
    VantorConfig config;
    config.app_key = kKey;
    RequestStorage storage;
    storage.Init(kDir, config);
  }
  const std::vector<std::string> messages = watch.Messages();
  if (previous) {
    ::setenv("QUORVAS_ROOT", saved.c_str(), 1);
  } else {
    ::unsetenv("QUORVAS_ROOT");
  }
  int lines = 0;
  for (const std::string& message : messages) {
    if (message.rfind("analytics store mutex", 0) != 0) continue;
    ++lines;
    EXPECT_NE(message.find(root.string()), std::string::npos) << message;
    EXPECT_EQ(message.find(std::string("TVantorClient_") + kKey), std::string::npos) << message;
  }
  EXPECT_GE(lines, 1);
}

}  // namespace
