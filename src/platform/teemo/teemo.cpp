#include "platform/teemo/teemo.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/root.h"
#include "platform/tls.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace teemo {

// What a Teemo shares with the thread of its current transfer.
struct Control {
  std::atomic<TransferState> state{TransferState::kDownloading};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> speed_limit{0};  // bytes per second for the whole transfer, 0 = none
  std::atomic<std::thread::id> worker_id{};
  std::shared_future<Result> future;

  std::mutex multi_mutex;
  CURLM* multi = nullptr;

  void Wake() {
    std::lock_guard<std::mutex> lock(multi_mutex);
    if (multi) curl_multi_wakeup(multi);
  }
};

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
  }
  return "unknown result";
}

namespace {

constexpr int kIndexVersion = 1;
constexpr int kMaxSliceErrors = 3;           // consecutive failed requests of one slice
constexpr int kSlicesPerConnection = 4;
constexpr int64_t kMinSliceSize = 1 << 20;
constexpr long kReceiveBufferSize = 512 * 1024;
constexpr milliseconds kIndexSaveInterval{500};
constexpr milliseconds kMaxPollWait{50};

struct Config {
  std::string url;
  std::string target;
  int threads = 1;
  int64_t connect_timeout_ms = -1;
  int64_t low_speed_limit = -1;
  int64_t low_speed_time_s = -1;
  milliseconds progress_interval{250};
  milliseconds speed_interval{1000};
  ProgressCallback on_progress;
  SpeedCallback on_speed;
};

struct Slice {
  int64_t begin = 0;
  int64_t end = 0;  // exclusive
  int64_t done = 0;
  bool active = false;
  int errors = 0;
  int64_t length() const { return end - begin; }
  bool complete() const { return done >= length(); }
};

class Job;

// One easy handle: the probe request, or a connection that fetches slices one after another.
struct Slot {
  Job* job = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  bool probe = false;
  bool in_multi = false;
  bool throttled = false;  // held by the speed limit
  int slice = -1;
  // Per request.
  bool checked = false;
  bool aborted = false;
  int64_t done_at_start = 0;
  std::string content_range;
  std::string etag;
  std::string last_modified;
  char error[CURL_ERROR_SIZE] = {};

