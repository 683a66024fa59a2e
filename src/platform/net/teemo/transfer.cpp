#include "platform/net/teemo/transfer.h"

#include <curl/curl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <new>
#include <string_view>

#include <fmt/format.h>

#include "platform/files/root.h"
#include "platform/net/teemo/http_headers.h"
#include "platform/net/teemo/receiver.h"
#include "platform/net/teemo/resume_index.h"
#include "platform/net/teemo/side_files.h"
#include "platform/net/teemo/writer.h"
#include "platform/net/tls.h"

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace teemo {

namespace {

constexpr int kSlicesPerConnection = 4;
constexpr milliseconds kIndexSaveInterval{500};
constexpr milliseconds kMaxPollWait{50};

}  // namespace

class Transfer::Impl : public SlotOwner {
 public:
  Impl(Config config, std::shared_ptr<Control> control)
      : cfg_(std::move(config)), ctl_(std::move(control)), outcome_(*ctl_), budget_(*ctl_) {
    setup_.config = &cfg_;
  }
  ~Impl() override { Cleanup(); }

  Result Run() {
    Result r = kUnknownError;
    try {
      r = Prepare();
      if (r == kSuccess) r = Loop();
    } catch (const std::bad_alloc&) {
      r = kInitFailed;  // memory the transfer needs cannot be had
    }
    return Finish(r);
  }

  std::size_t OnData(Slot& s, const char* data, std::size_t length) override;

 private:
  enum class Mode { kProbe, kRanged, kStream, kEmpty };

  Result Prepare();
  Result Loop();
  Result Finish(Result r);
  void Cleanup();

  bool CheckProbe(Slot& s);
  bool StartStream(Slot& s);
  bool StartFill(Slot& s);
  std::size_t Fill(Slot& s, const char* data, std::size_t length);
  bool EndFillSlice(Slot& s);
  bool StartRanged();
  void HandleProbeDone();
  void OnProbeDone(Slot& s, CURLcode code);
  void ApplyProbePause(bool paused);
  int64_t Downloaded() { return writer_ ? writer_->Downloaded() : 0; }
  int64_t ReportedTotal() const { return total_ > 0 ? total_ : 0; }
  IndexIdentity Identity() const { return {cfg_.url, total_, etag_, last_modified_}; }
  Result Failed() { return outcome_.Failure().value_or(kUnknownError); }

  Config cfg_;
  std::shared_ptr<Control> ctl_;
  Outcome outcome_;
  SpeedBudget budget_;
  ConnectionSetup setup_;
  fs::path target_;
  std::unique_ptr<PartWriter> writer_;
  CURLM* multi_ = nullptr;  // the probe's (and a single stream's) multi handle
  std::unique_ptr<Slot> probe_;
  bool probe_paused_ = false;
  std::unique_ptr<ReceiveSide> receive_;
  Mode mode_ = Mode::kProbe;
  bool probe_ranged_ = false;
  bool stream_done_ = false;
  // A whole-file answer that completes the part of a resumable transfer: where the body stands
  // and the slice it fills.
  bool fill_ = false;
  int64_t fill_pos_ = 0;
  std::optional<SliceClaim> fill_claim_;
  // Fixed once the probe has answered.
  int64_t total_ = -1;
  std::string etag_, last_modified_;
};

Result Transfer::Impl::Prepare() {
  // http and https only (redirects too: every handle gets the rule from ApplyCurlTransportSafety).
  if (!platform::IsWebUrl(cfg_.url)) return kInvalidUrl;
  const bool secure = AsciiLower(std::string_view(cfg_.url).substr(0, 8)) == "https://";
  if (cfg_.target.empty()) return kInvalidTargetPath;
  target_ = platform::HostPath(std::string_view(cfg_.target));
  if (target_.filename().empty()) return kInvalidTargetPath;
  // A name the file system cannot hold is refused before anything is fetched.
  const fs::path folder = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
  long name_max = pathconf(folder.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = NAME_MAX;
  std::optional<SideFiles> side = SideFilesFor(target_, static_cast<std::size_t>(name_max));
  if (!side) {
    outcome_.FailLocal(ENAMETOOLONG);
    return kLocalWriteError;
  }
  writer_ = std::make_unique<PartWriter>(std::move(*side), outcome_);
  writer_->SetLockWait(cfg_.part_lock_wait, cfg_.on_notice, cfg_.on_peer_wait);
  writer_->SetTargetName(target_.filename().string());
  // The folder by the safe walk (made when missing): the side files are opened at its descriptor.
  if (!writer_->OpenFolder()) return Failed();

  platform::EnsureCurlGlobalInit();
  // The system's certificates are read once for all connections, not once per connection.
  if (secure) {
    setup_.trust = platform::NewCurlTrustStore();
    if (!setup_.trust) return kTlsError;
  }
  multi_ = curl_multi_init();
  if (!multi_) return kInitFailed;
  // One connection per request: never multiplex slices onto one HTTP/2 connection.
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
  ctl_->Attach(multi_);
  // The probe: one byte by range tells the size, the validator and whether ranges work. A server
  // that ignores the range answers 200 with the whole file, which then is the single stream.
  probe_ = NewSlot(setup_, this, &outcome_, nullptr, true);
  if (!probe_) return kInitFailed;
  probe_->ResetRequest();
  curl_easy_setopt(probe_->easy, CURLOPT_RANGE, "0-0");
  if (curl_multi_add_handle(multi_, probe_->easy) != CURLM_OK) return kInitFailed;
  probe_->in_multi = true;
  return kSuccess;
}

bool Transfer::Impl::CheckProbe(Slot& s) {
  s.checked = true;
  long status = 0;
  curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &status);
  ContentRange range;
  const bool has_range = ParseContentRange(s.fields.content_range, range);
  const int64_t bound = cfg_.SizeBound();
  if (status == 206) {
    if (!has_range || range.total <= 0 || range.first != 0) {
      outcome_.Fail(kHttpError, false, "http status 206 without a usable Content-Range");
      s.aborted = true;
      return false;
    }
    if (bound >= 0 && range.total > bound) {
      // Refused before a byte is written.
      outcome_.Fail(kLargerThanDeclared, false,
                    fmt::format("the server announces {} bytes, more than the declared {}", range.total,
                                cfg_.declared_size));
      s.aborted = true;
      return false;
    }
    total_ = range.total;
    etag_ = s.fields.etag;
    last_modified_ = s.fields.last_modified;
    probe_ranged_ = true;
    return true;
  }
  if (status == 200) {
    // The whole file in one answer: a part of the same file (its validators say so) is completed
    // from it; anything else starts afresh as one stream.
    if (!StartFill(s)) return StartStream(s);
    if (outcome_.failed()) {
      s.aborted = true;
      return false;
    }
    return true;
  }
  if (status == 416 && has_range && range.first < 0 && range.total == 0) {
    total_ = 0;
    mode_ = Mode::kEmpty;
    return true;
  }
  // Anything else, a redirect not followed among them, is not the file.
  outcome_.Fail(kHttpError, false, fmt::format("http status {}", status));
  s.aborted = true;
  return false;
}

bool Transfer::Impl::StartStream(Slot& s) {
  mode_ = Mode::kStream;
  curl_off_t length = -1;
  curl_easy_getinfo(s.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  total_ = length >= 0 ? length : -1;
  const int64_t bound = cfg_.SizeBound();
  if (bound >= 0 && total_ > bound) {
    outcome_.Fail(kLargerThanDeclared, false,
                  fmt::format("the server announces {} bytes, more than the declared {}", total_, cfg_.declared_size));
    s.aborted = true;
    return false;
  }
  if (!writer_->OpenStream()) {
    s.aborted = true;
    return false;
  }
  s.next_offset = s.gather.offset = 0;
  // Without a length the declared size is where the stream must end.
  s.end_offset = bound >= 0 ? bound : INT64_MAX;
  return true;
}

bool Transfer::Impl::StartFill(Slot& s) {
  curl_off_t length = -1;
  curl_easy_getinfo(s.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  const int64_t bound = cfg_.SizeBound();
  if (length <= 0 || (bound >= 0 && length > bound)) return false;
  // Only a validator that names the bytes (a strong ETag, or Last-Modified) makes it the same file.
  const bool strong_etag = !s.fields.etag.empty() && s.fields.etag.rfind("W/", 0) != 0;
  if (!strong_etag && s.fields.last_modified.empty()) return false;
  const IndexIdentity identity{cfg_.url, length, s.fields.etag, s.fields.last_modified};
  if (!LoadResumeIndex(writer_->files().index, identity)) return false;
  total_ = length;
  etag_ = s.fields.etag;
  last_modified_ = s.fields.last_modified;
  const int64_t count = cfg_.threads <= 1 ? 1 : int64_t{cfg_.threads} * kSlicesPerConnection;
  if (!writer_->OpenRanged(Identity(), count)) return true;  // failed: the outcome says why
  mode_ = Mode::kRanged;
  fill_ = true;
  fill_pos_ = 0;
  fill_claim_.reset();
  return true;
}

// The bytes of the whole file go to the slices that are not complete yet, in file order; what
// the part already holds is passed over.
std::size_t Transfer::Impl::Fill(Slot& s, const char* data, std::size_t length) {
  if (budget_.Over(SteadyClock::now())) {
    s.throttled = true;
    return CURL_WRITEFUNC_PAUSE;  // the same data comes again once released
  }
  const auto n = static_cast<int64_t>(length);
  if (n > total_ - fill_pos_) {
    outcome_.Fail(kSizeMismatch, false, "the server sends more than the announced size");
    s.aborted = true;
    return 0;
  }
  budget_.Take(n);
  std::size_t at = 0;
  while (at < length) {
    if (!fill_claim_ || fill_pos_ >= fill_claim_->end) {
      if (fill_claim_ && !EndFillSlice(s)) {
        s.aborted = true;
        return 0;
      }
      fill_claim_ = writer_->Claim();
      if (!fill_claim_) break;  // the part holds everything else
      s.gather.offset = fill_claim_->begin + fill_claim_->done;
    }
    const auto left = static_cast<int64_t>(length - at);
    const int64_t held_to = fill_claim_->begin + fill_claim_->done;
    if (fill_pos_ < held_to) {
      const int64_t skip = std::min(held_to - fill_pos_, left);
      fill_pos_ += skip;
      at += static_cast<std::size_t>(skip);
      continue;
    }
    const int64_t take = std::min(fill_claim_->end - fill_pos_, left);
    if (!writer_->Take(s.gather, fill_claim_->index, data + at, static_cast<std::size_t>(take))) {
      s.aborted = true;
      return 0;
    }
    fill_pos_ += take;
    at += static_cast<std::size_t>(take);
    budget_.CountReceived(take);
  }
  fill_pos_ += static_cast<int64_t>(length - at);
  return length;
}

// Writes what the slice being filled has gathered and ends its claim.
bool Transfer::Impl::EndFillSlice(Slot& s) {
  if (!fill_claim_) return true;
  const int index = fill_claim_->index;
  const bool written = writer_->Flush(s.gather, index);
  writer_->EndRequest(index, written, fill_claim_->done, !written);
  fill_claim_.reset();
  return written && !outcome_.failed();
}

bool Transfer::Impl::StartRanged() {
  const int64_t count = cfg_.threads <= 1 ? 1 : int64_t{cfg_.threads} * kSlicesPerConnection;
  if (!writer_->OpenRanged(Identity(), count)) return false;
  mode_ = Mode::kRanged;
  if (!etag_.empty() && etag_.rfind("W/", 0) != 0) {
    setup_.validator = etag_;
  } else {
    setup_.validator = last_modified_;
  }
  receive_ = std::make_unique<ReceiveSide>(setup_, *ctl_, outcome_, budget_, *writer_, total_, multi_);
  return receive_->Start(cfg_.threads);
}

std::size_t Transfer::Impl::OnData(Slot& s, const char* data, std::size_t length) {
  if (!s.checked && !CheckProbe(s)) return 0;
  if (outcome_.failed()) {
    s.aborted = true;
    return 0;
  }
  if (fill_) return Fill(s, data, length);
  if (mode_ != Mode::kStream) return length;  // the probe byte is fetched again by its slice
  return TakeReceived(s, data, length, kStreamSlice, outcome_, budget_, *writer_, kLargerThanDeclared);
}

void Transfer::Impl::HandleProbeDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    const CURLcode code = msg->data.result;
    curl_multi_remove_handle(multi_, msg->easy_handle);
    probe_->in_multi = false;
    OnProbeDone(*probe_, code);
  }
}

void Transfer::Impl::OnProbeDone(Slot& s, CURLcode code) {
  if (outcome_.failed()) return;
  if (code == CURLE_OK && !s.checked && !CheckProbe(s)) return;
  if (code != CURLE_OK) {
    // What a cut whole-file answer had filled is kept for the next try.
    if (fill_ && !s.aborted) EndFillSlice(s);
    if (!s.aborted && !outcome_.failed()) outcome_.Fail(MapCurl(code), false, curl_easy_strerror(code));
    return;
  }
  if (fill_) {
    if (EndFillSlice(s) && !writer_->AllComplete()) {
      outcome_.Fail(kSizeMismatch, false, fmt::format("the data received is not the announced {} bytes", total_));
    }
    return;
  }
  if (mode_ == Mode::kStream) {
    if (!writer_->Flush(s.gather, kStreamSlice)) return;
    // A body without a length ends when the server closes the connection, which is also how a
    // cut one ends: short of the declared size it is a failed try, not the file.
    const int64_t declared = cfg_.declared_size;
    if (total_ < 0 && declared >= 0 && writer_->stream_written() < declared) {
      outcome_.Fail(kNetworkError, false,
                    fmt::format("the connection ended before the declared {} bytes", declared));
      return;
    }
    stream_done_ = true;
  } else if (mode_ == Mode::kProbe && probe_ranged_) {
    StartRanged();
  }
}

void Transfer::Impl::ApplyProbePause(bool paused) {
  if (paused == probe_paused_) return;
  probe_paused_ = paused;
  if (probe_ && probe_->in_multi) {
    probe_->throttled = false;
    if (paused && mode_ == Mode::kStream) writer_->Flush(probe_->gather, kStreamSlice);
    if (paused && fill_ && fill_claim_) writer_->Flush(probe_->gather, fill_claim_->index);
    curl_easy_pause(probe_->easy, paused ? CURLPAUSE_ALL : CURLPAUSE_CONT);
  }
}

Result Transfer::Impl::Loop() {
  auto now = SteadyClock::now();
  auto next_progress = now + cfg_.progress_interval;
  auto next_speed = now + cfg_.speed_interval;
  auto window_start = now;
  auto next_index_save = now + kIndexSaveInterval;
  bool paused_seen = false;
  for (;;) {
    if (ctl_->stop) return kStopped;
    if (auto f = outcome_.Failure()) return *f;
    const bool paused = ctl_->paused();
    ApplyProbePause(paused);
    if (paused != paused_seen) {
      paused_seen = paused;
      if (!paused) {
        budget_.Restart(SteadyClock::now());
        window_start = SteadyClock::now();
        budget_.ResetWindow();
        next_speed = window_start + cfg_.speed_interval;
      }
    }
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) return kUnknownError;
    HandleProbeDone();
    if (auto f = outcome_.Failure()) return *f;
    if (mode_ == Mode::kEmpty) return kSuccess;
    if (mode_ == Mode::kStream && stream_done_) return kSuccess;
    if (mode_ == Mode::kRanged && writer_->AllComplete()) return kSuccess;

    now = SteadyClock::now();
    if (mode_ == Mode::kRanged && now >= next_index_save) {
      if (!writer_->SaveIfBehind()) return Failed();
      next_index_save = now + kIndexSaveInterval;
    }
    if (now >= next_progress) {
      if (mode_ != Mode::kProbe) CallGuarded(cfg_.on_progress, ReportedTotal(), Downloaded());
      next_progress = SteadyClock::now() + cfg_.progress_interval;
    }
    now = SteadyClock::now();
    if (paused_seen || ctl_->paused()) {
      next_speed = now + cfg_.speed_interval;
    } else if (now >= next_speed) {
      const auto ms = std::chrono::duration_cast<milliseconds>(now - window_start).count();
      const int64_t speed = ms > 0 ? budget_.TakeWindow() * 1000 / ms : 0;
      window_start = now;
      CallGuarded(cfg_.on_speed, speed);
      next_speed = SteadyClock::now() + cfg_.speed_interval;
    }
    if (ctl_->stop) return kStopped;

    now = SteadyClock::now();
    auto wait = std::min({next_progress - now, next_speed - now, next_index_save - now,
                          std::chrono::duration_cast<SteadyClock::duration>(kMaxPollWait)});
    if (probe_) {
      Slot* probe[1] = {probe_.get()};
      ReleaseThrottled(probe, probe_paused_, budget_, now, wait);
    }
    const int wait_ms = static_cast<int>(
        std::chrono::ceil<milliseconds>(std::max(wait, SteadyClock::duration::zero())).count());
    curl_multi_poll(multi_, nullptr, 0, std::max(wait_ms, 0), nullptr);
  }
}

