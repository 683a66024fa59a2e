#include "platform/net/winhttp.h"

#include <arpa/inet.h>
#include <fnmatch.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/base/deadline.h"
#include "platform/base/fd_io.h"
#include "platform/files/root.h"
#include "platform/files/safe_path.h"
#include "platform/files/settings.h"
#include "platform/base/text.h"
#include "platform/net/tls.h"
#include "platform/base/win32_error.h"

namespace platform::winhttp {
namespace {

constexpr size_t kMaxHost = 260;
constexpr size_t kMaxPath = 1300;
constexpr int kMaxRedirects = 10;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string> SplitAny(std::string_view s, std::string_view seps) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t next = s.find_first_of(seps, pos);
    if (next == std::string_view::npos) next = s.size();
    std::string part = Trim(s.substr(pos, next - pos));
    if (!part.empty()) out.push_back(part);
    pos = next + 1;
  }
  return out;
}

// "http://host:port/" or "host:port" to host and port (default 80).
bool ParseProxyServer(std::string text, std::string& host, int& port) {
  if (auto p = text.find("://"); p != std::string::npos) text = text.substr(p + 3);
  if (auto p = text.find('/'); p != std::string::npos) text = text.substr(0, p);
  if (auto p = text.rfind('@'); p != std::string::npos) text = text.substr(p + 1);
  if (text.empty()) return false;
  port = 80;
  auto colon = text.rfind(':');
  if (colon != std::string::npos && text.find(']') == std::string::npos) {
    try {
      port = std::stoi(text.substr(colon + 1));
    } catch (...) {
      return false;
    }
    text = text.substr(0, colon);
  }
  if (port <= 0 || port > 65535 || text.empty()) return false;
  host = text;
  return true;
}

// The server of a named-proxy list ("host:port" for all schemes or "http=a:1;https=b:2") that
// applies to the URL's scheme.
bool SelectProxy(const std::string& list, bool secure, std::string& host, int& port) {
  std::string fallback;
  for (const std::string& entry : SplitAny(list, "; ")) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) {
      if (fallback.empty()) fallback = entry;
      continue;
    }
    std::string scheme = Lower(entry.substr(0, eq));
    if (scheme == (secure ? "https" : "http")) return ParseProxyServer(entry.substr(eq + 1), host, port);
  }
  return !fallback.empty() && ParseProxyServer(fallback, host, port);
}

bool Bypassed(const std::string& bypass, const std::string& host) {
  for (const std::string& pattern : SplitAny(bypass, ";, ")) {
    if (pattern == "<local>") {
      if (host.find('.') == std::string::npos) return true;
      continue;
    }
    std::string p = Lower(pattern);
    if (p.starts_with(".")) p = "*" + p;
    if (::fnmatch(p.c_str(), Lower(host).c_str(), 0) == 0) return true;
  }
  return false;
}

std::string EnvAny(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (const char* v = std::getenv(name); v && *v) return v;
  }
  return {};
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}


// A byte that never belongs in a URL sent in a request line: a control character (CR, LF, NUL,
// ...), a space or DEL. Such a URL could end the request line and start lines of the sender's
// choosing.
bool HasForbiddenUrlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7f;
  });
}

// The scheme of a URI reference ("http" of "http://h/", "mailto" of "mailto:x"), or "" when it
// has none (a relative reference).
std::string SchemeOf(std::string_view ref) {
  for (size_t i = 0; i < ref.size(); ++i) {
    const char c = ref[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c == ':') return i > 0 ? Lower(std::string(ref.substr(0, i))) : std::string();
    if (alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) continue;
    return {};
  }
  return {};
}

// A path with its "." and ".." segments taken out, as a reference is resolved against its base.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const size_t slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const size_t next = in.find('/', in.front() == '/' ? 1 : 0);
      const size_t n = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

// Resolves a Location header against the current URL as a relative reference is resolved: a
// network path ("//host/p") takes the current scheme, an absolute path replaces the path and
// query, a query alone ("?a=1") replaces the query of the current path, a relative path is
// merged with the current path's folder; dot segments are taken out and a fragment is dropped.
// A reference with a scheme is a URL of its own (CrackUrl's rules).
bool ResolveLocation(const UrlParts& current, const std::string& location, UrlParts& next) {
  if (HasForbiddenUrlByte(location)) return false;
  if (!SchemeOf(location).empty()) return CrackUrl(FromUtf8(location), next);
  if (location.starts_with("//")) {
    return CrackUrl(FromUtf8((current.secure ? "https:" : "http:") + location), next);
  }
  std::string_view ref(location);
  ref = ref.substr(0, ref.find('#'));
  const size_t q = ref.find('?');
  const std::string_view ref_path = ref.substr(0, q);
  const std::string_view ref_query = q == std::string_view::npos ? std::string_view() : ref.substr(q);
  const std::string base_all = ToUtf8(current.path);
  const size_t base_q = base_all.find('?');
  const std::string base_path = base_all.substr(0, base_q);
  const std::string base_query = base_q == std::string::npos ? std::string() : base_all.substr(base_q);
  std::string path;
  std::string query = std::string(ref_query);
  if (ref_path.empty()) {
    path = base_path;
    if (q == std::string_view::npos) query = base_query;
  } else if (ref_path.front() == '/') {
    path = RemoveDotSegments(ref_path);
  } else {
    path = RemoveDotSegments(base_path.substr(0, base_path.rfind('/') + 1) + std::string(ref_path));
  }
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  next = current;
  next.path = FromUtf8(path + query);
  return next.path.size() < kMaxPath;
}