  void ResetRequest() {
    checked = aborted = false;
    done_at_start = 0;
    content_range.clear();
    etag.clear();
    last_modified.clear();
    error[0] = 0;
  }
};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                           text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

bool ParseInt(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// "bytes a-b/total"; total is -1 for "*". "bytes */total" gives first = last = -1.
bool ParseContentRange(std::string_view text, int64_t& first, int64_t& last, int64_t& total) {
  text = Trim(text);
  if (Lower(text.substr(0, 6)) != "bytes ") return false;
  text.remove_prefix(6);
  text = Trim(text);
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view span = text.substr(0, slash), size = text.substr(slash + 1);
  if (size == "*") {
    total = -1;
  } else if (!ParseInt(size, total)) {
    return false;
  }
  if (span == "*") {
    first = last = -1;
    return true;
  }
  auto dash = span.find('-');
  if (dash == std::string_view::npos) return false;
  return ParseInt(span.substr(0, dash), first) && ParseInt(span.substr(dash + 1), last) &&
         first <= last;
}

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

curl_socket_t OpenSocketCloexec(void*, curlsocktype, struct curl_sockaddr* address) {
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

bool ReadWholeFile(const fs::path& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8192];
  out.clear();
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// Written to a temporary file beside it and renamed, so a kill never leaves half an index.
bool WriteFileAtomically(const fs::path& path, const std::string& text) {
  fs::path tmp = path;
  tmp += ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    off += static_cast<size_t>(n);
  }
  if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

template <class F, class... A>
void CallGuarded(const F& callback, A... args) {
  if (!callback) return;
  try {
    callback(args...);
  } catch (...) {
    // A callback's exception must not tear down the transfer thread.
  }
}

class Job {
 public:
  Job(Config config, std::shared_ptr<Control> control)
      : cfg_(std::move(config)), ctl_(std::move(control)) {}
  ~Job() { Cleanup(); }

  Result Run() {
    Result r = Prepare();
    if (r == kSuccess) r = Loop();
    return Finish(r);
  }

  size_t Write(Slot* s, const char* data, size_t len);
  void Header(Slot* s, std::string_view line);

 private:
  enum class Mode { kProbe, kRanged, kStream, kEmpty };

  Result Prepare();
  Result Loop();
  Result Finish(Result r);
  void Cleanup();

  bool SetupEasy(Slot& s);
  Slot* NewSlot(bool probe);
  void Fail(Result r, bool drop_index = false) {
    if (!failure_) failure_ = r;
    if (drop_index) drop_index_ = true;
  }
  bool CheckResponse(Slot* s);
  void HandleDone();
  void OnProbeDone(Slot* s, CURLcode code);
  void OnSliceDone(Slot* s, CURLcode code);
  bool StartRanged();
  bool StartStream(Slot* s);
  void AssignSlices();
  void ApplyPause(bool paused);
  bool WriteAt(int64_t offset, const char* data, size_t len);
  bool LoadIndex();
  bool SaveIndex();
  int64_t Downloaded() const;
  int64_t ReportedTotal() const { return total_ > 0 ? total_ : 0; }
  bool AllComplete() const {
    return std::all_of(slices_.begin(), slices_.end(), [](const Slice& s) { return s.complete(); });
  }

  Config cfg_;
  std::shared_ptr<Control> ctl_;
  fs::path target_, part_, index_;
  CURLM* multi_ = nullptr;
  std::vector<std::unique_ptr<Slot>> slots_;
  int fd_ = -1;
  Mode mode_ = Mode::kProbe;
  bool probe_ranged_ = false;
  bool stream_done_ = false;
  int64_t total_ = -1;
  std::string etag_, last_modified_;
  std::vector<Slice> slices_;
  size_t next_slice_ = 0;
  int64_t stream_written_ = 0;
  std::optional<Result> failure_;
  bool drop_index_ = false;
  bool index_dirty_ = false;
  bool paused_applied_ = false;
  int64_t window_bytes_ = 0;
  // Speed limit: bytes received since `limit_start_`; a connection ahead of the budget is held.
  Clock::time_point limit_start_ = Clock::now();
  int64_t limit_bytes_ = 0;
  bool OverBudget(Clock::time_point now, Clock::duration* wait = nullptr) const;
  void ReleaseThrottled(Clock::time_point now, Clock::duration& wait);
};

bool Job::OverBudget(Clock::time_point now, Clock::duration* wait) const {
  int64_t limit = ctl_->speed_limit.load();
  if (limit <= 0) return false;
  auto elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(now - limit_start_).count();
  int64_t allowed = static_cast<int64_t>(static_cast<double>(limit) * elapsed_us / 1e6);
  if (limit_bytes_ <= allowed) return false;
  if (wait) {
    *wait = std::chrono::microseconds(
        static_cast<int64_t>(static_cast<double>(limit_bytes_ - allowed) * 1e6 / limit) + 1);
  }
  return true;
}

// Lets held connections go on once the budget allows; `wait` gets the time until it will.
void Job::ReleaseThrottled(Clock::time_point now, Clock::duration& wait) {
  bool any = false;
  for (auto& s : slots_) any = any || (s->in_multi && s->throttled);
  if (!any || paused_applied_) return;
  Clock::duration until{};
  if (OverBudget(now, &until)) {
    wait = std::min(wait, until);
    return;
  }
  for (auto& s : slots_) {
    if (s->in_multi && s->throttled) {
      s->throttled = false;
      curl_easy_pause(s->easy, CURLPAUSE_CONT);
    }
  }
  wait = Clock::duration::zero();
}

size_t WriteThunk(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Slot*>(user);
  return s->job->Write(s, data, size * n);
}

size_t HeaderThunk(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Slot*>(user);
  s->job->Header(s, std::string_view(data, size * n));
  return size * n;
}

void Job::Header(Slot* s, std::string_view line) {
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new response (after a redirect or an interim answer): forget the last one's fields.
    s->content_range.clear();
    s->etag.clear();
    s->last_modified.clear();
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string name = Lower(Trim(line.substr(0, colon)));
  std::string value(Trim(line.substr(colon + 1)));
  if (name == "content-range") {
    s->content_range = value;
  } else if (name == "etag") {
    s->etag = value;
  } else if (name == "last-modified") {
    s->last_modified = value;
  }
}

Result Job::Prepare() {
  std::string scheme = Lower(std::string_view(cfg_.url).substr(0, 8));
  if (scheme.rfind("http://", 0) != 0 && scheme.rfind("https://", 0) != 0) return kInvalidUrl;
  if (cfg_.target.empty()) return kInvalidTargetPath;
  target_ = platform::HostPath(std::string_view(cfg_.target));
  if (target_.filename().empty()) return kInvalidTargetPath;
  part_ = target_;
  part_ += ".part";
  index_ = target_;
  index_ += ".part.idx";
  std::error_code ec;
  if (target_.has_parent_path()) {
    fs::create_directories(target_.parent_path(), ec);
    if (ec) return kFileError;
  }

  platform::EnsureCurlGlobalInit();
  multi_ = curl_multi_init();
  if (!multi_) return kInitFailed;
  // One connection per request: never multiplex slices onto one HTTP/2 connection.
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
  {
    std::lock_guard<std::mutex> lock(ctl_->multi_mutex);
    ctl_->multi = multi_;
  }
  // The probe: one byte by range tells the size, the validator and whether ranges work. A server
  // that ignores the range answers 200 with the whole file, which then is the single stream.
  Slot* probe = NewSlot(true);
  if (!probe) return kInitFailed;
  probe->ResetRequest();
  curl_easy_setopt(probe->easy, CURLOPT_RANGE, "0-0");
  if (curl_multi_add_handle(multi_, probe->easy) != CURLM_OK) return kInitFailed;
  probe->in_multi = true;
  return kSuccess;
}

Slot* Job::NewSlot(bool probe) {
  auto s = std::make_unique<Slot>();
  s->job = this;
  s->probe = probe;
  s->easy = curl_easy_init();
  if (!s->easy || !SetupEasy(*s)) {
    if (s->easy) curl_easy_cleanup(s->easy);
    return nullptr;
  }
  slots_.push_back(std::move(s));
  return slots_.back().get();
}

bool Job::SetupEasy(Slot& s) {
  CURL* e = s.easy;
  platform::ApplyCurlTransportSafety(e);
  if (cfg_.connect_timeout_ms >= 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(cfg_.connect_timeout_ms));
  }
  if (cfg_.low_speed_limit >= 0 && cfg_.low_speed_time_s >= 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(cfg_.low_speed_limit));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(cfg_.low_speed_time_s));
  }
  curl_easy_setopt(e, CURLOPT_URL, cfg_.url.c_str());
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
    if (!etag_.empty() && etag_.rfind("W/", 0) != 0) {
      validator = etag_;
    } else if (!last_modified_.empty()) {
      validator = last_modified_;
    }
    if (!validator.empty()) {
      s.headers = curl_slist_append(nullptr, ("If-Range: " + validator).c_str());
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.headers);
    }
  }
  return true;
}

