// Download rows of the benchmark table (scripts/bench starts the server and passes it in):
//   1 GiB over HTTPS, 8 slices, against `curl` (one stream)              aim >= 1.3x
//   1 GiB over HTTPS, 8 slices, against `aria2c -x8 -s8`                 aim >= 1.5x
//   1 GiB over HTTP, 8 slices, against `aria2c -x8 -s8`                  aim >= 1.8x
//   8 slices from a server capped per connection, against the better of
//   `aria2c -x8 -s8` and 8 parallel `curl` ranges                        aim >= 1.0x
//   bytes fetched again per SIGKILL during a download, per connection    aim <= 1 MiB
//   peak memory of a 1 GiB 8-slice download                              aim <= 32 MiB
// Every contender runs as a whole process (the kit through this program's --fetch mode), timed
// from its start to its exit; the contenders of a figure run interleaved, one warm-up round and
// then the measured rounds. Each figure is printed as one line:
//   BENCH-ROW <TAB> figure <TAB> ours <TAB> peer <TAB> ratio median <TAB> ratio range <TAB> aim <TAB> met
//
// Environment (set by scripts/bench):
//   QUORVAS_BENCH_HTTP    URL of the large file over HTTP
//   QUORVAS_BENCH_HTTPS   URL of the same file over HTTPS
//   QUORVAS_BENCH_CAPPED  URL of a file served with a per-connection rate cap (HTTP)
//   QUORVAS_BENCH_CA      PEM file of the test CA that signed the server's certificate
//   QUORVAS_BENCH_DIR     folder for the downloaded files (on a RAM file system when possible)
//   QUORVAS_BENCH_ROUNDS  measured rounds (default 5)
// The kill figure uses the tests' local range server (it counts the bytes it sends).
//
//   bench_download                          all rows
//   bench_download --fetch URL TARGET N     one transfer of the kit with N connections
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/net/teemo/teemo.h"
#include "support/range_server.h"
#include "program.h"
#include "rounds.h"
#include "time_program.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 8;
constexpr double kMiB = 1024.0 * 1024.0;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct Outcome {
  double seconds = -1;  // -1: failed
  double peak_mib = 0;  // largest resident set of the processes
};

