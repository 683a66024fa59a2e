/*
 * Downloads an HTTP or HTTPS URL into a local file, working in a "<target>.part" file with a
 * "<target>.part.idx" resume index beside it. Teemo::start copies the settings, creates a Control
 * shared with a worker thread, and runs one Job on that thread. The Job's Prepare sends a one-byte
 * range probe, and the probe's answer selects a mode: a single stream, ranged slices, or an empty
 * file. In ranged mode, receive threads with their own multi handles take slices from a list
 * guarded by the job's mutex. They gather bytes per connection, pwrite them at the slice's offset
 * and save progress into the index, while the worker's Loop reports progress and speed and watches
 * for completion, failure and stop. Finish stops the receivers and checks the size, then either
 * renames the part file to the target or keeps or drops the index so a later start can resume.
 */
#include "platform/teemo/teemo.h"

#include <curl/curl.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/root.h"
#include "platform/teemo/http_headers.h"
#include "platform/teemo/resume_index.h"
#include "platform/tls.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace teemo {

// What a Teemo shares with the threads of its current transfer.
struct Control {
  // Moved between kDownloading and kPaused only by compare-exchange in pause and resume, and set
  // to kIdle by the worker once the job has ended; the loop and every receive thread read it on
  // each round.
  std::atomic<TransferState> state{TransferState::kDownloading};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> speed_limit{0};  // bytes per second for the whole transfer, 0 = none
  std::atomic<int> file_error{0};       // errno of the local file failure that ended the transfer
  // Lets stop tell that it is being called on the worker thread (from a callback), where waiting
  // on the future would never return.
  std::atomic<std::thread::id> worker_id{};
  // Becomes ready once the worker has set its result; stop waits on it.
  std::shared_future<Result> future;

  // Every multi handle of the transfer, so that stop, pause and resume reach each thread at once.
  std::mutex multi_mutex;
  std::vector<CURLM*> multis;

  // Interrupts curl_multi_poll on every attached handle, so a change of stop or state is seen at
  // once instead of after the poll's timeout.
  void Wake() {
    std::lock_guard<std::mutex> lock(multi_mutex);
    for (CURLM* m : multis) curl_multi_wakeup(m);
  }
  void Attach(CURLM* multi) {
    std::lock_guard<std::mutex> lock(multi_mutex);
    multis.push_back(multi);
  }
  // StopReceivers and Cleanup detach a handle before curl_multi_cleanup, so Wake only reaches live
  // handles.
  void Detach(CURLM* multi) {
    std::lock_guard<std::mutex> lock(multi_mutex);
    multis.erase(std::remove(multis.begin(), multis.end(), multi), multis.end());
  }
};

// The trailing return covers values outside the enumerators.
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
  }
  return "unknown result";
}

namespace {

// The counter resets whenever a request moves the slice forward, so only a fourth request in a row
// without progress fails the job.
constexpr int kMaxSliceErrors = 3;           // consecutive failed requests of one slice
// Several connections cut the file into threads × 4 slices, but no slice is made smaller than
// kMinSliceSize, so small files get fewer slices than that.
constexpr int kSlicesPerConnection = 4;
constexpr int64_t kMinSliceSize = 1 << 20;
// Passed as CURLOPT_BUFFERSIZE, so one write callback may hand over up to this many bytes, more
// than kGatherBytes.
constexpr long kReceiveBufferSize = 512 * 1024;
// Received data is gathered per connection and written in pieces of this size.
constexpr size_t kGatherBytes = 256 * 1024;
// A slice's written bytes are recorded in the index at the latest after this many more.
constexpr int64_t kRecordEvery = 512 * 1024;
// Connections are spread over receive threads, each with its own multi handle.
constexpr int kConnectionsPerThread = 2;
// More than 8 connections share these threads; for example 100 connections make 4 threads with 25
// connections each.
constexpr int kMaxReceiveThreads = 4;
// Loop saves the index at this interval when any slice has bytes written but not yet recorded.
constexpr milliseconds kIndexSaveInterval{500};
// Upper bound on every poll, so stop, pause and failure are seen even without a wakeup.
constexpr milliseconds kMaxPollWait{50};
// A receive thread reads again without polling while its connections keep delivering (a TLS
// connection hands over one record per read), at most this many times in a row.
constexpr int kMaxDrainRounds = 64;
// The longest name beside the target: "<name>.part.idx.tmp".
constexpr size_t kLongestSuffix = sizeof(".part.idx.tmp") - 1;

// A copy of the Teemo's settings taken at start, so later setter calls do not change a running
// job; only the speed limit reaches it, through Control.
struct Config {
  std::string url;
  std::string target;
  int threads = 1;
  // Negative values leave the curl option unset: SetupEasy sets the timeouts only when they are >=
  // 0.
  int64_t connect_timeout_ms = -1;
  int64_t low_speed_limit = -1;
  int64_t low_speed_time_s = -1;
  milliseconds progress_interval{250};
  milliseconds speed_interval{1000};
  ProgressCallback on_progress;
  SpeedCallback on_speed;
};

// A slice of a ranged transfer. begin and end are fixed once the slices are made; the rest is
// guarded by the job's mutex.
struct Slice {
  int64_t begin = 0;
  int64_t end = 0;       // exclusive
  int64_t done = 0;      // written to the part file
  int64_t recorded = 0;  // recorded in the index (never more than done)
  // Set while a connection is fetching the slice; AssignSlices skips active slices so no two
  // connections share one.
  bool active = false;
  // Consecutive failed requests since the slice last moved forward.
  int errors = 0;
  int64_t length() const { return end - begin; }
  // done cannot pass length, because Write refuses any bytes beyond the slice's end.
  bool complete() const { return done >= length(); }
};

// Disk refusals that no retry mends; other local failures stay ordinary file errors.
Result LocalFailure(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case ENAMETOOLONG:
    case EROFS: return kLocalWriteError;
    default: return kFileError;
  }
}

// Codes not listed are treated as network errors.
Result MapCurl(CURLcode code) {
  switch (code) {
    case CURLE_OK: return kSuccess;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return kInvalidUrl;
    case CURLE_OPERATION_TIMEDOUT: return kTimeout;
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_HTTP_RETURNED_ERROR: return kHttpError;
    case CURLE_WRITE_ERROR: return kFileError;
    case CURLE_OUT_OF_MEMORY: return kUnknownError;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return kTlsError;
    default: return kNetworkError;
  }
}

