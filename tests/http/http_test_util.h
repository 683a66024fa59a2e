// Shared pieces of the HTTP tests: fixtures with a fresh platform root and report log (and the
// test backend), event reading, closed ports and small raw TCP peers on 127.0.0.1.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files/root.h"
#include "support/backend_process.h"
#include "support/files.h"
#include "support/test_root.h"

namespace http_test {

class HttpTest : public quorvas_test::RootTest {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy",
                             "NO_PROXY", "all_proxy", "ALL_PROXY", "QUORVAS_CA_BUNDLE"}) {
      ::unsetenv(name);
    }
    report_log_ = (root_.path() / "report.jsonl").string();
    ::setenv("QUORVAS_REPORT_LOG", report_log_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("QUORVAS_REPORT_LOG"); }

  // The "cgi_monitor" events reported so far (waits up to 5 s for `at_least`).
  std::vector<nlohmann::json> CgiEvents(size_t at_least = 0) const;

  std::string report_log_;
};

// HttpTest with the test backend (tools/quorvas-backend) running on 127.0.0.1.
class BackendTest : public HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    backend_ = std::make_unique<quorvas_test::BackendProcess>();
    ASSERT_TRUE(backend_->ok());
  }
  std::unique_ptr<quorvas_test::BackendProcess> backend_;
};

// The "cgi_*" parameters of an event.
std::map<std::string, std::string> CgiParams(const nlohmann::json& event);

// A loopback port with nothing listening (connections are refused at once).
int ClosedPort();

// A loopback TCP peer: accepts connections and hands each to `serve` on its own thread.
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd)> serve);
  ~RawServer();
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::function<void(int)> serve_;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// Reads one HTTP request (headers and a Content-Length body) from `fd`.
std::string ReadHttpRequest(int fd);
using quorvas_test::ReadFile;

}  // namespace http_test
