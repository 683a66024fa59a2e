/*
 * Turns one analytics event into a framed packet and carries it to the collector in a single TCP
 * exchange. VantorRequest builds its body once at construction and picks its uploader from the
 * stored configuration's transport. Run reads the collector address from settings, fills
 * UploadLimits from its RunHost and posts its verdict back through it. TcpUploader::Upload
 * resolves the name, connects without blocking, sends the whole body, half-closes the socket, then
 * reads the answer until the collector closes. Each of its waits goes through WaitForSocket or the
 * lookup's condition variable, so the deadline and the abandon check bound all of them.
 * HandleResponse accepts only a decoded verdict other than -1.
 */
#include "report/request.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <string>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/base/fd_io.h"
#include "platform/files/root.h"
#include "platform/files/settings.h"
#include "report/upload_packet.h"
#include "report/utils/log/log.h"
#include "report/vantor_config.h"

namespace {

constexpr const char* kDefaultCollectorHost = "collector.quorvas.example";
// Requested for both the send and the receive buffer before connecting; a failed setsockopt is
// ignored and the connect goes on.
constexpr int kSocketBufferSize = 65536;
// Used only when the upload deadline setting is absent.
constexpr std::chrono::milliseconds kDefaultUploadDeadline{15000};
// How often a wait looks whether its upload was abandoned.
constexpr int64_t kAbandonLookMs = 100;

using SteadyClock = std::chrono::steady_clock;

// kError comes only from a failed poll; Upload treats every result other than kReady as the end of
// its exchange.
enum class WaitResult { kReady, kTimedOut, kAbandoned, kError };

// Waits until the socket is ready for `events`, at most until `until`, looking every 100 ms
// whether the upload was abandoned.
WaitResult WaitForSocket(int fd, short events, SteadyClock::time_point until,
                         const std::function<bool()>& abandoned) {
  // Each pass polls for at most 100 ms, so abandonment is seen within one slice; with 250 ms left
  // the polls wait 100, 100, then 50 ms.
  while (true) {
    if (abandoned && abandoned()) return WaitResult::kAbandoned;
    const auto now = SteadyClock::now();
    if (now >= until) return WaitResult::kTimedOut;
    // Rounding up keeps a remainder such as 0.4 ms as a 1 ms poll instead of a 0 ms poll that
    // would return at once and spin.
    const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    // An error or hang-up also counts as ready: the next socket call reports it. A signal that
    // interrupts the wait counts as no event: the time left is worked out again.
    pollfd wanted{fd, events, 0};
    const int ready = platform::PollStep(&wanted, 1, static_cast<int>(std::min(left, kAbandonLookMs)));
    if (ready > 0) return WaitResult::kReady;
    if (ready < 0) return WaitResult::kError;
  }
}

// The Windows Sockets error a failed receive reports.
int WsaErrorFromErrno(int err) {
  // Maps the errno of a failed receive to a number in the Windows Sockets range for the log; an
  // unlisted errno is offset by 10000, so errno 32 logs as 10032.
  switch (err) {
    case EAGAIN: return 10060;  // WSAETIMEDOUT
    case ECONNRESET: return 10054;
    case ECONNABORTED: return 10053;
    case ENOTCONN: return 10057;
    case ENETDOWN: return 10050;
    case EINTR: return 10004;
    default: return 10000 + err;
  }
}

// The collector's address. A literal address needs no lookup. A name is looked up on a thread of
// its own, so that the upload's deadline and abandonment bound the lookup too: a resolver that
// never answers is left behind, and the lookup's shared state is freed by whichever side ends last
// (glibc's own time-outs end the lookup in the end).
bool ResolveIpv4(const std::string& host, uint16_t port, sockaddr_in& address, SteadyClock::time_point until,
                 const std::function<bool()>& abandoned) {
  // Family and port are set before either path, so both the literal and the looked-up address
  // return with them.
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // A dotted IPv4 literal is parsed in place and needs no thread and no wait.
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1) return true;