// Creates each connection's socket with SOCK_CLOEXEC so that a process started by exec does not
// inherit it.
curl_socket_t OpenSocketCloexec(void*, curlsocktype, struct curl_sockaddr* address) {
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// 0, or the errno of the failed write (a write that takes nothing counts as a full disk).
int WriteAt(int fd, int64_t offset, const char* data, size_t len) {
  // pwrite may take fewer bytes than asked, so the loop continues from the rest: 300 KiB asked
  // with 200 KiB taken leads to a second write of 100 KiB at offset + 200 KiB. An EINTR is
  // retried.
  while (len > 0) {
    ssize_t n = pwrite(fd, data, len, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    data += n;
    len -= static_cast<size_t>(n);
    offset += n;
  }
  return 0;
}

// An empty callback is skipped; the arguments are taken by value so the callback cannot change the
// caller's values.
template <class F, class... A>
void CallGuarded(const F& callback, A... args) {
  if (!callback) return;
  try {
    callback(args...);
  } catch (...) {
    // A callback's exception must not tear down the transfer thread.
  }
}

class Job;
struct Receiver;

// One easy handle: the probe request (the job's own thread), or a connection of a receive thread
// that fetches slices one after another.
struct Slot {
  Job* job = nullptr;
  Receiver* receiver = nullptr;  // null for the probe
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  bool probe = false;
  // True while the easy handle is added to a multi handle; AssignSlices reuses only slots where it
  // is false.
  bool in_multi = false;
  bool throttled = false;  // held by the speed limit
  // Index into slices_ of the slice being fetched, -1 while idle.
  int slice = -1;
  // Per request.
  bool checked = false;
  // Set when the Job refused the response itself, so the curl error that follows is neither mapped
  // as a network failure nor counted as a failed attempt of the slice.
  bool aborted = false;
  // The slice's done at request start; OnSliceDone compares against it to see whether the request
  // made progress.
  int64_t done_at_start = 0;
  int64_t next_offset = 0;  // file offset of the next byte received
  int64_t end_offset = 0;   // a slice's end: nothing at or past it is taken
  ResponseFields fields;
  char error[CURL_ERROR_SIZE] = {};
  // Received bytes not yet written; they belong at `gather_offset`.
  std::vector<char> gather;
  int64_t gather_offset = 0;

  // Called before each request; throttled and slice are set by the caller.
  void ResetRequest() {
    checked = aborted = false;
    done_at_start = next_offset = end_offset = 0;
    fields.Clear();
    error[0] = 0;
    gather.clear();
  }
};

// A receive thread: its own multi handle and its share of the connections.
struct Receiver {
  // StartReceivers spreads the connections evenly, and AssignSlices opens new slots only up to
  // this number.
  int quota = 0;  // connections it may open
  CURLM* multi = nullptr;
  std::vector<std::unique_ptr<Slot>> slots;
  // The pause state last applied to this thread's connections; while it is true, AssignSlices
  // starts no request.
  bool paused_applied = false;
  // Compared before and after curl_multi_perform to decide whether to read again without polling.
  int64_t received = 0;  // bytes taken by its connections
  std::thread thread;
};

size_t WriteThunk(char* data, size_t size, size_t n, void* user);
size_t HeaderThunk(char* data, size_t size, size_t n, void* user);

// Runs one transfer on the worker thread; Run is its only entry point, and the receive threads
// call back into it through Write and the slice hooks.
class Job {
 public:
  Job(Config config, std::shared_ptr<Control> control)
      : cfg_(std::move(config)), ctl_(std::move(control)) {}
  ~Job() { Cleanup(); }

  // Finish sees whatever Prepare or Loop returned, so the stopping of threads, the index handling
  // and the cleanup happen on every path.
  Result Run() {
    Result r = Prepare();
    if (r == kSuccess) r = Loop();
    return Finish(r);
  }

  // Called from curl's write callback on the thread that drives the slot's multi handle: the
  // worker for the probe, a receive thread for a slice.
  size_t Write(Slot* s, const char* data, size_t len);

 private:
  // kProbe until the probe answers; then kRanged (slices), kStream (the probe's own body is the
  // file) or kEmpty (a file of size 0).
  enum class Mode { kProbe, kRanged, kStream, kEmpty };

  Result Prepare();
  Result Loop();
  Result Finish(Result r);
  void Cleanup();

  bool SetupEasy(Slot& s);
  std::unique_ptr<Slot> NewSlot(bool probe, Receiver* receiver);
  // Only the first failure is kept. drop_index makes Finish delete the part file and the index
  // instead of saving them, and failed_ lets callbacks check for failure without taking the mutex.
  void Fail(Result r, bool drop_index = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_) failure_ = r;
    if (drop_index) drop_index_ = true;
    failed_ = true;
  }
  // The errno is kept in Control so lastFileError can report it after the transfer.
  void FailLocal(int error) {
    ctl_->file_error.store(error);
    Fail(LocalFailure(error));
  }
  std::optional<Result> Failure() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }
  bool CheckResponse(Slot* s);
  bool Flush(Slot* s);
  void HandleProbeDone();
  void OnProbeDone(Slot* s, CURLcode code);
  bool StartRanged();
  bool StartStream(Slot* s);
  void ApplyProbePause(bool paused);
  bool SaveIndex();
  int64_t Downloaded();
  // An unknown size (-1 from a stream without Content-Length) is reported as 0.
  int64_t ReportedTotal() const { return total_ > 0 ? total_ : 0; }
  bool AllComplete() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::all_of(slices_.begin(), slices_.end(), [](const Slice& s) { return s.complete(); });
  }
  // The identity the index is saved with and loaded against.
  IndexIdentity Identity() const { return {cfg_.url, total_, etag_, last_modified_}; }

  // Receive threads.
  bool StartReceivers();
  void StopReceivers();
  void Receive(Receiver& rx);
  void ReceiveDone(Receiver& rx);
  void OnSliceDone(Slot* s, CURLcode code);
  void AssignSlices(Receiver& rx);
  void ApplyPause(Receiver& rx, bool paused);

  // Speed limit: bytes received since `limit_start_`; a connection ahead of the budget is held.
  bool OverBudget(Clock::time_point now, Clock::duration* wait = nullptr) const;
  template <class Slots>
  void ReleaseThrottled(Slots& slots, bool paused, Clock::time_point now, Clock::duration& wait);

  Config cfg_;
  std::shared_ptr<Control> ctl_;
  fs::path target_, part_, index_;
  CURLM* multi_ = nullptr;               // the probe's (and a single stream's) multi handle
  X509_STORE* trust_ = nullptr;          // HTTPS: the certificates every connection trusts
  std::unique_ptr<Slot> probe_;
  // The pause state last applied to the probe, so ApplyProbePause acts only on a change.
  bool probe_paused_ = false;
  std::vector<std::unique_ptr<Receiver>> receivers_;
  // Set by StopReceivers to make the receive loops leave.
  std::atomic<bool> quit_{false};
  // The part file; the receive threads share it and write at their slices' own offsets with
  // pwrite.
  int fd_ = -1;
  Mode mode_ = Mode::kProbe;
  // Set when the probe got 206; ranged mode starts when the probe request completes.
  bool probe_ranged_ = false;
  bool stream_done_ = false;
  // Fixed once the probe has answered.
  int64_t total_ = -1;
  std::string etag_, last_modified_;
  // Touched only by the job's own thread, through the probe's Flush and Downloaded.
  int64_t stream_written_ = 0;

  std::mutex mutex_;  // guards the slices' progress, the failure and the slice cursor
  std::vector<Slice> slices_;
  // Round-robin cursor, so that successive picks move on through the slices.
  size_t next_slice_ = 0;
  std::optional<Result> failure_;
  bool drop_index_ = false;
  std::atomic<bool> failed_{false};
  std::mutex index_mutex_;  // one index save at a time

  // Bytes received since the last speed report; Loop swaps it for 0 when it reports.
  std::atomic<int64_t> window_bytes_{0};
  // Start of the speed-limit accounting, reset when a pause ends.
  std::atomic<int64_t> limit_start_ns_{Clock::now().time_since_epoch().count()};
  // Bytes counted against the limit since limit_start_ns_.
  std::atomic<int64_t> limit_bytes_{0};
};

