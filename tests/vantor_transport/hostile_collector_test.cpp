// Hostile collectors: answers that never end, trickle, run past the largest frame or nest list
// heads without end. Every upload ends as a failed request (or a judged answer) within its deadline
// and with little memory, and stopping the transport with such an upload in flight ends soon after
// the flush time-out. The collector stops every hostile answer by itself after a cap (bytes and
// seconds), so that a regression fails here instead of filling this machine's memory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/root.h"
#include "report/request.h"
#include "report/transport_mgr.h"
#include "report/upload_packet.h"
#include "report/vantor_client.h"
#include "support/child_run.h"
#include "support/test_root.h"
#include "support/wait_for.h"
#include "vantor_transport/collector_process.h"
#include "vantor_transport/environment.h"

namespace {

using vantor_test::CollectorProcess;

// The cap of every hostile answer: past the memory bound below, short of the CI machine's limits.
const std::vector<std::string> kCaps = {"--cap-bytes", std::to_string(128 << 20), "--cap-seconds", "20"};
// How much the peak resident memory may grow while one hostile answer is read.
constexpr int64_t kPeakGrowthBoundKib = 48 * 1024;
// Generous hang guards: far above the deadlines in force, far below the collector's cap.
constexpr auto kUploadGuard = std::chrono::seconds(12);
constexpr auto kStopGuard = std::chrono::seconds(12);

// The peak resident memory of this process (VmHWM) in KiB, and its reset to the current size.
int64_t PeakRssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::vector<std::string> With(std::vector<std::string> args) {
  args.insert(args.end(), kCaps.begin(), kCaps.end());
  return args;
}

class HostileCollectorTest : public quorvas_test::RootTest {
 protected:
  void TearDown() override {
    TransportMgr::Instance().Stop();
    TransportMgr::Instance().ResetForTesting();
  }
};

}  // namespace

TEST_F(HostileCollectorTest, EveryAnswerEndsWithinTheDeadlineAndTheFrameBound) {
  struct Case {
    std::vector<std::string> args;
    bool upload_ok;  // false: a failed request
  };
  const std::vector<Case> cases = {
      {{"--mode", "endless"}, false},                       // past the largest frame at once
      {{"--mode", "trickle", "--trickle-ms", "100"}, false},  // the upload deadline ends it
      {{"--mode", "oversend"}, false},                      // a valid answer, then more
      {{"--mode", "nested"}, false},                        // 0.9 MB of list heads: past the frame
      {{"--mode", "nested", "--nesting", "21000"}, true},   // within a frame: read, not trusted
  };
  platform::SetSetting("/analytics/upload_deadline_ms", 2000);
  for (const Case& c : cases) {
    const std::string name = c.args[1] + (c.args.size() > 2 ? " " + c.args[3] : "");
    CollectorProcess collector(With(c.args));
    ASSERT_TRUE(collector.ok()) << name;
    collector.Configure();
    auto request = MakeVantorRequest("hostile", {{"k", "v"}});
    const CollectorAddress address = CollectorAddress::FromSettings();
    UploadLimits limits;
    limits.transport_running = true;
    std::string answer;
    ResetPeakRss();
    const int64_t before = PeakRssKib();
    const auto start = std::chrono::steady_clock::now();
    const bool uploaded = request->uploader->Upload(address.host, address.port, request->body, answer, limits);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kUploadGuard) << name;
    EXPECT_EQ(uploaded, c.upload_ok) << name;
    if (uploaded) {
      EXPECT_LE(answer.size(), kMaxFrameSize) << name;
      // An answer that cannot be read holds no verdict: no delivery, the event stays stored.
      EXPECT_FALSE(request->HandleResponse(answer)) << name;
    } else {
      EXPECT_TRUE(answer.empty()) << name;
    }
    EXPECT_LT(PeakRssKib() - before, kPeakGrowthBoundKib) << name;
    EXPECT_EQ(collector.Log(1).size(), 1u) << name;  // the request did reach the collector
  }
}

TEST_F(HostileCollectorTest, AnAbandonedUploadGivesUpAtOnce) {
  CollectorProcess collector(With({"--mode", "trickle", "--trickle-ms", "100"}));
  ASSERT_TRUE(collector.ok());
  collector.Configure();
  auto request = MakeVantorRequest("hostile", {});
  const CollectorAddress address = CollectorAddress::FromSettings();
  UploadLimits limits;
  limits.transport_running = true;
  limits.deadline = std::chrono::minutes(10);
  const auto start = std::chrono::steady_clock::now();
  limits.abandoned = [&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300); };
  std::string answer;
  EXPECT_FALSE(request->uploader->Upload(address.host, address.port, request->body, answer, limits));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kUploadGuard);
}

TEST_F(HostileCollectorTest, ALookupOfTheCollectorsNameThatNeverAnswersEndsAtTheDeadline) {
  // In a child with a network of its own: the resolver is a UDP socket on 127.0.0.1:53 that reads
  // and never answers, and the resolver's own time-out is 30 s.
  quorvas_test::TempDir dir;
  const auto resolv = dir.path() / "resolv.conf";
  const auto nsswitch = dir.path() / "nsswitch.conf";
  std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  std::ofstream(nsswitch) << "hosts: dns\n";
  quorvas_test::ChildLimits setup;
  setup.own_network = true;
  setup.bind_files = {{resolv, "/etc/resolv.conf"}, {nsswitch, "/etc/nsswitch.conf"}};
  const std::optional<std::string> outcome = quorvas_test::RunInChild(setup, [] {
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (silent < 0 || ::bind(silent, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
      return std::string("no resolver socket");
    }
    UploadLimits limits;
    limits.transport_running = true;
    limits.deadline = std::chrono::milliseconds(1000);
    std::string answer;
    const auto start = std::chrono::steady_clock::now();
    const bool uploaded = TcpUploader().Upload("collector.quorvas.test", 9, "x", answer, limits);
    const auto took = std::chrono::steady_clock::now() - start;
    return std::string(uploaded ? "uploaded" : "failed") +
           (took < std::chrono::seconds(15) ? " in time" : " after the resolver's time-out");
  });
  if (!outcome) GTEST_SKIP() << "no private mount and network namespaces here";
  EXPECT_EQ(*outcome, "failed in time");
}

TEST_F(HostileCollectorTest, StopEndsSoonAfterTheFlushTimeOutAndKeepsTheEvent) {
  for (const char* mode_name : {"trickle", "endless"}) {
    const std::string mode = mode_name;
    CollectorProcess collector(With({"--mode", mode, "--trickle-ms", "100"}));
    ASSERT_TRUE(collector.ok()) << mode;
    collector.Configure();
    const auto db = root_.path() / ("vantor-db-" + mode);
    ResetPeakRss();
    const int64_t before = PeakRssKib();
    VantorClient::InitSDK(vantor_test::TestConfig(db, 1000));
    TransportMgr::Instance().AddRequest(MakeVantorRequest("in_flight_at_stop", {{"k", "v"}}));
    ASSERT_EQ(collector.Log(1).size(), 1u) << mode;  // the upload is in flight
    const auto start = std::chrono::steady_clock::now();
    VantorClient::UninitSDK();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kStopGuard) << mode;
    EXPECT_TRUE(TransportMgr::Instance().stopped());
    EXPECT_LT(PeakRssKib() - before, kPeakGrowthBoundKib) << mode;
    // What did not go out stays in the store for a later process.
    EXPECT_EQ(vantor_test::StoredRows(db).size(), 1u) << mode;
    TransportMgr::Instance().ResetForTesting();
  }
}