bool Job::CheckResponse(Slot* s) {
  s->checked = true;
  long status = 0;
  curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
  int64_t first = -1, last = -1, total = -1;
  bool has_range = ParseContentRange(s->content_range, first, last, total);
  if (s->probe) {
    if (status == 206) {
      if (!has_range || total <= 0 || first != 0) {
        Fail(kHttpError);
        s->aborted = true;
        return false;
      }
      total_ = total;
      etag_ = s->etag;
      last_modified_ = s->last_modified;
      probe_ranged_ = true;
      return true;
    }
    if (status == 200) return StartStream(s);
    if (status == 416 && has_range && first < 0 && total == 0) {
      total_ = 0;
      mode_ = Mode::kEmpty;
      return true;
    }
    Fail(kHttpError);
    s->aborted = true;
    return false;
  }
  const Slice& slice = slices_[static_cast<size_t>(s->slice)];
  if (status != 206) {
    // 200 (the If-Range validator no longer matches) or 416 (the file shrank): the file changed.
    bool changed = status == 200 || status == 416;
    Fail(changed ? kRemoteChanged : kHttpError, changed);
    s->aborted = true;
    return false;
  }
  if (!has_range || first != slice.begin + slice.done || last >= slice.end || total != total_) {
    Fail(kRemoteChanged, true);
    s->aborted = true;
    return false;
  }
  return true;
}