// Compares the bytes taken with what the limit allows for the elapsed time. With a limit of
// 1,000,000 B/s, 500,000 µs elapsed and 600,000 bytes taken, allowed is 500,000, so the call
// returns true with a wait of 100,000 × 1e6 / 1e6 + 1 = 100,001 µs.
bool Job::OverBudget(Clock::time_point now, Clock::duration* wait) const {
  int64_t limit = ctl_->speed_limit.load();
  if (limit <= 0) return false;
  const Clock::time_point start{Clock::duration(limit_start_ns_.load())};
  auto elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
  int64_t allowed = static_cast<int64_t>(static_cast<double>(limit) * elapsed_us / 1e6);
  const int64_t taken = limit_bytes_.load();
  if (taken <= allowed) return false;
  if (wait) {
    *wait = std::chrono::microseconds(
        static_cast<int64_t>(static_cast<double>(taken - allowed) * 1e6 / limit) + 1);
  }
  return true;
}

// Lets held connections go on once the budget allows; `wait` gets the time until it will.
template <class Slots>
void Job::ReleaseThrottled(Slots& slots, bool paused, Clock::time_point now, Clock::duration& wait) {
  bool any = false;
  // Without a held connection, or while paused, there is nothing to release.
  for (auto& s : slots) any = any || (s->in_multi && s->throttled);
  if (!any || paused) return;
  Clock::duration until{};
  if (OverBudget(now, &until)) {
    wait = std::min(wait, until);
    return;
  }
  for (auto& s : slots) {
    if (s->in_multi && s->throttled) {
      s->throttled = false;
      curl_easy_pause(s->easy, CURLPAUSE_CONT);
    }
  }
  // A zero wait makes the caller poll for 0 ms, so the released connections run at once.
  wait = Clock::duration::zero();
}

// user is the Slot set as CURLOPT_WRITEDATA in SetupEasy.
size_t WriteThunk(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Slot*>(user);
  return s->job->Write(s, data, size * n);
}

// Each header line goes to ReadHeaderLine, which fills the slot's fields; returning the full size
// lets curl go on.
size_t HeaderThunk(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Slot*>(user);
  ReadHeaderLine(std::string_view(data, size * n), s->fields);
  return size * n;
}

Result Job::Prepare() {
  std::string scheme = AsciiLower(std::string_view(cfg_.url).substr(0, 8));
  if (scheme.rfind("http://", 0) != 0 && scheme.rfind("https://", 0) != 0) return kInvalidUrl;
  if (cfg_.target.empty()) return kInvalidTargetPath;
  target_ = platform::HostPath(std::string_view(cfg_.target));
  // A target ending in a separator, such as "dir/", has no file name and is refused.
  if (target_.filename().empty()) return kInvalidTargetPath;
  part_ = target_;
  part_ += ".part";
  index_ = target_;
  index_ += ".part.idx";
  std::error_code ec;
  if (target_.has_parent_path()) {
    fs::create_directories(target_.parent_path(), ec);
    if (ec) {
      FailLocal(ec.value());
      return LocalFailure(ec.value());
    }
  }
  // A name the file system cannot hold is refused before anything is fetched.
  const fs::path folder = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
  // pathconf returns -1 when it cannot tell, in which case NAME_MAX is used. With a limit of 255,
  // the file name may have at most 255 − 13 = 242 bytes, leaving room for the longest suffix.
  long name_max = pathconf(folder.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = NAME_MAX;
  if (target_.filename().native().size() + kLongestSuffix > static_cast<size_t>(name_max)) {
    FailLocal(ENAMETOOLONG);
    return kLocalWriteError;
  }

  platform::EnsureCurlGlobalInit();
  // The system's certificates are read once for all connections, not once per connection.
  if (AsciiLower(std::string_view(cfg_.url).substr(0, 8)) == "https://") {
    trust_ = platform::NewCurlTrustStore();
    if (!trust_) return kTlsError;
  }
  multi_ = curl_multi_init();
  if (!multi_) return kInitFailed;
  // One connection per request: never multiplex slices onto one HTTP/2 connection.
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
  ctl_->Attach(multi_);
  // The probe: one byte by range tells the size, the validator and whether ranges work. A server
  // that ignores the range answers 200 with the whole file, which then is the single stream.
  probe_ = NewSlot(true, nullptr);
  if (!probe_) return kInitFailed;
  probe_->ResetRequest();
  // Requests the single byte 0; the slices fetch it again later.
  curl_easy_setopt(probe_->easy, CURLOPT_RANGE, "0-0");
  if (curl_multi_add_handle(multi_, probe_->easy) != CURLM_OK) return kInitFailed;
  probe_->in_multi = true;
  return kSuccess;
}

// Returns null when the easy handle cannot be created or set up, and cleans up the handle in that
// case.
std::unique_ptr<Slot> Job::NewSlot(bool probe, Receiver* receiver) {
  auto s = std::make_unique<Slot>();
  s->job = this;
  s->probe = probe;
  s->receiver = receiver;
  s->easy = curl_easy_init();
  if (!s->easy || !SetupEasy(*s)) {
    if (s->easy) curl_easy_cleanup(s->easy);
    return nullptr;
  }
  return s;
}

// The slot's address goes into curl as write, header and private data; Slots are held by
// unique_ptr, so that address stays valid while the handle lives.
bool Job::SetupEasy(Slot& s) {
  CURL* e = s.easy;
  platform::ApplyCurlTransportSafety(e);
  if (trust_) platform::UseCurlTrustStore(e, trust_);
  if (cfg_.connect_timeout_ms >= 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(cfg_.connect_timeout_ms));
  }
  if (cfg_.low_speed_limit >= 0 && cfg_.low_speed_time_s >= 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(cfg_.low_speed_limit));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(cfg_.low_speed_time_s));
  }
  curl_easy_setopt(e, CURLOPT_URL, cfg_.url.c_str());
  // Redirects are followed (at most 5) but only to http or https.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OpenSocketCloexec);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &WriteThunk);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HeaderThunk);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.error);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &s);
  if (!s.probe) {
    // A slice must come from the same file the probe saw; a changed file answers 200 instead.
    std::string validator;
    // Weak ETags are not used for If-Range, since HTTP accepts only strong validators there;
    // Last-Modified serves instead.
    if (!etag_.empty() && etag_.rfind("W/", 0) != 0) {
      validator = etag_;
    } else if (!last_modified_.empty()) {
      validator = last_modified_;
    }
    if (!validator.empty()) {
      s.headers = curl_slist_append(nullptr, ("If-Range: " + validator).c_str());
      if (!s.headers) return false;
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.headers);
    }
  }
  return true;
}

