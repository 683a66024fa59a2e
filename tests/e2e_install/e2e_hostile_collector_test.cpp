// End to end: the real QuorvasInstaller installs the demo product silently from the real local
// backend while the analytics collector has a key of another size than 1024 bits (every event
// reaches it), or while it is hostile (its answer trickles, never ends, runs on past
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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "platform/files/root.h"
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

// A collector whose key is of another size than 1024 bits: every event of a silent install reaches
// it under a session key it can open (none under the built-in key, none counted as delivered
// without its verdict). A key the uploads could not use stops the installer at its start.
class CollectorKeyInstallTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ASSERT_TRUE(backend_.ok()) << "quorvas-backend --demo did not start"; }
  void TearDown() override { quorvas_test::StopServerChild(&collector_); }

  fs::path collector_log() const { return scratch_.path() / "collector.jsonl"; }

  // The events left in the installer's event store (every store file under the root).
  int64_t StoredEvents() const {
    int64_t rows = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("vc_", 0) != 0 || name.size() < 6 || name.substr(name.size() - 6) != "_0e.db") continue;
      SQLite::Database db(entry.path().string(), SQLite::OPEN_READONLY);
      rows += db.execAndGet("SELECT COUNT(*) FROM vantor_events").getInt64();
    }
    return rows;
  }

  TempRoot root_;
  TempDir scratch_;
  BackendProcess backend_{BackendProcess::Options{.extra_args = {"--demo"}}};
  quorvas_test::ServerChild collector_;
};

TEST_P(CollectorKeyInstallTest, EveryEventReachesTheCollectorUnderItsKey) {
  const int bits = GetParam();
  collector_ = quorvas_test::StartServerChild(
      {(BinDir() / "quorvas-collector").string(), "--port", "0", "--port-file", (scratch_.path() / "port").string(),
       "--key-bits", std::to_string(bits), "--public-key-out", (scratch_.path() / "collector.pem").string(), "--log",
       collector_log().string()},
      "/dev/null", scratch_.path() / "port", std::chrono::seconds(60));
  ASSERT_GT(collector_.port, 0) << "quorvas-collector did not start";
  ASSERT_TRUE(platform::SetSetting("/analytics/collector", {{"host", "127.0.0.1"}, {"port", collector_.port}}));
  ASSERT_TRUE(platform::SetSetting("/analytics/collector_public_key", ReadFile(scratch_.path() / "collector.pem")));
  const Outcome outcome = RunInstallerMeasured({"--mode=2", "--engine-type=1", "--auto-start-market=0"},
                                               scratch_.path() / "installer.out", {});
  ASSERT_TRUE(outcome.exit_code.has_value());
  EXPECT_EQ(*outcome.exit_code, 0) << ReadFile(scratch_.path() / "installer.out");
  const std::vector<nlohmann::json> lines = ReadJsonLines(collector_log());
  ASSERT_FALSE(lines.empty()) << "the installer never reached the collector";
  std::set<std::string> delivered;
  for (const nlohmann::json& line : lines) {
    ASSERT_TRUE(line.value("ok", false)) << line.dump();
    EXPECT_EQ(line["header"]["van_key"].get<std::string>().size(), static_cast<size_t>((bits / 8 + 2) / 3 * 4));
    delivered.insert(line["params"].value("log_id", ""));
  }
  EXPECT_GE(delivered.size(), 10u);
  // What the flush at the end did not send stays stored for a later run; nothing was lost.
  EXPECT_EQ(StoredEvents(), 0) << delivered.size() << " delivered";
}

INSTANTIATE_TEST_SUITE_P(CollectorKey, CollectorKeyInstallTest, ::testing::Values(2048, 4096),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "bits"; });

TEST(CollectorKeyRefused, AKeyOfASizeTheUploadsDoNotTakeEndsTheInstallerAtItsStartWith14) {
  TempRoot root;
  TempDir scratch;
  EVP_PKEY* key = EVP_RSA_gen(512);
  ASSERT_NE(key, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  ASSERT_TRUE(platform::SetSetting("/analytics/collector_public_key", std::string(data, static_cast<size_t>(n))));
  BIO_free(bio);
  EVP_PKEY_free(key);
  const Outcome outcome = RunInstallerMeasured({"--mode=2"}, scratch.path() / "installer.out", {});
  ASSERT_TRUE(outcome.exit_code.has_value());
  EXPECT_EQ(*outcome.exit_code, 14);
  const std::string output = ReadFile(scratch.path() / "installer.out");
  EXPECT_NE(output.find("analytics.collector_public_key: \""), std::string::npos) << output;
  EXPECT_NE(output.find("is not an RSA public key (PEM) of 1024 to 16384 bits (this one has 512)"), std::string::npos)
      << output;
}

}  // namespace