bool Job::StartStream(Slot* s) {
  mode_ = Mode::kStream;
  curl_off_t length = -1;
  curl_easy_getinfo(s->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  total_ = length >= 0 ? length : -1;
  unlink(index_.c_str());  // a server without ranges cannot resume
  fd_ = open(part_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    Fail(kFileError);
    s->aborted = true;
    return false;
  }
  return true;
}

bool Job::StartRanged() {
  fd_ = open(part_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    Fail(kFileError);
    return false;
  }
  if (!LoadIndex()) {
    unlink(index_.c_str());
    if (ftruncate(fd_, 0) != 0 || ftruncate(fd_, total_) != 0) {
      Fail(kFileError);
      return false;
    }
    slices_.clear();
    const int64_t count = cfg_.threads <= 1 ? 1 : int64_t{cfg_.threads} * kSlicesPerConnection;
    const int64_t size = std::max((total_ + count - 1) / count, kMinSliceSize);
    for (int64_t b = 0; b < total_; b += size) {
      Slice slice;
      slice.begin = b;
      slice.end = std::min(total_, b + size);
      slices_.push_back(slice);
    }
    if (!SaveIndex()) {
      Fail(kFileError);
      return false;
    }
  }
  mode_ = Mode::kRanged;
  return true;
}

bool Job::LoadIndex() {
  std::string text;
  if (!ReadWholeFile(index_, text)) return false;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  try {
    if (j.value("version", 0) != kIndexVersion || j.value("url", "") != cfg_.url ||
        j.value("total", int64_t{-1}) != total_ || j.value("etag", "") != etag_ ||
        j.value("last_modified", "") != last_modified_) {
      return false;
    }
    std::vector<Slice> slices;
    int64_t expect = 0;
    for (const auto& item : j.at("slices")) {
      Slice s;
      s.begin = item.at(0).get<int64_t>();
      s.end = item.at(1).get<int64_t>();
      s.done = item.at(2).get<int64_t>();
      if (s.begin != expect || s.end <= s.begin || s.done < 0 || s.done > s.length()) return false;
      expect = s.end;
      slices.push_back(s);
    }
    if (expect != total_) return false;
    struct stat st {};
    if (fstat(fd_, &st) != 0 || st.st_size != total_) return false;
    slices_ = std::move(slices);
  } catch (...) {
    return false;
  }
  return true;
}

bool Job::SaveIndex() {
  nlohmann::json slices = nlohmann::json::array();
  for (const Slice& s : slices_) slices.push_back({s.begin, s.end, s.done});
  nlohmann::json j = {{"version", kIndexVersion}, {"url", cfg_.url},
                      {"total", total_},          {"etag", etag_},
                      {"last_modified", last_modified_}, {"slices", std::move(slices)}};
  index_dirty_ = false;
  return WriteFileAtomically(index_, j.dump());
}

bool Job::WriteAt(int64_t offset, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = pwrite(fd_, data, len, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

size_t Job::Write(Slot* s, const char* data, size_t len) {
  if (!s->checked && !CheckResponse(s)) return 0;
  if (failure_) {
    s->aborted = true;
    return 0;
  }
  if (!(s->probe && mode_ != Mode::kStream)) {
    if (OverBudget(Clock::now())) {
      s->throttled = true;
      return CURL_WRITEFUNC_PAUSE;  // the same data comes again once released
    }
    limit_bytes_ += static_cast<int64_t>(len);
  }
  if (s->probe) {
    if (mode_ != Mode::kStream) return len;  // the probe byte is fetched again by its slice
    if (!WriteAt(stream_written_, data, len)) {
      Fail(kFileError);
      s->aborted = true;
      return 0;
    }
    stream_written_ += static_cast<int64_t>(len);
    window_bytes_ += static_cast<int64_t>(len);
    return len;
  }
  Slice& slice = slices_[static_cast<size_t>(s->slice)];
  if (static_cast<int64_t>(len) > slice.length() - slice.done) {
    Fail(kSizeMismatch, true);
    s->aborted = true;
    return 0;
  }
  if (!WriteAt(slice.begin + slice.done, data, len)) {
    Fail(kFileError);
    s->aborted = true;
    return 0;
  }
  slice.done += static_cast<int64_t>(len);
  window_bytes_ += static_cast<int64_t>(len);
  index_dirty_ = true;
  return len;
}

void Job::HandleDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode code = msg->data.result;
    Slot* s = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&s));
    curl_multi_remove_handle(multi_, easy);
    if (!s) continue;
    s->in_multi = false;
    if (s->probe) {
      OnProbeDone(s, code);
    } else {
      OnSliceDone(s, code);
    }
  }
}