// Checks each request once, on its first body data or at completion when no body came. On a
// refusal it records the failure and marks the slot aborted, so Write returns 0 and curl ends the
// request.
bool Job::CheckResponse(Slot* s) {
  s->checked = true;
  long status = 0;
  curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
  ContentRange range;
  const bool has_range = ParseContentRange(s->fields.content_range, range);
  if (s->probe) {
    // A probe's 206 must start at byte 0 and report a positive total; this fixes the size and the
    // validators for all slices.
    if (status == 206) {
      if (!has_range || range.total <= 0 || range.first != 0) {
        Fail(kHttpError);
        s->aborted = true;
        return false;
      }
      total_ = range.total;
      etag_ = s->fields.etag;
      last_modified_ = s->fields.last_modified;
      probe_ranged_ = true;
      return true;
    }
    // The server ignored the range and is sending the whole file, so the probe request itself
    // becomes the download.
    if (status == 200) return StartStream(s);
    // A 416 with no first byte and a total of 0 means the remote file is empty.
    if (status == 416 && has_range && range.first < 0 && range.total == 0) {
      total_ = 0;
      mode_ = Mode::kEmpty;
      return true;
    }
    Fail(kHttpError);
    s->aborted = true;
    return false;
  }
  if (status != 206) {
    // 200 (the If-Range validator no longer matches) or 416 (the file shrank): the file changed.
    bool changed = status == 200 || status == 416;
    Fail(changed ? kRemoteChanged : kHttpError, changed);
    s->aborted = true;
    return false;
  }
  // The answer must start exactly where the slice stands, end before the slice's end and report
  // the probe's total. A request for 1000-1048575 with end_offset 1048576 passes only with "bytes
  // 1000-1048575/<total>".
  if (!has_range || range.first != s->next_offset || range.last >= s->end_offset ||
      range.total != total_) {
    Fail(kRemoteChanged, true);
    s->aborted = true;
    return false;
  }
  return true;
}

// Takes the total from Content-Length, -1 when that is unknown. It truncates the part file and
// sets end_offset to INT64_MAX, so Write puts no end on a stream.
bool Job::StartStream(Slot* s) {
  mode_ = Mode::kStream;
  curl_off_t length = -1;
  curl_easy_getinfo(s->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  total_ = length >= 0 ? length : -1;
  unlink(index_.c_str());  // a server without ranges cannot resume
  fd_ = open(part_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    FailLocal(errno);
    s->aborted = true;
    return false;
  }
  s->next_offset = s->gather_offset = 0;
  s->end_offset = INT64_MAX;
  return true;
}

// Saved progress is reused only if the index loads for this identity and the part file has exactly
// the total size. Otherwise the part file is cut to 0 and then extended to the total, which fills
// it with zeros, and fresh slices are made.
bool Job::StartRanged() {
  fd_ = open(part_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    FailLocal(errno);
    return false;
  }
  std::optional<std::vector<SliceProgress>> saved = LoadResumeIndex(index_, Identity());
  struct stat st {};
  if (saved && (fstat(fd_, &st) != 0 || st.st_size != total_)) saved.reset();
  std::vector<Slice> slices;
  if (saved) {
    for (const SliceProgress& p : *saved) {
      Slice slice;
      slice.begin = p.begin;
      slice.end = p.end;
      slice.done = slice.recorded = p.done;
      slices.push_back(slice);
    }
  } else {
    unlink(index_.c_str());
    if (ftruncate(fd_, 0) != 0 || ftruncate(fd_, total_) != 0) {
      FailLocal(errno);
      return false;
    }
    // Worked example: 4 threads and 100 MiB give 16 slices of 6.25 MiB each, while 4 threads and 3
    // MiB give ceil(3 MiB / 16) = 192 KiB, which is raised to 1 MiB, so only 3 slices are made.
    const int64_t count = cfg_.threads <= 1 ? 1 : int64_t{cfg_.threads} * kSlicesPerConnection;
    const int64_t size = std::max((total_ + count - 1) / count, kMinSliceSize);
    for (int64_t b = 0; b < total_; b += size) {
      Slice slice;
      slice.begin = b;
      slice.end = std::min(total_, b + size);
      slices.push_back(slice);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    slices_ = std::move(slices);
  }
  // A fresh layout is saved before any slice is fetched, so a stop at any point finds an index
  // matching the part file.
  if (!saved && !SaveIndex()) return false;
  mode_ = Mode::kRanged;
  return StartReceivers();
}

// Copies the progress under mutex_ and writes the file outside it, so receive threads are not held
// up by file I/O. recorded is set to the copied values, not to the current done, since more bytes
// may have arrived meanwhile; index_mutex_ keeps two saves from running at once.
bool Job::SaveIndex() {
  std::lock_guard<std::mutex> index_lock(index_mutex_);
  std::vector<SliceProgress> snapshot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot.reserve(slices_.size());
    for (const Slice& s : slices_) snapshot.push_back({s.begin, s.end, s.done});
  }
  if (int error = SaveResumeIndex(index_, Identity(), snapshot); error != 0) {
    FailLocal(error);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < slices_.size(); ++i) slices_[i].recorded = snapshot[i].done;
  return true;
}

// Writes what a connection has gathered, then counts it as done: a byte is recorded in the index
// only after it is in the part file.
bool Job::Flush(Slot* s) {
  if (s->gather.empty()) return true;
  // On a failed write the gathered bytes are dropped; the slice's done does not grow, so no
  // unwritten byte is ever counted.
  if (int error = WriteAt(fd_, s->gather_offset, s->gather.data(), s->gather.size()); error != 0) {
    s->gather.clear();
    FailLocal(error);
    return false;
  }
  const auto n = static_cast<int64_t>(s->gather.size());
  s->gather_offset += n;
  s->gather.clear();
  // In stream mode the probe's bytes count only toward stream_written_; no index is kept.
  if (s->probe) {
    stream_written_ += n;
    return true;
  }
  bool record = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Slice& slice = slices_[static_cast<size_t>(s->slice)];
    slice.done += n;
    // For example, 600 KiB done with 0 recorded is at least 512 KiB, so the index is saved right
    // away instead of waiting for Loop's interval.
    record = slice.done - slice.recorded >= kRecordEvery;
  }
  return !record || SaveIndex();
}

