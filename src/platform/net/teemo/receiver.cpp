#include "platform/net/teemo/receiver.h"

#include <sys/socket.h>

#include <string_view>

#include <fmt/format.h>

#include "platform/net/tls.h"

namespace teemo {

namespace {

constexpr long kReceiveBufferSize = 512 * 1024;
// Connections are spread over receive threads, each with its own multi handle.
constexpr int kConnectionsPerThread = 2;
constexpr int kMaxReceiveThreads = 4;
constexpr std::chrono::milliseconds kMaxPollWait{50};
// A receive thread reads again without polling while its connections keep delivering (a TLS
// connection hands over one record per read), at most this many times in a row.
constexpr int kMaxDrainRounds = 64;

curl_socket_t OpenSocketCloexec(void*, curlsocktype, struct curl_sockaddr* address) {
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// libcurl is C: nothing may unwind through it. A callback that cannot go on (an allocation
// failed) fails the transfer and makes libcurl end the request.
size_t WriteThunk(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Slot*>(user);
  try {
    return s->owner->OnData(*s, data, size * n);
  } catch (...) {
    s->outcome->Fail(kInitFailed);
    s->aborted = true;
    return 0;
  }
}

size_t HeaderThunk(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Slot*>(user);
  try {
    ReadHeaderLine(std::string_view(data, size * n), s->fields);
    return size * n;
  } catch (...) {
    s->outcome->Fail(kInitFailed);
    s->aborted = true;
    return 0;
  }
}

bool SetupEasy(const ConnectionSetup& setup, Slot& s) {
  const Config& cfg = *setup.config;
  CURL* e = s.easy;
  platform::ApplyCurlTransportSafety(e, cfg.url);
  if (setup.trust) platform::UseCurlTrustStore(e, setup.trust);
  if (cfg.connect_timeout_ms >= 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(cfg.connect_timeout_ms));
  }
  if (cfg.low_speed_limit >= 0 && cfg.low_speed_time_s >= 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(cfg.low_speed_limit));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, platform::CurlLowSpeedTime(cfg.low_speed_time_s));
  }
  curl_easy_setopt(e, CURLOPT_URL, cfg.url.c_str());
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
  // A slice must come from the same file the probe saw; a changed file answers 200 instead.
  if (!s.probe && !setup.validator.empty()) {
    s.headers = curl_slist_append(nullptr, ("If-Range: " + setup.validator).c_str());
    if (!s.headers) return false;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.headers);
  }
  return true;
}

}  // namespace

Slot::~Slot() {
  if (easy) curl_easy_cleanup(easy);
  if (headers) curl_slist_free_all(headers);
}

void Slot::ResetRequest() {
  checked = aborted = false;
  done_at_start = next_offset = end_offset = 0;
  fields.Clear();
  error[0] = 0;
  gather.bytes.clear();
}

std::unique_ptr<Slot> NewSlot(const ConnectionSetup& setup, SlotOwner* owner, Outcome* outcome,
                              Receiver* receiver, bool probe) {
  auto s = std::make_unique<Slot>();
  s->owner = owner;
  s->outcome = outcome;
  s->probe = probe;
  s->receiver = receiver;
  s->easy = curl_easy_init();
  if (!s->easy || !SetupEasy(setup, *s)) return nullptr;
  return s;
}

