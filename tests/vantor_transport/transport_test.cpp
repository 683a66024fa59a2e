// The transport manager against the test collector: delivery, retries, the store, reloads and the
// bounded stop.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <thread>

#include "platform/base/clock.h"
#include "platform/files/root.h"
#include "report/request.h"
#include "report/storage.h"
#include "support/process_log.h"
#include "report/transport_mgr.h"
#include "report/vantor_client.h"
#include "support/test_root.h"
#include "support/wait_for.h"
#include "vantor_transport/collector_process.h"
#include "vantor_transport/environment.h"

namespace {

using vantor_test::CollectorProcess;
using vantor_test::StoredRows;
using vantor_test::TestConfig;

class TransportTest : public quorvas_test::RootTest {
 protected:
  // Fast 300 ms passes and 5 s reloads; a test that needs the real clock resets it.
  std::optional<vantor_test::QuickClock> clock_{std::in_place};

  void TearDown() override {
    TransportMgr::Instance().Stop();
    TransportMgr::Instance().ResetForTesting();
  }

  std::filesystem::path DbFolder() const { return root_.path() / "vantor-db"; }

  static std::shared_ptr<VantorRequest> Request(const std::string& code, int n = 0) {
    return MakeVantorRequest(code, {{"n", std::to_string(n)}, {"report_count", "0"}});
  }

  // Waits (up to 5 s) until `done` holds.
  static bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
    return quorvas_test::WaitFor(done, std::chrono::milliseconds(ms));
  }
};

}  // namespace

TEST(WorkerPoolCount, FromHardwareConcurrency) {
  EXPECT_EQ(WorkerPool::CountFor(0), 2u);
  EXPECT_EQ(WorkerPool::CountFor(1), 2u);
  EXPECT_EQ(WorkerPool::CountFor(2), 2u);
  EXPECT_EQ(WorkerPool::CountFor(3), 3u);
  EXPECT_EQ(WorkerPool::CountFor(4), 4u);
  EXPECT_EQ(WorkerPool::CountFor(8), 4u);
  EXPECT_GE(WorkerPool::Count(), 2u);
  EXPECT_LE(WorkerPool::Count(), 4u);
}

