// The request rules of both HTTP stacks against local peers on 127.0.0.1: what a URL or a
// redirect's Location may hold, how a relative Location is resolved, what a retried POST sends,
// which answers are taken as whole, which bodies are stored or kept, and where a redirect from
// https may lead. Every peer is capped in bytes and time.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/util/http.h"
#include "http_test_util.h"
#include "platform/files/root.h"
#include "platform/files/settings.h"
#include "platform/net/teemo/teemo.h"
#include "platform/base/text.h"
#include "platform/net/winhttp.h"
#include "support/hostile_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::winhttp::kErrorConnectionError;
using platform::winhttp::kErrorInvalidServerResponse;
using platform::winhttp::kErrorInvalidUrl;
using platform::winhttp::kErrorRedirectFailed;
using quorvas_test::HostileOptions;
using quorvas_test::HostileServer;
using quorvas_test::Hostility;

using RequestRulesTest = http_test::BackendTest;

// Sends all of `data`; false once the client has gone.
bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A peer that answers its n-th request with answers[n] (the last one again past the end) and
// records every request it read.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    server_ = std::make_unique<http_test::RawServer>([this](int fd) { Serve(fd); });
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  int port() const { return server_->port(); }
  // Every request read so far, after the peer has ended its connections.
  std::vector<std::string> Stop() {
    server_.reset();
    return requests_;
  }

 private:
  void Serve(int fd) {
    const std::string request = http_test::ReadHttpRequest(fd);
    if (request.empty()) return;
    size_t index = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      index = std::min(requests_.size(), answers_.size() - 1);
      requests_.push_back(request);
    }
    SendAll(fd, answers_[index]);
  }

  const std::vector<std::string> answers_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::unique_ptr<http_test::RawServer> server_;
};

// The request line's target ("GET /a?b HTTP/1.1" -> "/a?b").
std::string TargetOf(const std::string& request) {
  const size_t first = request.find(' ');
  const size_t second = request.find(' ', first + 1);
  return request.substr(first + 1, second - first - 1);
}

TEST_F(RequestRulesTest, AUrlWithAByteNoRequestLineMayCarryIsRefusedBeforeAnythingIsSent) {
  ScriptedPeer peer({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"});
  const std::string base = peer.Url("/a");
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"CR LF in the path", base + "\r\nX-Injected: 1"},
      {"bare CR in the path", base + "\rX-Injected: 1"},
      {"LF in the query", base + "?q=1\nX-Injected: 1"},
      {"space in the path", base + " HTTP/1.0"},
      {"NUL in the path", base + std::string("\0x", 2)},
      {"CR LF in the host", "http://127.0.0.1\r\nX-Injected: 1:" + std::to_string(peer.port()) + "/a"},
  };
  for (const auto& [name, url] : cases) {
    SCOPED_TRACE(name);
    const http::Response r = http::WinHttpPost(url, "{}", "application/json");
    EXPECT_EQ(r.error_code, static_cast<int32_t>(kErrorInvalidUrl)) << r.cause;
    EXPECT_EQ(r.http_code, 0);
  }
  EXPECT_TRUE(peer.Stop().empty());
}

