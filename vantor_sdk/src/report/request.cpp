#include "report/request.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/root.h"
#include "report/transport_mgr.h"
#include "report/upload_packet.h"
#include "report/utils/log/log.h"
#include "report/vantor_client.h"

namespace {

constexpr const char* kDefaultCollectorHost = "collector.quorvas.example";
constexpr int kSocketBufferSize = 65536;

// The Windows Sockets error a failed receive reports.
int WsaErrorFromErrno(int err) {
  switch (err) {
    case EAGAIN: return 10060;  // WSAETIMEDOUT
    case ECONNRESET: return 10054;
    case ECONNABORTED: return 10053;
    case ENOTCONN: return 10057;
    case ENETDOWN: return 10050;
    case EINTR: return 10004;
    default: return 10000 + err;
  }
}

bool ResolveIpv4(const std::string& host, uint16_t port, sockaddr_in& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  address.sin_port = htons(port);
  freeaddrinfo(found);
  return true;
}

bool SetBlocking(int fd, bool blocking) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

}  // namespace

// ---- Uploaders ----------------------------------------------------------------------------

bool TcpUploader::Connect(Connection& connection, const sockaddr_in& address) {
  connection.socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (connection.socket < 0) return false;
  const int size = kSocketBufferSize;
  setsockopt(connection.socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(connection.socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  timeval timeout{};
  timeout.tv_sec = connection.receive_timeout_ms / 1000;
  timeout.tv_usec = (connection.receive_timeout_ms % 1000) * 1000;
  setsockopt(connection.socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  if (!SetBlocking(connection.socket, false)) {
    Close(connection);
    return false;
  }
  int rc = ::connect(connection.socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  if (rc != 0 && errno != EINPROGRESS) {
    Close(connection);
    return false;
  }
  if (!SetBlocking(connection.socket, true)) {
    Close(connection);
    return false;
  }
  if (rc != 0) {
    pollfd pfd{connection.socket, POLLOUT, 0};
    const int wait_ms = static_cast<int>((connection.connect_wait_us + 999) / 1000);
    int ready;
    do {
      ready = ::poll(&pfd, 1, wait_ms);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof(error);
    // A refused connect also shows as writable: the socket's error tells.
    if (ready != 1 || !(pfd.revents & POLLOUT) ||
        getsockopt(connection.socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      Close(connection);
      return false;
    }
  }
  connection.connected = true;
  return true;
}

void TcpUploader::Close(Connection& connection) {
  if (connection.socket >= 0) ::close(connection.socket);
  connection.socket = -1;
  connection.connected = false;
}

bool TcpUploader::Upload(const std::string& host, uint16_t port, const std::string& body,
                         std::string& answer) {
  Connection connection;
  if (TransportMgr::Instance().running()) {
    connection.connect_wait_us = 3000000;
    connection.receive_timeout_ms = 3000;
  } else {
    connection.connect_wait_us = 500000;
    connection.receive_timeout_ms = 500;
  }
  sockaddr_in address{};
  if (!ResolveIpv4(host, port, address)) return false;
  if (!Connect(connection, address)) return false;
  if (body.empty() || !connection.connected) {
    Close(connection);
    return false;
  }
  size_t sent = 0;
  while (sent < body.size()) {
    const ssize_t n = ::send(connection.socket, body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Close(connection);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  ::shutdown(connection.socket, SHUT_WR);
  char buffer[512];
  while (true) {
    const ssize_t n = ::recv(connection.socket, buffer, sizeof(buffer), 0);
    if (n > 0) {
      answer.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    VLOG_FN(3, "SocketUploader::Upload") << "recv failed with error: " << WsaErrorFromErrno(errno);
    Close(connection);
    return false;
  }
  Close(connection);
  return true;
}

bool HttpUploader::Upload(const std::string&, uint16_t, const std::string&, std::string&) {
  return false;
}

CollectorAddress CollectorAddress::FromSettings() {
  CollectorAddress address;
  address.host = kDefaultCollectorHost;
  const nlohmann::json setting = platform::Setting("/analytics/collector");
  if (setting.is_object()) {
    auto host = setting.find("host");
    if (host != setting.end() && host->is_string() && !host->get<std::string>().empty()) {
      address.host = host->get<std::string>();
    }
    auto port = setting.find("port");
    if (port != setting.end() && port->is_number_integer()) {
      const int64_t value = port->get<int64_t>();
      if (value > 0 && value <= 65535) address.port = static_cast<uint16_t>(value);
    }
  }
  return address;
}

// ---- VantorRequest ------------------------------------------------------------------------

VantorRequest::VantorRequest(const std::string& code, const Params& parameters)
    : event_code(code), params(parameters) {
  if (VantorClient::config().transport == 1) {
    uploader = std::make_shared<TcpUploader>();
  } else {
    uploader = std::make_shared<HttpUploader>();
  }
  BuildBody();
}

void VantorRequest::BuildBody() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (BuildRequestBody(event_code, params, body)) return;
  }
  body.clear();
}

void VantorRequest::Run() {
  std::shared_ptr<VantorRequest> self = shared_from_this();
  TransportMgr& transport = TransportMgr::Instance();
  try {
    ++report_count;
    if (body.empty()) {
      utils::LogRequest("Run_Request: [valid]", event_code, params, report_count);
      transport.PostFailure(self);
      return;
    }
    utils::LogRequest("Run_Request", event_code, params, report_count);
    const CollectorAddress collector = CollectorAddress::FromSettings();
    std::string answer;
    if (!uploader || !uploader->Upload(collector.host, collector.port, body, answer)) {
      utils::LogRequest("DoRequest_Failed", event_code, params, report_count);
      transport.PostFailure(self);
      return;
    }
    const bool accepted = HandleResponse(answer);
    if (accepted) {
      transport.PostSuccess(self);
    } else {
      transport.PostFailure(self);
    }
  } catch (...) {
    transport.PostFailure(self);
  }
}

bool VantorRequest::HandleResponse(const std::string& answer) {
  if (answer.empty()) {
    utils::LogRequest("Reponse_Empty_As_Success", event_code, params, report_count);
    return true;
  }
  SocketResponsePackagePtr outer = ParseSocketResponsePackage(answer.data(), answer.size());
  ResponsePackagePtr response;
  if (outer) {
    response = DecodeResponseDetail(
        std::string_view(reinterpret_cast<const char*>(outer->body->data), outer->body->length));
  }
  if (!response) {
    utils::LogRequest("Reponse_Parse_Failed_As_Success", event_code, params, report_count);
    return true;
  }
  return response->result != -1;
}

std::shared_ptr<VantorRequest> MakeVantorRequest(const std::string& event_code,
                                                 const VantorRequest::Params& params) {
  return std::make_shared<VantorRequest>(event_code, params);
}
