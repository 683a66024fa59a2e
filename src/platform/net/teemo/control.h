// What one transfer of the downloader kit shares between its owner (`Teemo`) and its threads:
// the owner's stop, pause and speed limit, the transfer's state, its first failure and the speed
// budget every connection draws from. Also the settings a transfer is started with.
//
// Called from any thread: the owner's (stop, pause, resume, speed limit), the transfer thread and
// the receive threads. Guarantees: every member is atomic or guarded by its own mutex, and no
// lock here is held while calling out (libcurl wake-ups excepted, which never call back). The
// first failure of a transfer is the one it ends with.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/teemo/teemo.h"

namespace teemo {

using SteadyClock = std::chrono::steady_clock;

// What a Teemo shares with the threads of its current transfer.
struct Control {
  std::atomic<TransferState> state{TransferState::kDownloading};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> speed_limit{0};  // bytes per second for the whole transfer, 0 = none
  std::atomic<int> file_error{0};       // errno of the local file failure that ended the transfer
  std::atomic<std::thread::id> worker_id{};
  std::shared_future<Result> future;

  bool paused() const { return state.load() == TransferState::kPaused; }

  // The pause holds (PauseHold bits): `state` is kPaused while any is in force. Each returns
  // true when the state changed (the threads are to be woken); an ended transfer stays idle.
  bool Hold(unsigned hold);
  bool Lift(unsigned hold);

  // The first failure's cause in words ("http status 404", libcurl's text for its error, "the
  // server sent more than the declared 1000 bytes"), "" until one is recorded. Texts are the
  // kit's own and numbers; nothing a server sends goes into them.
  void SetCause(std::string cause);
  std::string Cause();

  // Every multi handle of the transfer, so that stop, pause and resume reach each thread at once.
  void Wake();
  void Attach(CURLM* multi);
  void Detach(CURLM* multi);

 private:
  std::mutex hold_mutex_;  // guards holds_ and the changes of `state` between running and paused
  unsigned holds_ = 0;
  std::mutex multi_mutex_;
  std::vector<CURLM*> multis_;
  std::mutex cause_mutex_;
  std::string cause_;
};

// The settings of one transfer, fixed at its start.
struct Config {
  std::string url;
  std::string target;
  int64_t declared_size = kSizeNotDeclared;
  int threads = 1;
  int64_t connect_timeout_ms = -1;
  int64_t low_speed_limit = -1;
  int64_t low_speed_time_s = -1;
  std::chrono::milliseconds progress_interval{250};
  std::chrono::milliseconds speed_interval{1000};
  ProgressCallback on_progress;
  SpeedCallback on_speed;
  std::chrono::milliseconds part_lock_wait{std::chrono::minutes(10)};
  NoticeCallback on_notice;
  PeerWaitCallback on_peer_wait;

  // The most bytes the transfer may take: the declared size and its slack; -1 when undeclared.
  int64_t SizeBound() const;
};

// The first failure of a transfer. Any thread may fail it; the transfer then ends with that
// result. `drop_files`: the part and the index are useless (the file changed, or is too large)
// and are removed at the end instead of kept for a resume.
class Outcome {
 public:
  explicit Outcome(Control& control) : ctl_(control) {}
  // `cause`: what went wrong in words, kept with the first failure (Control::Cause).
  void Fail(Result r, bool drop_files = false, std::string cause = {});
  // A local file failure: its errno is kept for lastFileError(), its text is the cause.
  void FailLocal(int error);
  // The same with a cause of its own (the file and why).
  void FailLocal(int error, std::string cause);
  std::optional<Result> Failure();
  bool failed() const { return failed_.load(); }
  // Whether the owner asked the transfer to stop.
  bool stopped() const { return ctl_.stop.load(); }
  bool drop_files();

 private:
  Control& ctl_;
  std::mutex mutex_;
  std::optional<Result> failure_;
  bool drop_files_ = false;
  std::atomic<bool> failed_{false};
};

// The speed limit of a whole transfer: the bytes taken since the budget's start may not run
// ahead of the limit; a connection ahead of it is held. Also counts the bytes of the current
// speed report window.
class SpeedBudget {
 public:
  explicit SpeedBudget(const Control& control) : ctl_(control) {}
  // Whether the bytes taken are ahead of the limit at `now`; `wait` gets the time until not.
  bool Over(SteadyClock::time_point now, SteadyClock::duration* wait = nullptr) const;
  void Take(int64_t bytes) { taken_ += bytes; }
  // A new start (after a pause): nothing taken yet.
  void Restart(SteadyClock::time_point now);
  void CountReceived(int64_t bytes) { window_bytes_ += bytes; }
  // The bytes counted since the previous call.
  int64_t TakeWindow() { return window_bytes_.exchange(0); }
  void ResetWindow() { window_bytes_ = 0; }

 private:
  const Control& ctl_;
  std::atomic<int64_t> start_ns_{SteadyClock::now().time_since_epoch().count()};
  std::atomic<int64_t> taken_{0};
  std::atomic<int64_t> window_bytes_{0};
};

// Disk refusals that no retry mends are kLocalWriteError; other local failures kFileError.
Result LocalFailure(int error);

// Calls a user callback; its exception must not tear down a kit thread.
template <class F, class... A>
void CallGuarded(const F& callback, A... args) {
  if (!callback) return;
  try {
    callback(args...);
  } catch (...) {
  }
}

}  // namespace teemo
