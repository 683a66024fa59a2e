// WinHttpClient and the WinHTTP helpers over the platform's WinHTTP stand-in.
#include <filesystem>

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <type_traits>

#include "common/util/http.h"
#include "common/util/winhttp_client.h"
#include "http_test_util.h"
#include "platform/files/root.h"
#include "platform/base/text.h"
#include "platform/base/win32_error.h"
#include "platform/net/winhttp.h"
#include "support/hostile_server.h"

namespace {
using nlohmann::json;

using WinHttpTest = http_test::BackendTest;

static_assert(std::is_same_v<decltype(std::declval<WinHttpClient>().body_size()), uint64_t>);
static_assert(std::is_same_v<decltype(std::declval<WinHttpClient>().content_length()), uint64_t>);

TEST_F(WinHttpTest, BadMethodAndEmptyUrlFailWithoutConnection) {
  struct Case {
    std::wstring url, method;
    uint32_t error;
  } cases[] = {
      {platform::FromUtf8(backend_->Url("/x")), L"Get", 87},
      {platform::FromUtf8(backend_->Url("/x")), L"PUT", 87},
      {L"", L"GET", 3},
  };
  for (const auto& c : cases) {
    WinHttpClient client(c.url, nullptr);
    EXPECT_FALSE(client.Request(false, c.method));
    EXPECT_EQ(client.last_error(), c.error);
    EXPECT_EQ(client.GetStatusCode(), L"0");
  }
  EXPECT_TRUE(backend_->RequestLog().empty());
}

TEST_F(WinHttpTest, TruncatedHtmlIsTriedThreeTimesAndFailsWith13) {
  backend_->WriteScript({{"/page", {{"status", 200}, {"body", "<html><body>cut"}, {"content_type", "text/html"}}}});
  WinHttpClient client(platform::FromUtf8(backend_->Url("/page")), nullptr);
  EXPECT_FALSE(client.Request(false, L"get"));
  EXPECT_EQ(client.last_error(), 13u);
  EXPECT_EQ(backend_->RequestLog(3).size(), 3u);

  // Raw (download) mode never applies the rule.
  quorvas_test::TempDir dir;
  http::Response r = http::WinHttpGet(backend_->Url("/page"), platform::WinPath(dir.path() / "p"));
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(http_test::ReadFile(dir.path() / "p"), "<html><body>cut");
  EXPECT_EQ(backend_->RequestLog(4).size(), 4u);
}

TEST_F(WinHttpTest, CharsetRuleDecodesGbkAndUtf8) {
  const std::string gbk("\xD6\xD0\xCE\xC4", 4);  // 中文 in GBK
  backend_->WriteFile("gbk.txt", gbk);
  backend_->WriteFile("utf8.txt", "中文");
  backend_->WriteScript({
      {"/gbk", {{"body_file", "files/gbk.txt"}, {"content_type", "text/plain; charset=GBK"}}},
      {"/utf8", {{"body_file", "files/utf8.txt"}, {"content_type", "text/plain; charset=UTF-8"}}},
  });
  http::Response g = http::WinHttpPost(backend_->Url("/gbk"), "{}", "application/json");
  EXPECT_EQ(g.http_code, 200);
  EXPECT_EQ(g.body, "中文");
  http::Response u = http::WinHttpPost(backend_->Url("/utf8"), "{}", "application/json");
  EXPECT_EQ(u.body, "中文");

  WinHttpClient client(platform::FromUtf8(backend_->Url("/gbk")), nullptr);
  EXPECT_TRUE(client.Request(false, L"POST"));
  EXPECT_EQ(client.charset(), L"GBK");
  EXPECT_EQ(client.text_body(), L"中文");
  EXPECT_EQ(client.body_size(), 4u);
}

TEST_F(WinHttpTest, PostSendsHeaderBlockAndUserAgent) {
  backend_->WriteScript({{"/p", {{"body", "ok"}}}});
  http::Response r = http::WinHttpPost(backend_->Url("/p"), "abc", "");
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_NE(r.header.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  auto log = backend_->RequestLog(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["user_agent"], "quorvas_install");
  EXPECT_EQ(log[0]["headers"].value("Content-Length", ""), "3");
  EXPECT_EQ(log[0]["headers"].value("Ual-Access-Businessid", ""), "pc_zvk");
  EXPECT_EQ(log[0]["body"], "abc");
  auto events = CgiEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(http_test::CgiParams(events[0])["cgi_request_method"], "Post");
}

TEST_F(WinHttpTest, EmptyContentTypeGoesOutAsEmptyLine) {
  std::string seen;
  http_test::RawServer peer([&](int fd) {
    seen = http_test::ReadHttpRequest(fd);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ssize_t n = ::write(fd, answer.data(), answer.size());
    (void)n;
  });
  http::Response r = http::WinHttpPost("http://127.0.0.1:" + std::to_string(peer.port()) + "/e", "xy", "");
  EXPECT_EQ(r.http_code, 200);
  EXPECT_NE(seen.find("\r\nContent-Type: \r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nContent-Length: 2\r\n"), std::string::npos) << seen;
}

TEST_F(WinHttpTest, GetReportsProgressAndNeverStoresErrorBodies) {
  const std::string data(50000, 'd');
  backend_->WriteFile("kit.7z", data);
  backend_->WriteScript({{"/gone", {{"status", 404}, {"body", "<html>no</html>"}}}});
  quorvas_test::TempDir dir;
  std::vector<double> progress;
  http::Response r = http::WinHttpGet(backend_->Url("/kit.7z"), platform::WinPath(dir.path() / "k"),
                                      [&](double p) { progress.push_back(p); });
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(http_test::ReadFile(dir.path() / "k"), data);
  ASSERT_GE(progress.size(), 2u);
  EXPECT_DOUBLE_EQ(progress.front(), 0.0);
  EXPECT_DOUBLE_EQ(progress.back(), 100.0);

  http::Response gone = http::WinHttpGet(backend_->Url("/gone"), platform::WinPath(dir.path() / "k"));
  EXPECT_EQ(gone.http_code, 404);
  // An error page never takes the name of the file: the earlier download stays as it was.
  EXPECT_EQ(http_test::ReadFile(dir.path() / "k"), data);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  auto events = CgiEvents(2);
  ASSERT_EQ(events.size(), 2u);
  auto p = http_test::CgiParams(events[1]);
  EXPECT_EQ(p["cgi_request_method"], "Download");
  EXPECT_EQ(p["cgi_request_result"], "-1");
  EXPECT_EQ(p["cgi_request_http_code"], "404");
}

TEST_F(WinHttpTest, UnreachableHostGivesNoStatusAndConnectError) {
  const std::string url = "https://127.0.0.1:" + std::to_string(http_test::ClosedPort()) + "/x";
  http::Response r = http::WinHttpPost(url, "b", "text/plain");
  // No answer arrived: no status, the connection's own error.
  EXPECT_EQ(r.http_code, 0);
  EXPECT_EQ(r.error_code, static_cast<int32_t>(platform::winhttp::kErrorCannotConnect));
  auto events = CgiEvents(1);
  ASSERT_EQ(events.size(), 1u);
  auto p = http_test::CgiParams(events[0]);
  EXPECT_EQ(p.size(), 9u);
  EXPECT_EQ(p["cgi_request_http_code"], "0");
}

// The backend is reached only through the proxy: the first try fails to connect, the second goes
// through the proxy and gets the whole answer, which both helpers report as a success.
TEST_F(WinHttpTest, ProxyThatAnswersOnTheSecondTryIsASuccess) {
  std::mutex mutex;
  std::vector<std::string> seen;
  http_test::RawServer proxy([&](int fd) {
    std::string request = http_test::ReadHttpRequest(fd);
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(request);
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied";
    ssize_t n = ::write(fd, answer.data(), answer.size());
    (void)n;
  });
  platform::SetSetting("/proxy", {{"server", "127.0.0.1:" + std::to_string(proxy.port())}});
  const std::string url = "http://127.0.0.1:" + std::to_string(http_test::ClosedPort()) + "/via";

  http::Response post = http::WinHttpPost(url, "body", "text/plain");
  EXPECT_FALSE(http::Failed(post)) << post.cause;
  EXPECT_EQ(post.http_code, 200);
  EXPECT_EQ(post.error_code, 0);
  EXPECT_EQ(post.body, "proxied");

  quorvas_test::TempDir dir;
  http::Response get = http::WinHttpGet(url, platform::WinPath(dir.path() / "f"));
  EXPECT_FALSE(http::Failed(get)) << get.cause;
  EXPECT_EQ(get.error_code, 0);
  // The file fetched through the proxy is kept.
  EXPECT_EQ(http_test::ReadFile(dir.path() / "f"), "proxied");

  auto events = CgiEvents(2);
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) EXPECT_EQ(http_test::CgiParams(event)["cgi_request_result"], "0");

  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].rfind("POST " + url + " HTTP/1.1\r\n", 0), 0u) << seen[0];
  // The header block added again on the retry stays as it was.
  EXPECT_NE(seen[0].find("Content-Length: 4\r\n"), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find("\r\n\r\nbody"), std::string::npos);
  EXPECT_EQ(seen[1].rfind("GET " + url + " HTTP/1.1\r\n", 0), 0u) << seen[1];
}

