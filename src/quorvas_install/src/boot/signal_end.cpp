#include "boot/signal_end.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/util/logger.h"
#include "global_config.h"
#include "platform/base/thread_start.h"
#include "platform/process/end_signals.h"

namespace signal_end {
namespace {

// How long the watcher waits, once it ends the run itself, for a log end that the shut-down is
// writing already.
constexpr auto kLogEndWait = std::chrono::seconds(2);

struct State {
  std::mutex mutex;
  std::condition_variable cv;
  std::function<void()> stopper;         // under mutex
  bool second_signal = false;            // under mutex
  bool log_end_written = false;          // under mutex
  std::function<void(int)> print_stderr; // set once by Watch, before any signal is taken
};

State& TheState() {
  static State* state = new State();  // never destroyed: the watcher may run while the process exits
  return *state;
}

std::atomic<int> g_signal{0};
std::atomic<bool> g_log_end_claimed{false};
std::atomic<bool> g_stderr_claimed{false};

void RunDetached(std::function<void()> body, const char* what) {
  if (platform::ThreadStart started = platform::StartDetachedThread(what, std::move(body)); !started) {
    QLOG("{}", started.cause);
  }
}

// The bound of the normal shut-down: past it, or at a second signal, the run ends here.
void EndWithinBound() {
  State& state = TheState();
  bool second = false;
  {
    std::unique_lock<std::mutex> lock(state.mutex);
    second = state.cv.wait_for(lock, kSignalEndBound, [&state] { return state.second_signal; });
  }
  const int code = ExitCode(GlobalConfig::Instance().exit_code);
  if (second) {
    QLOG("a second signal came while the run ended, ending it now");
  } else {
    QLOG("the run did not end within {} s of {}, ending it now", kSignalEndBound.count(),
         platform::EndSignalName(g_signal.load()));
  }
  if (ClaimLogEnd()) {
    Logger::Instance().End();
    LogEndWritten();
  } else {
    std::unique_lock<std::mutex> lock(state.mutex);
    state.cv.wait_for(lock, kLogEndWait, [&state] { return state.log_end_written; });
  }
  if (code != 0 && ClaimStderrLine() && state.print_stderr) state.print_stderr(code);
  platform::EndProcessNow(code);
}

void OnSignal(int signal) {
  State& state = TheState();
  int none = 0;
  if (!g_signal.compare_exchange_strong(none, signal)) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.second_signal = true;
    state.cv.notify_all();
    return;
  }
  QLOG("{} received, ending the run", platform::EndSignalName(signal));
  std::function<void()> stop;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    stop = state.stopper;
  }
  // The stop waits for the engine (bounded by the front end); the watcher stays free for a
  // second signal meanwhile.
  if (stop) RunDetached(std::move(stop), "signal stop");
  RunDetached(EndWithinBound, "signal end");
}

}  // namespace

void Watch(std::function<void(int exit_code)> print_stderr_line) {
  TheState().print_stderr = std::move(print_stderr_line);
  if (!platform::WatchEndSignals(OnSignal)) QLOG("signal watcher start fail");
}

void LogIgnored() {
  for (const int signal : {SIGHUP, SIGINT, SIGTERM}) {
    if (!platform::EndSignalTaken(signal)) {
      QLOG("{} was ignored when the run started: it stays ignored", platform::EndSignalName(signal));
    }
  }
}

int Received() { return g_signal.load(); }

bool TooLate() { return g_signal.load() != 0 && GlobalConfig::Instance().run_ended_by_itself.load(); }

int ExitCode(int run_code) {
  const int signal = g_signal.load();
  return signal != 0 && !TooLate() ? 128 + signal : run_code;
}

void SetRunStopper(std::function<void()> stop) {
  State& state = TheState();
  bool call_now = false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.stopper = stop;
    call_now = stop && g_signal.load() != 0;
  }
  // A signal that came before the front end existed stops it as soon as it does.
  if (call_now) RunDetached(std::move(stop), "signal stop");
}

bool ClaimLogEnd() { return !g_log_end_claimed.exchange(true); }

void LogEndWritten() {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.log_end_written = true;
  state.cv.notify_all();
}

bool ClaimStderrLine() { return !g_stderr_claimed.exchange(true); }

}  // namespace signal_end
