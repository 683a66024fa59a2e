// The real installer against a hostile backend over HTTPS: an endless component-list answer is
// refused for its size, and the run ends with exit 1 and bounded memory; a self-update policy
// service that trickles its answer no longer holds the boot. The hostile peer stops itself at its
// caps, so a regression fails here instead of filling the machine.
#include <curl/curl.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_test_util.h"
#include "platform/files/root.h"
#include "support/hostile_server.h"
#include "support/installer_process.h"

namespace {

using quorvas_test::Hostility;
using quorvas_test::HostileOptions;
using quorvas_test::HostileServer;

constexpr uint64_t kPeakBound = 256ull << 20;

class HostileInstallerTest : public http_test::BackendTest {
 protected:
  HostileOptions Options(Hostility behaviour) const {
    HostileOptions options;
    options.behaviour = behaviour;
    options.cert_file = backend_->state_dir() / "server.pem";
    options.key_file = backend_->state_dir() / "server-key.pem";
    return options;
  }
  // Every backend request of the installer goes to `peer`.
  static void PointBackendAt(const HostileServer& peer) {
    platform::SetSetting("/backend/production", peer.BaseUrl());
    platform::SetSetting("/backend/test", peer.BaseUrl());
  }
  quorvas_test::WatchedRun Run(const std::vector<std::string>& args) {
    // A generous hang guard, far above a bounded run.
    return quorvas_test::RunWatched(quorvas_test::BinDir() / "QuorvasInstaller", args, scratch_.path() / "out",
                                    std::chrono::seconds(240));
  }
  quorvas_test::TempDir scratch_;
};

TEST_F(HostileInstallerTest, EndlessComponentListEndsWithExit1AndBoundedMemory) {
  // The first try of the series gets the endless answer and refuses it for its size; the peer
  // refuses every later try at once (503), so the series runs its course (fifteen libcurl tries
  // 2 s apart and the WinHTTP one) and its outcome is the same on any machine: neither the
  // series' deadline nor a try's own lies below the run's hang guard, so however long reading up
  // to the bound takes, no time-out decides it. That the deadline ends a series is checked on the
  // injectable clock (component_list_deadline_test).
  ASSERT_TRUE(platform::SetSetting("/http/component_list_deadline_ms", 600000));
  ASSERT_TRUE(platform::SetSetting("/http/total_timeout_ms", 600000));
  HostileOptions options = Options(Hostility::kEndless);
  options.hostile_requests = 1;
  options.time_cap = std::chrono::seconds(240);  // the run's hang guard
  HostileServer peer(options);
  ASSERT_TRUE(peer.ok());
  PointBackendAt(peer);

  const quorvas_test::WatchedRun run = Run({"--mode=2", "--disable-self-update=1"});

  EXPECT_EQ(run.exit_code, 1) << quorvas_test::ReadFile(scratch_.path() / "out") << quorvas_test::InstallerLog();
  if (quorvas_test::PeakRssIsMeaningful()) {
    EXPECT_LT(run.peak_rss, kPeakBound);
  }
  EXPECT_FALSE(peer.CapReached());
  const std::string log = quorvas_test::InstallerLog();
  // The cause: the first try refused the answer for its size; the later ones met the refusal.
  const std::string refused = "retry update api, http code: 200 error code: " + std::to_string(CURLE_FILESIZE_EXCEEDED);
  const size_t first_try = log.find("retry update api, ");
  ASSERT_NE(first_try, std::string::npos) << log;
  EXPECT_EQ(log.compare(first_try, refused.size(), refused), 0) << log;
  EXPECT_NE(log.find("retry update api, http code: 503 error code: 0", first_try), std::string::npos) << log;
  EXPECT_NE(log.find("winhttp post error, httpcode 503"), std::string::npos) << log;
  // Every try reached the peer: one endless answer, the rest refused.
  EXPECT_EQ(peer.Requests(), 16) << log;
}

TEST_F(HostileInstallerTest, TricklingSelfUpdatePolicyNoLongerHoldsTheBoot) {
  HostileOptions options = Options(Hostility::kTrickle);
  options.body = R"({"msg":"SUCCESS","data":{"need_update":1,"policy_id":1,"supply_id":1,"download_url":""}})";
  options.time_cap = std::chrono::seconds(30);
  HostileServer peer(options);
  ASSERT_TRUE(peer.ok());
  PointBackendAt(peer);
  platform::SetSetting("/http/total_timeout_ms", 1500);

  // An install-only run with no cached list ends right after the boot.
  const quorvas_test::WatchedRun run = Run({"--mode=2", "--install-action=2"});

  EXPECT_EQ(run.exit_code, 11) << quorvas_test::ReadFile(scratch_.path() / "out") << quorvas_test::InstallerLog();
  // The installer ended both policy requests at their deadline; the peer never had to stop.
  EXPECT_FALSE(peer.CapReached());
  EXPECT_EQ(peer.Requests(), 2);
  const std::string log = quorvas_test::InstallerLog();
  EXPECT_NE(log.find("http request fail, error_code: 12002, http_code: 0"), std::string::npos) << log;
  EXPECT_NE(log.find("http request fail cause: the operation timed out"), std::string::npos) << log;
  if (quorvas_test::PeakRssIsMeaningful()) {
    EXPECT_LT(run.peak_rss, kPeakBound);
  }
}

}  // namespace