std::size_t TakeReceived(Slot& s, const char* data, std::size_t length, int slice,
                         Outcome& outcome, SpeedBudget& budget, PartWriter& writer, Result overrun) {
  if (outcome.failed()) {
    s.aborted = true;
    return 0;
  }
  if (budget.Over(SteadyClock::now())) {
    s.throttled = true;
    return CURL_WRITEFUNC_PAUSE;  // the same data comes again once released
  }
  const auto n = static_cast<int64_t>(length);
  // Bytes past the end are neither written nor counted.
  if (n > s.end_offset - s.next_offset) {
    outcome.Fail(overrun, true,
                 overrun == kLargerThanDeclared
                     ? fmt::format("the server sends more than the declared size and its {} bytes of slack",
                                   kDeclaredSizeSlack)
                     : std::string("the server sends more than the range asked for"));
    s.aborted = true;
    return 0;
  }
  budget.Take(n);
  if (s.receiver) s.receiver->received += n;
  if (!writer.Take(s.gather, slice, data, length)) {
    s.aborted = true;
    return 0;
  }
  s.next_offset += n;
  budget.CountReceived(n);
  return length;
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
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY: return kInitFailed;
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

// ---- the receive threads ----

bool ReceiveSide::Start(int connections) {
  connections = std::max(1, connections);
  const int count = std::clamp((connections + kConnectionsPerThread - 1) / kConnectionsPerThread, 1,
                               kMaxReceiveThreads);
  try {
    for (int i = 0; i < count; ++i) {
      auto rx = std::make_unique<Receiver>();
      rx->quota = connections / count + (i < connections % count ? 1 : 0);
      rx->multi = curl_multi_init();
      if (!rx->multi) {
        outcome_.Fail(kInitFailed);
        return false;
      }
      // One connection per request: never multiplex slices onto one HTTP/2 connection.
      curl_multi_setopt(rx->multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
      ctl_.Attach(rx->multi);
      receivers_.push_back(std::move(rx));
    }
    for (auto& rx : receivers_) {
      Receiver* r = rx.get();
      rx->thread = std::thread([this, r] {
        try {
          Receive(*r);
        } catch (...) {
          outcome_.Fail(kInitFailed);  // an allocation failed: the transfer cannot go on
        }
        curl_multi_wakeup(transfer_multi_);
      });
    }
  } catch (...) {
    outcome_.Fail(kInitFailed);
    return false;
  }
  return true;
}

void ReceiveSide::Stop() {
  quit_ = true;
  ctl_.Wake();
  for (auto& rx : receivers_) {
    if (rx->thread.joinable()) rx->thread.join();
  }
  for (auto& rx : receivers_) {
    for (auto& s : rx->slots) {
      if (s->in_multi) curl_multi_remove_handle(rx->multi, s->easy);
    }
    rx->slots.clear();
    if (rx->multi) {
      ctl_.Detach(rx->multi);
      curl_multi_cleanup(rx->multi);
      rx->multi = nullptr;
    }
  }
  receivers_.clear();
}

void ReceiveSide::Receive(Receiver& rx) {
  int drained = 0;
  while (!quit_ && !ctl_.stop && !outcome_.failed()) {
    const bool paused = ctl_.paused();
    if (paused != rx.paused_applied) ApplyPause(rx, paused);
    const int64_t before = rx.received;
    int running = 0;
    if (curl_multi_perform(rx.multi, &running) != CURLM_OK) {
      outcome_.Fail(kUnknownError);
      break;
    }
    ReceiveDone(rx);
    if (outcome_.failed()) break;
    AssignSlices(rx);
    if (outcome_.failed()) break;
    // Every ready connection is drained before the thread polls again.
    if (rx.received != before && ++drained < kMaxDrainRounds) continue;
    drained = 0;
    SteadyClock::duration wait = kMaxPollWait;
    ReleaseThrottled(rx.slots, rx.paused_applied, budget_, SteadyClock::now(), wait);
    const int wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                             std::max(wait, SteadyClock::duration::zero()))
                                             .count());
    curl_multi_poll(rx.multi, nullptr, 0, wait_ms, nullptr);
  }
  // What was received in good order is kept (a stop resumes from it); after a failure the
  // index is either dropped or saved as it stands.
  if (!outcome_.failed()) {
    for (auto& s : rx.slots) {
      if (s->slice >= 0) writer_.Flush(s->gather, s->slice);
    }
  }
}

void ReceiveSide::ReceiveDone(Receiver& rx) {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(rx.multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode code = msg->data.result;
    Slot* s = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&s));
    curl_multi_remove_handle(rx.multi, easy);
    if (!s) continue;
    s->in_multi = false;
    OnSliceDone(*s, code);
  }
}

