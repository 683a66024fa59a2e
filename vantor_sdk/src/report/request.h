// One analytics event on its way to the collector, and the uploaders a run goes through.
//
// A request is always owned through a shared pointer (MakeVantorRequest). It builds its framed
// packet once at creation; the transport manager runs it on an upload worker (Run: one TCP
// connection that sends the packet and reads the answer to the end) and rebuilds the body after a
// failed run. This layer knows nothing of the manager: a run asks its RunHost how long it may wait
// and hands its verdict back through it.
//
// Every upload is bounded: the answer stops at the largest frame the codec accepts, the whole
// exchange (name lookup, connect, send, answer) at the upload deadline (setting
// "/analytics/upload_deadline_ms", default 15 s), and an upload whose host abandons it (the
// transport stops) gives up within 100 ms.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

class VantorRequest;

// The layer that runs requests: what a run asks of it, and where it posts its verdict. Called
// from the upload worker that runs the request; the implementation must be safe for that.
class RunHost {
 public:
  virtual ~RunHost() = default;
  // True while the transport runs (long waits); false while it stops (short waits).
  virtual bool transport_running() const = 0;
  // True once uploads in flight must give up (the stop's flush time is over).
  virtual bool uploads_abandoned() const = 0;
  // The verdict of one run; after posting it the run touches the request no more.
  virtual void PostSuccess(std::shared_ptr<VantorRequest> request) = 0;
  virtual void PostFailure(std::shared_ptr<VantorRequest> request) = 0;
};

// The upload deadline in force: setting "/analytics/upload_deadline_ms" (1 to 600000), else 15 s.
std::chrono::milliseconds ConfiguredUploadDeadline();

// The waits of one upload.
struct UploadLimits {
  // While the transport runs: connect wait 3 s and 3 s per receive; else 0.5 s and 0.5 s.
  bool transport_running = false;
  // The whole exchange, the lookup of the collector's name included.
  std::chrono::milliseconds deadline = ConfiguredUploadDeadline();
  // Looked at every 100 ms of waiting; true ends the upload as failed. May be empty.
  std::function<bool()> abandoned;
  // Where a failed upload puts its cause in words ("connect failed: Connection refused"); may be
  // null. The texts are the uploader's own and system error texts: nothing the collector sends.
  std::string* failure = nullptr;
};

class VantorUploader {
 public:
  virtual ~VantorUploader() = default;
  // True when `body` was sent whole and the answer was read to the end of the connection within
  // `limits`; an answer longer than the largest frame fails the upload.
  virtual bool Upload(const std::string& host, uint16_t port, const std::string& body,
                      std::string& answer, const UploadLimits& limits) = 0;
  // The same with the waits of a transport that is not running.
  bool Upload(const std::string& host, uint16_t port, const std::string& body, std::string& answer) {
    return Upload(host, port, body, answer, UploadLimits{});
  }
};

// The socket exchange with the collector. Keeps no state between calls.
class TcpUploader : public VantorUploader {
 public:
  // One call's connection record.
  struct Connection {
    int socket = -1;  // -1 when closed
    bool connected = false;
    int connect_error = 0;  // errno of a failed connect; 0 when it failed by waiting too long
    int64_t connect_wait_us = 0;
    int32_t receive_timeout_ms = 0;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::function<bool()> abandoned;  // may be empty
  };

  using VantorUploader::Upload;
  bool Upload(const std::string& host, uint16_t port, const std::string& body, std::string& answer,
              const UploadLimits& limits) override;
  // Opens the socket and connects within the connect wait.
  static bool Connect(Connection& connection, const sockaddr_in& address);
  // Closes the socket when it is open.
  static void Close(Connection& connection);
};

// The alternative transport: does nothing and fails.
class HttpUploader : public VantorUploader {
 public:
  using VantorUploader::Upload;
  bool Upload(const std::string& host, uint16_t port, const std::string& body, std::string& answer,
              const UploadLimits& limits) override;
};

// Where the collector listens: the platform setting "/analytics/collector" ({"host", "port"}),
// by default the deployment's collector on port 8081.
struct CollectorAddress {
  std::string host;
  uint16_t port = 8081;
  static CollectorAddress FromSettings();
};

class VantorRequest : public std::enable_shared_from_this<VantorRequest> {
 public:
  using Params = std::map<std::string, std::string>;

  // Copies the code and the parameters, chooses the uploader by the stored configuration's
  // transport (1: TcpUploader, else HttpUploader) and builds the body. Use MakeVantorRequest.
  VantorRequest(const std::string& event_code, const Params& params);

  // (Re)builds `body` from `event_code` and `params`: up to three attempts; empty after three
  // failures (an attempt that throws, out of memory above all, is a failure), so that the next
  // run reports a failure. An event too large for one upload frame is not tried again: `body`
  // stays empty and `oversize` holds the size of its encoded form. Never throws.
  void BuildBody();
  // One upload attempt and its verdict, posted to `host`. Never throws.
  void Run(RunHost& host);
  // True when the collector's answer holds its verdict and that is not -1. An answer that is
  // empty, cannot be opened or decoded, or holds no verdict is no delivery: false, with `failure`
  // saying which.
  bool HandleResponse(const std::string& answer);

  // The cause of the latest failed run in words, for the transport's log; "" after a success.
  std::string failure;
  int64_t row_id = 0;         // row in the event store; 0 until recorded
  int64_t event_time = 0;     // milliseconds since 1970
  uint32_t report_count = 0;  // runs made so far (each run adds 1 before it uploads)
  int32_t priority = 0;       // Vantor::RequestPriority
  std::string event_code;
  std::string body;  // the whole framed packet, or empty when building failed
  size_t oversize = 0;  // when the event can never fit one upload frame: its encoded size; else 0
  Params params;
  std::shared_ptr<VantorUploader> uploader;
};

// Creates a request as a shared object; an empty body means that building failed.
std::shared_ptr<VantorRequest> MakeVantorRequest(const std::string& event_code,
                                                 const VantorRequest::Params& params);
