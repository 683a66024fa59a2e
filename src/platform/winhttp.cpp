#include "platform/winhttp.h"

#include <fnmatch.h>
#include <openssl/ssl.h>

#include <httplib.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/deadline.h"
#include "platform/root.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "platform/tls.h"
#include "platform/win32_error.h"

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

std::string RawHeaderBlock(const httplib::Response& res) {
  std::string raw = (res.version.empty() ? std::string("HTTP/1.1") : res.version) + " " +
                    std::to_string(res.status);
  if (!res.reason.empty()) raw += " " + res.reason;
  raw += "\r\n";
  for (const auto& [name, value] : res.headers) raw += name + ": " + value + "\r\n";
  raw += "\r\n";
  return raw;
}

// Resolves a Location header against the current URL.
bool ResolveLocation(const UrlParts& current, const std::string& location, UrlParts& next) {
  if (location.find("://") != std::string::npos) return CrackUrl(FromUtf8(location), next);
  next = current;
  if (location.starts_with("//")) {
    return CrackUrl(FromUtf8((current.secure ? "https:" : "http:") + location), next);
  }
  if (location.starts_with("/")) {
    next.path = FromUtf8(location);
  } else {
    std::wstring base = current.path.substr(0, current.path.find_first_of(L"?#"));
    base = base.substr(0, base.rfind(L'/') + 1);
    next.path = base + FromUtf8(location);
  }
  return next.path.size() < kMaxPath;
}

int64_t PositiveOr(int32_t value, int64_t fallback) { return value > 0 ? value : fallback; }

// The library waits for each connect, read and write in poll(), whose time-out is an int of
// milliseconds it computes from the seconds and microseconds given here: a longer time is held at
// the largest it can wait (about 24.8 days), never cut to a wrapped one. The exchange's own
// deadline is kept by the watch whatever the library's per-call time-outs are.
void SetTimeout(httplib::ClientImpl& client, void (httplib::ClientImpl::*setter)(time_t, time_t),
                int64_t ms) {
  ms = std::clamp<int64_t>(ms, 1, INT_MAX);
  (client.*setter)(static_cast<time_t>(ms / 1000), static_cast<time_t>((ms % 1000) * 1000));
}

// Ends an exchange at its deadline, or when the peer sends more than kMaxHeadBytes before the
// body. The library blocks in connect, the TLS handshake and every read with per-call time-outs
// only, and keeps every header line it reads, so a peer that sends a byte now and then, or header
// lines without end, would hold it for ever or fill memory. The watch's thread looks at the
// connection every kPollMs until the head has arrived, then only waits for the deadline; when
// either limit is passed it shuts every connection of the hop down, which wakes the blocked call.
// It keeps a duplicate of each connection's descriptor (taken when the socket is made), so it can
// never reach a descriptor number the library closed and the process reused.
class ExchangeWatch {
 public:
  explicit ExchangeWatch(std::chrono::steady_clock::time_point deadline)
      : deadline_(deadline), thread_([this] { Watch(); }) {}
  ~ExchangeWatch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  ExchangeWatch(const ExchangeWatch&) = delete;
  ExchangeWatch& operator=(const ExchangeWatch&) = delete;

  // A new hop (a redirect's next request): its head is counted afresh.
  void NewHop() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    head_done_ = false;
    cv_.notify_all();
  }
  // The socket hook of the library: called for every socket it makes, before connecting.
  void Adopt(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    std::lock_guard<std::mutex> lock(mutex_);
    if (passed_ || head_too_large_) ::shutdown(fd, SHUT_RDWR);
    if (copy >= 0) fds_.push_back(copy);
  }
  // The hop's status and headers have arrived: from here on the body's reader bounds the bytes.
  void HeadArrived() {
    std::lock_guard<std::mutex> lock(mutex_);
    head_done_ = true;
  }
  bool passed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return passed_;
  }
  bool head_too_large() {
    std::lock_guard<std::mutex> lock(mutex_);
    return head_too_large_;
  }
  // Milliseconds left, at least 1 (the library takes 0 as "no limit").
  int64_t RemainingMs() const {
    if (deadline_ == std::chrono::steady_clock::time_point::max()) return INT64_MAX;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    return std::max<int64_t>(1, left.count());
  }

 private:
  static constexpr std::chrono::milliseconds kPollMs{50};

  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline_) {
        passed_ = true;
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        return;
      }
      if (!head_done_) {
        for (int fd : fds_) head_too_large_ = head_too_large_ || TcpBytesReceived(fd) > kMaxHeadBytes;
        if (head_too_large_) {
          for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
          return;
        }
      }
      if (!head_done_) {
        cv_.wait_until(lock, std::min(deadline_, now + kPollMs), [this] { return done_; });
      } else if (deadline_ == std::chrono::steady_clock::time_point::max()) {
        cv_.wait(lock, [this] { return done_ || !head_done_; });  // until a new hop
      } else {
        cv_.wait_until(lock, deadline_, [this] { return done_ || !head_done_; });
      }
    }
  }

  const std::chrono::steady_clock::time_point deadline_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool passed_ = false;
  bool head_done_ = false;
  bool head_too_large_ = false;
  std::vector<int> fds_;
  std::thread thread_;  // last: starts once the members above exist
};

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
      // Adding the same block again (a retried request) must not change it.
      bool present = false;
      for (const std::string& v : SplitAny(it->second, ";")) present = present || v == value;
      if (!present) it->second += "; " + value;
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

