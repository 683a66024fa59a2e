/*
 * Tests ipc::IpcQualityMonitor, which keeps per-key totals for one run, keyed by from, to and
 * msg_id. Sends count successes and a total, and receives count a total and a truncated mean
 * latency. SaveSendStats and SaveRecvStats merge those totals into a JSON array of [key, totals]
 * pairs stored under the product registry key. Load reads that value and removes it. A stored
 * value that is absent or damaged counts as empty and never throws. The number of keys is bounded,
 * both in a run and once merged. Forked processes check that concurrent saves and saves killed
 * midway lose no stored totals.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "common/ipc/ipc.h"
#include "common/util/win_util.h"
#include "ipc/peer.h"
#include "platform/base/text.h"
#include "platform/process/throw_observer.h"
#include "support/test_root.h"

namespace {
using nlohmann::json;
using quorvas_test::RootTest;

// Returns "<absent>" when the value does not exist, so tests can tell a removed value from an
// empty one.
std::string Stored(const wchar_t* name) {
  return platform::ToUtf8(win_util::RegReadString(HKEY_CURRENT_USER, ipc::kProductRegKey, name, L"<absent>"));
}
void Store(const wchar_t* name, const std::string& text) {
  ASSERT_TRUE(win_util::RegWriteString(HKEY_CURRENT_USER, ipc::kProductRegKey, name, platform::FromUtf8(text)));
}

// Builds a packet with only the fields that key and time the statistics; the client types are cast
// from raw numbers, so keys need not be known types.
ipc::IpcPacket Packet(int32_t from, int32_t to, int32_t msg_id, std::optional<uint64_t> send_time = std::nullopt) {
  ipc::IpcPacket p;
  p.from = static_cast<ipc::ClientType>(from);
  p.to = static_cast<ipc::ClientType>(to);
  p.msg_id = msg_id;
  p.send_time_us = send_time;
  return p;
}

using IpcStats = RootTest;

// With no stored value and no traffic, each save still writes an empty array.
TEST_F(IpcStats, FirstRunWithoutTrafficStoresEmptyArrays) {
  ipc::IpcQualityMonitor m;
  m.SaveSendStats();
  m.SaveRecvStats();
  EXPECT_EQ(Stored(ipc::kSendStatsValue), "[]");
  EXPECT_EQ(Stored(ipc::kRecvStatsValue), "[]");
}

TEST_F(IpcStats, CountsTruncateTheMeanAndStoreThisRunAlone) {
  ipc::IpcQualityMonitor m;
  m.CountSend(Packet(10008, 20001, 80001), true);
  m.CountSend(Packet(10008, 20001, 80001), false);
  m.CountRecv(Packet(10001, 10008, 50001), 10);
  // The mean is kept as an integer and truncated at each step: (10 + 15) / 2 = 12, then (12*2 + 0)
  // / 3 = 8.
  m.CountRecv(Packet(10001, 10008, 50001), 15);  // (10 + 15) / 2 = 12
  m.CountRecv(Packet(10001, 10008, 50001), 0);   // (12*2 + 0) / 3 = 8
  m.SaveSendStats();
  m.SaveRecvStats();
  EXPECT_EQ(Stored(ipc::kSendStatsValue), R"([[{"from":10008,"msg_id":80001,"to":20001},{"success":1,"total":2}]])");
  EXPECT_EQ(Stored(ipc::kRecvStatsValue), R"([[{"from":10001,"msg_id":50001,"to":10008},{"avg_cost":8,"total":3}]])");
}

// Stored send totals of 3/4 plus this run's 0/1 merge to 3/5. Stored receives of avg 100 over 2
// merge with 300 and 300 into (100*2 + 300*2) / 4 = 200 over 4.
TEST_F(IpcStats, StoredTotalsAreMerged) {
  Store(ipc::kSendStatsValue, R"([[{"from":10008,"msg_id":80001,"to":20001},{"success":3,"total":4}],)"
                              R"([{"from":1,"msg_id":2,"to":3},{"success":1.9,"total":2.7}]])");
  Store(ipc::kRecvStatsValue, R"([[{"from":10001,"msg_id":50001,"to":10008},{"avg_cost":100,"total":2}]])");
  ipc::IpcQualityMonitor m;
  m.CountSend(Packet(10008, 20001, 80001), false);
  m.CountRecv(Packet(10001, 10008, 50001), 300);
  m.CountRecv(Packet(10001, 10008, 50001), 300);
  m.SaveSendStats();
  m.SaveRecvStats();
  auto send = ipc::IpcQualityMonitor::ParseSendStats(Stored(ipc::kSendStatsValue));
  ASSERT_EQ(send.size(), 2u);
  auto s = send.at(ipc::StatsKey{ipc::ClientType::Installer, ipc::ClientType::VuzodAde, 80001});
  EXPECT_EQ(s.success, 3u);
  EXPECT_EQ(s.total, 5u);
  auto cut = send.at(ipc::StatsKey{static_cast<ipc::ClientType>(1), static_cast<ipc::ClientType>(3), 2});
  // The stored 2.7 and 1.9 are cut to 2 and 1, not rounded.
  EXPECT_EQ(cut.total, 2u);  // fractions are cut off
  EXPECT_EQ(cut.success, 1u);
  EXPECT_EQ(Stored(ipc::kRecvStatsValue), R"([[{"from":10001,"msg_id":50001,"to":10008},{"avg_cost":200,"total":4}]])");
}

// Stored values that count as absent: the stored default, texts that are not the stored form,
// numbers out of range or not integral, and nesting too deep.
std::vector<std::string> DamagedStoredValues() {
  // 100002 levels of nesting, to check that depth alone makes the value count as damaged.
  const std::string deep = "[" + std::string(100000, '[') + std::string(100000, ']') + "]";
  return {"DEFAULT_VALUE", "", "{}", "[1]", "[[{\"from\":1,\"to\":2}]]",
          "[[{\"from\":1,\"to\":2,\"msg_id\":3},{\"total\":1}]]", "[[{\"from\":1,\"to\":2,\"msg_id\":3}]]",
          "not json",
          "[[{\"from\":4294967297,\"to\":2,\"msg_id\":3},{\"success\":1,\"total\":1}]]",
          "[[{\"from\":1,\"to\":2,\"msg_id\":1e27},{\"success\":1,\"total\":1}]]",
          "[[{\"from\":1.5,\"to\":2,\"msg_id\":3},{\"success\":1,\"total\":1}]]",
          "[[{\"from\":1,\"to\":2,\"msg_id\":3},{\"success\":1e30,\"total\":1}]]",
          "[[{\"from\":1,\"to\":2,\"msg_id\":3},{\"success\":1,\"total\":-1}]]",
          "[[[],{\"success\":1,\"total\":1}]]",
          "[[{\"from\":1,\"to\":2,\"msg_id\":3},\"x\"]]",
          deep};
}

// Whatever was stored, the save must leave this run's single entry alone.
TEST_F(IpcStats, DamagedStoredValuesAreReplacedByThisRun) {
  for (const std::string& text : DamagedStoredValues()) {
    Store(ipc::kSendStatsValue, text);
    ipc::IpcQualityMonitor m;
    m.CountSend(Packet(10008, 10001, 10003), true);
    m.SaveSendStats();
    EXPECT_EQ(Stored(ipc::kSendStatsValue), R"([[{"from":10008,"msg_id":10003,"to":10001},{"success":1,"total":1}]])")
        << text.substr(0, 80);
  }
}

// Every C++ throw of the installer is traced as a crash line, so reading the stored totals (absent
// on a first run, or damaged) must not throw at all.
std::atomic<int> g_throws{0};
// Must stay noexcept: it is called while an exception is being thrown.
void CountThrow(const void*) noexcept { g_throws.fetch_add(1); }

TEST_F(IpcStats, ReadingAbsentOrDamagedValuesThrowsNothing) {
  platform::SetThrowObserver(CountThrow);
  g_throws = 0;
  {
    ipc::IpcQualityMonitor m;  // nothing stored: the reader meets the stored default
    m.CountSend(Packet(10008, 10001, 10003), true);
    m.SaveSendStats();
    m.SaveRecvStats();
    EXPECT_EQ(m.LoadSendStats().size(), 1u);
    EXPECT_TRUE(m.LoadRecvStats().empty());
  }
  for (const std::string& text : DamagedStoredValues()) {
    Store(ipc::kSendStatsValue, text);
    Store(ipc::kRecvStatsValue, text);
    ipc::IpcQualityMonitor m;
    m.SaveSendStats();
    m.SaveRecvStats();
    // The save just replaced the damaged text, so it is stored again for the loads below to meet.
    Store(ipc::kSendStatsValue, text);
    Store(ipc::kRecvStatsValue, text);
    EXPECT_TRUE(m.LoadSendStats().empty());
    EXPECT_TRUE(m.LoadRecvStats().empty());
    EXPECT_TRUE(ipc::IpcQualityMonitor::ParseSendStats(text).empty());
    EXPECT_TRUE(ipc::IpcQualityMonitor::ParseRecvStats(text).empty());
  }
  platform::SetThrowObserver(nullptr);
  EXPECT_EQ(g_throws.load(), 0);
}

// Load removes the value even when it cannot parse it. Of two entries with the same key, the first
// one wins (avg 5, total 1) and the second (avg 9, total 9) is dropped.
TEST_F(IpcStats, LoadRemovesTheValueEvenWhenDamagedAndKeepsTheFirstOfATwiceSeenKey) {
  ipc::IpcQualityMonitor m;
  Store(ipc::kSendStatsValue, "[broken");
  EXPECT_TRUE(m.LoadSendStats().empty());
  EXPECT_EQ(Stored(ipc::kSendStatsValue), "<absent>");
  Store(ipc::kRecvStatsValue, R"([[{"from":1,"msg_id":3,"to":2},{"avg_cost":5,"total":1}],)"
                              R"([{"from":1,"msg_id":3,"to":2},{"avg_cost":9,"total":9}]])");
  auto recv = m.LoadRecvStats();
  ASSERT_EQ(recv.size(), 1u);
  EXPECT_EQ(recv.begin()->second.total, 1u);
  EXPECT_EQ(recv.begin()->second.avg_cost, 5);
  EXPECT_EQ(Stored(ipc::kRecvStatsValue), "<absent>");
}

TEST_F(IpcStats, MergeOfEmptyTotalsDoesNotDivide) {
  // Both sides have total 0: the merge must keep avg_cost 0 rather than divide by the summed
  // total.
  ipc::RecvStats c{0, 0};
  ipc::IpcQualityMonitor::MergeRecv(c, ipc::RecvStats{0, 77});
  EXPECT_EQ(c.total, 0u);
  EXPECT_EQ(c.avg_cost, 0);
  ipc::IpcQualityMonitor m;  // a negative latency still counts
  m.CountRecv(Packet(1, 2, 3), -50);
  EXPECT_EQ(m.RecvSnapshot().begin()->second.total, 1u);
}

// A peer's send time is any 64-bit value: the latency is held within a day either way, so no
// value overflows it or makes the mean say more than that.
TEST_F(IpcStats, LatencyOfAnyPeerSendTimeStaysWithinADay) {
  // LatencyMicros(now, sent) gives now - sent clamped to plus or minus kMaxLatencyUs. For example,
  // sent = now - 250 gives 250, sent = 0 gives the positive bound, and a sent value of 2^63 or
  // more gives the negative bound.
  struct Case {
    uint64_t now;
    uint64_t sent;
    int64_t latency;
  };
  const uint64_t now = 1'700'000'000'000'000;
  const Case cases[] = {
      {now, now - 250, 250},
      {now, now + 250, -250},
      {now, 0, ipc::kMaxLatencyUs},
      {now, UINT64_MAX, -ipc::kMaxLatencyUs},
      {now, uint64_t{1} << 63, -ipc::kMaxLatencyUs},
      {UINT64_MAX, 0, ipc::kMaxLatencyUs},
      {0, UINT64_MAX, -ipc::kMaxLatencyUs},
  };
  for (const Case& c : cases) EXPECT_EQ(ipc::LatencyMicros(c.now, c.sent), c.latency) << c.now << " " << c.sent;
}

// The keys of received packets are the peers' choice: a run counts at most kMaxKeys of them, the
// keys it has keep counting, and the stored totals of earlier runs are merged within that bound.
TEST_F(IpcStats, KeysAreBoundedInARunAndInTheStoredTotals) {
  ipc::IpcQualityMonitor m;
  // Three times kMaxKeys distinct ids per direction; only the first kMaxKeys are kept.
  for (int32_t id = 0; id < 3 * static_cast<int32_t>(ipc::IpcQualityMonitor::kMaxKeys); ++id) {
    m.CountRecv(Packet(20001, 10008, id), 10);
    m.CountSend(Packet(10008, 20001, id), true);
  }
  // Id 0 is among the kept keys, so it keeps counting after the bound is reached: its total
  // becomes 2.
  m.CountRecv(Packet(20001, 10008, 0), 30);
  auto recv = m.RecvSnapshot();
  EXPECT_EQ(recv.size(), ipc::IpcQualityMonitor::kMaxKeys);
  EXPECT_EQ(m.SendSnapshot().size(), ipc::IpcQualityMonitor::kMaxKeys);
  const ipc::StatsKey first{static_cast<ipc::ClientType>(20001), static_cast<ipc::ClientType>(10008), 0};
  EXPECT_EQ(recv[first].total, 2u);
  m.SaveRecvStats();
  m.SaveSendStats();
  // A later run with keys of its own adds to the stored ones only up to the bound.
  ipc::IpcQualityMonitor later;
  // 99 new keys whose ids are negative; the stored value is already at the bound, so the merged
  // result stays at kMaxKeys.
  for (int32_t id = -1; id > -100; --id) later.CountRecv(Packet(20001, 10008, id), 10);
  later.SaveRecvStats();
  EXPECT_EQ(ipc::IpcQualityMonitor::ParseRecvStats(Stored(ipc::kRecvStatsValue)).size(), ipc::IpcQualityMonitor::kMaxKeys);
  EXPECT_EQ(ipc::IpcQualityMonitor::ParseSendStats(Stored(ipc::kSendStatsValue)).size(), ipc::IpcQualityMonitor::kMaxKeys);
}

TEST_F(IpcStats, ProcessesSavingAtTheSameTimeLoseNothing) {
  constexpr int kProcesses = 8;
  constexpr int kEach = 5;
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ipc::IpcQualityMonitor m;
      // Each process records 5 sends, with successes at k = 0, 2 and 4. Across 8 processes that is
      // 24 successes out of 40.
      for (int k = 0; k < kEach; ++k) m.CountSend(Packet(10008, 20001, 80005), k % 2 == 0);
      m.CountRecv(Packet(20001, 10008, 50002), 100);
      m.SaveSendStats();
      m.SaveRecvStats();
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(Stored(ipc::kSendStatsValue),
            R"([[{"from":10008,"msg_id":80005,"to":20001},{"success":24,"total":40}]])");
  // Eight receives of 100 each merge to a mean of 100 over 8; a lost save would lower the total.
  EXPECT_EQ(Stored(ipc::kRecvStatsValue), R"([[{"from":20001,"msg_id":50002,"to":10008},{"avg_cost":100,"total":8}]])");
}

TEST_F(IpcStats, AProcessKilledWhileSavingNeverLosesTheStoredTotals) {
  Store(ipc::kSendStatsValue, R"([[{"from":10008,"msg_id":1,"to":20001},{"success":100,"total":100}]])");
  // A fixed seed repeats the same kill times from run to run.
  std::mt19937 rng(12345);
  uint64_t last_total = 100;
  for (int round = 0; round < 15; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ipc::IpcQualityMonitor m;
      m.CountSend(Packet(10008, 20001, 1), true);
      m.SaveSendStats();
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    // Kills the child at a random point from 0 to 4ms, often in the middle of its save.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    auto stored = ipc::IpcQualityMonitor::ParseSendStats(Stored(ipc::kSendStatsValue));
    ASSERT_EQ(stored.size(), 1u) << "round " << round;
    const uint64_t total = stored.begin()->second.total;
    // After each kill, the stored total is either unchanged or one more than before: the save is
    // applied whole or not at all.
    EXPECT_GE(total, last_total) << "round " << round;
    EXPECT_LE(total, last_total + 1) << "round " << round;
    last_total = total;
  }
}

}  // namespace