void Transfer::Impl::Cleanup() {
  receive_.reset();
  if (probe_) {
    if (probe_->in_multi && multi_) curl_multi_remove_handle(multi_, probe_->easy);
    probe_.reset();
  }
  if (multi_) {
    ctl_->Detach(multi_);
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }
  writer_.reset();
  if (setup_.trust) X509_STORE_free(setup_.trust);
  setup_.trust = nullptr;
}

Result Transfer::Impl::Finish(Result r) {
  // Connections first: nothing may write into the file after this point.
  if (receive_) receive_->Stop();
  if (probe_ && probe_->in_multi) {
    curl_multi_remove_handle(multi_, probe_->easy);
    probe_->in_multi = false;
  }
  // A receive thread may have failed while the transfer was ending.
  if (r == kSuccess || r == kStopped) {
    if (auto f = outcome_.Failure()) r = *f;
  }
  if (r == kSuccess && writer_ && writer_->taken_from_peer()) {
    // The target is the file the transfer waited for: nothing of this transfer's is written.
    ctl_->file_error = 0;
    ctl_->SetCause({});
    Cleanup();
    return kSuccess;
  }
  if (mode_ == Mode::kEmpty && r == kSuccess && !writer_->OpenEmpty()) r = Failed();
  // The words for a failure that is not the outcome's first one.
  std::string cause;
  if (r == kSuccess) {
    r = writer_->CheckComplete(total_, mode_ == Mode::kStream);
    if (r == kSizeMismatch) {
      cause = total_ >= 0 ? fmt::format("the data received is not the announced {} bytes", total_)
                          : std::string("the data received is incomplete");
    }
  }
  if (writer_ && r != kSuccess) {
    if (mode_ == Mode::kRanged && !outcome_.drop_files()) {
      writer_->SaveIndex();
    } else if (mode_ == Mode::kRanged || mode_ == Mode::kStream) {
      // A changed or oversized file is of no use; a stream cannot resume.
      writer_->Discard();
    }
  }
  if (writer_) {
    if (const int error = writer_->Close(); error != 0 && r == kSuccess) {
      ctl_->file_error = error;
      r = LocalFailure(error);
      cause = std::strerror(error);
    }
  }
  if (r == kSuccess) {
    if (const int error = writer_->Commit(target_); error != 0) {
      ctl_->file_error = error;
      r = LocalFailure(error);
      cause = std::strerror(error);
    } else {
      const int64_t size = mode_ == Mode::kStream ? writer_->stream_written() : std::max<int64_t>(total_, 0);
      CallGuarded(cfg_.on_progress, size, size);
    }
  }
  if (r != kFileError && r != kLocalWriteError) ctl_->file_error = 0;
  if (r == kSuccess) {
    ctl_->SetCause({});
  } else if (outcome_.Failure() != std::optional<Result>(r)) {
    ctl_->SetCause(cause.empty() ? std::string(ResultText(r)) : cause);
  }
  Cleanup();
  return r;
}

Transfer::Transfer(Config config, std::shared_ptr<Control> control)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(control))) {}

Transfer::~Transfer() = default;

Result Transfer::Run() { return impl_->Run(); }

}  // namespace teemo