int64_t PositiveOr(int32_t value, int64_t fallback) { return value > 0 ? value : fallback; }
}  // namespace

std::string ErrorText(uint32_t error) {
  switch (error) {
    case kErrorTimeout: return "the operation timed out";
    case kErrorInternalError: return "internal error";
    case kErrorInvalidUrl: return "the URL is not valid";
    case kErrorUnrecognizedScheme: return "the URL's scheme is not http or https";
    case kErrorNameNotResolved: return "the server name could not be resolved";
    case kErrorOperationCancelled: return "the operation was cancelled";
    case kErrorCannotConnect: return "cannot connect to the server";
    case kErrorConnectionError: return "the connection was reset or ended early";
    case kErrorInvalidServerResponse: return "the server's response is not valid HTTP";
    case kErrorRedirectFailed: return "the redirect failed";
    case kErrorUnableToDownloadScript: return "the proxy script cannot be run";
    case kErrorSecureFailure: return "the server's certificate was refused";
    case kErrorHeaderSizeOverflow: return "the answer's headers are larger than allowed";
    case kErrorFileTooLarge: return "the answer is larger than allowed";
    case kErrorWriteFault: return "the answer could not be stored";
    case kErrorInvalidData: return "the answer is not valid";
    case kErrorInvalidParameter: return "invalid request";
    case kErrorPathNotFound: return "no URL";
    default: return "error " + std::to_string(error);
  }
}

bool CrackUrl(std::wstring_view url, UrlParts& out) {
  std::string u = ToUtf8(url);
  if (HasForbiddenUrlByte(u)) return false;
  auto sep = u.find("://");
  if (sep == std::string::npos) return false;
  std::string scheme = Lower(u.substr(0, sep));
  UrlParts parts;
  if (scheme == "https") {
    parts.secure = true;
    parts.port = 443;
  } else if (scheme == "http") {
    parts.port = 80;
  } else {
    return false;
  }
  std::string rest = u.substr(sep + 3);
  size_t path_start = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, path_start);
  std::string path = path_start == std::string::npos ? "/" : rest.substr(path_start);
  if (auto hash = path.find('#'); hash != std::string::npos) path = path.substr(0, hash);
  if (path.empty() || path[0] != '/') path = "/" + path;
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority;
  auto colon = authority.rfind(':');
  auto bracket = authority.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    std::string port_text = authority.substr(colon + 1);
    host = authority.substr(0, colon);
    if (!port_text.empty()) {
      if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
      }
      int port = std::stoi(port_text);
      if (port <= 0 || port > 65535) return false;
      parts.port = static_cast<uint16_t>(port);
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  parts.host = FromUtf8(host);
  parts.path = FromUtf8(path);
  if (parts.host.empty() || parts.host.size() >= kMaxHost || parts.path.size() >= kMaxPath) return false;
  out = std::move(parts);
  return true;
}

bool AddRequestHeaders(HeaderList& headers, std::wstring_view block, bool coalesce) {
  bool ok = true;
  std::string text = ToUtf8(block);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      ok = false;
      continue;
    }
    std::string name = Trim(line.substr(0, colon));
    std::string value = Trim(line.substr(colon + 1));
    auto it = std::find_if(headers.begin(), headers.end(),
                           [&](const auto& h) { return Lower(h.first) == Lower(name); });
    if (it == headers.end()) {
      headers.emplace_back(name, value);
    } else if (coalesce) {
      // Adding the same block again must not change it: an empty value adds nothing.
      bool present = value.empty();
      for (const std::string& v : SplitAny(it->second, ";")) present = present || v == value;
      if (!present) it->second = it->second.empty() ? value : it->second + "; " + value;
    } else {
      it->second = value;
    }
  }
  return ok;
}

bool GetIEProxyConfigForCurrentUser(IeProxyConfig& out, uint32_t& error) {
  out = IeProxyConfig{};
  const nlohmann::json setting = CheckedSetting("/proxy");
  if (setting.is_string()) {
    out.proxy = FromUtf8(setting.get<std::string>());
    return true;
  }
  if (setting.is_object()) {
    auto text = [&](const char* key) {
      auto it = setting.find(key);
      return it != setting.end() && it->is_string() ? FromUtf8(it->get<std::string>()) : std::wstring();
    };
    out.proxy = text("server");
    out.proxy_bypass = text("bypass");
    out.auto_config_url = text("auto_config_url");
    auto detect = setting.find("auto_detect");
    out.auto_detect = detect != setting.end() && detect->is_boolean() && detect->get<bool>();
    return true;
  }
  if (!Setting("/proxy").is_null()) {
    error = 13;  // ERROR_INVALID_DATA: a value the settings check refused (ConfigProblem names it)
    return false;
  }
  std::string http_proxy = EnvAny({"http_proxy", "HTTP_PROXY"});
  std::string https_proxy = EnvAny({"https_proxy", "HTTPS_PROXY"});
  std::string list;
  if (!http_proxy.empty()) list += "http=" + http_proxy;
  if (!https_proxy.empty()) list += (list.empty() ? "" : ";") + ("https=" + https_proxy);
  out.proxy = FromUtf8(list);
  out.proxy_bypass = FromUtf8(EnvAny({"no_proxy", "NO_PROXY"}));
  return true;
}

