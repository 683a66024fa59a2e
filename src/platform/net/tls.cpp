#include "platform/net/tls.h"

#include <curl/curl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/files/settings.h"
#include "platform/base/text.h"

namespace platform {
namespace {

// OpenSSL frees its global state from an exit handler by default. Detached threads (uploads,
// reports) may still use it while the process ends, so it is told to keep its state until the
// process is gone. This must be the first initialisation of the library, hence a static object.
const bool g_openssl_kept_until_exit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1 &&
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

CURLcode AddCaToCurlContext(CURL*, void* ssl_ctx, void*) {
  AddCaBundleToStore(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)));
  return CURLE_OK;
}

}  // namespace

std::string CaBundlePath() {
  if (std::string path = TextSetting("/ca_bundle").value_or(""); !path.empty()) return path;
  if (const char* env = std::getenv("QUORVAS_CA_BUNDLE"); env && *env) return env;
  return {};
}

std::string TrustedCaText() {
  constexpr size_t kMaxShownPathBytes = 300;
  const std::string setting = TextSetting("/ca_bundle").value_or("");
  const char* env = std::getenv("QUORVAS_CA_BUNDLE");
  const bool from_env = setting.empty() && env && *env;
  const std::string path = setting.empty() ? (from_env ? std::string(env) : std::string()) : setting;
  if (path.empty()) return "the system's CA certificates only (no CA file set: setting ca_bundle)";
  return "the system's CA certificates and the CA file \"" + LogSafeText(path, kMaxShownPathBytes) + "\" (" +
         (from_env ? "environment QUORVAS_CA_BUNDLE" : "setting ca_bundle") + ")";
}

int AddCaBundleToStore(X509_STORE* store) {
  const std::string path = CaBundlePath();
  if (path.empty() || !store) return 0;
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) return 0;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // A certificate already in the store is not an error worth reporting.
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
  return added;
}

TransportLimits GetTransportLimits() {
  // Deadlines and the low-speed figures are at least 1 (settings.h refuses another value).
  const auto positive = [](std::string_view pointer, int64_t fallback) {
    return WholeSetting(pointer).value_or(fallback);
  };
  TransportLimits limits;
  limits.connect_timeout_ms = positive("/http/connect_timeout_ms", limits.connect_timeout_ms);
  limits.low_speed_limit = positive("/http/low_speed_limit", limits.low_speed_limit);
  limits.low_speed_time_ms = positive("/http/low_speed_time_ms", limits.low_speed_time_ms);
  limits.total_timeout_ms = positive("/http/total_timeout_ms", limits.total_timeout_ms);
  limits.download_timeout_ms = positive("/http/download_timeout_ms", limits.download_timeout_ms);
  return limits;
}

WinHttpDefaultTimeouts GetWinHttpDefaultTimeouts() {
  // The time-outs keep WinHTTP's meaning of 0 and negative values; each fits a 32-bit field
  // (settings.h refuses a value that does not).
  const auto timeout = [](std::string_view pointer, int32_t fallback) {
    return static_cast<int32_t>(WholeSetting(pointer).value_or(fallback));
  };
  WinHttpDefaultTimeouts t;
  t.resolve = timeout("/http/winhttp_timeouts/resolve", t.resolve);
  t.connect = timeout("/http/winhttp_timeouts/connect", t.connect);
  t.send = timeout("/http/winhttp_timeouts/send", t.send);
  t.receive = timeout("/http/winhttp_timeouts/receive", t.receive);
  return t;
}

namespace {

CURLcode SetSharedStore(CURL*, void* ssl_ctx, void* store) {
  auto* x509 = static_cast<X509_STORE*>(store);
  if (X509_STORE_up_ref(x509) != 1) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), x509);  // takes the new reference
  return CURLE_OK;
}

}  // namespace

X509_STORE* NewCurlTrustStore() {
  EnsureCurlGlobalInit();
  // The locations this libcurl loads by default.
  CURL* probe = curl_easy_init();
  if (!probe) return nullptr;
  char* ca_file = nullptr;
  char* ca_path = nullptr;
  curl_easy_getinfo(probe, CURLINFO_CAINFO, &ca_file);
  curl_easy_getinfo(probe, CURLINFO_CAPATH, &ca_path);
  X509_STORE* store = X509_STORE_new();
  bool ok = store != nullptr;
  if (ok && ca_file && *ca_file) ok = X509_STORE_load_file(store, ca_file) == 1;
  if (ok && ca_path && *ca_path) ok = X509_STORE_load_path(store, ca_path) == 1;
  if (ok && !ca_file && !ca_path) ok = X509_STORE_set_default_paths(store) == 1;
  curl_easy_cleanup(probe);
  ERR_clear_error();
  if (!ok) {
    X509_STORE_free(store);
    return nullptr;
  }
  AddCaBundleToStore(store);
  return store;
}

void UseCurlTrustStore(CURL* easy, X509_STORE* store) {
  // Nothing is loaded per connection; the shared store is put in place instead.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &SetSharedStore);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, store);
}

uint64_t TcpBytesReceived(int fd) {
  tcp_info info{};
  socklen_t len = sizeof(info);
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  if (len < offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received)) return 0;
  return info.tcpi_bytes_received;
}

void EnsureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

long CurlLowSpeedTime(int64_t seconds) {
  static_assert(sizeof(long) == sizeof(int64_t));
  return static_cast<long>(std::clamp<int64_t>(seconds, 0, LONG_MAX / 1000));
}

void ApplyCurlTransportSafety(CURL* easy, std::string_view url) {
  const TransportLimits limits = GetTransportLimits();
  const bool secure = IsWebUrl(url) && (url[4] == 's' || url[4] == 'S');
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kCurlWebProtocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? kCurlSecureProtocols : kCurlWebProtocols);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!CaBundlePath().empty()) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &AddCaToCurlContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, nullptr);
  }
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout_ms));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.low_speed_limit));
  // Rounded up to whole seconds without passing INT64_MAX.
  const int64_t low_speed_s = limits.low_speed_time_ms / 1000 + (limits.low_speed_time_ms % 1000 != 0 ? 1 : 0);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, CurlLowSpeedTime(low_speed_s));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
}

}  // namespace platform