// A server that closes the first connection without an answer. A GET is asked again and its whole
// answer is a success. A POST that reached the server may have been acted on: it is not sent
// again, and the request fails with the missing answer's error.
TEST_F(WinHttpTest, ServerThatClosesOnceWithoutAnAnswer) {
  backend_->WriteFile("f.bin", "file content");
  backend_->WriteScript({{"/p", {{"body", "{\"ok\":1}"}}}});
  backend_->WriteFaults({{"/f.bin", {{"drop", true}, {"fail_first", 1}}}, {"/p", {{"drop", true}, {"fail_first", 1}}}});
  quorvas_test::TempDir dir;
  http::Response get = http::WinHttpGet(backend_->Url("/f.bin"), platform::WinPath(dir.path() / "f"));
  EXPECT_FALSE(http::Failed(get)) << get.cause;
  EXPECT_EQ(get.error_code, 0);
  EXPECT_EQ(http_test::ReadFile(dir.path() / "f"), "file content");
  EXPECT_EQ(backend_->RequestLog(2).size(), 2u);

  http::Response post = http::WinHttpPost(backend_->Url("/p"), "{}", "");
  EXPECT_TRUE(http::Failed(post));
  EXPECT_EQ(post.http_code, 0);
  EXPECT_EQ(post.error_code, static_cast<int32_t>(platform::winhttp::kErrorInvalidServerResponse));
  std::vector<nlohmann::json> log = backend_->RequestLog(3);
  ASSERT_EQ(log.size(), 3u);
  size_t posts = 0;
  for (const auto& entry : log) posts += entry["method"] == "POST" ? 1 : 0;
  EXPECT_EQ(posts, 1u);
  // The next POST gets its answer: one try, a success.
  http::Response again = http::WinHttpPost(backend_->Url("/p"), "{}", "");
  EXPECT_FALSE(http::Failed(again)) << again.cause;
  EXPECT_EQ(again.body, "{\"ok\":1}");
}