bool GetProxyForUrl(std::wstring_view, std::wstring_view, NamedProxy&, uint32_t& error) {
  error = kErrorUnableToDownloadScript;
  return false;
}


namespace {

using Clock = std::chrono::steady_clock;

// `span` after `t`, or the clock's last time point when that lies past it.
Clock::time_point Later(Clock::time_point t, Clock::duration span) {
  if (span >= Clock::time_point::max() - t) return Clock::time_point::max();
  return t + span;
}

// How a step on a connection ended.
enum class Io {
  kOk,
  kEnd,       // the peer closed the connection
  kReset,     // the connection failed (reset, a TLS error)
  kIdle,      // nothing moved for the step's time-out
  kSlow,      // the low-speed rule
  kDeadline,  // the exchange's deadline
  kTooLong,   // a line longer than its bound
  kCancelled, // the caller's stop
};

// How often a wait looks at the caller's stop, when it has one.
constexpr auto kCancelLook = std::chrono::milliseconds(100);

// The clock rules of one hop: the exchange's deadline, the longest a step may wait without
// progress (connect, TLS, send and receive each set their own), and while an answer is received
// the low-speed rule: fewer than `min_rate` bytes a second over a window of `window` ends it. Every
// byte read from the connection counts (status line, headers, chunk framing, body), so a peer
// that trickles any part of its answer is ended by the same rule.
class Pace {
 public:
  Pace(Clock::time_point deadline, const TransportLimits& limits, const std::function<bool()>& cancelled)
      : deadline_(deadline),
        window_(SpanOfMs(limits.low_speed_time_ms)),
        min_rate_(limits.low_speed_limit),
        cancelled_(cancelled) {}

  // A new step whose waits end `idle` after its last progress (zero: no bound but the deadline).
  void Step(Clock::duration idle) {
    idle_ = idle;
    last_ = Clock::now();
  }
  // From here on the hop receives its answer: the receive time-out and the low-speed rule.
  void StartReceiving(Clock::duration idle) {
    Step(idle);
    receiving_ = true;
    window_start_ = last_;
    window_bytes_ = 0;
  }
  void Progress(size_t bytes) {
    last_ = Clock::now();
    if (receiving_) window_bytes_ += bytes;
  }
  // The time the current wait may last until.
  Clock::time_point Until() const {
    Clock::time_point until = deadline_;
    if (idle_ > Clock::duration::zero()) until = std::min(until, Later(last_, idle_));
    if (LowSpeedRule()) until = std::min(until, Later(window_start_, window_));
    if (cancelled_) until = std::min(until, Later(Clock::now(), kCancelLook));
    return until;
  }
  bool Cancelled() const { return cancelled_ && cancelled_(); }
  // kOk while the hop may go on, else why it must end. Called after every wait and every read.
  Io Check() {
    if (Cancelled()) return Io::kCancelled;
    const auto now = Clock::now();
    if (now >= deadline_) return Io::kDeadline;
    if (LowSpeedRule() && now - window_start_ >= window_) {
      const double seconds = std::chrono::duration<double>(now - window_start_).count();
      if (static_cast<double>(window_bytes_) < seconds * static_cast<double>(min_rate_)) return Io::kSlow;
      window_start_ = now;
      window_bytes_ = 0;
    }
    if (idle_ > Clock::duration::zero() && now - last_ >= idle_) return Io::kIdle;
    return Io::kOk;
  }

 private:
  bool LowSpeedRule() const { return receiving_ && window_ > Clock::duration::zero() && min_rate_ > 0; }

  const Clock::time_point deadline_;
  const Clock::duration window_;
  const int64_t min_rate_;
  const std::function<bool()>& cancelled_;
  Clock::duration idle_{};
  Clock::time_point last_ = Clock::now();
  bool receiving_ = false;
  Clock::time_point window_start_ = Clock::now();
  uint64_t window_bytes_ = 0;
};

// Waits until `fd` is ready for `events` or the pace ends the wait.
Io WaitFor(int fd, short events, Pace& pace) {
  for (;;) {
    const auto until = pace.Until();
    int ms = INT_MAX;
    if (until != Clock::time_point::max()) {
      const auto left = until - Clock::now();
      const int64_t left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      ms = static_cast<int>(std::clamp<int64_t>(left_ms, 0, INT_MAX));
    }
    pollfd p{fd, events, 0};
    const int n = PollStep(&p, 1, ms);
    if (n > 0) return Io::kOk;
    if (n < 0) return Io::kReset;
    if (const Io why = pace.Check(); why != Io::kOk) return why;
  }
}

bool IsIpLiteral(const std::string& host) {
  in6_addr addr{};
  return ::inet_pton(AF_INET, host.c_str(), &addr) == 1 || ::inet_pton(AF_INET6, host.c_str(), &addr) == 1;
}

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// Name lookups that have outlived their caller's wait and still run; past kMaxStrayLookups a new
// lookup of a name is refused rather than adding another thread.
std::atomic<int> g_stray_lookups{0};
constexpr int kMaxStrayLookups = 8;

// One name lookup run on a thread of its own, so the caller's wait is bounded by its pace; the
// lookup's result is freed by whichever side finishes last.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  bool abandoned = false;
  int rc = EAI_FAIL;
  addrinfo* list = nullptr;
};