// What one hop of an exchange asks for; a redirect changes it for the next hop.
struct Target {
  UrlParts url;
  std::string method;
  std::string body;
  HeaderList headers;
};

// What the handlers of one hop saw.
struct HopState {
  bool got_response = false;
  bool redirect = false;
  bool low_speed_abort = false;
  bool receiver_cancelled = false;
  bool redirect_refused = false;  // a Location of another scheme than http or https
  std::string location;
  std::chrono::steady_clock::time_point window_start = std::chrono::steady_clock::now();
  uint64_t window_bytes = 0;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
};

int64_t ReceiveTimeoutMs(const Exchange& exchange, const TransportLimits& limits) {
  return PositiveOr(exchange.timeouts.receive, limits.low_speed_time_ms);
}

// A client for the hop's host: verified TLS, no automatic redirects, keep-alive or decompression,
// the time-outs (the connect time-out never past the deadline), the watch on its sockets and the
// proxy that applies.
std::unique_ptr<httplib::ClientImpl> MakeClient(const UrlParts& url, const Exchange& exchange,
                                                const TransportLimits& limits, ExchangeWatch& watch) {
  const std::string host = ToUtf8(url.host);
  std::unique_ptr<httplib::ClientImpl> client;
  if (url.secure) {
    auto ssl = std::make_unique<httplib::SSLClient>(host, url.port);
    ssl->enable_server_certificate_verification(true);
    if (SSL_CTX* ctx = ssl->ssl_context()) AddCaBundleToStore(SSL_CTX_get_cert_store(ctx));
    client = std::move(ssl);
  } else {
    client = std::make_unique<httplib::ClientImpl>(host, url.port);
  }
  client->set_follow_location(false);
  client->set_keep_alive(false);
  client->set_decompress(false);
  client->set_socket_options([&watch](socket_t fd) { watch.Adopt(fd); });
  SetTimeout(*client, &httplib::ClientImpl::set_connection_timeout,
             std::min(PositiveOr(exchange.timeouts.connect, limits.connect_timeout_ms), watch.RemainingMs()));
  SetTimeout(*client, &httplib::ClientImpl::set_write_timeout,
             PositiveOr(exchange.timeouts.send, limits.low_speed_time_ms));
  SetTimeout(*client, &httplib::ClientImpl::set_read_timeout, ReceiveTimeoutMs(exchange, limits));
  if (exchange.proxy && !Bypassed(ToUtf8(exchange.proxy->bypass), host)) {
    std::string proxy_host;
    int proxy_port = 0;
    if (SelectProxy(ToUtf8(exchange.proxy->proxy), url.secure, proxy_host, proxy_port)) {
      client->set_proxy(proxy_host, proxy_port);
    }
  }
  return client;
}

httplib::Request MakeRequest(const Target& target, const Exchange& exchange) {
  httplib::Request req;
  req.method = target.method;
  req.path = ToUtf8(target.url.path);
  for (const auto& [name, value] : target.headers) req.headers.emplace(name, value);
  if (!exchange.user_agent.empty()) req.set_header("User-Agent", ToUtf8(exchange.user_agent));
  req.body = target.body;
  return req;
}