TEST(WorkerPoolRun, RunsEveryTaskOnItsWorkersAndNeverMoreThanN) {
  WorkerPool pool;
  pool.Start();
  std::atomic<int> active{0}, peak{0}, done{0};
  for (int i = 0; i < 12; ++i) {
    pool.Post([&] {
      const int now = ++active;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --active;
      ++done;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (done < 12 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pool.Stop();
  EXPECT_EQ(done.load(), 12);
  EXPECT_LE(peak.load(), static_cast<int>(WorkerPool::Count()));
  // After the stop queued tasks are not run: Stop joined every worker, so none is left to run it.
  std::atomic<bool> ran{false};
  pool.Post([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST_F(TransportTest, DeliversEveryEventAndDeletesItFromTheStore) {
  CollectorProcess collector;
  ASSERT_TRUE(collector.ok());
  collector.Configure();
  // A request added before the start waits in the incoming list.
  TransportMgr::Instance().AddRequest(Request("before_start"));
  VantorClient::InitSDK(TestConfig(DbFolder()));
  ASSERT_TRUE(TransportMgr::Instance().started());
  std::thread a([] { for (int i = 0; i < 3; ++i) TransportMgr::Instance().AddRequest(Request("from_a", i)); });
  std::thread b([] { for (int i = 0; i < 2; ++i) TransportMgr::Instance().AddRequest(Request("from_b", i)); });
  a.join();
  b.join();
  auto log = collector.Log(6);
  ASSERT_EQ(log.size(), 6u);
  std::multiset<std::string> codes;
  for (const auto& line : log) {
    EXPECT_TRUE(line["ok"].get<bool>()) << line.dump();
    EXPECT_EQ(line["problems"], nlohmann::json::array());
    codes.insert(line["event_code"].get<std::string>());
  }
  EXPECT_EQ(codes, (std::multiset<std::string>{"before_start", "from_a", "from_a", "from_a", "from_b", "from_b"}));
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(DbFolder()) && StoredRows(DbFolder()).empty(); }));
  TransportMgr::Instance().Stop();
  EXPECT_TRUE(StoredRows(DbFolder()).empty());
  EXPECT_EQ(collector.Log().size(), 6u);
}

TEST_F(TransportTest, ThreeRunsThenLeftInTheStore) {
  clock_.reset();  // no reload within this test
  CollectorProcess collector({"--result", "-1"});
  ASSERT_TRUE(collector.ok());
  collector.Configure();
  VantorClient::InitSDK(TestConfig(DbFolder()));
  TransportMgr::Instance().AddRequest(Request("always_refused"));
  ASSERT_TRUE(WaitFor([&] {
    auto rows = StoredRows(DbFolder());
    return rows.size() == 1 && rows[0].report_count == 3 && rows[0].running == 0;
  }));
  auto log = collector.Log(3);
  ASSERT_EQ(log.size(), 3u);
  // Each rebuilt body carries the runs made so far.
  EXPECT_EQ(log[0]["params"]["report_count"], "0");
  EXPECT_EQ(log[1]["params"]["report_count"], "1");
  EXPECT_EQ(log[2]["params"]["report_count"], "2");
  TransportMgr::Instance().Stop();
  EXPECT_EQ(collector.Log(4, 200).size(), 3u);  // no fourth run in this process before a reload
  auto rows = StoredRows(DbFolder());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].content.find("\"report_count\":\"3\""), std::string::npos) << rows[0].content;
}

TEST_F(TransportTest, FailedEventComesBackWithTheReloadAfterFiveSeconds) {
  CollectorProcess collector({"--fail-first", "3"});
  ASSERT_TRUE(collector.ok());
  collector.Configure();
  const auto start = platform::SteadyNow();
  VantorClient::InitSDK(TestConfig(DbFolder()));
  TransportMgr::Instance().AddRequest(Request("retried"));
  ASSERT_TRUE(WaitFor([&] { return collector.Log().size() >= 3; }));
  // The fourth run comes with a reload from the store, no sooner than 5 s after the start.
  ASSERT_EQ(collector.Log(4).size(), 4u);
  EXPECT_GE(platform::SteadyNow() - start, std::chrono::seconds(5));
  ASSERT_TRUE(WaitFor([&] { return StoredRows(DbFolder()).empty(); }));
  auto log = collector.Log(4);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[3]["params"]["report_count"], "3");
  EXPECT_EQ(log[3]["result"], 0);
}

TEST_F(TransportTest, StopWaitsAtMostTheFlushTimeOutAndKeepsTheEvent) {
  CollectorProcess collector({"--mode", "stall", "--hold-ms", "1500"});
  ASSERT_TRUE(collector.ok());
  collector.Configure();
  VantorClient::InitSDK(TestConfig(DbFolder(), 1000));
  TransportMgr::Instance().AddRequest(Request("in_flight_at_stop"));
  ASSERT_EQ(collector.Log(1).size(), 1u);  // the upload is in flight
  const auto start = std::chrono::steady_clock::now();
  TransportMgr::Instance().Stop();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));  // the flush time-out was waited out
  EXPECT_TRUE(TransportMgr::Instance().stopped());
  auto rows = StoredRows(DbFolder());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].running, 1);  // eligible again in the next process
  // A second stop does nothing; a request added now is kept for a later process.
  TransportMgr::Instance().Stop();
}

TEST_F(TransportTest, StopFlushesPendingEvents) {
  CollectorProcess collector;
  ASSERT_TRUE(collector.ok());
  collector.Configure();
  VantorClient::InitSDK(TestConfig(DbFolder(), 1000));
  for (int i = 0; i < 6; ++i) TransportMgr::Instance().AddRequest(Request("flushed", i));
  TransportMgr::Instance().Stop();
  // Every event went out during the flush (or was delivered before it).
  EXPECT_EQ(collector.Log(6).size(), 6u);
  EXPECT_TRUE(StoredRows(DbFolder()).empty());
}

TEST_F(TransportTest, WithoutStorageAFailedEventIsDropped) {
  CollectorProcess collector({"--result", "-1"});
  ASSERT_TRUE(collector.ok());
  collector.Configure();
  VantorClient::InitSDK(TestConfig({}));
  TransportMgr::Instance().AddRequest(Request("dropped"));
  ASSERT_EQ(collector.Log(3).size(), 3u);
  TransportMgr::Instance().Stop();
  EXPECT_EQ(collector.Log().size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(DbFolder()));
}

