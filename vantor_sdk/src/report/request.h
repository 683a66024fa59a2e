// One analytics event on its way to the collector, and the uploaders a run goes through.
//
// A request is always owned through a shared pointer (MakeVantorRequest). It builds its framed
// packet once at creation; the transport manager runs it on an upload worker (Run: one TCP
// connection that sends the packet and reads the answer to the end) and rebuilds the body after a
// failed run.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class VantorUploader {
 public:
  virtual ~VantorUploader() = default;
  // True when `body` was sent whole and the answer was read to the end of the connection.
  virtual bool Upload(const std::string& host, uint16_t port, const std::string& body,
                      std::string& answer) = 0;
};

// The socket exchange with the collector. Keeps no state between calls.
class TcpUploader : public VantorUploader {
 public:
  // One call's connection record.
  struct Connection {
    int socket = -1;  // -1 when closed
    bool connected = false;
    int64_t connect_wait_us = 0;
    int32_t receive_timeout_ms = 0;
  };

  bool Upload(const std::string& host, uint16_t port, const std::string& body,
              std::string& answer) override;
  // Opens the socket and connects within the connect wait.
  static bool Connect(Connection& connection, const sockaddr_in& address);
  // Closes the socket when it is open.
  static void Close(Connection& connection);
};

// The alternative transport: does nothing and fails.
class HttpUploader : public VantorUploader {
 public:
  bool Upload(const std::string& host, uint16_t port, const std::string& body,
              std::string& answer) override;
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

  // Copies the code and the parameters, chooses the uploader by the configured transport
  // (1: TcpUploader, else HttpUploader) and builds the body. Use MakeVantorRequest.
  VantorRequest(const std::string& event_code, const Params& params);

  // (Re)builds `body` from `event_code` and `params`: up to three attempts; empty after three
  // failures, so that the next run reports a failure.
  void BuildBody();
  // One upload attempt and its verdict, posted to the transport manager. Never throws.
  void Run();
  // True when the collector's answer counts as a success.
  bool HandleResponse(const std::string& answer);

  int64_t row_id = 0;         // row in the event store; 0 until recorded
  int64_t event_time = 0;     // milliseconds since 1970
  uint32_t report_count = 0;  // runs made so far (each run adds 1 before it uploads)
  int32_t priority = 0;       // Vantor::RequestPriority
  std::string event_code;
  std::string body;  // the whole framed packet, or empty when building failed
  Params params;
  std::shared_ptr<VantorUploader> uploader;
};

// Creates a request as a shared object; an empty body means that building failed.
std::shared_ptr<VantorRequest> MakeVantorRequest(const std::string& event_code,
                                                 const VantorRequest::Params& params);