// The addresses of host:port in `out`: 0, kErrorCannotConnect (no such name) or kErrorTimeout with
// the wait's reason in `why` (the pace's step bounds the lookup). An address literal is read at
// once, without a lookup.
uint32_t Resolve(const std::string& host, uint16_t port, Pace& pace, AddressList& out, Io& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  const std::string service = std::to_string(port);
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) == 0 && list) {
    out.reset(list);
    return 0;
  }
  if (pace.Cancelled()) {
    why = Io::kCancelled;
    return kErrorTimeout;
  }
  if (g_stray_lookups.load() >= kMaxStrayLookups) return kErrorCannotConnect;
  hints.ai_flags = AI_NUMERICSERV;
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, service, hints] {
      addrinfo* found = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
      std::lock_guard<std::mutex> lock(lookup->mutex);
      lookup->done = true;
      if (lookup->abandoned) {
        if (found) ::freeaddrinfo(found);
        g_stray_lookups.fetch_sub(1);
        return;
      }
      lookup->rc = rc;
      lookup->list = found;
      lookup->done_changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return kErrorCannotConnect;
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  while (!lookup->done) {
    if (const Io io = pace.Check(); io != Io::kOk) {
      why = io;
      lookup->abandoned = true;
      g_stray_lookups.fetch_add(1);
      return kErrorTimeout;
    }
    const auto until = pace.Until();
    if (until == Clock::time_point::max()) {
      lookup->done_changed.wait(lock);
    } else {
      lookup->done_changed.wait_until(lock, until);
    }
  }
  if (lookup->rc != 0 || !lookup->list) {
    if (lookup->list) ::freeaddrinfo(lookup->list);
    return kErrorCannotConnect;
  }
  out.reset(lookup->list);
  lookup->list = nullptr;
  return 0;
}

// One connection of a hop: TCP, then TLS when the URL asks for it. Every step waits in poll() on a
// non-blocking socket within the pace's bounds, so no peer can hold the calling thread past them.
class Connection {
 public:
  Connection() = default;
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to host:port: 0, kErrorCannotConnect (no such name, refused, unreachable) or
  // kErrorTimeout (the name not resolved within `resolve`, or no address answered within
  // `connect`). Each address gets `connect` of its own: one that does not answer in time leaves
  // the next one its turn. A wait the pace ends gives its reason in `why`.
  uint32_t Open(const std::string& host, uint16_t port, Clock::duration resolve, Clock::duration connect,
                Pace& pace, Io& why) {
    why = Io::kOk;
    AddressList list(nullptr, &::freeaddrinfo);
    pace.Step(resolve);
    if (const uint32_t e = Resolve(host, port, pace, list, why)) return e;
    bool timed_out = false;
    for (const addrinfo* a = list.get(); a; a = a->ai_next) {
      pace.Step(connect);
      UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
      if (!fd.valid()) continue;
      if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) continue;
        why = WaitFor(fd.get(), POLLOUT, pace);
        if (why == Io::kDeadline || why == Io::kCancelled) return kErrorTimeout;
        if (why == Io::kIdle) {
          timed_out = true;
          why = Io::kOk;
          continue;
        }
        int so_error = 0;
        socklen_t len = sizeof(so_error);
        if (why != Io::kOk || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
          why = Io::kOk;
          continue;
        }
      }
      fd_ = fd.release();
      const int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      return 0;
    }
    if (timed_out) {
      why = Io::kIdle;
      return kErrorTimeout;
    }
    return kErrorCannotConnect;
  }

  // The TLS handshake over the open connection, the peer's certificate and host name verified
  // (the system's trust and the CA bundle setting): 0 or kErrorSecureFailure, or the wait's reason
  // in `why`.
  uint32_t StartTls(const std::string& host, Pace& pace, Io& why) {
    why = Io::kOk;
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return kErrorSecureFailure;
    SSL_CTX_set_default_verify_paths(ctx_);
    AddCaBundleToStore(SSL_CTX_get_cert_store(ctx_));
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return kErrorSecureFailure;
    if (IsIpLiteral(host)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) != 1) return kErrorSecureFailure;
    } else {
      if (SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1 || SSL_set1_host(ssl_, host.c_str()) != 1) {
        return kErrorSecureFailure;
      }
    }
    for (;;) {
      ERR_clear_error();
      const int r = SSL_connect(ssl_);
      if (r == 1) return 0;
      const int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return kErrorSecureFailure;
      why = WaitFor(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, pace);
      if (why != Io::kOk) return why == Io::kReset ? kErrorSecureFailure : kErrorTimeout;
    }
  }

  // Writes all of `data`: kOk, or why not.
  Io WriteAll(std::string_view data, Pace& pace) {
    while (!data.empty()) {
      const size_t piece = std::min<size_t>(data.size(), INT_MAX);
      ssize_t n = 0;
      short wait = POLLOUT;
      if (ssl_) {
        ERR_clear_error();
        const int r = SSL_write(ssl_, data.data(), static_cast<int>(piece));
        if (r > 0) {
          n = r;
        } else {
          const int e = SSL_get_error(ssl_, r);
          if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return Io::kReset;
          wait = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
          n = -1;
        }
      } else {
        const StepResult step = SendStep(fd_, data.data(), piece);
        if (step.status == StepStatus::kFailed) return Io::kReset;
        n = step.status == StepStatus::kMoved ? static_cast<ssize_t>(step.bytes) : -1;
      }
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        pace.Progress(0);
        if (const Io why = pace.Check(); why != Io::kOk) return why;
        continue;
      }
      if (const Io why = WaitFor(fd_, wait, pace); why != Io::kOk) return why;
    }
    return Io::kOk;
  }

  // Appends what arrives next (at least one byte, at most `most`) to `out`: kOk, or why not. Every
  // byte read counts for the pace.
  Io ReadSome(std::string& out, size_t most, Pace& pace) {
    const size_t old = out.size();
    out.resize(old + most);
    for (;;) {
      ssize_t n = 0;
      short wait = POLLIN;
      if (ssl_) {
        ERR_clear_error();
        const int r = SSL_read(ssl_, out.data() + old, static_cast<int>(std::min<size_t>(most, INT_MAX)));
        if (r > 0) {
          n = r;
        } else {
          const int e = SSL_get_error(ssl_, r);
          if (e == SSL_ERROR_ZERO_RETURN) n = 0;
          else if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) n = -1, wait = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
          else {
            out.resize(old);
            return Io::kReset;
          }
        }
      } else {
        const StepResult step = RecvStep(fd_, out.data() + old, most);
        if (step.status == StepStatus::kFailed) {
          out.resize(old);
          return Io::kReset;
        }
        n = step.status == StepStatus::kMoved ? static_cast<ssize_t>(step.bytes)
            : step.status == StepStatus::kEnd ? 0
                                               : -1;
      }
      if (n == 0) {
        out.resize(old);
        return Io::kEnd;
      }
      if (n > 0) {
        out.resize(old + static_cast<size_t>(n));
        pace.Progress(static_cast<size_t>(n));
        return pace.Check();
      }
      if (const Io why = WaitFor(fd_, wait, pace); why != Io::kOk) {
        out.resize(old);
        return why;
      }
    }
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Reads an answer from a connection: lines, each bounded, and body bytes. It holds at most one
// line's bound and one read's piece, whatever the peer sends.
class Reader {
 public:
  Reader(Connection& connection, Pace& pace) : connection_(connection), pace_(pace) {}