// A redirect whose body never ends. The followed redirect's body is not read at all, so the bound
// of a download holds and the target still arrives; a redirect that is the answer (one that
// redirects to itself past the hop limit) has its body counted against the bound.
TEST_F(WinHttpTest, RedirectBodyNeverRunsPastTheBound) {
  constexpr uint64_t kCap = 64ull << 20;  // the peer stops after this many body bytes
  std::mutex mutex;
  uint64_t most_sent = 0;  // the most body bytes one connection pushed into its socket
  std::atomic<bool> cap_reached{false};
  auto server = std::make_unique<http_test::RawServer>([&](int fd) {
    const std::string request = http_test::ReadHttpRequest(fd);
    if (request.rfind("GET /target ", 0) == 0) {
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\ntarget";
      ssize_t n = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      (void)n;
      return;
    }
    const std::string location = request.rfind("GET /loop ", 0) == 0 ? "/loop" : "/target";
    const std::string head = "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return;
    const std::string chunk(64 * 1024, 'r');
    uint64_t sent = 0;
    while (sent < kCap) {
      const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<uint64_t>(n);
    }
    if (sent >= kCap) cap_reached = true;
    std::lock_guard<std::mutex> lock(mutex);
    most_sent = std::max(most_sent, sent);
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port());
  constexpr uint64_t kBound = 100000;
  quorvas_test::TempDir dir;

  http::Response followed = http::WinHttpGet(base + "/start", platform::WinPath(dir.path() / "a"), {}, std::nullopt, kBound);
  EXPECT_FALSE(http::Failed(followed)) << followed.cause;
  EXPECT_EQ(http_test::ReadFile(dir.path() / "a"), "target");

  http::Response looped = http::WinHttpGet(base + "/loop", platform::WinPath(dir.path() / "b"), {}, std::nullopt, kBound);
  // Past ten redirects the 302 is the answer: not the file, so its body is not read at all.
  EXPECT_TRUE(http::Failed(looped));
  EXPECT_EQ(looped.http_code, 302);
  EXPECT_EQ(looped.error_code, 0) << looped.cause;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "b"));

  server.reset();  // every connection has ended
  EXPECT_FALSE(cap_reached.load());
  // What the peer pushed into one socket (its buffers included) stays far below its cap.
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_LT(most_sent, kCap / 4);
}