void ReceiveSide::OnSliceDone(Slot& s, CURLcode code) {
  const int slice = s.slice;
  // A dropped connection's data up to the drop is good: it is written before the slice is asked
  // again from where it stands.
  if (!s.aborted && !outcome_.failed()) writer_.Flush(s.gather, slice);
  s.slice = -1;
  if (code == CURLE_OK && !s.checked && !outcome_.failed()) CheckResponse(s);
  // A request that could not get memory is no network fault: asking again cannot help now.
  if (MapCurl(code) == kInitFailed) outcome_.Fail(kInitFailed);
  switch (writer_.EndRequest(slice, code == CURLE_OK, s.done_at_start, s.aborted)) {
    case RequestEnd::kComplete:
      writer_.SaveIndex();
      curl_multi_wakeup(transfer_multi_);  // the transfer may be done
      break;
    case RequestEnd::kTooManyErrors:
      outcome_.Fail(code == CURLE_OK ? kNetworkError : MapCurl(code), false,
                    code == CURLE_OK ? std::string("the connection ended before its range was complete")
                                     : std::string(curl_easy_strerror(code)));
      break;
    case RequestEnd::kAskAgain:
    case RequestEnd::kFailed: break;
  }
}

std::size_t ReceiveSide::OnData(Slot& s, const char* data, std::size_t length) {
  if (!s.checked && !CheckResponse(s)) return 0;
  return TakeReceived(s, data, length, s.slice, outcome_, budget_, writer_, kSizeMismatch);
}

bool ReceiveSide::CheckResponse(Slot& s) {
  s.checked = true;
  long status = 0;
  curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &status);
  ContentRange range;
  const bool has_range = ParseContentRange(s.fields.content_range, range);
  if (status != 206) {
    // 200 (the If-Range validator no longer matches) or 416 (the file shrank): the file changed.
    const bool changed = status == 200 || status == 416;
    outcome_.Fail(changed ? kRemoteChanged : kHttpError, changed,
                  changed ? fmt::format("the file changed on the server (http status {} to a range)", status)
                          : fmt::format("http status {}", status));
    s.aborted = true;
    return false;
  }
  if (!has_range || range.first != s.next_offset || range.last >= s.end_offset ||
      range.total != total_) {
    outcome_.Fail(kRemoteChanged, true, "a range answer that does not fit the range asked for");
    s.aborted = true;
    return false;
  }
  // The answer holds what its Content-Range names, which may end before the slice does.
  s.end_offset = range.last + 1;
  return true;
}

void ReceiveSide::AssignSlices(Receiver& rx) {
  if (rx.paused_applied || outcome_.failed()) return;
  for (;;) {
    // An idle connection of this thread, or a new one within its quota.
    Slot* s = nullptr;
    for (auto& up : rx.slots) {
      if (!up->in_multi) {
        s = up.get();
        break;
      }
    }
    if (!s && static_cast<int>(rx.slots.size()) >= rx.quota) return;
    const std::optional<SliceClaim> claim = writer_.Claim();
    if (!claim) return;
    if (!s) {
      if (auto fresh = NewSlot(setup_, this, &outcome_, &rx, false)) {
        rx.slots.push_back(std::move(fresh));
        s = rx.slots.back().get();
      }
    }
    bool added = false;
    if (s) {
      s->ResetRequest();
      s->throttled = false;
      s->slice = claim->index;
      s->done_at_start = claim->done;
      s->next_offset = s->gather.offset = claim->begin + claim->done;
      s->end_offset = claim->end;
      const std::string range = fmt::format("{}-{}", claim->begin + claim->done, claim->end - 1);
      curl_easy_setopt(s->easy, CURLOPT_RANGE, range.c_str());
      added = curl_multi_add_handle(rx.multi, s->easy) == CURLM_OK;
      if (added) {
        s->in_multi = true;
      } else {
        s->slice = -1;
      }
    }
    if (!added) {
      // A connection that cannot be made ends the transfer now, not after the others.
      writer_.Unclaim(claim->index);
      outcome_.Fail(kInitFailed);
      return;
    }
  }
}

void ReceiveSide::ApplyPause(Receiver& rx, bool paused) {
  rx.paused_applied = paused;
  for (auto& s : rx.slots) {
    if (!s->in_multi) continue;
    s->throttled = false;
    // Held bytes are written at once, so what a paused transfer reports stands still.
    if (paused && !s->aborted && !outcome_.failed()) writer_.Flush(s->gather, s->slice);
    curl_easy_pause(s->easy, paused ? CURLPAUSE_ALL : CURLPAUSE_CONT);
  }
}

}  // namespace teemo