  // The next line without its end (LF, or CR LF) in `line`, when it holds at most `max` bytes;
  // kTooLong for a longer one (read no further than the bound and one piece).
  Io Line(std::string& line, size_t max) {
    for (;;) {
      const size_t nl = buffer_.find('\n', pos_ + scanned_);
      if (nl != std::string::npos) {
        size_t end = nl;
        if (end > pos_ && buffer_[end - 1] == '\r') --end;
        if (end - pos_ > max) return Io::kTooLong;
        line.assign(buffer_, pos_, end - pos_);
        pos_ = nl + 1;
        scanned_ = 0;
        return Io::kOk;
      }
      scanned_ = buffer_.size() - pos_;
      if (scanned_ > max + 1) return Io::kTooLong;
      if (const Io io = Fill(); io != Io::kOk) return io;
    }
  }
  // Up to `most` bytes that have arrived (reading when none is held); kOk with a non-empty `out`,
  // or why not.
  Io Some(uint64_t most, std::string_view& out) {
    if (pos_ == buffer_.size()) {
      if (const Io io = Fill(); io != Io::kOk) return io;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(most, buffer_.size() - pos_));
    out = std::string_view(buffer_).substr(pos_, n);
    pos_ += n;
    scanned_ = 0;
    return Io::kOk;
  }
  bool Holds() const { return pos_ < buffer_.size(); }

 private:
  static constexpr size_t kPiece = 64 * 1024;

  Io Fill() {
    if (pos_ > 0) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    return connection_.ReadSome(buffer_, kPiece, pace_);
  }

  Connection& connection_;
  Pace& pace_;
  std::string buffer_;
  size_t pos_ = 0;      // the first byte not yet taken
  size_t scanned_ = 0;  // bytes after pos_ known to hold no line end
};

std::string LowerAscii(std::string_view s) { return Lower(std::string(s)); }

// An answer's head: its status line and header lines.
struct Head {
  std::string version;
  int status = 0;
  std::string reason;
  HeaderList fields;

  const std::string* Find(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (LowerAscii(n) == LowerAscii(name)) return &v;
    }
    return nullptr;
  }
  // The block handed to on_response: the status line and one "Name: value" line per field.
  std::string Raw() const {
    std::string raw = version + " " + std::to_string(status);
    if (!reason.empty()) raw += " " + reason;
    raw += "\r\n";
    for (const auto& [name, value] : fields) raw += name + ": " + value + "\r\n";
    raw += "\r\n";
    return raw;
  }
};