TEST_F(WinHttpTest, ProxyBypassAndEnvironment) {
  http_test::RawServer proxy([&](int fd) {
    http_test::ReadHttpRequest(fd);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    ssize_t n = ::write(fd, answer.data(), answer.size());
    (void)n;
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(http_test::ClosedPort()) + "/via";
  // Bypassed host: every attempt goes direct and fails, with no answer.
  platform::SetSetting("/proxy", {{"server", "127.0.0.1:" + std::to_string(proxy.port())}, {"bypass", "127.0.0.*"}});
  EXPECT_EQ(http::WinHttpPost(url, "", "").http_code, 0);
  // No setting: the environment names the proxy.
  platform::SetSetting("/proxy", nullptr);
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  EXPECT_EQ(http::WinHttpPost(url, "", "").http_code, 200);
  ::unsetenv("http_proxy");
}

std::string Repeat(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// A peer that answers every request with `head`, then `piece` again and again (after `gap`, when
// set, before each) until `cap` bytes in all, the client's close, or an error. It records the
// most one connection sent and whether a connection reached the cap: a client that keeps reading
// a hostile answer makes the peer stop itself, which is what the tests below refuse.
class StreamingPeer {
 public:
  StreamingPeer(std::string head, std::string piece, uint64_t cap, std::chrono::milliseconds gap)
      : head_(std::move(head)), piece_(std::move(piece)), cap_(cap), gap_(gap) {
    server_ = std::make_unique<http_test::RawServer>([this](int fd) { Serve(fd); });
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  // Waits for every connection's end.
  void Stop() { server_.reset(); }
  bool cap_reached() const { return cap_reached_; }
  uint64_t most_sent() const { return most_sent_; }

 private:
  void Serve(int fd) {
    http_test::ReadHttpRequest(fd);
    // The peer's own time cap: a client that neither reads nor closes cannot hold it.
    const timeval cap{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &cap, sizeof(cap));
    uint64_t sent = 0;
    auto send_all = [&](const std::string& data) {
      size_t done = 0;
      while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
        sent += static_cast<uint64_t>(n);
      }
      return true;
    };
    bool open = send_all(head_);
    while (open && !piece_.empty() && sent < cap_) {
      if (gap_.count() > 0) {
        // A trickle: the pause between pieces also notices the client's close.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(gap_.count())) > 0) {
          char byte;
          if (::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) break;
        }
      }
      open = send_all(piece_);
    }
    if (!piece_.empty() && sent >= cap_) cap_reached_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    most_sent_ = std::max(most_sent_, sent);
  }

  const std::string head_, piece_;
  const uint64_t cap_;
  const std::chrono::milliseconds gap_;
  std::mutex mutex_;
  uint64_t most_sent_ = 0;
  std::atomic<bool> cap_reached_{false};
  std::unique_ptr<http_test::RawServer> server_;
};

// Answers whose lines never end, whose framing is cut, or that trickle their head or their chunk
// framing: each request ends with its own error (no answer but a whole one is taken, no download
// keeps its name), each line is bounded, and no peer had to stop itself.
TEST_F(WinHttpTest, HostileAnswerFramingEndsEveryRequest) {
  using platform::winhttp::kErrorConnectionError;
  using platform::winhttp::kErrorHeaderSizeOverflow;
  using platform::winhttp::kErrorInvalidServerResponse;
  using platform::winhttp::kErrorTimeout;
  constexpr uint64_t kCap = 64ull << 20;
  constexpr auto kNoGap = std::chrono::milliseconds(0);
  constexpr auto kTrickle = std::chrono::milliseconds(10);  // about 100 bytes a second
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string head, piece;
    std::chrono::milliseconds gap;
    int http_code;  // 0: no head arrived
    uint32_t error;
  } cases[] = {
      {"status line of 60,000 characters", "HTTP/1.1 200 " + std::string(60000, 'S') + "\r\n\r\n", "", kNoGap, 0,
       kErrorHeaderSizeOverflow},
      {"endless status line", "HTTP/1.1 200 ", std::string(64 * 1024, 'S'), kNoGap, 0, kErrorHeaderSizeOverflow},
      {"endless header line", "HTTP/1.1 200 OK\r\nX-Long: ", std::string(64 * 1024, 'h'), kNoGap, 0,
       kErrorHeaderSizeOverflow},
      {"endless chunk-size line", chunked + "5;ext=", std::string(64 * 1024, 'x'), kNoGap, 200,
       kErrorInvalidServerResponse},
      {"endless chunk-size digits", chunked, std::string(64 * 1024, '0'), kNoGap, 200, kErrorInvalidServerResponse},
      {"endless trailer line", chunked + "3\r\nabc\r\n0\r\nX-Trailer: ", std::string(64 * 1024, 't'), kNoGap, 200,
       kErrorHeaderSizeOverflow},
      {"endless trailer lines", chunked + "3\r\nabc\r\n0\r\n", Repeat("X-T: t\r\n", 1000), kNoGap, 200, kErrorHeaderSizeOverflow},
      {"chunked body cut after a chunk", chunked + "5\r\nhello\r\n", "", kNoGap, 200, kErrorConnectionError},
      {"chunked body cut in a chunk", chunked + "a\r\nhello", "", kNoGap, 200, kErrorConnectionError},
      {"chunked body cut after its last chunk", chunked + "5\r\nhello\r\n0\r\n", "", kNoGap, 200,
       kErrorConnectionError},
      {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nhello", "",
       kNoGap, 200, kErrorConnectionError},
      {"slow head", "HTTP/1.1 200 OK\r\nX-Slow: ", "s", kTrickle, 0, kErrorTimeout},
      {"slow chunk framing", chunked + "5;ext=", "x", kTrickle, 200, kErrorTimeout},
  };
  // The low-speed rule, shortened: fewer than 1000 bytes a second over 300 ms ends a request. The
  // receive time-out and the deadlines stay long, so only that rule can end a trickle early.
  platform::SetSetting("/http/low_speed_limit", 1000);
  platform::SetSetting("/http/low_speed_time_ms", 300);
  for (const Case& c : cases) {
    for (const bool download : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (download ? " WinHttpGet" : " WinHttpPost"));
      StreamingPeer peer(c.head, c.piece, c.piece.empty() ? 0 : kCap, c.gap);
      quorvas_test::TempDir dir;
      const http::Response r =
          download ? http::WinHttpGet(peer.Url("/d"), platform::WinPath(dir.path() / "d"), {}, std::nullopt, 100000)
                   : http::WinHttpPost(peer.Url("/p"), "{}", "application/json");
      peer.Stop();
      EXPECT_TRUE(http::Failed(r));
      EXPECT_EQ(r.http_code, c.http_code);
      EXPECT_EQ(r.error_code, static_cast<int32_t>(c.error)) << r.cause;
      EXPECT_EQ(r.cause, platform::winhttp::ErrorText(c.error));
      if (download) {
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
      }
      EXPECT_FALSE(peer.cap_reached());
      // What the client read of one answer stays near its bounds (the kernel's buffers aside).
      EXPECT_LT(peer.most_sent(), 16ull << 20);
    }
  }
}

