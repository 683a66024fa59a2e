// The owner's side of the kit: the settings, start (one transfer thread per transfer), stop,
// pause, resume and the speed limit, all reaching the transfer through its Control.
#include "platform/net/teemo/teemo.h"

#include <algorithm>
#include <new>

#include "platform/files/root.h"
#include "platform/net/teemo/control.h"
#include "platform/net/teemo/transfer.h"
#include "platform/net/tls.h"

using std::chrono::milliseconds;

namespace teemo {

// Each Result gets a fixed lowercase phrase, and any value no case names falls through to "unknown
// result". The worker thread also uses this text as the failure cause when no part of the transfer
// set one.
const char* ResultText(Result result) {
  switch (result) {
    case kSuccess: return "success";
    case kUnknownError: return "unknown error";
    case kInvalidUrl: return "invalid url";
    case kInvalidTargetPath: return "invalid target path";
    case kInvalidThreadNum: return "invalid thread number";
    case kInvalidSpeedLimit: return "invalid speed limit";
    case kAlreadyRunning: return "a transfer is already running";
    case kInitFailed: return "initialisation failed";
    case kNetworkError: return "network error";
    case kTimeout: return "time-out";
    case kHttpError: return "http error";
    case kRemoteChanged: return "remote file changed";
    case kStopped: return "stopped";
    case kFileError: return "file error";
    case kTlsError: return "tls error";
    case kSizeMismatch: return "size mismatch";
    case kLocalWriteError: return "local write error";
    case kLargerThanDeclared: return "larger than the declared size";
  }
  return "unknown result";
}

// The libcurl global setup runs before any transfer can make an easy or multi handle.
Teemo::Teemo() { platform::EnsureCurlGlobalInit(); }

// stop() comes first, so a running transfer ends and its future is ready before the join. If the
// last owner drops the object inside its own result callback, it runs on the worker thread, and a
// thread cannot join itself, so it detaches.
Teemo::~Teemo() {
  stop();
  std::lock_guard<std::mutex> lock(start_mutex_);
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }
}

// The range is 1 to 100, so 0 or 101 gives kInvalidThreadNum. The count is only taken while idle,
// because start copies it into the Config and a running transfer never sees a later change.
Result Teemo::setThreadNum(int thread_num) {
  if (thread_num < 1 || thread_num > 100) return kInvalidThreadNum;
  if (state() != TransferState::kIdle) return kAlreadyRunning;
  thread_num_ = thread_num;
  return kSuccess;
}

// Unlike the thread count, this also reaches a running transfer by writing to the current Control.
Result Teemo::setNetworkSpeedLimit(int64_t bytes_per_second) {
  if (bytes_per_second < 0) return kInvalidSpeedLimit;
  speed_limit_ = bytes_per_second;
  if (auto c = Current()) c->speed_limit = bytes_per_second;
  return kSuccess;
}

// Callers get a shared_ptr copy taken under the lock, so the Control stays alive even if a new
// start replaces current_.
std::shared_ptr<Control> Teemo::Current() const {
  std::lock_guard<std::mutex> lock(control_mutex_);
  return current_;
}

std::shared_future<Result> Teemo::start(const std::string& url, const std::wstring& target_path,
                                        int64_t declared_size, ResultCallback on_result,
                                        ProgressCallback on_progress, SpeedCallback on_speed) {
  // The wide path becomes the host's path form, and the narrow overload does the work.
  std::string utf8 = platform::HostPath(std::wstring_view(target_path)).string();
  return start(url, utf8, declared_size, std::move(on_result), std::move(on_progress),
               std::move(on_speed));
}