// "HTTP/1.x NNN[ reason]".
bool ParseStatusLine(std::string_view line, Head& head) {
  if (line.size() < 12 || !(line.starts_with("HTTP/1.0 ") || line.starts_with("HTTP/1.1 "))) return false;
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    status = status * 10 + (line[i] - '0');
  }
  if (status < 100) return false;
  if (line.size() > 12 && line[12] != ' ') return false;
  head.version = std::string(line.substr(0, 8));
  head.status = status;
  head.reason = line.size() > 13 ? std::string(line.substr(13)) : std::string();
  return true;
}

// Reads a head: interim (1xx) heads are read past. Each line is bounded by kMaxLineBytes and all
// lines together by `budget` bytes (taken from it). kOk, kTooLong when a bound is passed, or the
// connection's reason; `invalid` for a status line that is not HTTP/1.x.
Io ReadHead(Reader& reader, Head& head, uint64_t& budget, bool& invalid) {
  invalid = false;
  std::string line;
  auto next = [&]() {
    const Io io = reader.Line(line, static_cast<size_t>(std::min<uint64_t>(kMaxLineBytes, budget)));
    if (io == Io::kOk) budget -= std::min<uint64_t>(budget, line.size() + 2);
    return io;
  };
  for (;;) {
    head = Head{};
    if (const Io io = next(); io != Io::kOk) return io;
    if (!ParseStatusLine(line, head)) {
      invalid = true;
      return Io::kOk;
    }
    for (;;) {
      if (const Io io = next(); io != Io::kOk) return io;
      if (line.empty()) break;
      const size_t colon = line.find(':');
      // A line that is no field (no name, a folded continuation) is passed over.
      if (colon == std::string::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') continue;
      std::string name = line.substr(0, colon);
      if (name.find_first_of(" \t") != std::string::npos) continue;
      head.fields.emplace_back(std::move(name), Trim(std::string_view(line).substr(colon + 1)));
    }
    if (head.status >= 200 || head.status == 101) return Io::kOk;
  }
}

enum class Framing { kNone, kLength, kChunked, kUntilClose };

// How the answer's body is framed; false for lengths that cannot be read or disagree, and for a
// transfer coding other than chunked.
bool BodyFraming(const Head& head, Framing& framing, uint64_t& length) {
  if (head.status < 200 || head.status == 204 || head.status == 304) {
    framing = Framing::kNone;
    return true;
  }
  std::string coding;
  bool has_coding = false;
  std::optional<uint64_t> declared;
  for (const auto& [name, value] : head.fields) {
    const std::string n = LowerAscii(name);
    if (n == "transfer-encoding") {
      coding += (has_coding ? "," : "") + value;
      has_coding = true;
    } else if (n == "content-length") {
      if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos) {
        return false;
      }
      const uint64_t v = std::stoull(value);
      if (declared && *declared != v) return false;
      declared = v;
    }
  }
  if (has_coding) {
    // Chunked is the one transfer coding read: another (gzip, or one under the chunks) would hand
    // on coded bytes as the body.
    if (Trim(LowerAscii(coding)) != "chunked") return false;
    framing = Framing::kChunked;
    return true;
  }
  if (declared) {
    framing = Framing::kLength;
    length = *declared;
    return true;
  }
  framing = Framing::kUntilClose;
  return true;
}

// A chunk-size line: hex digits (at most 16), then extensions that are ignored.
bool ParseChunkSize(std::string_view line, uint64_t& size) {
  size = 0;
  size_t i = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) break;
    if (i >= 16) return false;
    size = size * 16 + static_cast<uint64_t>(digit);
  }
  if (i == 0) return false;
  const std::string_view rest = line.substr(i);
  const size_t first = rest.find_first_not_of(" \t");
  return first == std::string_view::npos || rest[first] == ';';
}

// What one hop asks for; a redirect changes it for the next hop.
struct Target {
  UrlParts url;
  std::string method;
  std::string body;
  HeaderList headers;
};

// How one hop ended.
struct HopOutcome {
  bool sent = false;          // the request was written
  bool got_response = false;  // a final head arrived
  bool deadline_passed = false;
  bool redirect = false;          // a redirect to follow: location holds it
  bool redirect_refused = false;  // a Location of another scheme than http or https
  int status = 0;
  std::string location;
  uint32_t error = 0;
};

