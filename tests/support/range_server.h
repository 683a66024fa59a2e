// A small in-process HTTP file server on 127.0.0.1 (port chosen by the system) for download tests
// and benchmarks: byte ranges, a mode without range support, a per-connection rate cap, a fixed
// error status, a stall after some bytes, an endless answer without a length, validators (ETag,
// Last-Modified) and a request log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace quorvas_test {

// One answered request.
struct RangeRequest {
  std::string method;
  std::string path;
  std::string range;     // the raw Range header, "" when none
  int status = 0;
  int64_t first = -1;    // first byte of the answered span, -1 when there is no body
  int64_t last = -1;     // last byte (inclusive)
  int64_t sent = 0;      // body bytes handed to the socket (final once the response has ended)
};

class RangeServer {
 public:
  RangeServer();
  ~RangeServer();
  RangeServer(const RangeServer&) = delete;
  RangeServer& operator=(const RangeServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const;

  // Serves `data` at `path` (replacing what was there) with optional validators.
  void Serve(const std::string& path, std::shared_ptr<const std::string> data,
             const std::string& etag = {}, const std::string& last_modified = {});

  // Modes and faults; each applies to every later request.
  void SetRangesEnabled(bool on) { ranges_ = on; }
  // Bytes per second per response; 0 = no cap.
  void SetRateLimit(int64_t bytes_per_second) { rate_ = bytes_per_second; }
  // Every request is answered with this status and a short body; 0 = normal answers.
  void SetStatus(int status) { status_ = status; }
  // Each response stops sending after this many body bytes and holds the connection open until
  // the client goes away or the server stops; -1 = never.
  void SetStallAfter(int64_t bytes) { stall_after_ = bytes; }
  // Every GET is answered 200 without a Content-Length (chunked), sending the path's data over
  // and over without end; each answer stops by itself after kEndlessCapBytes or kEndlessCapTime.
  void SetEndless(bool on) { endless_ = on; }
  static constexpr int64_t kEndlessCapBytes = int64_t{256} << 20;
  static constexpr std::chrono::seconds kEndlessCapTime{60};

  std::vector<RangeRequest> Log() const;
  void ClearLog();
  // Body bytes handed to the socket since the start (or the last ClearLog).
  int64_t BytesSent() const { return sent_.load(); }

  // Deterministic pseudo-random content.
  static std::shared_ptr<std::string> MakeData(size_t size, uint64_t seed);

 private:
  struct File {
    std::shared_ptr<const std::string> data;
    std::string etag;
    std::string last_modified;
  };

  bool Pace(int64_t sent_in_response, std::chrono::steady_clock::time_point start,
            int64_t rate);
  void Finish(size_t index, int64_t sent);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ranges_{true};
  std::atomic<int64_t> rate_{0};
  std::atomic<int> status_{0};
  std::atomic<int64_t> stall_after_{-1};
  std::atomic<bool> endless_{false};
  std::atomic<int64_t> sent_{0};
  mutable std::mutex mutex_;
  std::map<std::string, File> files_;
  std::vector<RangeRequest> log_;
};

}  // namespace quorvas_test
