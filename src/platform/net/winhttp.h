// The WinHTTP stand-in: a second HTTP stack of its own (sockets, OpenSSL and an HTTP/1.1 reader of
// its own), independent of libcurl.
//
// It offers the pieces of WinHTTP the installer's WinHttpClient uses: URL splitting with WinHTTP's
// buffer limits, the header-block rule of WinHttpAddRequestHeaders, one request exchange
// (connect, send, receive, stream the body) with WinHTTP's system error codes, and the current
// user's proxy configuration.
//
// The "Internet Explorer" proxy configuration of the user is the "/proxy" setting of platform.json
// ("host:port", "http://host:port", or {"server": ..., "bypass": ..., "auto_config_url": ...}),
// else the environment (https_proxy / http_proxy and no_proxy).
//
// Safe form: certificates are always verified (peer and host name); the CA bundle setting of
// platform/net/tls.h adds trust for a test backend. Every exchange runs on the calling thread over
// non-blocking sockets, each wait bounded: a connect time-out, the caller's send and receive
// time-outs, a low-speed abort that counts every byte the peer sends (status line, headers, chunk
// framing, body), and the caller's deadline for the whole exchange whatever the peer's pace.
// Every line of an answer (status line, header line, chunk-size line, trailer line) is bounded by
// kMaxLineBytes, and an answer's head with its trailers by kMaxHeadBytes; a peer past a bound ends
// the exchange with an error, never with more memory. A body is whole only when its framing says
// so: one that ends before its Content-Length, or a chunked one before its last chunk and the
// empty line after its trailers, fails the exchange (kErrorConnectionError); over TLS a body
// framed by the close alone is whole only when the peer ends the TLS stream with its close
// notice. Chunked is the one transfer coding read: an answer in another is refused
// (kErrorInvalidServerResponse).
//
// Name lookups are bounded by the resolve time-out (the connect time-out when none is set) and
// the deadline; each address of a name gets the connect time-out of its own, so one that does
// not answer leaves the next its turn. A URL or a redirect's Location holding a control
// character, a space or DEL is refused: it never reaches a request line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::winhttp {

// WinHTTP's own error numbers.
constexpr uint32_t kErrorTimeout = 12002;
constexpr uint32_t kErrorInternalError = 12004;
constexpr uint32_t kErrorInvalidUrl = 12005;
constexpr uint32_t kErrorUnrecognizedScheme = 12006;
constexpr uint32_t kErrorNameNotResolved = 12007;
constexpr uint32_t kErrorOperationCancelled = 12017;
constexpr uint32_t kErrorCannotConnect = 12029;
constexpr uint32_t kErrorConnectionError = 12030;
constexpr uint32_t kErrorInvalidServerResponse = 12152;
constexpr uint32_t kErrorRedirectFailed = 12156;
constexpr uint32_t kErrorUnableToDownloadScript = 12167;
constexpr uint32_t kErrorSecureFailure = 12175;
constexpr uint32_t kErrorHeaderSizeOverflow = 12183;

// The most a hop's answer may hold in its head (status line and header lines, interim 1xx heads
// included) and a chunked body's trailers together; more ends the exchange with
// kErrorHeaderSizeOverflow.
constexpr uint64_t kMaxHeadBytes = 1024 * 1024 + 64 * 1024;
// The longest line of an answer, its end not counted. A longer status or header line ends the
// exchange with kErrorHeaderSizeOverflow (a trailer line too), a longer chunk-size line with
// kErrorInvalidServerResponse.
constexpr size_t kMaxLineBytes = 32 * 1024;

// The log's words for a WinHTTP error number or one of the Win32 numbers the client reports
// ("error <n>" for any other).
std::string ErrorText(uint32_t error);

struct UrlParts {
  bool secure = false;
  std::wstring host;
  uint16_t port = 0;
  std::wstring path;  // path and query, "/" when the URL has none
};
// Splits an http or https URL. Fails for another scheme, a missing host, a host of 260
// characters or more or a path of 1300 characters or more (WinHTTP's buffers hold the terminator),
// or a URL holding a control character (CR, LF, NUL, ...), a space or DEL.
bool CrackUrl(std::wstring_view url, UrlParts& out);

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Adds a block of "Name: value" lines (CR LF separated) to `headers`. With `coalesce`, a name that
// is already present gets the new value appended after "; " unless it already carries it.
// Returns false for a line without a colon (the other lines are still added).
bool AddRequestHeaders(HeaderList& headers, std::wstring_view block, bool coalesce);

struct Timeouts {
  int32_t resolve = 0;  // milliseconds; 0 or negative: no limit
  int32_t connect = 60000;
  int32_t send = 30000;
  int32_t receive = 30000;
};

struct NamedProxy {
  std::wstring proxy;   // "host:port" or "http://host:port"
  std::wstring bypass;  // ";"-separated host patterns, "<local>" for names without a dot
};

struct IeProxyConfig {
  bool auto_detect = false;
  std::wstring auto_config_url;
  std::wstring proxy;
  std::wstring proxy_bypass;
};
// The current user's proxy configuration; false (with `error`) when it cannot be read.
bool GetIEProxyConfigForCurrentUser(IeProxyConfig& out, uint32_t& error);
// The proxy for `url` by an automatic-configuration script. The stand-in runs no scripts: it
// fails with kErrorUnableToDownloadScript.
bool GetProxyForUrl(std::wstring_view url, std::wstring_view auto_config_url, NamedProxy& out,
                    uint32_t& error);

struct Exchange {
  UrlParts url;
  std::string method;  // "GET" or "POST"
  std::wstring user_agent;
  HeaderList headers;
  std::string body;
  Timeouts timeouts;
  std::optional<NamedProxy> proxy;
  // The exchange as a whole (connect, TLS, redirects, headers, body) ends here.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Called once with the final response's status and its raw header block (status line and
  // header lines, CR LF ends, an empty line at the end), before any body data.
  std::function<void(int status, const std::string& raw_headers)> on_response;
  // Called for every body chunk; false cancels the exchange.
  std::function<bool(const char* data, size_t size)> on_data;
  // Looked at during every wait (at least every 100 ms while one lasts): true ends the exchange
  // with kErrorOperationCancelled. Empty: no stop but the bounds.
  std::function<bool()> cancelled;
  // An answer whose body is framed by the close alone (no length, not chunked) is refused
  // (kErrorInvalidServerResponse): a cut one could not be told from a whole one.
  bool framed_only = false;
};

struct ExchangeResult {
  bool sent = false;      // the request reached the server (false: connect, TLS or send failed)
  bool received = false;  // a response status and headers arrived
  uint32_t error = 0;     // WinHTTP error number of the failure, 0 when none
  bool deadline_passed = false;  // ended by the deadline (error is kErrorTimeout)
};
// Runs one exchange, following redirects as WinHTTP does by default (never HTTPS to HTTP). A
// Location is resolved against the current URL as a relative reference is (RFC 3986). A
// redirect to a scheme other than http or https, or one whose Location holds a byte no URL may
// carry, ends the exchange with kErrorRedirectFailed.
// A redirect that is followed ends its hop at its head: its body is never read. So every body
// byte the exchange reads goes to on_data, where the caller bounds it (a 3xx that is not
// followed, past ten redirects or from HTTPS to HTTP, is the answer, its body like any other).
ExchangeResult Perform(const Exchange& exchange);

}  // namespace platform::winhttp