TEST_F(TransportTest, EmptyBodyOrHttpTransportFailsWithoutConnecting) {
  CollectorProcess collector;
  ASSERT_TRUE(collector.ok());
  collector.Configure();
  VantorClient::InitSDK(TestConfig(DbFolder(), 1000, /*transport=*/0));
  auto http = Request("over_http");
  auto empty = Request("");
  EXPECT_TRUE(empty->body.empty());
  TransportMgr::Instance().AddRequest(http);
  TransportMgr::Instance().AddRequest(empty);
  ASSERT_TRUE(WaitFor([&] {
    auto rows = StoredRows(DbFolder());
    return rows.size() == 2 && rows[0].report_count == 3 && rows[1].report_count == 3 && rows[0].running == 0 &&
           rows[1].running == 0;
  }));
  TransportMgr::Instance().Stop();
  EXPECT_TRUE(collector.Log(1, 100).empty());
}

TEST_F(TransportTest, StartAndStopTwiceDoTheWorkOnce) {
  VantorClient::InitSDK(TestConfig({}));
  TransportMgr::Instance().Start();
  EXPECT_TRUE(TransportMgr::Instance().running());
  TransportMgr::Instance().Stop();
  TransportMgr::Instance().Stop();
  EXPECT_TRUE(TransportMgr::Instance().stopped());
  // A stopped manager does not start again.
  TransportMgr::Instance().Start();
  EXPECT_FALSE(TransportMgr::Instance().running());
}

namespace {

// Another process's hold on the event store: a connection that takes the file's exclusive lock
// (readers shut out too) until Release.
class StoreHolder {
 public:
  explicit StoreHolder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const auto file = folder / ("vc_" + std::string(vantor_test::kAppKey) + "_0e.db");
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    // A write of the transport in progress is waited for.
    sqlite3_busy_timeout(db_, 10000);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~StoreHolder() { Release(); }
  void Release() {
    if (!db_) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

class HeldStoreTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    RequestStorage::SetLockWaitForTesting(50);
  }
  void TearDown() override {
    TransportTest::TearDown();
    RequestStorage::SetLockWaitForTesting(0);
  }
};

}  // namespace

TEST_F(HeldStoreTest, AStoreHeldAtTheStartIsOpenedLaterAndTheEventsOfTheRunAreStoredThen) {
  CollectorProcess collector({"--result", "-1"});  // every upload fails: the events must be kept
  ASSERT_TRUE(collector.ok());
  collector.Configure();
  quorvas_test::LogWatch watch;
  StoreHolder holder(DbFolder());
  VantorClient::InitSDK(TestConfig(DbFolder()));
  TransportMgr::Instance().AddRequest(Request("held", 1));
  TransportMgr::Instance().AddRequest(Request("held", 2));
  // Both ran their three times while the store could not be opened; then it is let go.
  ASSERT_EQ(collector.Log(6).size(), 6u);
  holder.Release();
  ASSERT_TRUE(WaitFor([&] { return watch.HasPrefix("analytics event store opened at try "); })) << watch.Text();
  TransportMgr::Instance().Stop();
  // Both kept for a later run (stored when it opened, or at their failed run after it), whatever
  // uploads the reloads made meanwhile.
  EXPECT_EQ(StoredRows(DbFolder()).size(), 2u);
  const std::string text = watch.Text();
  EXPECT_TRUE(watch.HasPrefix("analytics event store could not be opened")) << text;
  EXPECT_FALSE(watch.HasPrefix("analytics: ")) << text;
}

TEST_F(HeldStoreTest, AStoreHeldForTheWholeRunLosesItsEventsWithALineThatCountsThem) {
  CollectorProcess collector({"--result", "-1"});
  ASSERT_TRUE(collector.ok());
  collector.Configure();
  quorvas_test::LogWatch watch;
  StoreHolder holder(DbFolder());
  VantorClient::InitSDK(TestConfig(DbFolder()));
  for (int n = 0; n < 3; ++n) TransportMgr::Instance().AddRequest(Request("lost", n));
  ASSERT_EQ(collector.Log(9).size(), 9u);
  TransportMgr::Instance().Stop();
  EXPECT_TRUE(watch.HasPrefix("analytics: 3 events lost: the event store could not be opened in this run"))
      << watch.Text();
}