std::string HostForLine(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The request's head and body as they go out. A field whose name or value holds a line end or a
// NUL is left out: it would start a line of its own.
std::string RequestText(const Target& target, const Exchange& exchange, bool absolute) {
  const std::string host = HostForLine(ToUtf8(target.url.host));
  const bool default_port = target.url.port == (target.url.secure ? 443 : 80);
  const std::string path = ToUtf8(target.url.path);
  std::string text = target.method + " ";
  if (absolute) text += "http://" + host + ":" + std::to_string(target.url.port);
  text += path + " HTTP/1.1\r\n";
  const std::string user_agent = ToUtf8(exchange.user_agent);
  auto has = [&](std::string_view name) {
    return std::any_of(target.headers.begin(), target.headers.end(),
                       [&](const auto& h) { return LowerAscii(h.first) == LowerAscii(name); });
  };
  auto clean = [](const std::string& s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos; };
  if (!has("Host")) text += "Host: " + host + (default_port ? "" : ":" + std::to_string(target.url.port)) + "\r\n";
  for (const auto& [name, value] : target.headers) {
    if (!clean(name) || !clean(value)) continue;
    if (!user_agent.empty() && LowerAscii(name) == "user-agent") continue;
    text += name + ": " + value + "\r\n";
  }
  if (!user_agent.empty() && clean(user_agent)) text += "User-Agent: " + user_agent + "\r\n";
  if (!has("Accept")) text += "Accept: */*\r\n";
  if (!has("Connection")) text += "Connection: close\r\n";
  if (!has("Content-Length") && (!target.body.empty() || target.method == "POST")) {
    text += "Content-Length: " + std::to_string(target.body.size()) + "\r\n";
  }
  text += "\r\n";
  text += target.body;
  return text;
}

// The proxy server of the hop, when one applies to its host.
bool HopProxy(const Exchange& exchange, const UrlParts& url, std::string& host, int& port) {
  if (!exchange.proxy || Bypassed(ToUtf8(exchange.proxy->bypass), ToUtf8(url.host))) return false;
  return SelectProxy(ToUtf8(exchange.proxy->proxy), url.secure, host, port);
}

// A wait's reason as the hop's error: the deadline, a time-out, or `otherwise`.
void EndedBy(Io io, uint32_t otherwise, HopOutcome& out) {
  switch (io) {
    case Io::kDeadline:
      out.deadline_passed = true;
      out.error = kErrorTimeout;
      break;
    case Io::kIdle:
    case Io::kSlow:
      out.error = kErrorTimeout;
      break;
    case Io::kCancelled:
      out.error = kErrorOperationCancelled;
      break;
    default:
      out.error = otherwise;
      break;
  }
}

// Reads the body after the head and hands it to on_data. Any end before the framing's end (a
// length not reached, a chunked body without its last chunk and the empty line after its
// trailers) fails the hop.
void ReadBody(Reader& reader, Framing framing, uint64_t length, uint64_t& budget, const Exchange& exchange,
              HopOutcome& out) {
  auto deliver = [&](std::string_view data) {
    if (exchange.on_data && !exchange.on_data(data.data(), data.size())) {
      out.error = kErrorOperationCancelled;
      return false;
    }
    return true;
  };
  // Takes `n` body bytes through on_data.
  auto take = [&](uint64_t n) {
    while (n > 0) {
      std::string_view data;
      if (const Io io = reader.Some(n, data); io != Io::kOk) {
        EndedBy(io, kErrorConnectionError, out);
        return false;
      }
      n -= data.size();
      if (!deliver(data)) return false;
    }
    return true;
  };
  switch (framing) {
    case Framing::kNone:
      return;
    case Framing::kLength:
      take(length);
      return;
    case Framing::kUntilClose:
      for (;;) {
        std::string_view data;
        const Io io = reader.Some(UINT64_MAX, data);
        if (io == Io::kEnd) return;
        if (io != Io::kOk) {
          EndedBy(io, kErrorConnectionError, out);
          return;
        }
        if (!deliver(data)) return;
      }
    case Framing::kChunked: {
      std::string line;
      // A line of the framing: a line too long or a cut connection fails the body.
      auto framing_line = [&](size_t max, uint32_t too_long) {
        const Io io = reader.Line(line, max);
        if (io == Io::kTooLong) out.error = too_long;
        else if (io != Io::kOk) EndedBy(io, kErrorConnectionError, out);
        return io == Io::kOk;
      };
      for (;;) {
        if (!framing_line(kMaxLineBytes, kErrorInvalidServerResponse)) return;
        uint64_t size = 0;
        if (!ParseChunkSize(line, size)) {
          out.error = kErrorInvalidServerResponse;
          return;
        }
        if (size == 0) break;
        if (!take(size)) return;
        if (!framing_line(kMaxLineBytes, kErrorInvalidServerResponse)) return;
        if (!line.empty()) {
          out.error = kErrorInvalidServerResponse;
          return;
        }
      }
      // The trailers, bounded as the head's lines are; then the empty line that ends the body.
      for (;;) {
        const size_t max = static_cast<size_t>(std::min<uint64_t>(kMaxLineBytes, budget));
        if (!framing_line(max, kErrorHeaderSizeOverflow)) return;
        budget -= std::min<uint64_t>(budget, line.size() + 2);
        if (line.empty()) return;
      }
    }
  }
}

// Opens the hop's connection (through its proxy, tunnelled for HTTPS), sends its request and reads
// its answer. A redirect to follow ends the hop at its head: its body is never read.
HopOutcome RunHop(const Target& target, int hop, const Exchange& exchange, const TransportLimits& limits) {
  HopOutcome out;
  Pace pace(exchange.deadline, limits, exchange.cancelled);
  if (const Io io = pace.Check(); io != Io::kOk) {
    EndedBy(io, 0, out);
    return out;
  }
  const std::string host = ToUtf8(target.url.host);
  std::string proxy_host;
  int proxy_port = 0;
  const bool proxied = HopProxy(exchange, target.url, proxy_host, proxy_port);

  Connection connection;
  const auto connect_span = SpanOfMs(PositiveOr(exchange.timeouts.connect, limits.connect_timeout_ms));
  // No resolve time-out of its own (0 or less): the lookup is bounded as the connect is.
  const auto resolve_span = SpanOfMs(PositiveOr(exchange.timeouts.resolve, limits.connect_timeout_ms));
  Io io = Io::kOk;
  if (const uint32_t e = connection.Open(proxied ? proxy_host : host,
                                         proxied ? static_cast<uint16_t>(proxy_port) : target.url.port,
                                         resolve_span, connect_span, pace, io)) {
    EndedBy(io, e, out);
    return out;
  }
  const auto send_span = SpanOfMs(PositiveOr(exchange.timeouts.send, limits.low_speed_time_ms));
  const auto receive_span = SpanOfMs(PositiveOr(exchange.timeouts.receive, limits.low_speed_time_ms));
  if (proxied && target.url.secure) {
    // The tunnel through the proxy: its answer is a head of its own, bounded the same way.
    const std::string authority = HostForLine(host) + ":" + std::to_string(target.url.port);
    pace.Step(send_span);
    io = connection.WriteAll("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n", pace);
    if (io != Io::kOk) {
      EndedBy(io, kErrorCannotConnect, out);
      return out;
    }
    pace.Step(receive_span);
    Reader tunnel(connection, pace);
    Head head;
    uint64_t budget = kMaxHeadBytes;
    bool invalid = false;
    io = ReadHead(tunnel, head, budget, invalid);
    if (io != Io::kOk || invalid || head.status / 100 != 2 || tunnel.Holds()) {
      EndedBy(io, kErrorCannotConnect, out);
      return out;
    }
  }
  if (target.url.secure) {
    pace.Step(connect_span);
    if (const uint32_t e = connection.StartTls(host, pace, io)) {
      EndedBy(io, e, out);
      return out;
    }
  }
  pace.Step(send_span);
  io = connection.WriteAll(RequestText(target, exchange, proxied && !target.url.secure), pace);
  if (io != Io::kOk) {
    EndedBy(io, io == Io::kIdle ? kErrorTimeout : kErrorConnectionError, out);
    return out;
  }
  out.sent = true;

  pace.StartReceiving(receive_span);
  Reader reader(connection, pace);
  Head head;
  uint64_t budget = kMaxHeadBytes;
  bool invalid = false;
  io = ReadHead(reader, head, budget, invalid);
  if (io == Io::kTooLong) {
    out.error = kErrorHeaderSizeOverflow;
    return out;
  }
  if (io != Io::kOk || invalid) {
    EndedBy(io, kErrorInvalidServerResponse, out);
    return out;
  }
  out.got_response = true;
  out.status = head.status;
  const std::string* location = head.Find("Location");
  if (IsRedirect(head.status) && location) {
    out.location = *location;
    // Another scheme is never followed, nor handed on as an answer; nor is a Location that
    // holds a byte no request line may carry.
    const std::string scheme = SchemeOf(out.location);
    if ((!scheme.empty() && scheme != "http" && scheme != "https") || HasForbiddenUrlByte(out.location)) {
      out.redirect_refused = true;
      return out;
    }
    UrlParts next;
    // Like WinHTTP's default policy: never from HTTPS down to HTTP.
    if (hop < kMaxRedirects && ResolveLocation(target.url, out.location, next) &&
        !(target.url.secure && !next.secure)) {
      out.redirect = true;
      return out;
    }
  }
  Framing framing = Framing::kNone;
  uint64_t length = 0;
  if (!BodyFraming(head, framing, length) || (exchange.framed_only && framing == Framing::kUntilClose)) {
    out.got_response = false;
    out.error = kErrorInvalidServerResponse;
    return out;
  }
  if (exchange.on_response) exchange.on_response(head.status, head.Raw());
  ReadBody(reader, framing, length, budget, exchange, out);
  return out;
}

// The next hop after a redirect: 303, and 301/302 after a POST, continue as a GET without body.
void FollowRedirect(int status, const std::string& location, Target& target) {
  UrlParts next;
  ResolveLocation(target.url, location, next);
  if (status == 303 || ((status == 301 || status == 302) && target.method == "POST")) {
    target.method = "GET";
    target.body.clear();
    std::erase_if(target.headers, [](const auto& h) {
      std::string n = Lower(h.first);
      return n == "content-length" || n == "content-type";
    });
  }
  target.url = next;
}

}  // namespace

ExchangeResult Perform(const Exchange& exchange) {
  const TransportLimits limits = GetTransportLimits();
  Target target{exchange.url, exchange.method, exchange.body, exchange.headers};
  for (int hop = 0;; ++hop) {
    const HopOutcome hop_out = RunHop(target, hop, exchange, limits);
    ExchangeResult result;
    result.received = hop_out.got_response && !hop_out.redirect;
    if (hop_out.deadline_passed) {
      result.sent = hop_out.got_response;
      result.error = kErrorTimeout;
      result.deadline_passed = true;
      return result;
    }
    if (hop_out.redirect_refused) {
      result.sent = true;
      result.received = false;
      result.error = kErrorRedirectFailed;
      return result;
    }
    if (hop_out.redirect) {
      FollowRedirect(hop_out.status, hop_out.location, target);
      continue;
    }
    result.sent = hop_out.sent;
    result.error = hop_out.error;
    return result;
  }
}

}  // namespace platform::winhttp
