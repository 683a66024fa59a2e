// A hostile HTTP or HTTPS peer on 127.0.0.1 for the tests of the installer's HTTP readers: it
// reads one request per connection and answers with one misbehaviour of a small table (an endless
// body, a trickle, more or fewer bytes than declared, endless headers). Every connection runs on a thread of its
// own; the test thread owns the object.
//
// Guarantee: the server stops by itself once it has sent its byte cap or lived its time cap
// (1 GiB, 60 s unless set), closing every connection, so a client that fails to bound what it
// takes fails its test instead of filling the machine's memory or disk.
//
// Also here: the peak memory of a process, read from /proc (VmHWM), for the bounds those tests
// assert.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace quorvas_test {

enum class Hostility {
  kEndless,        // 200 without Content-Length, then body bytes as fast as the socket takes them
  kTrickle,        // the whole answer, status line first, one byte per trickle interval
  kOversend,       // 200 declaring the length of `body`, then endless bytes after it
  kShortOfLength,  // declares a length far beyond `body`, sends `body`, then closes
  kHugeLength,     // declares a length of 1 TiB, then endless bytes
  kEndlessHeaders, // a status line, then header lines without end
  kCutAtClose,     // 200 without a length, `body`, then the connection is closed without the TLS
                   // close notice (a cut an attacker on the path could make)
  kRedirect,       // 302 to the URL in `body`
};

// The behaviour's name, for test case names and messages.
const char* HostilityName(Hostility h);

struct HostileOptions {
  Hostility behaviour = Hostility::kEndless;
  std::string body = "{}";  // the real content, where the behaviour sends one
  // HTTPS with this certificate chain and key (PEM files); plain HTTP when empty.
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
  uint64_t byte_cap = 1ull << 30;
  std::chrono::milliseconds time_cap{60000};
  std::chrono::milliseconds trickle_interval{500};
  // How many requests get the behaviour (0: every one). Past them each request is answered
  // "503 Service Unavailable" without a body at once, so a client's later tries fail fast and
  // the same way on any machine.
  int hostile_requests = 0;
};

class HostileServer {
 public:
  explicit HostileServer(HostileOptions options);
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https://), and the URL of `path` on it.
  std::string BaseUrl() const;
  std::string Url(const std::string& path) const { return BaseUrl() + path; }
  // Bytes handed to the sockets so far (headers and bodies of every connection).
  uint64_t BytesSent() const { return sent_.load(); }
  // True once a cap stopped the server: a client under test never ended what it read.
  bool CapReached() const { return cap_reached_.load(); }
  // Requests read so far.
  int Requests() const { return requests_.load(); }

 private:
  struct Connection;
  void AcceptLoop();
  void Serve(std::shared_ptr<Connection> connection);
  bool Send(Connection& c, const char* data, size_t size);
  bool Stopping();

  HostileOptions options_;
  SSL_CTX* tls_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cap_reached_{false};
  std::atomic<uint64_t> sent_{0};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// The peak resident set size of `pid` so far (VmHWM of /proc/<pid>/status), in bytes; nothing
// when it cannot be read (the process has ended).
std::optional<uint64_t> PeakRssBytes(pid_t pid);
// False in a sanitizer build: shadow memory and the freed-memory quarantine make every peak
// figure meaningless, so memory bounds are checked in the plain build only.
bool PeakRssIsMeaningful();
// Starts a new peak for this process (the kernel's clear_refs "5"); false when refused.
bool ResetPeakRss();

// A program run to its end with its peak memory watched.
struct WatchedRun {
  int exit_code = -1;      // -1: did not end within the limit (then killed) or could not start
  uint64_t peak_rss = 0;   // bytes: the highest VmHWM read while it ran, and its own peak at exit
  std::chrono::milliseconds took{0};
};
// Runs `program` with `args` (this process's environment; stdout and stderr to `out_file`).
WatchedRun RunWatched(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& out_file, std::chrono::milliseconds limit);

}  // namespace quorvas_test