size_t Job::Write(Slot* s, const char* data, size_t len) {
  // The first data of a request triggers the response check; returning 0 makes curl end the
  // request with a write error.
  if (!s->checked && !CheckResponse(s)) return 0;
  if (failed_.load()) {
    s->aborted = true;
    return 0;
  }
  // In ranged mode the probe's single byte is dropped.
  if (s->probe && mode_ != Mode::kStream) return len;  // the probe byte is fetched again by its slice
  // Checked before any byte is counted, so paused data is counted once, when curl hands it over
  // again.
  if (OverBudget(Clock::now())) {
    s->throttled = true;
    return CURL_WRITEFUNC_PAUSE;  // the same data comes again once released
  }
  limit_bytes_ += static_cast<int64_t>(len);
  if (s->receiver) s->receiver->received += static_cast<int64_t>(len);
  // Refuses data past the slice end: with next_offset 1,048,000, end_offset 1,048,576 and 1000
  // bytes arriving, 1000 > 576, so the job fails with a size mismatch and the index is dropped.
  if (static_cast<int64_t>(len) > s->end_offset - s->next_offset) {
    Fail(kSizeMismatch, true);
    s->aborted = true;
    return 0;
  }
  // Flushing first keeps the buffer from growing past kGatherBytes plus one delivery; a full
  // buffer is written right after the append.
  if (s->gather.size() + len > kGatherBytes && !Flush(s)) {
    s->aborted = true;
    return 0;
  }
  s->gather.insert(s->gather.end(), data, data + len);
  s->next_offset += static_cast<int64_t>(len);
  window_bytes_ += static_cast<int64_t>(len);
  if (s->gather.size() >= kGatherBytes && !Flush(s)) {
    s->aborted = true;
    return 0;
  }
  return len;
}

// Runs on the job's thread for the only handle in multi_, the probe.
void Job::HandleProbeDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURLcode code = msg->data.result;
    curl_multi_remove_handle(multi_, msg->easy_handle);
    probe_->in_multi = false;
    OnProbeDone(probe_.get(), code);
  }
}

// A probe with a body was already checked in Write. A bodiless answer (such as the 416 of an empty
// file) is checked here, and a successful ranged probe starts the slices.
void Job::OnProbeDone(Slot* s, CURLcode code) {
  if (failed_) return;
  if (code == CURLE_OK && !s->checked && !CheckResponse(s)) return;
  if (code != CURLE_OK) {
    if (!s->aborted) Fail(MapCurl(code));
    return;
  }
  if (mode_ == Mode::kStream) {
    if (Flush(s)) stream_done_ = true;
  } else if (mode_ == Mode::kProbe && probe_ranged_) {
    StartRanged();
  }
}

// Before a stream pauses, its gathered bytes are written, so the reported progress holds still
// during the pause.
void Job::ApplyProbePause(bool paused) {
  if (paused == probe_paused_) return;
  probe_paused_ = paused;
  if (probe_ && probe_->in_multi) {
    probe_->throttled = false;
    if (paused && mode_ == Mode::kStream) Flush(probe_.get());
    curl_easy_pause(probe_->easy, paused ? CURLPAUSE_ALL : CURLPAUSE_CONT);
  }
}

// ---- receive threads ----

