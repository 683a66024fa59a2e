/*
 * Shared HTTP test helpers: reading "cgi_monitor" events from the report log, taking "cgi_" params
 * from an event, finding a loopback port with nothing listening, and a raw TCP peer. RawServer
 * binds an ephemeral loopback port, polls its listener so the destructor's stop flag is seen, and
 * serves each connection on its own worker, all joined before the listener closes.
 */
#include "http_test_util.h"

#include <arpa/inet.h>
#include <poll.h>

#include <chrono>

namespace http_test {

// Rereads the whole log on each pass and returns what it has once 5 s pass, even below at_least.
std::vector<nlohmann::json> HttpTest::CgiEvents(size_t at_least) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::vector<nlohmann::json> events;
    for (nlohmann::json& value : quorvas_test::ReadJsonLines(report_log_)) {
      if (value.value("name", "") == "cgi_monitor") events.push_back(std::move(value));
    }
    if (events.size() >= at_least || std::chrono::steady_clock::now() > deadline) return events;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::map<std::string, std::string> CgiParams(const nlohmann::json& event) {
  std::map<std::string, std::string> out;
  for (auto& [key, value] : event.at("params").items()) {
    // rfind at 0 is a prefix test: "cgi_url" is kept, "x_cgi_url" is not.
    if (key.rfind("cgi_", 0) == 0) out[key] = value.get<std::string>();
  }
  return out;
}

namespace {
int BindLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname reads it back.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}
}  // namespace

int ClosedPort() {
  int port = 0;
  int fd = BindLoopback(port);
  ::close(fd);
  return port;
}

RawServer::RawServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
  listen_fd_ = BindLoopback(port_);
  ::listen(listen_fd_, 16);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms timeout lets the loop see stop_ with no connection pending.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Only this thread grows workers_, and the destructor joins it before reading them, so no
      // lock is needed.
      workers_.emplace_back([this, fd] {
        serve_(fd);
        ::close(fd);
      });
    }
  });
}

RawServer::~RawServer() {
  stop_ = true;
  thread_.join();
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
}

std::string ReadHttpRequest(int fd) {
  std::string data;
  char buf[4096];
  size_t header_end = std::string::npos;
  size_t need = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Five silent seconds or a close end the read with whatever arrived.
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
      auto cl = data.find("Content-Length: ");
      need = header_end + 4;
      // Example: header end at 100 and "Content-Length: 2" give need = 104 + 2 = 106; only that
      // exact spelling counts.
      if (cl != std::string::npos && cl < header_end) need += std::stoul(data.substr(cl + 16));
    }
    if (header_end != std::string::npos && data.size() >= need) break;
  }
  return data;
}

}  // namespace http_test