void Job::OnProbeDone(Slot* s, CURLcode code) {
  if (failure_) return;
  if (code == CURLE_OK && !s->checked && !CheckResponse(s)) return;
  if (code != CURLE_OK) {
    if (!s->aborted) Fail(MapCurl(code));
    return;
  }
  if (mode_ == Mode::kStream) {
    stream_done_ = true;
  } else if (mode_ == Mode::kProbe && probe_ranged_) {
    StartRanged();
  }
}

void Job::OnSliceDone(Slot* s, CURLcode code) {
  Slice& slice = slices_[static_cast<size_t>(s->slice)];
  slice.active = false;
  s->slice = -1;
  if (failure_) return;
  if (code == CURLE_OK && !s->checked && !CheckResponse(s)) return;
  if (code == CURLE_OK && slice.complete()) {
    slice.errors = 0;
    if (!SaveIndex()) Fail(kFileError);
    return;
  }
  if (s->aborted) return;
  // Dropped, timed out or answered short: ask again from where the slice stands.
  if (slice.done > s->done_at_start) slice.errors = 0;
  if (++slice.errors > kMaxSliceErrors) Fail(code == CURLE_OK ? kNetworkError : MapCurl(code));
}

void Job::AssignSlices() {
  if (paused_applied_ || failure_) return;
  for (auto& up : slots_) {
    Slot* s = up.get();
    if (s->probe || s->in_multi) continue;
    // Next slice that is neither finished nor being fetched.
    size_t n = slices_.size(), pick = n;
    for (size_t k = 0; k < n; ++k) {
      size_t i = (next_slice_ + k) % n;
      if (!slices_[i].active && !slices_[i].complete()) {
        pick = i;
        break;
      }
    }
    if (pick == n) return;
    next_slice_ = (pick + 1) % n;
    Slice& slice = slices_[pick];
    s->ResetRequest();
    s->throttled = false;
    s->slice = static_cast<int>(pick);
    s->done_at_start = slice.done;
    std::string range = fmt::format("{}-{}", slice.begin + slice.done, slice.end - 1);
    curl_easy_setopt(s->easy, CURLOPT_RANGE, range.c_str());
    if (curl_multi_add_handle(multi_, s->easy) != CURLM_OK) {
      s->slice = -1;
      Fail(kInitFailed);
      return;
    }
    slice.active = true;
    s->in_multi = true;
  }
  // Open further connections up to the thread count while slices wait.
  int pieces = 0;
  for (auto& up : slots_) pieces += up->probe ? 0 : 1;
  bool waiting = std::any_of(slices_.begin(), slices_.end(),
                             [](const Slice& s) { return !s.active && !s.complete(); });
  if (waiting && pieces < cfg_.threads) {
    if (!NewSlot(false)) {
      if (pieces == 0) Fail(kInitFailed);
      return;
    }
    AssignSlices();
  }
}