bool Job::StartReceivers() {
  // Worked example: 5 connections make ceil(5/2) = 3 threads with quotas 2, 2 and 1, and 10
  // connections make 5 threads, clamped to 4, with quotas 3, 3, 2 and 2.
  const int connections = std::max(1, cfg_.threads);
  const int count = std::clamp((connections + kConnectionsPerThread - 1) / kConnectionsPerThread, 1,
                               kMaxReceiveThreads);
  for (int i = 0; i < count; ++i) {
    auto rx = std::make_unique<Receiver>();
    rx->quota = connections / count + (i < connections % count ? 1 : 0);
    rx->multi = curl_multi_init();
    if (!rx->multi) {
      Fail(kInitFailed);
      return false;
    }
    curl_multi_setopt(rx->multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
    ctl_->Attach(rx->multi);
    receivers_.push_back(std::move(rx));
  }
  // Threads start only after every multi handle exists and is attached, so a Wake reaches all of
  // them.
  for (auto& rx : receivers_) {
    try {
      Receiver* r = rx.get();
      rx->thread = std::thread([this, r] { Receive(*r); });
    } catch (...) {
      Fail(kInitFailed);
      return false;
    }
  }
  return true;
}

// The threads are joined before their handles are removed and freed, since each thread drives its
// own multi handle until it leaves.
void Job::StopReceivers() {
  quit_ = true;
  ctl_->Wake();
  for (auto& rx : receivers_) {
    if (rx->thread.joinable()) rx->thread.join();
  }
  for (auto& rx : receivers_) {
    for (auto& s : rx->slots) {
      if (s->in_multi) curl_multi_remove_handle(rx->multi, s->easy);
      curl_easy_cleanup(s->easy);
      if (s->headers) curl_slist_free_all(s->headers);
    }
    rx->slots.clear();
    if (rx->multi) {
      ctl_->Detach(rx->multi);
      curl_multi_cleanup(rx->multi);
      rx->multi = nullptr;
    }
  }
  receivers_.clear();
}

// Each round applies a change of pause, drives the connections, handles finished requests and
// starts new ones until quit, stop or failure.
void Job::Receive(Receiver& rx) {
  int drained = 0;
  while (!quit_ && !ctl_->stop && !failed_) {
    const bool paused = ctl_->state.load() == TransferState::kPaused;
    if (paused != rx.paused_applied) ApplyPause(rx, paused);
    const int64_t before = rx.received;
    int running = 0;
    if (curl_multi_perform(rx.multi, &running) != CURLM_OK) {
      Fail(kUnknownError);
      break;
    }
    ReceiveDone(rx);
    if (failed_) break;
    AssignSlices(rx);
    if (failed_) break;
    // Every ready connection is drained before the thread polls again.
    if (rx.received != before && ++drained < kMaxDrainRounds) continue;
    drained = 0;
    Clock::duration wait = kMaxPollWait;
    // Releases throttled connections if the budget allows, or shortens the wait to when it will.
    ReleaseThrottled(rx.slots, rx.paused_applied, Clock::now(), wait);
    const int wait_ms = static_cast<int>(
        std::chrono::ceil<milliseconds>(std::max(wait, Clock::duration::zero())).count());
    curl_multi_poll(rx.multi, nullptr, 0, wait_ms, nullptr);
  }
  // What was received in good order is kept (a stop resumes from it); after a failure the
  // index is either dropped or saved as it stands.
  if (!failed_) {
    for (auto& s : rx.slots) Flush(s.get());
  }
  // Wakes the job's Loop so it sees the failure, the stop or the end of the transfer at once.
  curl_multi_wakeup(multi_);
}

void Job::ReceiveDone(Receiver& rx) {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(rx.multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode code = msg->data.result;
    Slot* s = nullptr;
    // CURLOPT_PRIVATE holds the slot's address, set in SetupEasy.
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&s));
    curl_multi_remove_handle(rx.multi, easy);
    if (!s) continue;
    s->in_multi = false;
    OnSliceDone(s, code);
  }
}

void Job::OnSliceDone(Slot* s, CURLcode code) {
  // A dropped connection's data up to the drop is good: it is written before the slice is asked
  // again from where it stands.
  if (!s->aborted && !failed_) Flush(s);
  const size_t index = static_cast<size_t>(s->slice);
  s->slice = -1;
  // A request that ended without body data has not been checked yet; a bodiless answer such as a
  // 416 is caught here.
  if (code == CURLE_OK && !s->checked && !failed_) CheckResponse(s);
  bool complete = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Slice& slice = slices_[index];
    slice.active = false;
    // Once the job has failed, finished requests are no longer counted.
    if (failure_) return;
    complete = code == CURLE_OK && slice.complete();
    if (complete) {
      slice.errors = 0;
    } else if (!s->aborted) {
      // Dropped, timed out or answered short: ask again from where the slice stands.
      if (slice.done > s->done_at_start) slice.errors = 0;
      if (++slice.errors > kMaxSliceErrors) {
        // A request that ended OK but short of the slice's end counts as a network error.
        failure_ = code == CURLE_OK ? kNetworkError : MapCurl(code);
        failed_ = true;
      }
    }
  }
  // Saves the completed slice to the index and wakes Loop, which checks AllComplete after its next
  // perform.
  if (complete) {
    SaveIndex();
    curl_multi_wakeup(multi_);  // the job may be done
  }
}

// Pairs idle slices with idle connections until either runs out, opening new connections within
// the thread's quota.
void Job::AssignSlices(Receiver& rx) {
  if (rx.paused_applied || failed_) return;
  for (;;) {
    // An idle connection of this thread, or a new one within its quota.
    Slot* s = nullptr;
    for (auto& up : rx.slots) {
      if (!up->in_multi) {
        s = up.get();
        break;
      }
    }
    int pick = -1;
    int64_t begin = 0, done = 0, end = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const size_t n = slices_.size();
      for (size_t k = 0; k < n; ++k) {
        // Searches from the cursor so that successive picks do not all start at slice 0.
        size_t i = (next_slice_ + k) % n;
        if (!slices_[i].active && !slices_[i].complete()) {
          pick = static_cast<int>(i);
          break;
        }
      }
      if (pick < 0) return;
      // A slice is free, but no connection is idle and the quota is used up; it stays free for
      // another thread.
      if (!s && static_cast<int>(rx.slots.size()) >= rx.quota) return;
      next_slice_ = (static_cast<size_t>(pick) + 1) % n;
      Slice& slice = slices_[static_cast<size_t>(pick)];
      slice.active = true;
      begin = slice.begin;
      done = slice.done;
      end = slice.end;
    }
    if (!s) {
      auto fresh = NewSlot(false, &rx);
      if (fresh) {
        rx.slots.push_back(std::move(fresh));
        s = rx.slots.back().get();
      }
    }
    bool added = false;
    if (s) {
      s->ResetRequest();
      s->throttled = false;
      s->slice = pick;
      s->done_at_start = done;
      s->next_offset = s->gather_offset = begin + done;
      s->end_offset = end;
      // The end is inclusive: a slice from 0 to 1048576 with 1000 bytes done asks for
      // "1000-1048575".
      std::string range = fmt::format("{}-{}", begin + done, end - 1);
      curl_easy_setopt(s->easy, CURLOPT_RANGE, range.c_str());
      added = curl_multi_add_handle(rx.multi, s->easy) == CURLM_OK;
      if (added) {
        s->in_multi = true;
      } else {
        s->slice = -1;
      }
    }
    // The slice is freed again. The job fails only if the thread has no connection at all or if
    // adding an existing slot failed; when a new slot merely could not be created, the thread's
    // existing connections go on.
    if (!added) {
      std::lock_guard<std::mutex> lock(mutex_);
      slices_[static_cast<size_t>(pick)].active = false;
      // Without any connection this thread cannot help; the others go on.
      if (rx.slots.empty() || s) {
        if (!failure_) failure_ = kInitFailed;
        failed_ = true;
      }
      return;
    }
  }
}