// Starts every command at once and waits for all; the time runs from the first start to the last
// exit. Output goes to /dev/null.
Outcome RunAll(const std::vector<std::vector<std::string>>& commands,
               const std::vector<std::string>& extra_env = {}) {
  const bench::SpawnEnvironment env(extra_env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<pid_t> pids;
  const auto t0 = Clock::now();
  bool ok = true;
  for (const auto& command : commands) {
    std::vector<std::string> args = command;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.envp()) != 0) {
      ok = false;
      continue;
    }
    pids.push_back(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  Outcome out;
  for (pid_t pid : pids) {
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    out.peak_mib = std::max(out.peak_mib, static_cast<double>(ru.ru_maxrss) / 1024.0);
  }
  if (ok) out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return out;
}

// The size of the file at an HTTP URL, or -1.
int64_t RemoteSize(const std::string& url) {
  CURL* easy = curl_easy_init();
  if (!easy) return -1;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  curl_off_t length = -1;
  if (curl_easy_perform(easy) == CURLE_OK) {
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  }
  curl_easy_cleanup(easy);
  return length;
}


void Row(const std::string& figure, const std::string& ours, const std::string& peer,
         const std::vector<double>& values, const char* unit, double aim, bool at_least) {
  std::string median = "-", range = "-", met = "no";
  if (!values.empty()) {
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    const double m = bench::Median(values);
    median = fmt::format("{:.2f}{}", m, unit);
    range = fmt::format("{:.2f}-{:.2f}{}", *lo, *hi, unit);
    met = (at_least ? m >= aim : m <= aim) ? "yes" : "no";
  }
  fmt::print("BENCH-ROW\t{}\t{}\t{}\t{}\t{}\t{} {:.2f}{}\t{}\n", figure, ours, peer, median, range,
             at_least ? ">=" : "<=", aim, unit, met);
  std::fflush(stdout);
}

std::string Seconds(const std::vector<double>& s) { return fmt::format("{:.3f} s", bench::Median(s)); }

class Bench {
 public:
  Bench(std::string self, fs::path dir, std::string ca, int rounds)
      : self_(std::move(self)), dir_(std::move(dir)), ca_(std::move(ca)), rounds_(rounds) {
    root_ = dir_ / "root";
    fs::create_directories(root_);
    target_ = dir_ / "bench.bin";
  }

  // The kit as a process; the CA is trusted through the platform's CA bundle setting.
  Outcome Kit(const std::string& url, int threads = kConnections) {
    return Checked(RunAll({{self_, "--fetch", url, target_.string(), std::to_string(threads)}},
                          {"QUORVAS_CA_BUNDLE=" + ca_}));
  }
  Outcome Curl(const std::string& url) {
    return Checked(RunAll({{"curl", "-s", "-f", "--cacert", ca_, "-o", target_.string(), url}}));
  }
  Outcome Aria(const std::string& url) {
    return Checked(RunAll({{"aria2c", "-q", "-x8", "-s8", "--file-allocation=none",
                            "--allow-overwrite=true", "--auto-file-renaming=false",
                            "--ca-certificate=" + ca_, "-d", dir_.string(), "-o",
                            target_.filename().string(), url}}));
  }
  // Eight curl processes, one range each, into eight files.
  Outcome CurlRanges(const std::string& url, int64_t size) {
    std::vector<std::vector<std::string>> commands;
    const int64_t piece = (size + kConnections - 1) / kConnections;
    for (int i = 0; i < kConnections; ++i) {
      const int64_t first = i * piece, last = std::min(size, first + piece) - 1;
      commands.push_back({"curl", "-s", "-f", "--cacert", ca_, "-r", fmt::format("{}-{}", first, last),
                          "-o", fmt::format("{}.{}", target_.string(), i), url});
    }
    Outcome out = RunAll(commands);
    int64_t total = 0;
    for (int i = 0; i < kConnections; ++i) {
      std::error_code ec;
      fs::path part = fmt::format("{}.{}", target_.string(), i);
      total += static_cast<int64_t>(fs::file_size(part, ec));
      fs::remove(part, ec);
    }
    if (total != size) out.seconds = -1;
    return out;
  }

  void SetExpectedSize(int64_t size) { size_ = size; }

  // Runs `contenders` interleaved: one warm-up round, then the measured rounds; each round's
  // results go to `take` (indexed like `contenders`). False when any run failed.
  bool Rounds(const std::vector<std::function<Outcome()>>& contenders,
              const std::function<void(const std::vector<Outcome>&)>& take) {
    for (int round = 0; round <= rounds_; ++round) {
      std::vector<Outcome> results;
      for (const auto& run : contenders) {
        results.push_back(run());
        if (results.back().seconds < 0) return false;
      }
      if (round > 0) take(results);
    }
    return true;
  }

  const fs::path& dir() const { return dir_; }
  const std::string& self() const { return self_; }
  const fs::path& root() const { return root_; }
  int rounds() const { return rounds_; }

 private:
  Outcome Checked(Outcome out) {
    std::error_code ec;
    if (out.seconds > 0 && size_ >= 0 &&
        fs::file_size(target_, ec) != static_cast<uintmax_t>(size_)) {
      out.seconds = -1;
    }
    fs::remove(target_, ec);
    return out;
  }

  std::string self_;
  fs::path dir_, root_, target_;
  std::string ca_;
  int rounds_;
  int64_t size_ = -1;
};

void ThroughputRows(Bench& bench, const std::string& http, const std::string& https) {
  const int64_t size = RemoteSize(http);
  bench.SetExpectedSize(size);
  const std::string what = fmt::format("{:.0f} MiB", size / kMiB);
  std::vector<double> kit_s, curl_s, aria_s, kit_h, aria_h, vs_curl, vs_aria_s, vs_aria_h, peak;
  bool ok = bench.Rounds(
      {[&] { return bench.Kit(https); }, [&] { return bench.Curl(https); },
       [&] { return bench.Aria(https); }, [&] { return bench.Kit(http); },
       [&] { return bench.Aria(http); }},
      [&](const std::vector<Outcome>& r) {
        kit_s.push_back(r[0].seconds);
        curl_s.push_back(r[1].seconds);
        aria_s.push_back(r[2].seconds);
        kit_h.push_back(r[3].seconds);
        aria_h.push_back(r[4].seconds);
        vs_curl.push_back(r[1].seconds / r[0].seconds);
        vs_aria_s.push_back(r[2].seconds / r[0].seconds);
        vs_aria_h.push_back(r[4].seconds / r[3].seconds);
        peak.push_back(std::max(r[0].peak_mib, r[3].peak_mib));
      });
  if (!ok) fmt::print(stderr, "download: a run failed; its figures are left empty\n");
  Row(what + " over HTTPS, 8 slices, against curl (one stream)", Seconds(kit_s),
      "curl " + Seconds(curl_s), vs_curl, "x", 1.3, true);
  Row(what + " over HTTPS, 8 slices, against aria2c -x8 -s8", Seconds(kit_s),
      "aria2c " + Seconds(aria_s), vs_aria_s, "x", 1.5, true);
  Row(what + " over HTTP, 8 slices, against aria2c -x8 -s8", Seconds(kit_h),
      "aria2c " + Seconds(aria_h), vs_aria_h, "x", 1.8, true);
  Row("peak memory of a " + what + " 8-slice download (MiB)",
      fmt::format("{:.1f} MiB", bench::Median(peak)), "-", peak, "", 32, false);
}

void CappedRow(Bench& bench, const std::string& capped) {
  const int64_t size = RemoteSize(capped);
  bench.SetExpectedSize(size);
  std::vector<double> kit, aria, curl8, ratio;
  bool ok = bench.Rounds(
      {[&] { return bench.Kit(capped); }, [&] { return bench.Aria(capped); },
       [&] { return bench.CurlRanges(capped, size); }},
      [&](const std::vector<Outcome>& r) {
        kit.push_back(r[0].seconds);
        aria.push_back(r[1].seconds);
        curl8.push_back(r[2].seconds);
        ratio.push_back(std::min(r[1].seconds, r[2].seconds) / r[0].seconds);
      });
  if (!ok) fmt::print(stderr, "download: a capped run failed; its figure is left empty\n");
  Row(fmt::format("{:.0f} MiB, 8 slices, server capped per connection, against the better of "
                  "aria2c -x8 -s8 and 8 curl ranges",
                  size / kMiB),
      Seconds(kit), fmt::format("aria2c {} / curl x8 {}", Seconds(aria), Seconds(curl8)), ratio,
      "x", 1.0, true);
}

// Kills a transfer once 40% has been sent, resumes it, and counts what was sent twice.
void KillRow(Bench& bench) {
  const size_t size = 256 << 20;
  auto data = quorvas_test::RangeServer::MakeData(size, 77);
  quorvas_test::RangeServer server;
  server.Serve("/kill.bin", data, "\"k\"");
  // Paced like a fast internet link, so the server's figure is what the client received.
  server.SetRateLimit(32 << 20);
  const std::string url = server.Url("/kill.bin");
  const fs::path target = bench.dir() / "kill.bin";
  std::vector<double> per_connection;
  for (int round = 0; round < bench.rounds(); ++round) {
    server.ClearLog();
    pid_t pid = 0;
    std::vector<std::string> args = {bench.self(), "--fetch", url, target.string(),
                                     std::to_string(kConnections)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) break;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (server.BytesSent() < static_cast<int64_t>(size) * 2 / 5 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int64_t first = server.BytesSent();
    server.ClearLog();
    server.SetRateLimit(0);
    Outcome again = RunAll({{bench.self(), "--fetch", url, target.string(), std::to_string(kConnections)}});
    server.SetRateLimit(32 << 20);
    std::ifstream in(target, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::error_code ec;
    fs::remove(target, ec);
    if (again.seconds < 0 || got != *data) {
      fmt::print(stderr, "download: the resumed transfer failed or differs\n");
      per_connection.clear();
      break;
    }
    // Both runs fetch a one-byte probe.
    const int64_t twice = first + server.BytesSent() - static_cast<int64_t>(size) - 2;
    per_connection.push_back(static_cast<double>(twice) / kConnections / kMiB);
  }
  Row("bytes fetched again per SIGKILL during a download (MiB per connection)",
      fmt::format("{:.2f} MiB", bench::Median(per_connection)), "-", per_connection, "", 1.0, false);
}

int Fetch(const std::string& url, const std::string& target, int threads) {
  teemo::Teemo kit;
  if (kit.setThreadNum(threads) != teemo::kSuccess) return 2;
  return kit.start(url, target, teemo::kSizeNotDeclared, {}).get() == teemo::kSuccess ? 0 : 1;
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_download                          all rows (run it through scripts/bench, which sets\n"
    "                                               QUORVAS_BENCH_HTTP, _HTTPS, _CAPPED, _CA, _DIR)\n"
    "       bench_download --fetch URL TARGET N     one transfer of the kit with N connections\n"
    "  --help  this text\n";

int main(int argc, char** argv) {
  bench::HelpOrGoOn(argc, argv, kUsage);
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  if (argc == 5 && std::string(argv[1]) == "--fetch") return Fetch(argv[2], argv[3], std::atoi(argv[4]));
  const std::string http = Env("QUORVAS_BENCH_HTTP"), https = Env("QUORVAS_BENCH_HTTPS"),
                    capped = Env("QUORVAS_BENCH_CAPPED"), ca = Env("QUORVAS_BENCH_CA"),
                    dir = Env("QUORVAS_BENCH_DIR");
  if (http.empty() || https.empty() || capped.empty() || ca.empty() || dir.empty()) {
    fmt::print(stderr, "bench_download: run it through scripts/bench (it sets QUORVAS_BENCH_*)\n");
    return 2;
  }
  const int rounds = std::max(1, std::atoi(Env("QUORVAS_BENCH_ROUNDS").c_str()) > 0
                                     ? std::atoi(Env("QUORVAS_BENCH_ROUNDS").c_str())
                                     : 5);
  const fs::path work = bench::Supervise();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Bench bench(fs::read_symlink("/proc/self/exe").string(), work / "download", ca, rounds);
  // The kit's settings come from a fresh platform root of its own.
  ::setenv("QUORVAS_ROOT", bench.root().c_str(), 1);
  ThroughputRows(bench, http, https);
  CappedRow(bench, capped);
  KillRow(bench);
  return 0;
}