void Job::ApplyPause(bool paused) {
  if (paused == paused_applied_) return;
  paused_applied_ = paused;
  for (auto& s : slots_) {
    if (!s->in_multi) continue;
    s->throttled = false;
    curl_easy_pause(s->easy, paused ? CURLPAUSE_ALL : CURLPAUSE_CONT);
  }
  if (!paused) {
    limit_start_ = Clock::now();
    limit_bytes_ = 0;
  }
}

int64_t Job::Downloaded() const {
  if (mode_ == Mode::kStream) return stream_written_;
  int64_t sum = 0;
  for (const Slice& s : slices_) sum += s.done;
  return sum;
}

Result Job::Loop() {
  auto now = Clock::now();
  auto next_progress = now + cfg_.progress_interval;
  auto next_speed = now + cfg_.speed_interval;
  auto window_start = now;
  auto next_index_save = now + kIndexSaveInterval;
  for (;;) {
    if (ctl_->stop) return kStopped;
    if (failure_) return *failure_;
    bool paused = ctl_->state.load() == TransferState::kPaused;
    if (paused != paused_applied_) {
      ApplyPause(paused);
      if (!paused) {
        window_start = Clock::now();
        window_bytes_ = 0;
        next_speed = window_start + cfg_.speed_interval;
      }
    }
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) return kUnknownError;
    HandleDone();
    if (failure_) return *failure_;
    if (mode_ == Mode::kEmpty) return kSuccess;
    if (mode_ == Mode::kStream && stream_done_) return kSuccess;
    if (mode_ == Mode::kRanged) {
      AssignSlices();
      if (failure_) return *failure_;
      if (AllComplete()) return kSuccess;
    }

    now = Clock::now();
    if (mode_ == Mode::kRanged && index_dirty_ && now >= next_index_save) {
      if (!SaveIndex()) return kFileError;
      next_index_save = now + kIndexSaveInterval;
    }
    if (now >= next_progress) {
      if (mode_ != Mode::kProbe) CallGuarded(cfg_.on_progress, ReportedTotal(), Downloaded());
      next_progress = Clock::now() + cfg_.progress_interval;
    }
    now = Clock::now();
    if (paused_applied_ || ctl_->state.load() == TransferState::kPaused) {
      next_speed = now + cfg_.speed_interval;
    } else if (now >= next_speed) {
      auto ms = std::chrono::duration_cast<milliseconds>(now - window_start).count();
      int64_t speed = ms > 0 ? window_bytes_ * 1000 / ms : 0;
      window_bytes_ = 0;
      window_start = now;
      CallGuarded(cfg_.on_speed, speed);
      next_speed = Clock::now() + cfg_.speed_interval;
    }
    if (ctl_->stop) return kStopped;

    now = Clock::now();
    auto wait = std::min({next_progress - now, next_speed - now,
                          std::chrono::duration_cast<Clock::duration>(kMaxPollWait)});
    ReleaseThrottled(now, wait);
    int wait_ms = static_cast<int>(
        std::chrono::ceil<milliseconds>(std::max(wait, Clock::duration::zero())).count());
    curl_multi_poll(multi_, nullptr, 0, std::max(wait_ms, 0), nullptr);
  }
}

void Job::Cleanup() {
  for (auto& s : slots_) {
    if (s->in_multi && multi_) curl_multi_remove_handle(multi_, s->easy);
    s->in_multi = false;
    if (s->easy) curl_easy_cleanup(s->easy);
    s->easy = nullptr;
    if (s->headers) curl_slist_free_all(s->headers);
    s->headers = nullptr;
  }
  slots_.clear();
  if (multi_) {
    {
      std::lock_guard<std::mutex> lock(ctl_->multi_mutex);
      ctl_->multi = nullptr;
    }
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

Result Job::Finish(Result r) {
  // Connections first: nothing may write into the file after this point.
  for (auto& s : slots_) {
    if (s->in_multi) curl_multi_remove_handle(multi_, s->easy);
    s->in_multi = false;
  }
  if (mode_ == Mode::kEmpty && r == kSuccess) {
    fd_ = open(part_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) r = kFileError;
  }
  if (r == kSuccess) {
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0) {
      r = kFileError;
    } else if (mode_ == Mode::kStream) {
      if (total_ >= 0 && (stream_written_ != total_ || st.st_size != total_)) r = kSizeMismatch;
    } else if (st.st_size != std::max<int64_t>(total_, 0) || !AllComplete()) {
      r = kSizeMismatch;
    }
  }
  if (mode_ == Mode::kRanged && r != kSuccess) {
    if (drop_index_) {
      unlink(index_.c_str());
      unlink(part_.c_str());
    } else {
      SaveIndex();
    }
  }
  if (fd_ >= 0) {
    if (close(fd_) != 0 && r == kSuccess) r = kFileError;
    fd_ = -1;
  }
  if (r == kSuccess) {
    if (rename(part_.c_str(), target_.c_str()) != 0) {
      r = kFileError;
    } else {
      unlink(index_.c_str());
      int64_t size = mode_ == Mode::kStream ? stream_written_ : std::max<int64_t>(total_, 0);
      CallGuarded(cfg_.on_progress, size, size);
    }
  }
  Cleanup();
  return r;
}

}  // namespace