TEST_F(RequestRulesTest, ALocationWithAByteNoRequestLineMayCarryEndsTheExchange) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"bare CR", "/next\rX-Injected: 1"},
      {"space", "/next HTTP/1.0"},
      {"NUL", std::string("/next\0X", 7)},
      {"tab", "/next\tX"},
  };
  for (const auto& [name, location] : cases) {
    SCOPED_TRACE(name);
    ScriptedPeer peer({"HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n",
                       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"});
    const http::Response r = http::WinHttpPost(peer.Url("/start"), "{}", "application/json");
    const std::vector<std::string> requests = peer.Stop();
    EXPECT_EQ(r.error_code, static_cast<int32_t>(kErrorRedirectFailed)) << r.cause;
    // Only the first request went out: nothing of the Location reached a request line.
    EXPECT_EQ(requests.size(), 1u);
  }
}

// A relative Location is resolved against the URL it answered, as RFC 3986 resolves a reference.
TEST_F(RequestRulesTest, ARelativeLocationIsResolvedAgainstTheUrlItAnswered) {
  struct Case {
    std::string location;
    std::string target;  // the request target of the hop it leads to
  } cases[] = {
      {"?a=1", "/dir/page?a=1"},
      {"next?u=http://other.example/x", "/dir/next?u=http://other.example/x"},
      {"next", "/dir/next"},
      {"./same", "/dir/same"},
      {"../up?b=2", "/up?b=2"},
      {"../../../top", "/top"},
      {"/abs/./x/../y", "/abs/y"},
      {"next#fragment", "/dir/next"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    ScriptedPeer peer({"HTTP/1.1 302 Found\r\nLocation: " + c.location + "\r\nContent-Length: 0\r\n\r\n",
                       "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{\"a\":1}"});
    const http::Response r = http::WinHttpPost(peer.Url("/dir/page?x=1"), "{}", "application/json");
    const std::vector<std::string> requests = peer.Stop();
    EXPECT_FALSE(http::Failed(r)) << r.cause;
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(TargetOf(requests[1]), c.target);
  }
}

// A POST that never reached the server goes again through the user's proxy: the header block is
// the one the caller gave, whatever the attempt.
TEST_F(RequestRulesTest, ARetriedPostSendsTheSameContentType) {
  for (const char* type_text : {"", "application/json"}) {
    const std::string type = type_text;
    SCOPED_TRACE("content type \"" + type + "\"");
    ScriptedPeer proxy({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"});
    ASSERT_TRUE(platform::SetSetting("/proxy", "127.0.0.1:" + std::to_string(proxy.port())));
    // The first attempt goes straight to a port where nothing listens.
    const std::string url = "http://127.0.0.1:" + std::to_string(http_test::ClosedPort()) + "/list";
    const http::Response r = http::WinHttpPost(url, "{}", type);
    const std::vector<std::string> requests = proxy.Stop();
    EXPECT_FALSE(http::Failed(r)) << r.cause;
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("\r\nContent-Type: " + type + "\r\n"), std::string::npos) << requests[0];
    EXPECT_NE(requests[0].find("\r\nContent-Length: 2\r\n"), std::string::npos) << requests[0];
  }
}

// Chunked is the one transfer coding read; an answer in another is refused, never handed on.
TEST_F(RequestRulesTest, ATransferCodingOtherThanChunkedIsRefused) {
  for (const char* coding_text : {"gzip", "gzip, chunked", "identity"}) {
    const std::string coding = coding_text;
    SCOPED_TRACE(coding);
    const std::string body = coding.ends_with("chunked") ? "2\r\n{}\r\n0\r\n\r\n" : "{}";
    ScriptedPeer peer({"HTTP/1.1 200 OK\r\nTransfer-Encoding: " + coding + "\r\nConnection: close\r\n\r\n" + body});
    const http::Response r = http::WinHttpPost(peer.Url("/p"), "{}", "application/json");
    peer.Stop();
    EXPECT_TRUE(http::Failed(r));
    EXPECT_EQ(r.error_code, static_cast<int32_t>(kErrorInvalidServerResponse)) << r.cause;
    EXPECT_EQ(r.body, "");
  }
}

// A refused answer is no file: its body is not read, however long it says it is.
TEST_F(RequestRulesTest, ARefusedAnswerOfADownloadIsNotRead) {
  for (const char* status : {"404 Not Found", "503 Service Unavailable"}) {
    SCOPED_TRACE(status);
    std::atomic<uint64_t> sent{0};
    // 32 MiB of an error page at most, for 30 s at most: a client that reads it all makes the
    // peer's count show it.
    auto peer = std::make_unique<http_test::RawServer>([&](int fd) {
      http_test::ReadHttpRequest(fd);
      const timeval cap{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &cap, sizeof(cap));
      const std::string piece(64 * 1024, 'e');
      if (!SendAll(fd, std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 33554432\r\n\r\n")) return;
      for (int i = 0; i < 512 && SendAll(fd, piece); ++i) sent += piece.size();
    });
    quorvas_test::TempDir dir;
    const std::string url = "http://127.0.0.1:" + std::to_string(peer->port()) + "/big";
    const http::Response r = http::WinHttpGet(url, platform::WinPath(dir.path() / "file"), {}, std::nullopt, 64ull << 20);
    EXPECT_TRUE(http::Failed(r));
    EXPECT_EQ(r.http_code, std::atoi(status));
    EXPECT_EQ(r.error_code, 0) << r.cause;
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // The peer ends once the client has closed; the kernel's buffers aside, it sent little.
    peer.reset();
    EXPECT_LT(sent.load(), 16ull << 20);
  }
}

// A large POST answer is held once: as it arrived, then as the text handed back, never as a wide
// copy four times its size.
TEST_F(RequestRulesTest, ALargePostAnswerIsNotWidenedOnItsWay) {
  if (!quorvas_test::PeakRssIsMeaningful()) GTEST_SKIP() << "peak memory is not meaningful here";
  constexpr uint64_t kAnswer = 50ull << 20;
  http_test::RawServer peer([&](int fd) {
    http_test::ReadHttpRequest(fd);
    const timeval cap{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &cap, sizeof(cap));
    const std::string piece(64 * 1024, 'a');
    if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                         std::to_string(kAnswer) + "\r\n\r\n")) {
      return;
    }
    for (uint64_t sent = 0; sent < kAnswer && SendAll(fd, piece); sent += piece.size()) {
    }
  });
  const std::optional<uint64_t> before = quorvas_test::PeakRssBytes(::getpid());
  ASSERT_TRUE(quorvas_test::ResetPeakRss());
  ASSERT_TRUE(before.has_value());
  const uint64_t start = quorvas_test::PeakRssBytes(::getpid()).value_or(0);
  http::Response r = http::WinHttpPost("http://127.0.0.1:" + std::to_string(peer.port()) + "/list", "{}", "");
  const uint64_t peak = quorvas_test::PeakRssBytes(::getpid()).value_or(0);
  EXPECT_FALSE(http::Failed(r)) << r.cause;
  EXPECT_EQ(r.body.size(), kAnswer);
  // The answer's bytes and the text made of them: about 120 MiB; a wide copy would be 200 more.
  EXPECT_LT(peak - std::min(peak, start), 180ull << 20);
}

// Over TLS, a body framed by the close alone is whole only with the peer's close notice: one cut
// without it fails on the new stack; a download that will be run refuses such framing on both
// stacks, and takes a length or chunks.
TEST_F(RequestRulesTest, AnHttpsBodyCutWithoutTheCloseNoticeIsNotWhole) {
  HostileOptions options;
  options.behaviour = Hostility::kCutAtClose;
  options.body = R"({"code":0})";
  options.cert_file = backend_->state_dir() / "server.pem";
  options.key_file = backend_->state_dir() / "server-key.pem";
  options.byte_cap = 1 << 20;
  options.time_cap = 30s;
  HostileServer peer(options);
  ASSERT_TRUE(peer.ok());

  const http::Response post = http::WinHttpPost(peer.Url("/p"), "{}", "application/json");
  EXPECT_TRUE(http::Failed(post));
  EXPECT_EQ(post.error_code, static_cast<int32_t>(kErrorConnectionError)) << post.cause;

  const http::DownloadRules run_rules{.framed_only = true};
  for (const bool curl : {true, false}) {
    SCOPED_TRACE(curl ? "CurlGet" : "WinHttpGet");
    quorvas_test::TempDir dir;
    const std::wstring target = platform::WinPath(dir.path() / "QuorvasInstaller.exe");
    const http::Response r = curl ? http::CurlGet(peer.Url("/i.exe"), target, 1 << 20, run_rules)
                                  : http::WinHttpGet(peer.Url("/i.exe"), target, {}, std::nullopt, 1 << 20, run_rules);
    EXPECT_TRUE(http::Failed(r));
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  // A file framed by its length or by chunks arrives whole under the same rule, on both stacks.
  for (const char* answer_text : {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfile",
                                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nfile\r\n0\r\n\r\n"}) {
    const std::string answer = answer_text;
    for (const bool curl : {true, false}) {
      SCOPED_TRACE(std::string(curl ? "CurlGet " : "WinHttpGet ") + answer);
      ScriptedPeer whole({answer});
      quorvas_test::TempDir dir;
      const std::wstring target = platform::WinPath(dir.path() / "QuorvasInstaller.exe");
      const http::Response r = curl ? http::CurlGet(whole.Url("/i.exe"), target, 1 << 20, run_rules)
                                    : http::WinHttpGet(whole.Url("/i.exe"), target, {}, std::nullopt, 1 << 20, run_rules);
      whole.Stop();
      EXPECT_FALSE(http::Failed(r)) << r.cause;
      EXPECT_EQ(http_test::ReadFile(dir.path() / "QuorvasInstaller.exe"), "file");
    }
  }
}

// From https, a redirect never leads down to plain http where redirects are followed: not in the
// downloader kit (libcurl follows there, under the rule ApplyCurlTransportSafety gives every
// libcurl handle), not on the WinHTTP stack (its own rule). The plain peer it names sees no
// request. The libcurl helpers follow no redirect at all, so no rule of theirs is shown here:
// their answer is the redirect itself, a download that failed on its status and stored nothing.
TEST_F(RequestRulesTest, ARedirectFromHttpsDownToHttpIsNotFollowed) {
  ScriptedPeer plain({"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfile"});
  HostileOptions options;
  options.behaviour = Hostility::kRedirect;
  options.body = plain.Url("/file");
  options.cert_file = backend_->state_dir() / "server.pem";
  options.key_file = backend_->state_dir() / "server-key.pem";
  options.byte_cap = 1 << 20;
  options.time_cap = 30s;
  HostileServer peer(options);
  ASSERT_TRUE(peer.ok());
  quorvas_test::TempDir dir;

  const http::Response curl = http::CurlGet(peer.Url("/file"), platform::WinPath(dir.path() / "curl"));
  EXPECT_TRUE(http::Failed(curl));
  EXPECT_EQ(curl.http_code, 302) << curl.cause;
  EXPECT_EQ(curl.error_code, 0) << curl.cause;
  const http::Response winhttp = http::WinHttpGet(peer.Url("/file"), platform::WinPath(dir.path() / "winhttp"));
  EXPECT_TRUE(http::Failed(winhttp));
  {
    teemo::Teemo kit;
    auto result = kit.start(peer.Url("/file"), (dir.path() / "kit").string(), 4, {});
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    EXPECT_NE(result.get(), teemo::kSuccess);
  }
  EXPECT_TRUE(plain.Stop().empty());
  EXPECT_FALSE(fs::exists(dir.path() / "curl"));
  EXPECT_FALSE(fs::exists(dir.path() / "winhttp"));
  EXPECT_FALSE(fs::exists(dir.path() / "kit"));
}

}  // namespace