// Whole answers in every framing still arrive whole: a chunked body with extensions and trailers,
// a body up to the close, and an interim 100 head before the answer.
TEST_F(WinHttpTest, WholeAnswersInEveryFramingArrive) {
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\n{\"a\r\n4\r\n\":1}\r\n0\r\nX-T: 1\r\n\r\n"},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"a\":1}"},
      {"interim head", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{\"a\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingPeer peer(c.answer, "", 0, std::chrono::milliseconds(0));
    const http::Response r = http::WinHttpPost(peer.Url("/p"), "{}", "application/json");
    peer.Stop();
    EXPECT_FALSE(http::Failed(r)) << r.cause;
    EXPECT_EQ(r.http_code, 200);
    EXPECT_EQ(r.body, "{\"a\":1}");
  }
}

TEST(WinHttpStandIn, CrackUrlLimits) {
  platform::winhttp::UrlParts parts;
  ASSERT_TRUE(platform::winhttp::CrackUrl(L"https://h.example:8443/a/b?c=1", parts));
  EXPECT_TRUE(parts.secure);
  EXPECT_EQ(parts.host, L"h.example");
  EXPECT_EQ(parts.port, 8443);
  EXPECT_EQ(parts.path, L"/a/b?c=1");
  ASSERT_TRUE(platform::winhttp::CrackUrl(L"http://h", parts));
  EXPECT_EQ(parts.port, 80);
  EXPECT_EQ(parts.path, L"/");
  EXPECT_FALSE(platform::winhttp::CrackUrl(L"ftp://h/x", parts));
  EXPECT_FALSE(platform::winhttp::CrackUrl(L"http://" + std::wstring(260, L'h') + L"/", parts));
  EXPECT_TRUE(platform::winhttp::CrackUrl(L"http://h/" + std::wstring(1298, L'p'), parts));
  EXPECT_FALSE(platform::winhttp::CrackUrl(L"http://h/" + std::wstring(1299, L'p'), parts));
}

TEST(WinHttpStandIn, ProgressNeedsContentLength) {
  std::vector<double> calls;
  WinHttpClient client(L"http://127.0.0.1/", [&](double p) { calls.push_back(p); });
  EXPECT_FALSE(client.ReportProgress(10));
  EXPECT_TRUE(calls.empty());
}

}  // namespace