// curl_easy_pause holds each connection's delivery while paused; throttled is cleared since a
// pause replaces the throttle.
void Job::ApplyPause(Receiver& rx, bool paused) {
  rx.paused_applied = paused;
  for (auto& s : rx.slots) {
    if (!s->in_multi) continue;
    s->throttled = false;
    // Held bytes are written at once, so what a paused transfer reports stands still.
    if (paused && !s->aborted && !failed_) Flush(s.get());
    curl_easy_pause(s->easy, paused ? CURLPAUSE_ALL : CURLPAUSE_CONT);
  }
}

// Counts bytes written to the part file, not bytes still gathered.
int64_t Job::Downloaded() {
  if (mode_ == Mode::kStream) return stream_written_;
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t sum = 0;
  for (const Slice& s : slices_) sum += s.done;
  return sum;
}

// Drives the probe and, in stream mode, the transfer itself on the job's thread, and watches for
// stop, failure and completion. It also saves the index on schedule, calls the progress and speed
// callbacks and waits no longer than the next due task.
Result Job::Loop() {
  auto now = Clock::now();
  auto next_progress = now + cfg_.progress_interval;
  auto next_speed = now + cfg_.speed_interval;
  auto window_start = now;
  auto next_index_save = now + kIndexSaveInterval;
  bool paused_seen = false;
  for (;;) {
    if (ctl_->stop) return kStopped;
    if (auto f = Failure()) return *f;
    const bool paused = ctl_->state.load() == TransferState::kPaused;
    ApplyProbePause(paused);
    // When a pause ends, the speed-limit and speed-window accounting restart, so the time spent
    // paused neither adds to the byte budget nor lowers the reported speed.
    if (paused != paused_seen) {
      paused_seen = paused;
      if (!paused) {
        limit_start_ns_ = Clock::now().time_since_epoch().count();
        limit_bytes_ = 0;
        window_start = Clock::now();
        window_bytes_ = 0;
        next_speed = window_start + cfg_.speed_interval;
      }
    }
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) return kUnknownError;
    HandleProbeDone();
    if (auto f = Failure()) return *f;
    if (mode_ == Mode::kEmpty) return kSuccess;
    if (mode_ == Mode::kStream && stream_done_) return kSuccess;
    if (mode_ == Mode::kRanged && AllComplete()) return kSuccess;

    now = Clock::now();
    // Saves the index only if some slice has bytes written but not yet recorded.
    if (mode_ == Mode::kRanged && now >= next_index_save) {
      bool behind = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Slice& s : slices_) behind = behind || s.recorded != s.done;
      }
      if (behind && !SaveIndex()) return *Failure();
      next_index_save = now + kIndexSaveInterval;
    }
    if (now >= next_progress) {
      // No progress is reported before the probe has settled the mode and size.
      if (mode_ != Mode::kProbe) CallGuarded(cfg_.on_progress, ReportedTotal(), Downloaded());
      next_progress = Clock::now() + cfg_.progress_interval;
    }
    now = Clock::now();
    // No speed is reported while paused; the next report comes a full interval after the pause.
    if (paused_seen || ctl_->state.load() == TransferState::kPaused) {
      next_speed = now + cfg_.speed_interval;
    } else if (now >= next_speed) {
      auto ms = std::chrono::duration_cast<milliseconds>(now - window_start).count();
      // Bytes per second over the window: 2,500,000 bytes in 1250 ms give 2,000,000.
      int64_t speed = ms > 0 ? window_bytes_.exchange(0) * 1000 / ms : 0;
      window_start = now;
      CallGuarded(cfg_.on_speed, speed);
      next_speed = Clock::now() + cfg_.speed_interval;
    }
    if (ctl_->stop) return kStopped;

    now = Clock::now();
    // Sleeps until the next progress, speed or index deadline, at most kMaxPollWait.
    auto wait = std::min({next_progress - now, next_speed - now, next_index_save - now,
                          std::chrono::duration_cast<Clock::duration>(kMaxPollWait)});
    if (probe_) {
      std::array<Slot*, 1> probe{probe_.get()};
      ReleaseThrottled(probe, probe_paused_, now, wait);
    }
    int wait_ms = static_cast<int>(
        std::chrono::ceil<milliseconds>(std::max(wait, Clock::duration::zero())).count());
    curl_multi_poll(multi_, nullptr, 0, std::max(wait_ms, 0), nullptr);
  }
}

// Frees everything the job holds; it leaves null and -1 behind, so the second call from the
// destructor after Finish does nothing.
void Job::Cleanup() {
  StopReceivers();
  if (probe_) {
    if (probe_->in_multi && multi_) curl_multi_remove_handle(multi_, probe_->easy);
    if (probe_->easy) curl_easy_cleanup(probe_->easy);
    if (probe_->headers) curl_slist_free_all(probe_->headers);
    probe_.reset();
  }
  if (multi_) {
    ctl_->Detach(multi_);
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (trust_) X509_STORE_free(trust_);
  trust_ = nullptr;
}

Result Job::Finish(Result r) {
  // Connections first: nothing may write into the file after this point.
  StopReceivers();
  if (probe_ && probe_->in_multi) {
    curl_multi_remove_handle(multi_, probe_->easy);
    probe_->in_multi = false;
  }
  // A receive thread may have failed while the job was ending.
  if (r == kSuccess || r == kStopped) {
    if (auto f = Failure()) r = *f;
  }
  // An empty remote file gets an empty part file, which is then checked and renamed like any
  // other.
  if (mode_ == Mode::kEmpty && r == kSuccess) {
    fd_ = open(part_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      ctl_->file_error = errno;
      r = LocalFailure(errno);
    }
  }
  if (r == kSuccess) {
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0) {
      r = kFileError;
    } else if (mode_ == Mode::kStream) {
      // A stream of known length must have written exactly that many bytes; a stream of unknown
      // length is accepted at any size.
      if (total_ >= 0 && (stream_written_ != total_ || st.st_size != total_)) r = kSizeMismatch;
    } else if (st.st_size != std::max<int64_t>(total_, 0) || !AllComplete()) {
      r = kSizeMismatch;
    }
  }
  // A ranged failure either deletes the part file and index (remote changed, size mismatch) or
  // saves the index so a later start resumes from it.
  if (mode_ == Mode::kRanged && r != kSuccess) {
    if (drop_index_) {
      unlink(index_.c_str());
      unlink(part_.c_str());
    } else {
      SaveIndex();
    }
  }
  if (fd_ >= 0) {
    // A failing close can still mean lost data, so it turns a success into a local failure.
    if (close(fd_) != 0 && r == kSuccess) {
      ctl_->file_error = errno;
      r = LocalFailure(errno);
    }
    fd_ = -1;
  }
  if (r == kSuccess) {
    if (rename(part_.c_str(), target_.c_str()) != 0) {
      ctl_->file_error = errno;
      r = LocalFailure(errno);
    } else {
      unlink(index_.c_str());
      int64_t size = mode_ == Mode::kStream ? stream_written_ : std::max<int64_t>(total_, 0);
      // A final progress report shows the whole size as done.
      CallGuarded(cfg_.on_progress, size, size);
    }
  }
  // lastFileError keeps an errno only when the result is a local file failure.
  if (r != kFileError && r != kLocalWriteError) ctl_->file_error = 0;
  Cleanup();
  return r;
}

}  // namespace