  // Shared by the waiter and the lookup thread; the shared pointer keeps it alive for the thread
  // after this function has returned on a deadline or abandonment.
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool found = false;
    in_addr found_address{};
  };
  const auto lookup = std::make_shared<Lookup>();
  try {
    // The host is captured by value because the caller's string may be gone by the time a slow
    // resolver answers.
    std::thread([lookup, host] {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      const bool ok = getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found;
      std::lock_guard<std::mutex> lock(lookup->mutex);
      // Only the first IPv4 result is used.
      if (ok) lookup->found_address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
      if (found) freeaddrinfo(found);
      lookup->found = ok;
      lookup->done = true;
      lookup->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // Starting the thread throws when the system cannot create one; the upload then fails like an
    // unresolved name.
    VLOG_FN(3, "SocketUploader::Upload") << "no thread for the name lookup";
    return false;
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  // done is tested again after every wake, since wait_for also returns at the end of its slice or
  // spuriously.
  while (!lookup->done) {
    if (abandoned && abandoned()) {
      VLOG_FN(3, "SocketUploader::Upload") << "upload abandoned during the name lookup";
      return false;
    }
    const auto now = SteadyClock::now();
    if (now >= until) {
      VLOG_FN(3, "SocketUploader::Upload") << "upload deadline passed during the name lookup";
      return false;
    }
    const SteadyClock::duration slice = std::chrono::milliseconds(kAbandonLookMs);
    // Waits the smaller of the time left and 100 ms.
    lookup->done_cv.wait_for(lock, std::min<SteadyClock::duration>(until - now, slice));
  }
  if (!lookup->found) return false;
  address.sin_addr = lookup->found_address;
  return true;
}

// Switches O_NONBLOCK alone and keeps the socket's other status flags.
bool SetBlocking(int fd, bool blocking) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

}  // namespace

// ---- Uploaders ----------------------------------------------------------------------------

bool TcpUploader::Connect(Connection& connection, const sockaddr_in& address) {
  // connect_error stays 0 when the connect fails only by waiting too long, which Upload reports as
  // no answer in time.
  connection.connect_error = 0;
  connection.socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (connection.socket < 0) {
    // Falls back to EIO when errno is 0, so a failed socket call always carries a nonzero cause.
    connection.connect_error = errno != 0 ? errno : EIO;
    return false;
  }
  const int size = kSocketBufferSize;
  setsockopt(connection.socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(connection.socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  timeval timeout{};
  // 3000 ms becomes 3 s and 0 µs; 500 ms becomes 0 s and 500000 µs.
  timeout.tv_sec = connection.receive_timeout_ms / 1000;
  timeout.tv_usec = (connection.receive_timeout_ms % 1000) * 1000;
  setsockopt(connection.socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  // The connect is started without blocking so that its wait is bounded by the connect wait, the
  // deadline and the abandon check rather than the system's own connect time-out.
  if (!SetBlocking(connection.socket, false)) {
    connection.connect_error = errno != 0 ? errno : EIO;
    Close(connection);
    return false;
  }
  int rc = ::connect(connection.socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  if (rc != 0 && errno != EINPROGRESS) {
    connection.connect_error = errno;
    Close(connection);
    return false;
  }
  // Blocking mode comes back before the wait; the later send and recv calls ask for no blocking
  // through MSG_DONTWAIT themselves.
  if (!SetBlocking(connection.socket, true)) {
    connection.connect_error = errno != 0 ? errno : EIO;
    Close(connection);
    return false;
  }
  if (rc != 0) {
    // The connect wait ends at the earlier of connect_wait_us from now and the whole upload's
    // deadline.
    const auto until = std::min(connection.deadline,
                                SteadyClock::now() + std::chrono::microseconds(connection.connect_wait_us));
    const WaitResult ready = WaitForSocket(connection.socket, POLLOUT, until, connection.abandoned);
    int error = 0;
    socklen_t length = sizeof(error);
    // A refused connect also shows as writable: the socket's error tells.
    if (ready != WaitResult::kReady ||
        getsockopt(connection.socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      // Only a socket that became ready has an error worth keeping; a timeout or abandonment
      // leaves connect_error at 0.
      if (ready == WaitResult::kReady) connection.connect_error = error != 0 ? error : EIO;
      Close(connection);
      return false;
    }
  }
  connection.connected = true;
  return true;
}

void TcpUploader::Close(Connection& connection) {
  // A second call does nothing, since the socket is set to -1 once closed.
  if (connection.socket >= 0) ::close(connection.socket);
  connection.socket = -1;
  connection.connected = false;
}

bool TcpUploader::Upload(const std::string& host, uint16_t port, const std::string& body,
                         std::string& answer, const UploadLimits& limits) {
  Connection connection;
  // A running transport gets 3 s to connect and 3 s per receive; a stopping one gets 0.5 s for
  // each.
  if (limits.transport_running) {
    connection.connect_wait_us = 3000000;
    connection.receive_timeout_ms = 3000;
  } else {
    connection.connect_wait_us = 500000;
    connection.receive_timeout_ms = 500;
  }
  // The deadline counts from here, so the name lookup spends from the same budget as connect, send
  // and receive.
  connection.deadline = SteadyClock::now() + limits.deadline;
  connection.abandoned = limits.abandoned;
  const auto note = [&limits](std::string cause) {
    if (limits.failure) *limits.failure = std::move(cause);
  };
  // The system's text for the errno a socket call left.
  const auto system_text = [] { return std::string(std::strerror(errno != 0 ? errno : EIO)); };
  sockaddr_in address{};
  // errno is cleared so that the text of a later failure comes from this call and not from an
  // older one.
  errno = 0;
  if (!ResolveIpv4(host, port, address, connection.deadline, connection.abandoned)) {
    note("the collector's name does not resolve in time");
    return false;
  }
  errno = 0;
  if (!Connect(connection, address)) {
    note("connect failed: " + (connection.connect_error != 0 ? std::string(std::strerror(connection.connect_error))
                                                             : std::string("no answer in time")));
    return false;
  }
  // An empty body is refused only after connecting, so the open connection is closed here.
  if (body.empty() || !connection.connected) {
    note("nothing to send");
    Close(connection);
    return false;
  }
  // Every wait ends at the deadline or when the upload is abandoned; each ending fails the upload.
  auto fail = [&](const char* cause) {
    VLOG_FN(3, "SocketUploader::Upload") << cause;
    note(cause);
    answer.clear();
    Close(connection);
    return false;
  };
  auto wait_failure = [](WaitResult result) {
    return result == WaitResult::kAbandoned ? "upload abandoned: the transport stops"
                                            : "upload deadline passed";
  };
  // send may take part of the body; the loop resumes at sent, so 70000 bytes with 65536 taken
  // first go on from byte 65536.
  size_t sent = 0;
  while (sent < body.size()) {
    const WaitResult ready = WaitForSocket(connection.socket, POLLOUT, connection.deadline, connection.abandoned);
    if (ready != WaitResult::kReady) return fail(wait_failure(ready));
    const ssize_t n =
        ::send(connection.socket, body.data() + sent, body.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    // When RetryWhenReady accepts the errno, the loop goes back to waiting for the socket to
    // become writable.
    if (n < 0 && platform::RetryWhenReady(errno)) continue;
    if (n <= 0) {
      // A send that returns 0 is taken as the collector having closed the connection.
      note("send failed: " + (n < 0 ? system_text() : std::string("the connection was closed")));
      Close(connection);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  ::shutdown(connection.socket, SHUT_WR);
  // After the write side is shut down, the answer is read in pieces of at most 512 bytes until the
  // collector closes its side.
  char buffer[512];
  while (true) {
    // Each receive waits at most the receive time-out, and none past the deadline.
    const auto receive_until =
        std::min(connection.deadline, SteadyClock::now() + std::chrono::milliseconds(connection.receive_timeout_ms));
    const WaitResult ready = WaitForSocket(connection.socket, POLLIN, receive_until, connection.abandoned);
    if (ready == WaitResult::kAbandoned) return fail(wait_failure(ready));
    // A timeout that reached the deadline fails as a passed deadline; one that only used up the
    // receive time-out falls through with EAGAIN and fails with the receive time-out text.
    if (ready == WaitResult::kTimedOut && receive_until >= connection.deadline) return fail(wait_failure(ready));
    ssize_t n = -1;
    if (ready == WaitResult::kReady) {
      n = ::recv(connection.socket, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n < 0 && platform::RetryWhenReady(errno)) continue;
    } else if (ready == WaitResult::kTimedOut) {
      errno = EAGAIN;  // the receive time-out
    }
    if (n > 0) {
      // The size is checked before appending, so the answer never grows past kMaxFrameSize.
      if (answer.size() + static_cast<size_t>(n) > kMaxFrameSize) {
        return fail("answer longer than the largest frame");
      }
      answer.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // A zero-byte receive means the collector closed the connection: the answer is complete, and
    // it may be empty.
    if (n == 0) break;
    const int error = WsaErrorFromErrno(errno);
    VLOG_FN(3, "SocketUploader::Upload") << "recv failed with error: " << error;
    note(errno == EAGAIN ? std::string("no answer within the receive time-out") : "receive failed: " + system_text());
    answer.clear();
    Close(connection);
    return false;
  }
  Close(connection);
  return true;
}

bool HttpUploader::Upload(const std::string&, uint16_t, const std::string&, std::string&,
                          const UploadLimits& limits) {
  // Sets its cause and fails without touching the network or the answer.
  if (limits.failure) *limits.failure = "the configured transport is not TCP";
  return false;
}

std::chrono::milliseconds ConfiguredUploadDeadline() {
  // The whole-number setting when present, else 15000 ms.
  return std::chrono::milliseconds(
      platform::WholeSetting("/analytics/upload_deadline_ms").value_or(kDefaultUploadDeadline.count()));
}

CollectorAddress CollectorAddress::FromSettings() {
  CollectorAddress address;
  // The default host stays when the setting is not an object or its host is missing, not a string
  // or empty.
  address.host = kDefaultCollectorHost;
  const nlohmann::json setting = platform::CheckedSetting("/analytics/collector");
  if (setting.is_object()) {
    auto host = setting.find("host");
    if (host != setting.end() && host->is_string() && !host->get<std::string>().empty()) {
      address.host = host->get<std::string>();
    }
    // Read as the settings check reads it (1 to 65535).
    if (const std::optional<int64_t> port = platform::WholeSetting("/analytics/collector/port")) {
      // The port is read only when the collector setting is an object; otherwise it stays 8081.
      address.port = static_cast<uint16_t>(*port);
    }
  }
  return address;
}

// ---- VantorRequest ------------------------------------------------------------------------

VantorRequest::VantorRequest(const std::string& code, const Params& parameters)
    : event_code(code), params(parameters) {
  // Transport 1 selects TCP; every other value gets the uploader that always fails.
  if (StoredVantorConfig().transport == 1) {
    uploader = std::make_shared<TcpUploader>();
  } else {
    uploader = std::make_shared<HttpUploader>();
  }
  BuildBody();
}

void VantorRequest::BuildBody() {
  oversize = 0;
  // At most three attempts; an exception counts as a failed attempt and the next one starts over.
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      if (BuildRequestBody(event_code, params, body, &oversize)) return;
      // A nonzero oversize means the encoded event exceeds one frame, so another attempt cannot
      // succeed.
      if (oversize != 0) break;  // no attempt can make it fit
    } catch (const std::exception& e) {
      try {
        VLOG_FN(3, "VantorRequest::BuildBody") << "building the packet failed: " << e.what();
      } catch (...) {
        // Not even the log line could be made; the attempt failed all the same.
      }
    }
  }
  // Reached after every attempt failed or on oversize; the empty body makes Run post a failure
  // without uploading.
  body.clear();
}

void VantorRequest::Run(RunHost& transport) {
  // The shared pointer keeps the request alive while it posts its verdict, even when the host
  // drops its own reference.
  std::shared_ptr<VantorRequest> self = shared_from_this();
  try {
    // The count grows before any upload, so each log line of this run carries this run's number.
    ++report_count;
    failure.clear();
    if (body.empty()) {
      failure = oversize != 0 ? "the event is too large for one upload" : "the event could not be encoded";
      utils::LogRequest("Run_Request: [valid]", event_code, params, report_count);
      transport.PostFailure(self);
      return;
    }
    utils::LogRequest("Run_Request", event_code, params, report_count);
    const CollectorAddress collector = CollectorAddress::FromSettings();
    UploadLimits limits;
    limits.transport_running = transport.transport_running();
    // Captures the host by reference; it is called only inside Upload, which ends before Run
    // returns.
    limits.abandoned = [&transport] { return transport.uploads_abandoned(); };
    // Upload writes its cause straight into this request's failure text.
    limits.failure = &failure;
    std::string answer;
    if (!uploader || !uploader->Upload(collector.host, collector.port, body, answer, limits)) {
      // A null uploader or one that left no cause still gets a text for the transport's log.
      if (failure.empty()) failure = "the upload failed";
      utils::LogRequest("DoRequest_Failed", event_code, params, report_count);
      transport.PostFailure(self);
      return;
    }
    if (HandleResponse(answer)) {
      transport.PostSuccess(self);
    } else {
      transport.PostFailure(self);
    }
  } catch (...) {
    // An exception after a cause was set keeps that cause; otherwise a generic one is given.
    if (failure.empty()) failure = "the run failed";
    try {
      transport.PostFailure(self);
    } catch (...) {
      // The verdict could not be posted; the worker goes on (see WorkerPool).
    }
  }
}

bool VantorRequest::HandleResponse(const std::string& answer) {
  // Only a verdict read from the collector's answer delivers the event: an answer that is missing,
  // cannot be opened (the collector could not read the request, or sealed it with another key) or
  // holds no verdict leaves the event stored for a later upload.
  if (answer.empty()) {
    utils::LogRequest("Reponse_Empty", event_code, params, report_count);
    failure = "the collector sent no answer";
    return false;
  }
  // The outer frame is parsed first; its body holds the encoded detail that carries the verdict.
  SocketResponsePackagePtr outer = ParseSocketResponsePackage(answer.data(), answer.size());
  ResponsePackagePtr response;
  if (outer) {
    response = DecodeResponseDetail(
        std::string_view(reinterpret_cast<const char*>(outer->body->data), outer->body->length));
  }
  if (!response) {
    utils::LogRequest("Reponse_Parse_Failed", event_code, params, report_count);
    failure = "the collector's answer holds no verdict that can be read";
    return false;
  }
  // -1 is the only result read as a refusal; any other value counts as delivered.
  if (response->result == -1) {
    failure = "the collector answered result -1";
    return false;
  }
  return true;
}

std::shared_ptr<VantorRequest> MakeVantorRequest(const std::string& event_code,
                                                 const VantorRequest::Params& params) {
  return std::make_shared<VantorRequest>(event_code, params);
}
