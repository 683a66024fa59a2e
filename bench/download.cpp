// Download throughput of the multi-slice kit against a local server, as ratios measured in the same
// run: 1 slice vs `curl -o`, 8 slices vs `curl -o` and `aria2c -x8` (when installed), and 8 slices
// against a server capped at 20 MB/s per connection vs the ideal 8 x cap.
// Aims: 1 slice >= 0.9x curl; 8 slices >= 1.0x curl and >= 1.5x aria2; capped >= 97% of 8 x cap.
//
//   bench_download [size_mib]      (default 1024)
#include <fcntl.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/range_server.h"
#include "platform/teemo/teemo.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
constexpr int64_t kCapPerConnection = 20 * 1000 * 1000;

bool HaveProgram(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= dirs.size()) {
    size_t end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(pos, end - pos)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    pos = end + 1;
  }
  return false;
}

// Runs a program (argv, no shell) and returns its wall time in seconds, or -1 on failure.
double TimeProgram(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto t0 = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

double TimeKit(const std::string& url, const fs::path& target, int threads) {
  teemo::Teemo kit;
  kit.setThreadNum(threads);
  auto t0 = Clock::now();
  teemo::Result r = kit.start(url, target.string(), {}).get();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return r == teemo::kSuccess ? s : -1;
}

// Best of a few rounds; the file is removed before each round so every run writes afresh.
template <class F>
double Best(const fs::path& target, int64_t size, F run) {
  double best = -1;
  for (int i = 0; i < kRounds; ++i) {
    std::error_code ec;
    fs::remove(target, ec);
    double s = run();
    if (s > 0 && fs::file_size(target, ec) != static_cast<uintmax_t>(size)) s = -1;
    if (s > 0 && (best < 0 || s < best)) best = s;
  }
  std::error_code ec;
  fs::remove(target, ec);
  return best;
}

fs::path OutputFolder(int64_t size) {
  struct statvfs st {};
  fs::path base = "/dev/shm";
  if (statvfs(base.c_str(), &st) != 0 ||
      static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize) < 2 * size + (256 << 20)) {
    base = fs::temp_directory_path();
  }
  std::string tmpl = (base / "bench-download-XXXXXX").string();
  return fs::path(mkdtemp(tmpl.data()));
}

void Line(const char* what, double seconds, int64_t size) {
  if (seconds > 0) {
    fmt::print("{:<34} {:7.3f} s  {:8.1f} MB/s\n", what, seconds, size / seconds / 1e6);
  } else {
    fmt::print("{:<34} failed\n", what);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  const int64_t size = (argc > 1 ? std::atoll(argv[1]) : 1024) * (int64_t{1} << 20);
  quorvas_test::RangeServer server;
  server.Serve("/bench.7z", quorvas_test::RangeServer::MakeData(static_cast<size_t>(size), 42),
               "\"bench\"");
  const std::string url = server.Url("/bench.7z");
  const fs::path dir = OutputFolder(size);
  const fs::path target = dir / "bench.7z";
  fmt::print("{} MiB from {} into {}\n", size >> 20, url, dir.string());

  double curl = -1, aria = -1;
  if (HaveProgram("curl")) {
    curl = Best(target, size, [&] { return TimeProgram({"curl", "-s", "-o", target.string(), url}); });
  }
  double one = Best(target, size, [&] { return TimeKit(url, target, 1); });
  double eight = Best(target, size, [&] { return TimeKit(url, target, 8); });
  bool have_aria = HaveProgram("aria2c");
  if (have_aria) {
    aria = Best(target, size, [&] {
      return TimeProgram({"aria2c", "-q", "-x8", "-s8", "--file-allocation=none",
                          "--allow-overwrite=true", "--auto-file-renaming=false", "-d",
                          dir.string(), "-o", target.filename().string(), url});
    });
  }
  server.SetRateLimit(kCapPerConnection);
  double capped = -1;
  {
    std::error_code ec;
    fs::remove(target, ec);
    capped = TimeKit(url, target, 8);
    fs::remove(target, ec);
  }
  fs::remove_all(dir);

  Line("curl -o", curl, size);
  Line("kit, 1 slice", one, size);
  Line("kit, 8 slices", eight, size);
  if (have_aria) Line("aria2c -x8", aria, size);
  Line("kit, 8 slices, 20 MB/s per conn", capped, size);
  fmt::print("\n");
  auto ratio = [](double ours, double theirs) { return ours > 0 && theirs > 0 ? theirs / ours : 0.0; };
  bool ok = true;
  auto report = [&](const char* what, double value, double aim) {
    bool met = value >= aim;
    ok = ok && met;
    fmt::print("{:<34} {:6.2f}x  (aim >= {:.2f}x) {}\n", what, value, aim, met ? "ok" : "MISSED");
  };
  if (curl > 0) {
    report("1 slice / curl", ratio(one, curl), 0.9);
    report("8 slices / curl", ratio(eight, curl), 1.0);
  } else {
    fmt::print("curl not available: no curl ratios\n");
  }
  if (have_aria) {
    report("8 slices / aria2c -x8", ratio(eight, aria), 1.5);
  } else {
    fmt::print("aria2c not installed: skipped\n");
  }
  double ideal = static_cast<double>(size) / (8.0 * kCapPerConnection);
  report("capped / (8 x cap)", capped > 0 ? ideal / capped : 0.0, 0.97);
  return ok ? 0 : 1;
}