Teemo::Teemo() { platform::EnsureCurlGlobalInit(); }

// Stops and waits for any running transfer. The worker is joined, except when the destructor runs
// on the worker thread itself (inside a callback), where it is detached because a thread cannot
// join itself.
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

// Accepts 1 to 100 connections, and only while no transfer runs.
Result Teemo::setThreadNum(int thread_num) {
  if (thread_num < 1 || thread_num > 100) return kInvalidThreadNum;
  if (state() != TransferState::kIdle) return kAlreadyRunning;
  thread_num_ = thread_num;
  return kSuccess;
}

// Also applied at once to a running transfer through its Control.
Result Teemo::setNetworkSpeedLimit(int64_t bytes_per_second) {
  if (bytes_per_second < 0) return kInvalidSpeedLimit;
  speed_limit_ = bytes_per_second;
  if (auto c = Current()) c->speed_limit = bytes_per_second;
  return kSuccess;
}

// The Control of the current or last transfer, null before the first start.
std::shared_ptr<Control> Teemo::Current() const {
  std::lock_guard<std::mutex> lock(control_mutex_);
  return current_;
}

std::shared_future<Result> Teemo::start(const std::string& url, const std::wstring& target_path,
                                        ResultCallback on_result, ProgressCallback on_progress,
                                        SpeedCallback on_speed) {
  // The wide path is converted through HostPath to its narrow form.
  std::string utf8 = platform::HostPath(std::wstring_view(target_path)).string();
  return start(url, utf8, std::move(on_result), std::move(on_progress), std::move(on_speed));
}

std::shared_future<Result> Teemo::start(const std::string& url, const std::string& target_path,
                                        ResultCallback on_result, ProgressCallback on_progress,
                                        SpeedCallback on_speed) {
  std::lock_guard<std::mutex> start_lock(start_mutex_);
  // Reports a result without starting a thread: the callback runs on the caller's thread and the
  // returned future is already ready.
  auto immediate = [&](Result r) {
    std::promise<Result> p;
    p.set_value(r);
    CallGuarded(on_result, r);
    return p.get_future().share();
  };
  if (auto previous = Current(); previous && previous->state.load() != TransferState::kIdle) {
    return immediate(kAlreadyRunning);
  }
  // A finished transfer's thread is joined, or detached when start is called from that thread's
  // own result callback.
  if (worker_.joinable()) {
    // The previous transfer has ended; its thread is leaving (or is us, inside its result callback).
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }
  Config cfg;
  cfg.url = url;
  cfg.target = target_path;
  cfg.threads = thread_num_.load();
  cfg.connect_timeout_ms = connect_timeout_ms_.load();
  cfg.low_speed_limit = low_speed_limit_.load();
  cfg.low_speed_time_s = low_speed_time_s_.load();
  // Intervals below 1 ms are raised to 1 ms.
  cfg.progress_interval = milliseconds(std::max<int64_t>(1, progress_interval_ms_.load()));
  cfg.speed_interval = milliseconds(std::max<int64_t>(1, speed_interval_ms_.load()));
  cfg.on_progress = std::move(on_progress);
  cfg.on_speed = std::move(on_speed);

  // Each transfer gets its own Control, so an earlier worker still holding its old one cannot
  // disturb the new one.
  auto control = std::make_shared<Control>();
  control->speed_limit = speed_limit_.load();
  auto promise = std::make_shared<std::promise<Result>>();
  control->future = promise->get_future().share();
  {
    std::lock_guard<std::mutex> lock(control_mutex_);
    current_ = control;
  }
  try {
    worker_ = std::thread([cfg = std::move(cfg), control, promise,
                           on_result = std::move(on_result)]() mutable {
      control->worker_id = std::this_thread::get_id();
      Result r = kUnknownError;
      try {
        Job job(std::move(cfg), control);
        r = job.Run();
      } catch (...) {
        r = kUnknownError;
      }
      // The state becomes idle before the result callback, so that callback can already start
      // another transfer.
      control->state = TransferState::kIdle;
      CallGuarded(on_result, r);
      // Releases the callback and what it captured on the worker thread, before the future becomes
      // ready.
      on_result = nullptr;
      // Last touch of shared state: the owner may be gone once the future is ready.
      promise->set_value(r);
    });
  } catch (...) {
    // The thread could not be created, so the result is given on the caller's thread.
    control->state = TransferState::kIdle;
    CallGuarded(on_result, kInitFailed);
    promise->set_value(kInitFailed);
  }
  return control->future;
}

void Teemo::stop() {
  auto c = Current();
  if (!c) return;
  c->stop = true;
  c->Wake();
  // A call from the worker's own thread only requests the stop, since waiting for the future there
  // would block the thread that must set it.
  if (c->worker_id.load() == std::this_thread::get_id()) return;  // inside a callback
  c->future.wait();
}

void Teemo::pause() {
  auto c = Current();
  if (!c) return;
  TransferState expected = TransferState::kDownloading;
  // Only a downloading transfer can be paused; an idle or already paused one is left as it is.
  if (c->state.compare_exchange_strong(expected, TransferState::kPaused)) c->Wake();
}

void Teemo::resume() {
  auto c = Current();
  if (!c) return;
  TransferState expected = TransferState::kPaused;
  // Only a paused transfer is resumed; the wakeup makes the threads see the change at once.
  if (c->state.compare_exchange_strong(expected, TransferState::kDownloading)) c->Wake();
}

TransferState Teemo::state() const {
  auto c = Current();
  return c ? c->state.load() : TransferState::kIdle;
}

int Teemo::lastFileError() const {
  auto c = Current();
  return c ? c->file_error.load() : 0;
}

std::shared_future<Result> Teemo::future() const {
  auto c = Current();
  return c ? c->future : std::shared_future<Result>();
}

}  // namespace teemo
