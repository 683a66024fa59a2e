// The multi-slice downloader kit. One `Teemo` runs one transfer at a time over the libcurl multi
// interface: the file is cut into slices fetched with ranged requests over several connections
// into a part file, with a resume index beside it (resume_index.h) recording the URL, the size,
// the validator (ETag / Last-Modified) and each slice's progress, so a transfer that was stopped,
// failed or killed goes on where it left off. A server without range support gets one stream,
// which cannot resume: its part file is removed when it ends without success. The finished file
// is renamed to the target only when complete and of the announced size.
//
// The side files are "<target>.part" and "<target>.part.idx"; for a name too long to carry those
// endings (any name the file system takes is downloadable) they are a shortened name with a hash
// of the whole name (side_files.h).
//
// The caller declares the size it expects (its component list's); a transfer never takes more
// than that plus kDeclaredSizeSlack: an announced size above it fails before anything is
// written, and a stream without a length that goes past it fails at that byte
// (kLargerThanDeclared), its part file removed; one that the server ends (closes) short of the
// declared size is a failed try (kNetworkError), never the file.
//
// A server that answers the first request of a transfer with the whole file (200) while a part
// and index of that file are there (the same URL, size and validator: a strong ETag or
// Last-Modified) keeps them: the answer fills the slices that are not complete yet and passes
// over what the part holds, and a cut answer leaves the part and index for the next try.
//
// The connections are spread over a few receive threads, each with its own multi handle. Each
// connection gathers what it receives and writes it in pieces of a few hundred KB; a slice's
// bytes are recorded in the index only after they were written, and at the latest after every
// 512 KB more of it, so a kill costs at most about 1 MiB per connection fetched again. Every
// local write, truncation, close and rename is checked: a disk that refuses the file ends the
// transfer with kLocalWriteError. A transfer that cannot set itself up (a handle, a thread or
// memory it cannot get) ends at once with kInitFailed.
//
// Files of the kit, one concern each: transfer.h (one transfer: probe, modes, the end), control.h
// (what the owner and the threads share: stop, pause, speed limit, the first failure),
// receiver.h (receive threads, their multi handles and connections), writer.h (gathered writes
// and what the index may record and when), side_files.h, resume_index.h, http_headers.h.
//
// Callbacks run on the kit's own thread (the one per transfer), in order: progress and speed
// reports while the transfer runs, then the result callback, which is the last call of a
// transfer. Progress goes on while paused; speed is not reported while paused. stop(), pause() and
// resume() may be called from any thread, also from inside a callback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace teemo {

// Result of one transfer. 0 success, 12 stopped, anything else a failure.
enum Result : int {
  kSuccess = 0,
  kUnknownError = 1,
  kInvalidUrl = 2,
  kInvalidTargetPath = 3,
  kInvalidThreadNum = 4,
  kInvalidSpeedLimit = 5,
  kAlreadyRunning = 6,
  kInitFailed = 7,       // libcurl handles could not be made
  kNetworkError = 8,     // connection refused, reset, closed early
  kTimeout = 9,          // connect time-out or low-speed abort
  kHttpError = 10,       // an HTTP status of 400 or more, or an answer that is not HTTP success
  kRemoteChanged = 11,   // the file changed on the server during the transfer, or a bad range answer
  kStopped = 12,
  kFileError = 13,       // the .part file, the index or the final rename failed
  kTlsError = 14,        // certificate or handshake failure
  kSizeMismatch = 15,    // the data received does not match the announced size
  // The disk refuses the file for good: no space, a file-size limit, a name too long for the file
  // system, a read-only file system. Asking again cannot help (lastFileError() tells which).
  kLocalWriteError = 16,
  // More bytes than the declared size (and its slack) were announced or sent.
  kLargerThanDeclared = 17,
};

// Declared size of a transfer whose size the caller does not know: no bound.
constexpr int64_t kSizeNotDeclared = -1;
// Bytes a transfer may take beyond its declared size before it fails.
constexpr int64_t kDeclaredSizeSlack = 64 * 1024;

const char* ResultText(Result result);

enum class TransferState { kIdle = 0, kDownloading = 1, kPaused = 2 };

// Who holds a transfer paused. The holds compose: a transfer is paused while any hold is in force
// and goes on only when the last one is lifted, so one holder's resume never undoes another's
// pause (the user's pause that comes during a short pause of the owner's stall handling stays).
enum class PauseHold : unsigned { kUser = 1u, kStall = 2u };

using ResultCallback = std::function<void(Result result)>;
using ProgressCallback = std::function<void(int64_t total, int64_t downloaded)>;
using SpeedCallback = std::function<void(int64_t bytes_per_second)>;
// A line for the owner's log about the transfer (its text is the kit's own and a path).
using NoticeCallback = std::function<void(const std::string& line)>;
// A wait for another transfer of the same target: it begins, ends (the part is the transfer's
// now, or the other transfer committed the target), or runs out.
enum class PeerWait { kBegins, kEnded, kRanOut };
using PeerWaitCallback = std::function<void(PeerWait event)>;

struct Control;

class Teemo {
 public:
  Teemo();
  // Stops a running transfer and waits for its end.
  ~Teemo();
  Teemo(const Teemo&) = delete;
  Teemo& operator=(const Teemo&) = delete;

