// End to end: the real QuorvasInstaller installs the demo product silently from the real local
// backend while the analytics collector is hostile (its answer trickles, never ends, runs on past
// a valid answer, or nests list heads far past any frame). The install still succeeds, the process
// ends soon after its work instead of waiting on the collector, and its peak memory stays small.
// The collector stops every hostile answer by itself after a cap (bytes and seconds), so that a
// regression fails here instead of filling this machine's memory.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/root.h"
#include "support/backend_process.h"
#include "support/files.h"
#include "support/hostile_server.h"
#include "support/line_child.h"
#include "support/server_child.h"
#include "support/test_root.h"

namespace {

namespace fs = std::filesystem;
using quorvas_test::BackendProcess;
using quorvas_test::BinDir;
using quorvas_test::ReadFile;
using quorvas_test::ReadJsonLines;
using quorvas_test::TempDir;
using quorvas_test::TempRoot;

// The hostile answer's cap: past the memory bound below, short of this machine's limits; its
// time cap lies past the hang guard, so that a hang is seen as one and not ended by the cap.
const std::vector<std::string> kCaps = {"--cap-bytes", std::to_string(288 << 20), "--cap-seconds", "45"};
// A finished silent install ends within this, whatever the collector does (a hang guard).
constexpr auto kRunGuard = std::chrono::seconds(30);
// The installer's peak resident memory (with the setups it ran) stays under this.
constexpr int64_t kPeakBoundKib = 256 * 1024;

struct Outcome {
  std::optional<int> exit_code;  // nothing: still running at the hang guard (then killed)
  int64_t peak_kib = -1;         // VmHWM of the installer and the children it reaped
};

// Reaps `pid` with wait4 (its peak resident memory comes with its status), waiting until `until`;
// false when it has not ended by then.
bool ReapMeasured(pid_t pid, std::chrono::steady_clock::time_point until, int* status, int64_t* peak_kib) {
  for (;;) {
    struct rusage usage {};
    const pid_t r = ::wait4(pid, status, WNOHANG, &usage);
    if (r == pid) {
      *peak_kib = usage.ru_maxrss;
      return true;
    }
    if (r < 0 || std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Runs the installer with `args` and its output in `out_file`. One still running at the hang
// guard is killed, and its peak memory is still measured.
Outcome RunInstallerMeasured(const std::vector<std::string>& args, const fs::path& out_file,
                             const std::vector<std::string>& extra_env) {
  Outcome outcome;
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = in >= 0 && out >= 0
                        ? quorvas_test::SpawnChild((BinDir() / "QuorvasInstaller").string(), args, out, out,
                                                   extra_env, in)
                        : -1;
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  if (pid < 0) return outcome;
  int status = 0;
  if (ReapMeasured(pid, std::chrono::steady_clock::now() + kRunGuard, &status, &outcome.peak_kib)) {
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
  }
  ::kill(pid, SIGKILL);
  ReapMeasured(pid, std::chrono::steady_clock::now() + std::chrono::seconds(10), &status, &outcome.peak_kib);
  return outcome;
}

struct Case {
  const char* name;
  std::vector<std::string> mode;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HostileCollectorInstallTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.ok()) << "quorvas-backend --demo did not start";
    std::vector<std::string> args = {(BinDir() / "quorvas-collector").string(),
                                     "--port", "0", "--port-file", (scratch_.path() / "port").string(),
                                     "--public-key-out", (scratch_.path() / "collector.pem").string(),
                                     "--log", collector_log().string()};
    args.insert(args.end(), GetParam().mode.begin(), GetParam().mode.end());
    args.insert(args.end(), kCaps.begin(), kCaps.end());
    collector_ = quorvas_test::StartServerChild(std::move(args), "/dev/null", scratch_.path() / "port",
                                                std::chrono::seconds(60));
    ASSERT_GT(collector_.port, 0) << "quorvas-collector did not start";
    ASSERT_TRUE(platform::SetSetting("/analytics/collector", {{"host", "127.0.0.1"}, {"port", collector_.port}}));
    ASSERT_TRUE(platform::SetSetting("/analytics/collector_public_key", ReadFile(scratch_.path() / "collector.pem")));
  }
  void TearDown() override { quorvas_test::StopServerChild(&collector_); }

  fs::path collector_log() const { return scratch_.path() / "collector.jsonl"; }

  // The installer's own log, for a failure's message.
  std::string InstallerLogTail() const {
    for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
      if (entry.path().filename() == "quorvas_install.log") {
        std::string log = ReadFile(entry.path());
        if (log.size() > 6000) log = "..." + log.substr(log.size() - 6000);
        return "\n--- quorvas_install.log ---\n" + log;
      }
    }
    return "\n(no installer log)";
  }

  TempRoot root_;
  TempDir scratch_;
  BackendProcess backend_{BackendProcess::Options{.extra_args = {"--demo"}}};
  quorvas_test::ServerChild collector_;
};

TEST_P(HostileCollectorInstallTest, ASilentInstallSucceedsAndEndsSoonWithLittleMemory) {
  const Outcome outcome =
      RunInstallerMeasured({"--mode=2", "--engine-type=1", "--auto-start-market=0"}, scratch_.path() / "installer.out",
                           {"QUORVAS_FAKE_LOG=" + (scratch_.path() / "fake.log").string()});
  const std::string output = ReadFile(scratch_.path() / "installer.out");
  // A sanitizer's shadow memory and quarantine make the figure meaningless there.
  if (quorvas_test::PeakRssIsMeaningful()) {
    EXPECT_GT(outcome.peak_kib, 0);
    EXPECT_LT(outcome.peak_kib, kPeakBoundKib) << "peak resident memory in KiB";
  }
  ASSERT_TRUE(outcome.exit_code.has_value())
      << "still running after " << kRunGuard.count() << " s\n" << output << InstallerLogTail();
  EXPECT_EQ(*outcome.exit_code, 0) << output << InstallerLogTail();

  // The install did its work, and the collector was really asked (else this proves nothing).
  int setups = 0;
  for (const nlohmann::json& record : ReadJsonLines(scratch_.path() / "fake.log")) {
    if (record.value("name", "") == "Setup.exe") ++setups;
  }
  EXPECT_EQ(setups, 3);
  EXPECT_FALSE(ReadJsonLines(collector_log()).empty()) << "the installer never reached the collector";
}

INSTANTIATE_TEST_SUITE_P(
    HostileCollector, HostileCollectorInstallTest,
    ::testing::Values(Case{"trickle", {"--mode", "trickle", "--trickle-ms", "200"}},
                      Case{"endless", {"--mode", "endless"}},
                      Case{"oversend", {"--mode", "oversend"}},
                      Case{"nested", {"--mode", "nested"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