std::shared_future<Result> Teemo::start(const std::string& url, const std::string& target_path,
                                        int64_t declared_size, ResultCallback on_result,
                                        ProgressCallback on_progress, SpeedCallback on_speed) {
  // The start lock keeps concurrent starts, and the destructor's join, from both touching worker_.
  // On refusal, immediate calls on_result synchronously on the caller's thread and returns a
  // future that is already ready.
  std::lock_guard<std::mutex> start_lock(start_mutex_);
  auto immediate = [&](Result r) {
    std::promise<Result> p;
    p.set_value(r);
    CallGuarded(on_result, r);
    return p.get_future().share();
  };
  if (auto previous = Current(); previous && previous->state.load() != TransferState::kIdle) {
    return immediate(kAlreadyRunning);
  }
  if (worker_.joinable()) {
    // The previous transfer has ended; its thread is leaving (or is us, inside its result callback).
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }
  std::shared_ptr<Control> control;
  std::shared_ptr<std::promise<Result>> promise;
  std::shared_ptr<ResultCallback> result_callback;
  Config cfg;
  // Every allocation is made before current_ changes, so a bad_alloc leaves the previous Control
  // published.
  try {
    cfg.url = url;
    cfg.target = target_path;
    // Any negative size, for example -1, becomes kSizeNotDeclared.
    cfg.declared_size = declared_size < 0 ? kSizeNotDeclared : declared_size;
    cfg.threads = thread_num_.load();
    cfg.connect_timeout_ms = connect_timeout_ms_.load();
    cfg.low_speed_limit = low_speed_limit_.load();
    cfg.low_speed_time_s = low_speed_time_s_.load();
    // The intervals are clamped to at least 1 ms, so a setting of 0 becomes 1 ms.
    cfg.progress_interval = milliseconds(std::max<int64_t>(1, progress_interval_ms_.load()));
    cfg.speed_interval = milliseconds(std::max<int64_t>(1, speed_interval_ms_.load()));
    cfg.on_progress = std::move(on_progress);
    cfg.on_speed = std::move(on_speed);
    {
      // The notice settings are copied once under their lock, so a later change does not reach
      // this transfer.
      std::lock_guard<std::mutex> lock(notice_mutex_);
      cfg.part_lock_wait = part_lock_wait_;
      cfg.on_notice = notice_;
      cfg.on_peer_wait = peer_wait_;
    }
    control = std::make_shared<Control>();
    control->speed_limit = speed_limit_.load();
    promise = std::make_shared<std::promise<Result>>();
    control->future = promise->get_future().share();
    result_callback = std::make_shared<ResultCallback>(std::move(on_result));
  } catch (const std::bad_alloc&) {
    return immediate(kInitFailed);
  }
  {
    // The Control is published before the thread exists, so a pause or stop from the owner reaches
    // it from the first moment.
    std::lock_guard<std::mutex> lock(control_mutex_);
    current_ = control;
  }
  try {
    // The lambda holds its own references to the Control, promise and callback, so they outlive
    // the Teemo if it is destroyed first.
    worker_ = std::thread([cfg = std::move(cfg), control, promise, result_callback]() mutable {
      // The worker's id lets stop() tell when it is called on this thread, from a callback, and
      // skip waiting on its own future.
      control->worker_id = std::this_thread::get_id();
      Result r = kUnknownError;
      try {
        Transfer transfer(std::move(cfg), control);
        r = transfer.Run();
      } catch (const std::bad_alloc&) {
        r = kInitFailed;
      } catch (...) {
        r = kUnknownError;
      }
      // A failure no part of the transfer put in words (one that ended it before it ran).
      if (r != kSuccess && control->Cause().empty()) control->SetCause(ResultText(r));
      // The state is idle before the result callback runs, so a start made from inside the
      // callback is not refused with kAlreadyRunning.
      control->state = TransferState::kIdle;
      CallGuarded(*result_callback, r);
      *result_callback = nullptr;
      // Last touch of shared state: the owner may be gone once the future is ready.
      promise->set_value(r);
    });
  } catch (...) {
    // No thread: the transfer ends here, and its result callback is still called.
    control->SetCause(ResultText(kInitFailed));
    // The order matches the worker's: idle state, then the callback, then the future.
    control->state = TransferState::kIdle;
    CallGuarded(*result_callback, kInitFailed);
    promise->set_value(kInitFailed);
  }
  return control->future;
}

// A stop made from the worker thread only sets the flag and wakes it, since waiting would never
// end.
void Teemo::stop() {
  auto c = Current();
  if (!c) return;
  c->stop = true;
  c->Wake();
  if (c->worker_id.load() == std::this_thread::get_id()) return;  // inside a callback
  c->future.wait();
}

void Teemo::pause(PauseHold hold) {
  auto c = Current();
  // The transfer is woken only when Hold reports true for this hold.
  if (!c || !c->Hold(static_cast<unsigned>(hold))) return;
  c->Wake();
}

void Teemo::resume(PauseHold hold) {
  auto c = Current();
  if (!c || !c->Lift(static_cast<unsigned>(hold))) return;
  c->Wake();
}

TransferState Teemo::state() const {
  auto c = Current();
  // With no transfer ever started, the state reads as idle.
  return c ? c->state.load() : TransferState::kIdle;
}

std::string Teemo::lastFailure() const {
  auto c = Current();
  return c ? c->Cause() : std::string();
}

int Teemo::lastFileError() const {
  auto c = Current();
  return c ? c->file_error.load() : 0;
}

std::shared_future<Result> Teemo::future() const {
  auto c = Current();
  // Before any start this returns a default shared_future, whose valid() is false.
  return c ? c->future : std::shared_future<Result>();
}

}  // namespace teemo