// The hop's handlers: the response head (a redirect to follow is noted and ends the hop there,
// its body unread: nobody needs it, and a peer could send it without end) and the body (the
// low-speed abort, then the caller's receiver, which bounds it). Both stop once the deadline has
// passed.
void InstallReceivers(httplib::Request& req, HopState& state, const UrlParts& url, int hop,
                      const Exchange& exchange, const TransportLimits& limits, ExchangeWatch& watch) {
  const auto low_speed_window = SpanOfMs(limits.low_speed_time_ms);
  req.response_handler = [&state, &url, hop, &exchange, &watch](const httplib::Response& res) {
    if (watch.passed()) return false;
    watch.HeadArrived();
    state.got_response = true;
    state.last_activity = std::chrono::steady_clock::now();
    state.window_start = state.last_activity;
    if (IsRedirect(res.status) && res.has_header("Location")) {
      state.location = res.get_header_value("Location");
      // Another scheme is never followed, nor handed on as an answer.
      if (state.location.find("://") != std::string::npos && !IsWebUrl(state.location)) {
        state.redirect_refused = true;
        return false;
      }
    }
    if (IsRedirect(res.status) && hop < kMaxRedirects && res.has_header("Location")) {
      UrlParts next;
      // Like WinHTTP's default policy: never from HTTPS down to HTTP.
      if (ResolveLocation(url, state.location, next) && !(url.secure && !next.secure)) {
        state.redirect = true;
        return false;
      }
    }
    if (exchange.on_response) exchange.on_response(res.status, RawHeaderBlock(res));
    return true;
  };
  req.content_receiver = [&state, &exchange, &watch, low_speed_window, &limits](
                             const char* data, size_t size, uint64_t, uint64_t) {
    if (watch.passed()) return false;
    auto now = std::chrono::steady_clock::now();
    state.last_activity = now;
    state.window_bytes += size;
    if (now - state.window_start >= low_speed_window) {
      const double seconds = std::chrono::duration<double>(now - state.window_start).count();
      if (static_cast<double>(state.window_bytes) < seconds * static_cast<double>(limits.low_speed_limit)) {
        state.low_speed_abort = true;
        return false;
      }
      state.window_start = now;
      state.window_bytes = 0;
    }
    if (exchange.on_data && !exchange.on_data(data, size)) {
      state.receiver_cancelled = true;
      return false;
    }
    return true;
  };
}

// Sends the hop's request; a library exception counts as an unknown failure.
bool SendHop(httplib::ClientImpl& client, httplib::Request& req, httplib::Response& res, httplib::Error& err) {
  try {
    return client.send(req, res, err);
  } catch (...) {
    err = httplib::Error::Unknown;
    return false;
  }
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

// The WinHTTP error of a failed hop, and whether its request had reached the server.
void MapFailure(httplib::Error err, const HopState& state, int64_t receive_ms, ExchangeResult& result) {
  switch (err) {
    case httplib::Error::Connection:
    case httplib::Error::BindIPAddress:
      result.error = kErrorCannotConnect;
      break;
    case httplib::Error::ConnectionTimeout:
      result.error = kErrorTimeout;
      break;
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::SSLServerVerification:
      result.error = kErrorSecureFailure;
      break;
    case httplib::Error::Write:
      result.error = kErrorConnectionError;
      break;
    case httplib::Error::Read: {
      result.sent = true;
      auto idle = std::chrono::steady_clock::now() - state.last_activity;
      result.error = idle >= SpanOfMs(receive_ms) - std::chrono::milliseconds(50)
                         ? kErrorTimeout
                         : (state.got_response ? kErrorConnectionError : kErrorInvalidServerResponse);
      break;
    }
    case httplib::Error::Canceled:
      result.sent = true;
      result.error = state.low_speed_abort      ? kErrorTimeout
                     : state.receiver_cancelled ? kErrorOperationCancelled
                                                : kErrorInternalError;
      break;
    case httplib::Error::ExceedRedirectCount:
      result.sent = true;
      result.error = kErrorRedirectFailed;
      break;
    default:
      result.sent = state.got_response;
      result.error = kErrorInternalError;
      break;
  }
}

}  // namespace

ExchangeResult Perform(const Exchange& exchange) {
  const TransportLimits limits = GetTransportLimits();
  Target target{exchange.url, exchange.method, exchange.body, exchange.headers};
  ExchangeWatch watch(exchange.deadline);

  for (int hop = 0;; ++hop) {
    watch.NewHop();
    std::unique_ptr<httplib::ClientImpl> client = MakeClient(target.url, exchange, limits, watch);
    httplib::Request req = MakeRequest(target, exchange);
    HopState state;
    InstallReceivers(req, state, target.url, hop, exchange, limits, watch);

    httplib::Response res;
    httplib::Error err = httplib::Error::Success;
    bool ok = SendHop(*client, req, res, err);
    // The library hands the head to the handler only when a body may follow it; an answer that
    // has none by rule (204) still has its status and headers, so they go the same way here.
    if (ok && !state.got_response) ok = req.response_handler(res);

    ExchangeResult result;
    result.received = state.got_response && !state.redirect;
    if (watch.passed()) {
      // Whatever the library made of the shut-down connection, the deadline ended it.
      result.sent = state.got_response;
      result.error = kErrorTimeout;
      result.deadline_passed = true;
      return result;
    }
    if (watch.head_too_large()) {
      result.sent = true;
      result.error = kErrorHeaderSizeOverflow;
      return result;
    }
    if (state.redirect_refused) {
      result.sent = true;
      result.received = false;
      result.error = kErrorRedirectFailed;
      return result;
    }
    if (state.redirect) {
      // The hop ended at the redirect's head (the library calls that cancelled).
      FollowRedirect(res.status, state.location, target);
      continue;
    }
    if (ok) {
      result.sent = true;
      return result;
    }
    MapFailure(err, state, ReceiveTimeoutMs(exchange, limits), result);
    return result;
  }
}

}  // namespace platform::winhttp
