#include "platform/process/end_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

namespace platform {
namespace {

constexpr int kEndSignals[] = {SIGHUP, SIGINT, SIGTERM};

// The watcher's thread, once it runs; a signal caught before that is kept in `g_early`.
std::atomic<bool> g_watching{false};
pthread_t g_watcher{};
std::atomic<int> g_early{0};

// The signals this process takes: those not ignored when BlockEndSignals ran. Written once by
// BlockEndSignals before any thread starts, read afterwards.
bool g_taken_known = false;
sigset_t g_taken;

bool IgnoredNow(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
         current.sa_handler == SIG_IGN;
}

sigset_t EndSignalSet() {
  if (g_taken_known) return g_taken;
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kEndSignals) sigaddset(&set, signal);
  return set;
}

// Runs only on a thread that does not block the signals (one that existed before BlockEndSignals).
// Async-signal-safe calls only: the signal is sent on to the watcher, which blocks it and so
// takes it in its sigwait; before the watcher runs it is kept for it.
extern "C" void ForwardEndSignal(int signal) {
  const int saved_errno = errno;
  if (g_watching.load()) {
    (void)pthread_kill(g_watcher, signal);
  } else {
    int none = 0;
    (void)g_early.compare_exchange_strong(none, signal);
  }
  errno = saved_errno;
}

}  // namespace

void BlockEndSignals() {
  // A signal the process was started with ignored (nohup, a background job of a shell without
  // job control) stays ignored: it is neither blocked, nor handled, nor waited for.
  sigemptyset(&g_taken);
  for (int signal : kEndSignals) {
    if (!IgnoredNow(signal)) sigaddset(&g_taken, signal);
  }
  g_taken_known = true;
  const sigset_t set = EndSignalSet();
  (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction action {};
  action.sa_handler = ForwardEndSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : kEndSignals) {
    if (sigismember(&set, signal) == 1) (void)::sigaction(signal, &action, nullptr);
  }
}

bool EndSignalTaken(int signal) {
  const sigset_t set = EndSignalSet();
  return sigismember(&set, signal) == 1;
}

bool WatchEndSignals(std::function<void(int signal)> on_signal) {
  try {
    std::thread([on_signal = std::move(on_signal)] {
      g_watcher = pthread_self();
      g_watching.store(true);
      if (const int early = g_early.exchange(0); early != 0) on_signal(early);
      const sigset_t set = EndSignalSet();
      for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        on_signal(signal);
      }
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

const char* EndSignalName(int signal) {
  switch (signal) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "signal";
  }
}

void EndProcessNow(int exit_code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(exit_code);
}

}  // namespace platform