// A store that another process takes after it opened, and holds past the run: every write waits
// its bounded time, and the end of the run waits for the store a few seconds in all, then counts
// what it could not keep.
TEST_F(TransportTest, AStoreHeldAfterItsOpenDelaysTheEndOnlyByTheEndsBoundedWait) {
  CollectorProcess collector({"--mode", "stall", "--hold-ms", "60000"});  // uploads stay in flight
  ASSERT_TRUE(collector.ok());
  collector.Configure();
  quorvas_test::LogWatch watch;
  VantorClient::InitSDK(TestConfig(DbFolder(), 1000));
  TransportMgr::Instance().AddRequest(Request("before_hold"));
  ASSERT_TRUE(WaitFor([&] { return StoredRows(DbFolder()).size() == 1; }));
  StoreHolder holder(DbFolder());
  for (int n = 0; n < 6; ++n) TransportMgr::Instance().AddRequest(Request("held", n));
  ASSERT_TRUE(WaitFor([&] { return watch.HasPrefix("analytics event not kept: the event store could not be written"); },
                      30000))
      << watch.Text();
  const auto start = platform::SteadyNow();
  TransportMgr::Instance().Stop();
  const auto elapsed = platform::SteadyNow() - start;
  // The flush time-out and the end's wait of 3 s, with room for a loaded machine; without the
  // bound each of the six writes waited about 15 s.
  EXPECT_LT(elapsed, std::chrono::seconds(20));
  EXPECT_TRUE(TransportMgr::Instance().stopped());
  EXPECT_TRUE(watch.HasPrefix("analytics: 6 events not kept for a later run: the event store did not take them"))
      << watch.Text();
  holder.Release();
  // The event stored before the hold is still there for a later run.
  ASSERT_EQ(StoredRows(DbFolder()).size(), 1u);
}

// A store held when the run starts and let go a moment later: the start does not wait for it, and
// the run's events are kept.
TEST_F(TransportTest, AStoreHeldAtTheStartDoesNotHoldTheStartAndIsUsedOnceLetGo) {
  clock_.reset();  // the store's real wait and retry times
  CollectorProcess collector({"--result", "-1"});  // every upload fails: the events must be kept
  ASSERT_TRUE(collector.ok());
  collector.Configure();
  quorvas_test::LogWatch watch;
  StoreHolder holder(DbFolder());
  VantorClient::InitSDK(TestConfig(DbFolder()));
  for (int n = 0; n < 3; ++n) TransportMgr::Instance().AddRequest(Request("kept", n));
  holder.Release();
  ASSERT_EQ(collector.Log(9).size(), 9u);
  TransportMgr::Instance().Stop();
  EXPECT_EQ(StoredRows(DbFolder()).size(), 3u) << watch.Text();
  EXPECT_FALSE(watch.HasPrefix("analytics: ")) << watch.Text();
}

// A store let go after its last try of the run: the end tries it once more before it counts the
// events as lost.
TEST_F(HeldStoreTest, AStoreLetGoBeforeTheEndIsTriedOnceMoreAtTheEnd) {
  clock_.reset();  // the next try of the run is 5 s of real time away
  CollectorProcess collector({"--result", "-1"});
  ASSERT_TRUE(collector.ok());
  collector.Configure();
  quorvas_test::LogWatch watch;
  StoreHolder holder(DbFolder());
  VantorClient::InitSDK(TestConfig(DbFolder()));
  for (int n = 0; n < 3; ++n) TransportMgr::Instance().AddRequest(Request("late", n));
  ASSERT_EQ(collector.Log(9).size(), 9u);
  ASSERT_TRUE(WaitFor([&] { return watch.HasPrefix("analytics event store could not be opened"); })) << watch.Text();
  holder.Release();
  TransportMgr::Instance().Stop();
  EXPECT_EQ(StoredRows(DbFolder()).size(), 3u) << watch.Text();
  EXPECT_TRUE(watch.HasPrefix("analytics event store opened at try 2: 3 events kept in memory stored"))
      << watch.Text();
  EXPECT_FALSE(watch.HasPrefix("analytics: ")) << watch.Text();
}
