// Request-to-reply round trip of a 1 KB packet between two processes, p50 and p99:
//   manager: ipc::Send -> peer's handler (quorvas-ipc serve --echo) -> ipc::Send -> the start of
//            our reply handler (the figure of the table)
//   +wake:   the same, until the sending thread waiting on a condition variable has woken
//   kit:     the bare channel kit, one datagram each way
// Runs in a fresh temporary platform root. Usage: bench_ipc_roundtrip [iterations]
// Prints the details, then the manager figure as one tab-separated line that scripts/bench
// collects: BENCH-ROW, figure, ours (p50/p99), peer, ratio median, ratio range, aim, met.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ipc/ipc.h"
#include "platform/ipc/ipc_channel.h"
#include "program.h"

extern char** environ;

namespace {
using Clock = std::chrono::steady_clock;

struct Percentiles {
  double p50 = 0, p99 = 0;
  bool ok = false;
};

Percentiles Report(const char* what, std::vector<double>& us) {
  if (us.empty()) {
    std::printf("%-8s no samples\n", what);
    return {};
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  std::printf("%-8s n=%zu p50=%.1f us p99=%.1f us max=%.1f us\n", what, us.size(), at(0.50), at(0.99), us.back());
  return {at(0.50), at(0.99), true};
}

std::vector<double> KitRoundTrip(int iterations, const std::string& payload) {
  platform::IpcChannel reply_rx("BenchReply", true);
  reply_rx.ConnectReceiver();
  pid_t child = ::fork();
  if (child == 0) {
    platform::IpcChannel rx("BenchEcho", true), tx("BenchReply", true);
    rx.ConnectReceiver();
    tx.ConnectSender();
    ::kill(::getppid(), SIGUSR1);
    for (;;) {
      auto m = rx.Receive(5000);
      if (!m) ::_exit(0);
      tx.Send(m->data.data(), m->data.size(), 0);
    }
  }
  // Wait until the echo listens.
  while (platform::IpcChannel::CountReceivers("BenchEcho", true) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  platform::IpcChannel tx("BenchEcho", true);
  tx.ConnectSender();
  std::vector<double> us;
  for (int i = 0; i < iterations + 200; ++i) {
    auto t0 = Clock::now();
    if (!tx.Send(payload, 0)) continue;
    auto m = reply_rx.Receive(2000);
    auto t1 = Clock::now();
    if (m && i >= 200) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return us;
}

// The times from ipc::Send to the start of the reply's handler; `woken_us` gets the times until
// the sending thread, waiting on a condition variable, has woken up as well.
std::vector<double> ManagerRoundTrip(int iterations, const std::string& payload, const std::string& tool,
                                     std::vector<double>& woken_us) {
  std::vector<std::string> args{tool, "serve", "--as", "Launcher", "--echo", "777=778"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t peer = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const int rc = ::posix_spawn(&peer, tool.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s\n", tool.c_str());
    return {};
  }
  while (platform::IpcChannel::CountReceivers("Launcher", true) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Never destroyed: handler threads may still run when this function returns.
  static std::mutex& m = *new std::mutex();
  static std::condition_variable& cv = *new std::condition_variable();
  static uint64_t replies = 0;
  static Clock::time_point replied{};  // when the reply's handler started
  auto& manager = ipc::IpcManager::Instance();
  manager.msg_handler().Register(778, [](ipc::IpcPacketPtr) {
    const auto now = Clock::now();
    {
      std::lock_guard<std::mutex> l(m);
      ++replies;
      replied = now;
    }
    cv.notify_one();
    return true;
  });
  manager.Init(ipc::ClientType::Netbar);
  std::vector<double> us;
  for (int i = 0; i < iterations + 200; ++i) {
    uint64_t want;
    {
      std::lock_guard<std::mutex> l(m);
      want = replies + 1;
    }
    auto t0 = Clock::now();
    if (!ipc::Send(ipc::MakePacket(ipc::ClientType::Launcher, 777, payload, false), true)) continue;
    std::unique_lock<std::mutex> l(m);
    bool got = cv.wait_for(l, std::chrono::seconds(2), [&] { return replies >= want; });
    auto t1 = Clock::now();
    if (got && i >= 200) {
      us.push_back(std::chrono::duration<double, std::micro>(replied - t0).count());
      woken_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  ::kill(peer, SIGTERM);
  ::waitpid(peer, nullptr, 0);
  manager.Shutdown();
  return us;
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_ipc_roundtrip [iterations]\n"
    "  Round trip of a 1 KB packet between two processes (default 5000 iterations), p50 and p99,\n"
    "  in a fresh temporary platform root.\n"
    "  --help  this text\n";

int main(int argc, char** argv) {
  bench::HelpOrGoOn(argc, argv, kUsage);
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
  bench::Supervise();  // the work folder, which is also the platform root
  signal(SIGUSR1, SIG_IGN);
  const std::string payload(1024, 'q');
  auto kit = KitRoundTrip(iterations, payload);
  const std::string tool = std::string(QUORVAS_BIN_DIR) + "/quorvas-ipc";
  std::vector<double> woken;
  auto managed = ManagerRoundTrip(iterations, payload, tool, woken);
  std::printf("1 KB round trip between two processes (target p50 <= 40 us, p99 <= 150 us)\n");
  Report("kit", kit);
  const Percentiles p = Report("manager", managed);
  Report("+wake", woken);
  constexpr double kAimP50 = 40, kAimP99 = 150;
  const bool met = p.ok && p.p50 <= kAimP50 && p.p99 <= kAimP99;
  std::printf("BENCH-ROW\tIPC manager round trip, 1 KB\tp50 %.0f us, p99 %.0f us\t-\t-\t-\tp50 <= %.0f us, p99 <= %.0f us\t%s\n",
              p.p50, p.p99, kAimP50, kAimP99, met ? "yes" : "no");
  return 0;
}
