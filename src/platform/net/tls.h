// Transport safety shared by both HTTP stacks (libcurl and the WinHTTP stand-in).
//
// - Peer certificate and host name are always verified. The CA bundle setting ("/ca_bundle" in
//   platform.json, else the environment variable QUORVAS_CA_BUNDLE) names a PEM file whose
//   certificates are trusted in addition to the system's, so a local test backend can be reached.
// - Every request has a connect time-out and a low-speed abort. The limits are settings:
//     "/http/connect_timeout_ms"  (default 60000)
//     "/http/low_speed_limit"     bytes per second (default 1)
//     "/http/low_speed_time_ms"   (default 60000; libcurl rounds up to whole seconds)
//   Every request of the HTTP helpers (common/util/http.h) also has a total deadline, from the
//   start of the request to its last byte, whatever the peer's pace:
//     "/http/total_timeout_ms"    an answer read into memory (default 60000)
//     "/http/download_timeout_ms" a body streamed into a file (default 3600000)
//   (the multi-slice downloader bounds its transfers itself and uses neither)
//   and the WinHTTP client's default time-outs "/http/winhttp_timeouts" {"resolve","connect",
//   "send","receive"} in milliseconds (defaults 0, 60000, 30000, 30000).
//   Every time of these settings works, up to 2^63-1 ms: one past what a clock or a library can
//   count is held at that limit (platform/base/deadline.h; CurlLowSpeedTime below; the stand-in's
//   per-call waits), so it means "no limit" there, never a wrap into an early end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/web_url.h"

typedef void CURL;
typedef struct x509_store_st X509_STORE;

namespace platform {

// The web schemes (IsWebUrl, platform/base/web_url.h) as libcurl names them: ApplyCurlTransportSafety
// gives every libcurl handle this rule (kCurlWebProtocols), redirects included. A request that
// starts on https follows redirects to https only (kCurlSecureProtocols): never down to plain
// http, on either stack.
inline constexpr const char* kCurlWebProtocols = "http,https";
inline constexpr const char* kCurlSecureProtocols = "https";

// The extra CA bundle file, or empty when none is configured.
std::string CaBundlePath();

// What a connection trusts, for the log line of a certificate failure: the CA file in use and
// where it is set ('the system's CA certificates and "/srv/ca.pem" (setting ca_bundle)'), or that
// none is set. The path is made safe for a log line (LogSafeText).
std::string TrustedCaText();

// Adds every certificate of the CA bundle file to `store`; returns how many were added.
int AddCaBundleToStore(X509_STORE* store);

struct TransportLimits {
  int64_t connect_timeout_ms = 60000;
  int64_t low_speed_limit = 1;  // bytes per second
  int64_t low_speed_time_ms = 60000;
  int64_t total_timeout_ms = 60000;
  int64_t download_timeout_ms = 3600000;
};
TransportLimits GetTransportLimits();

struct WinHttpDefaultTimeouts {
  int32_t resolve = 0;
  int32_t connect = 60000;
  int32_t send = 30000;
  int32_t receive = 30000;
};
WinHttpDefaultTimeouts GetWinHttpDefaultTimeouts();

// Bytes the kernel has received on the TCP socket `fd` so far (TLS records included), or 0 when
// it cannot tell. Lets a watcher bound what a peer sends before an answer's body starts.
uint64_t TcpBytesReceived(int fd);

// curl_global_init(CURL_GLOBAL_ALL), once per process. Safe to call from any thread.
void EnsureCurlGlobalInit();

// Applies the safe transport options to an easy handle that fetches `url`: http and https only
// (redirects too, and only https when `url` is https), peer and host verification, the extra CA bundle, the connect time-out, the low-speed abort and no
// signals. Every value of the settings works (each is saturated where libcurl's own type ends).
void ApplyCurlTransportSafety(CURL* easy, std::string_view url);
// The value for CURLOPT_LOW_SPEED_TIME (whole seconds) of a low-speed time of `seconds`: 0 for 0
// or less, at most what libcurl can count in milliseconds (it multiplies the value by 1000 in a
// long), so a long time never wraps into an early abort.
long CurlLowSpeedTime(int64_t seconds);

// A trust store for many connections of one user (the downloader's slices): the certificates
// libcurl would load for each connection (its CA file and folder) and the extra CA bundle, read
// once. Loading the system's certificates costs more than the rest of a connection's set-up.
// Any thread; the store is reference counted (X509_STORE_free releases the caller's reference).
// nullptr when it cannot be made.
X509_STORE* NewCurlTrustStore();
// Makes `easy` (after ApplyCurlTransportSafety) trust exactly `store`, which must outlive the
// handle's connections; the verification rules stay as they are.
void UseCurlTrustStore(CURL* easy, X509_STORE* store);

}  // namespace platform