  // Connections of the next transfer, 1 to 100 (default 4). Outside that range the value is not
  // applied (kInvalidThreadNum); while a transfer runs, kAlreadyRunning.
  Result setThreadNum(int thread_num);
  int threadNum() const { return thread_num_.load(); }
  // Cap of a whole transfer in bytes per second, shared by its connections; 0 = none; negative
  // values are refused (kInvalidSpeedLimit). Applies at once, also to a running transfer.
  Result setNetworkSpeedLimit(int64_t bytes_per_second);
  int64_t networkSpeedLimit() const { return speed_limit_.load(); }
  // Connect time-out per connection. Default: the platform's transport setting (platform/net/tls.h).
  void setConnectTimeout(std::chrono::milliseconds timeout) { connect_timeout_ms_ = timeout.count(); }
  // A connection slower than `bytes_per_second` for `duration` is dropped and asked again (a slice
  // that keeps failing fails the transfer). Default: the platform's transport setting. A paused
  // transfer is never dropped for this. A duration of 0 s turns the abort off (a caller with its
  // own stall handling).
  void setLowSpeedAbort(int64_t bytes_per_second, std::chrono::seconds duration) {
    low_speed_limit_ = bytes_per_second;
    low_speed_time_s_ = duration.count();
  }
  // How often progress (default 250 ms) and speed (default 1000 ms) are reported.
  void setReportIntervals(std::chrono::milliseconds progress, std::chrono::milliseconds speed) {
    progress_interval_ms_ = progress.count();
    speed_interval_ms_ = speed.count();
  }

  // Two transfers of the same target (two processes, or two kits) never write one part file: the
  // part is locked while it is written, and a transfer that finds it held waits for its end; all
  // the waits of one transfer together last at most `wait` (default 10 minutes; then it fails with
  // kFileError, EBUSY), also when the part is replaced under its name and held again; a stop ends
  // a wait.
  // `notice` (called on the transfer thread, once per transfer) says that it waits; `peer_wait`
  // (on the transfer thread) is told when a wait begins, ends and runs out, so that its owner
  // counts the wait as time the transfer is held, not as a stall. A wait that ends because the
  // other transfer committed the target (absent when the wait began) ends this transfer with
  // kSuccess at once: the target is the other transfer's file, left as it is.
  void setPartLockWait(std::chrono::milliseconds wait, NoticeCallback notice = {}, PeerWaitCallback peer_wait = {}) {
    std::lock_guard<std::mutex> lock(notice_mutex_);
    part_lock_wait_ = wait;
    notice_ = std::move(notice);
    peer_wait_ = std::move(peer_wait);
  }

  // Starts a transfer of `url` (http or https) to `target_path`: a host path or a Windows path
  // text (UTF-8), mapped to the host with platform::HostPath. `declared_size` is the size the
  // caller expects in bytes (kSizeNotDeclared: none). The future becomes ready when the
  // transfer has ended and the result callback has returned. While another transfer runs the
  // answer is kAlreadyRunning at once (result callback on the calling thread).
  std::shared_future<Result> start(const std::string& url, const std::string& target_path,
                                   int64_t declared_size, ResultCallback on_result,
                                   ProgressCallback on_progress = {}, SpeedCallback on_speed = {});
  std::shared_future<Result> start(const std::string& url, const std::wstring& target_path,
                                   int64_t declared_size, ResultCallback on_result,
                                   ProgressCallback on_progress = {}, SpeedCallback on_speed = {});

  // Ends the current transfer with kStopped and waits until its result callback has returned.
  // From inside a callback of that transfer it only asks and returns at once. No-op when idle.
  void stop();
  // Puts / lifts `hold` on the current transfer (see PauseHold): it is paused while any hold is in
  // force. The holds belong to the transfer: a new one starts with none. Both return at once.
  void pause(PauseHold hold = PauseHold::kUser);
  void resume(PauseHold hold = PauseHold::kUser);
  TransferState state() const;
  // The errno of the local file failure that ended the latest transfer (kFileError or
  // kLocalWriteError), 0 for any other end.
  int lastFileError() const;
  // What ended the latest transfer without success, in words for a log line: "http status 404",
  // libcurl's text for its error ("Couldn't connect to server"), a size or range mismatch, the
  // local file error's text, or ResultText of its result; "" after a success. The same failure
  // gives the same text on every try. No text a server sends is in it.
  std::string lastFailure() const;
  // The future of the latest transfer (not valid before the first start).
  std::shared_future<Result> future() const;

 private:
  std::shared_ptr<Control> Current() const;

  std::atomic<int> thread_num_{4};
  std::atomic<int64_t> speed_limit_{0};
  std::atomic<int64_t> connect_timeout_ms_{-1};  // -1: the platform setting
  std::atomic<int64_t> low_speed_limit_{-1};
  std::atomic<int64_t> low_speed_time_s_{-1};
  std::atomic<int64_t> progress_interval_ms_{250};
  std::atomic<int64_t> speed_interval_ms_{1000};

  std::mutex notice_mutex_;
  std::chrono::milliseconds part_lock_wait_{std::chrono::minutes(10)};
  NoticeCallback notice_;
  PeerWaitCallback peer_wait_;
  std::mutex start_mutex_;           // serialises start and destruction
  mutable std::mutex control_mutex_; // guards current_ only (never held while calling out)
  std::shared_ptr<Control> current_;
  std::thread worker_;
};

}  // namespace teemo