Teemo::Teemo() { platform::EnsureCurlGlobalInit(); }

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

Result Teemo::setThreadNum(int thread_num) {
  if (thread_num < 1 || thread_num > 100) return kInvalidThreadNum;
  if (state() != TransferState::kIdle) return kAlreadyRunning;
  thread_num_ = thread_num;
  return kSuccess;
}

Result Teemo::setNetworkSpeedLimit(int64_t bytes_per_second) {
  if (bytes_per_second < 0) return kInvalidSpeedLimit;
  speed_limit_ = bytes_per_second;
  if (auto c = Current()) c->speed_limit = bytes_per_second;
  return kSuccess;
}

std::shared_ptr<Control> Teemo::Current() const {
  std::lock_guard<std::mutex> lock(control_mutex_);
  return current_;
}

std::shared_future<Result> Teemo::start(const std::string& url, const std::wstring& target_path,
                                        ResultCallback on_result, ProgressCallback on_progress,
                                        SpeedCallback on_speed) {
  std::string utf8 = platform::HostPath(std::wstring_view(target_path)).string();
  return start(url, utf8, std::move(on_result), std::move(on_progress), std::move(on_speed));
}

std::shared_future<Result> Teemo::start(const std::string& url, const std::string& target_path,
                                        ResultCallback on_result, ProgressCallback on_progress,
                                        SpeedCallback on_speed) {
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
  Config cfg;
  cfg.url = url;
  cfg.target = target_path;
  cfg.threads = thread_num_.load();
  cfg.connect_timeout_ms = connect_timeout_ms_.load();
  cfg.low_speed_limit = low_speed_limit_.load();
  cfg.low_speed_time_s = low_speed_time_s_.load();
  cfg.progress_interval = milliseconds(std::max<int64_t>(1, progress_interval_ms_.load()));
  cfg.speed_interval = milliseconds(std::max<int64_t>(1, speed_interval_ms_.load()));
  cfg.on_progress = std::move(on_progress);
  cfg.on_speed = std::move(on_speed);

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
      control->state = TransferState::kIdle;
      CallGuarded(on_result, r);
      on_result = nullptr;
      // Last touch of shared state: the owner may be gone once the future is ready.
      promise->set_value(r);
    });
  } catch (...) {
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
  if (c->worker_id.load() == std::this_thread::get_id()) return;  // inside a callback
  c->future.wait();
}

void Teemo::pause() {
  auto c = Current();
  if (!c) return;
  TransferState expected = TransferState::kDownloading;
  if (c->state.compare_exchange_strong(expected, TransferState::kPaused)) c->Wake();
}

void Teemo::resume() {
  auto c = Current();
  if (!c) return;
  TransferState expected = TransferState::kPaused;
  if (c->state.compare_exchange_strong(expected, TransferState::kDownloading)) c->Wake();
}

TransferState Teemo::state() const {
  auto c = Current();
  return c ? c->state.load() : TransferState::kIdle;
}

std::shared_future<Result> Teemo::future() const {
  auto c = Current();
  return c ? c->future : std::shared_future<Result>();
}

}  // namespace teemo
