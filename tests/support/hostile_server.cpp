/*
 * Runs a loopback HTTP or HTTPS server and runs a child program while sampling its peak memory.
 * The acceptor thread gives each connection a worker thread, which reads one request and answers
 * with the chosen misbehaviour. Every write goes through Send, which consults Stopping before each
 * attempt, so the shared byte and time caps end all output. When the caps trip, the acceptor shuts
 * every socket down. The destructor sets stop_, joins the acceptor, shuts down and joins the
 * workers, and only then frees the SSL objects and descriptors, so no thread still uses them.
 */
#include "support/hostile_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "support/line_child.h"
#include "support/sanitizer.h"

namespace quorvas_test {

namespace {

// After a failed TLS call: true when it only ran into the socket's short time-out.
bool TlsRetry(SSL* ssl, int result) {
  // The error code has to be read before ERR_clear_error, which then empties this thread's queue
  // so a stale entry cannot affect the next TLS call.
  const int e = SSL_get_error(ssl, result);
  ERR_clear_error();
  return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ||
         (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

}  // namespace

// Shared by connections_ and its worker; fd and ssl are released only in the destructor, after
// every worker has joined.
struct HostileServer::Connection {
  int fd = -1;
  SSL* ssl = nullptr;
};

const char* HostilityName(Hostility h) {
  switch (h) {
    case Hostility::kEndless: return "endless";
    case Hostility::kTrickle: return "trickle";
    case Hostility::kOversend: return "oversend";
    case Hostility::kShortOfLength: return "short_of_length";
    case Hostility::kHugeLength: return "huge_length";
    case Hostility::kEndlessHeaders: return "endless_headers";
    case Hostility::kCutAtClose: return "cut_at_close";
    case Hostility::kRedirect: return "redirect";
  }
  return "?";
}

HostileServer::HostileServer(HostileOptions options) : options_(std::move(options)) {
  // A client that goes away mid-write must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  started_ = std::chrono::steady_clock::now();
  // On any failure here the constructor returns with port_ still 0, so ok() is false; a created
  // tls_ is still freed by the destructor.
  if (!options_.cert_file.empty()) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_, options_.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      ERR_clear_error();
      return;
    }
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The address is zeroed, so the port is 0 and the kernel picks a free one, which getsockname
  // reads back.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Started last, once listen_fd_ and port_ are set, since the loop uses both.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HostileServer::~HostileServer() {
  // Set first so the accept loop leaves within one 50 ms poll.
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Wakes workers blocked in a read or write before the join; the close and SSL_free come after
    // it, so no worker sees a freed SSL or a reused descriptor.
    for (const auto& c : connections_) ::shutdown(c->fd, SHUT_RDWR);
  }
  for (std::thread& t : workers_) t.join();
  for (const auto& c : connections_) {
    if (c->ssl) SSL_free(c->ssl);
    ::close(c->fd);
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (tls_) SSL_CTX_free(tls_);
}

std::string HostileServer::BaseUrl() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Called from every thread; once either cap trips, both flags are set and it stays true. With the
// 1 GiB cap, for example, that is after 16384 writes of 64 KiB.
bool HostileServer::Stopping() {
  if (stop_) return true;
  if (std::chrono::steady_clock::now() - started_ >= options_.time_cap || sent_.load() >= options_.byte_cap) {
    cap_reached_ = true;
    stop_ = true;
  }
  return stop_;
}

void HostileServer::AcceptLoop() {
  while (!Stopping()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms poll time-out rechecks the caps and stop_ even when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Short socket time-outs: every blocked call comes back to look at the caps.
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.push_back(c);
    workers_.emplace_back([this, c] { Serve(c); });
  }
  // The caps end every connection, not just new ones.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& c : connections_) ::shutdown(c->fd, SHUT_RDWR);
}

bool HostileServer::Send(Connection& c, const char* data, size_t size) {
  while (size > 0) {
    if (Stopping()) return false;
    ssize_t n;
    if (c.ssl) {
      // SSL_write takes an int length, so each call is held to 1 MiB; on a retry the same pointer
      // and length go back, as OpenSSL needs.
      n = SSL_write(c.ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 20)));
      if (n <= 0) {
        if (TlsRetry(c.ssl, static_cast<int>(n))) continue;
        return false;
      }
    } else {
      // MSG_NOSIGNAL (with SIGPIPE ignored) makes a vanished peer a failed send; a time-out loops
      // back to the cap check.
      n = ::send(c.fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) return false;
    }
    // Only bytes the socket took are counted, and a partial write moves on by exactly that many.
    sent_ += static_cast<uint64_t>(n);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void HostileServer::Serve(std::shared_ptr<Connection> connection) {
  Connection& c = *connection;
  if (tls_) {
    c.ssl = SSL_new(tls_);
    if (!c.ssl || SSL_set_fd(c.ssl, c.fd) != 1) return;
    int r;
    // The handshake is retried through socket time-outs until it completes, fails, or a cap stops
    // the server.
    while ((r = SSL_accept(c.ssl)) != 1) {
      if (!TlsRetry(c.ssl, r) || Stopping()) return;
    }
  }
  // The request: headers, then a Content-Length body (both bounded).
  std::string request;
  size_t header_end = std::string::npos;
  size_t wanted = 0;
  char buf[16384];
  // The read stops at 1 MiB, or once the headers, the 4-byte blank line and Content-Length body
  // bytes are in: header_end 100 and length 20 stop it at 124 bytes.
  while (!Stopping() && request.size() < (1u << 20)) {
    if (header_end != std::string::npos && request.size() >= header_end + 4 + wanted) break;
    const ssize_t n = c.ssl ? SSL_read(c.ssl, buf, sizeof(buf)) : ::recv(c.fd, buf, sizeof(buf), 0);
    if (n <= 0) {
      const bool again = c.ssl ? TlsRetry(c.ssl, static_cast<int>(n))
                               : n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
      if (again) continue;
      return;
    }
    request.append(buf, static_cast<size_t>(n));
    // The header search runs only until found, on a lower-cased copy so any spelling of the name
    // matches; 15 is the length of "content-length:", and strtoull skips the spaces after it.
    if (header_end == std::string::npos && (header_end = request.find("\r\n\r\n")) != std::string::npos) {
      std::string lower = request.substr(0, header_end);
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
      if (auto p = lower.find("content-length:"); p != std::string::npos) {
        wanted = std::strtoull(lower.c_str() + p + 15, nullptr, 10);
      }
    }
  }
  // A peer that closes or times out before a blank line gets no answer and is not counted.
  if (header_end == std::string::npos) return;
  // The count is shared by all connections and starts at 1: with hostile_requests 2, the third
  // request gets the 503.
  const int number = ++requests_;
  if (options_.hostile_requests > 0 && number > options_.hostile_requests) {
    const std::string refused = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    Send(c, refused.data(), refused.size());
    if (c.ssl) SSL_shutdown(c.ssl);
    ::shutdown(c.fd, SHUT_RDWR);
    return;
  }

  const std::string& body = options_.body;
  // One 64 KiB block is reused for every endless write, which stops only when Send fails: a cap,
  // stop_, or a peer gone.
  const std::string chunk(64 * 1024, 'x');
  auto endless = [&] {
    while (Send(c, chunk.data(), chunk.size())) {
    }
  };
  switch (options_.behaviour) {
    case Hostility::kEndless: {
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
      if (Send(c, head.data(), head.size())) endless();
      break;
    }
    case Hostility::kTrickle: {
      const std::string all = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      for (char ch : all) {
        if (!Send(c, &ch, 1)) break;
        // Sleeps in short steps, so the caps and the end of the test are seen at once.
        const auto next = std::chrono::steady_clock::now() + options_.trickle_interval;
        // An answer of n bytes therefore takes about n trickle intervals unless a cap ends it.
        while (!Stopping() && std::chrono::steady_clock::now() < next) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      break;
    }
    case Hostility::kOversend: {
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      if (Send(c, head.data(), head.size())) endless();
      break;
    }
    case Hostility::kShortOfLength: {
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size() + 1000000) + "\r\nConnection: close\r\n\r\n" + body;
      Send(c, head.data(), head.size());
      break;
    }
    case Hostility::kHugeLength: {
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1099511627776\r\n"
          "Connection: close\r\n\r\n";
      if (Send(c, head.data(), head.size())) endless();
      break;
    }
    case Hostility::kCutAtClose: {
      const std::string all = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
      Send(c, all.data(), all.size());
      break;
    }
    case Hostility::kRedirect: {
      // Without "Connection: close", but the socket is shut down after the switch all the same.
      const std::string all = "HTTP/1.1 302 Found\r\nLocation: " + body + "\r\nContent-Length: 0\r\n\r\n";
      Send(c, all.data(), all.size());
      break;
    }
    case Hostility::kEndlessHeaders: {
      const std::string head = "HTTP/1.1 200 OK\r\n";
      const std::string line = "X-Pad: " + std::string(1000, 'p') + "\r\n";
      // Whole 1009-byte lines are added until the block reaches 64 KiB: 65 lines, 65585 bytes. No
      // empty line is ever sent, so the headers never end.
      std::string lines;
      while (lines.size() < chunk.size()) lines += line;
      if (Send(c, head.data(), head.size())) {
        while (Send(c, lines.data(), lines.size())) {
        }
      }
      break;
    }
  }
  // For kCutAtClose the TLS close notice is left out, so only the TCP shutdown ends the stream.
  if (c.ssl && options_.behaviour != Hostility::kCutAtClose) SSL_shutdown(c.ssl);
  ::shutdown(c.fd, SHUT_RDWR);
}

std::optional<uint64_t> PeakRssBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // A line such as "VmHWM:    1234 kB" gives 1234; strtoull skips the spaces and stops at " kB",
    // and ×1024 gives 1263616 bytes.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return std::nullopt;
}

bool PeakRssIsMeaningful() { return !kUnderSanitizer; }

bool ResetPeakRss() {
  // Writing "5" asks the kernel to reset this process's peak RSS; the stream state after the flush
  // tells whether the write was taken.
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

WatchedRun RunWatched(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& out_file, std::chrono::milliseconds limit) {
  WatchedRun run;
  // Standard input comes from /dev/null; stdout and stderr share the one truncated output file,
  // and the parent closes its copies once the spawn returns.
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = in >= 0 && out >= 0 ? SpawnChild(program.string(), args, out, out, {}, in) : -1;
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  if (pid < 0) return run;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Sampled every 10 ms while the child lives; once it is reaped, its /proc entry is gone and
    // only the rusage figure remains.
    if (auto peak = PeakRssBytes(pid)) run.peak_rss = std::max(run.peak_rss, *peak);
    int status = 0;
    rusage usage{};
    // WNOHANG keeps the loop polling, so the sampling and the time limit both go on while the
    // child runs.
    const pid_t r = ::wait4(pid, &status, WNOHANG, &usage);
    if (r == pid) {
      // The kernel's own figure for the whole life, in KiB: nothing between two reads is missed.
      run.peak_rss = std::max(run.peak_rss, static_cast<uint64_t>(usage.ru_maxrss) * 1024);
      // A death by signal maps to 128 plus its number, as in a shell: SIGKILL gives 137.
      run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // A failed wait or an overrun limit kills the child; exit code -1 marks both.
    if (r < 0 || std::chrono::steady_clock::now() - start >= limit) {
      ::kill(pid, SIGKILL);
      WaitChild(pid, std::chrono::seconds(10));
      run.exit_code = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // In the killed case, this includes the wait for the child to be reaped.
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return run;
}

}  // namespace quorvas_test
