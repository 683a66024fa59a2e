// A failed answer in the HTTP helpers: what of it reaches the "cgi_monitor" event (each outside
// text cut to the event bound, at a character boundary), what a peer that sends a body and then
// nothing costs (the try ends at its deadline, a failed answer at once), and the one log line a
// failed request leaves (its URL without secrets, and the cause).
#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/util/http.h"
#include "http_test_util.h"
#include "platform/files/root.h"
#include "platform/base/text.h"
#include "platform/net/winhttp.h"
#include "support/process_log.h"

namespace {

[[maybe_unused]] const bool kLogFirst = quorvas_test::StartLogBeforeTests();

enum class Helper { kCurlPost, kCurlPostRaw, kWinHttpPost };

const char* HelperName(Helper h) {
  switch (h) {
    case Helper::kCurlPost: return "CurlPost";
    case Helper::kCurlPostRaw: return "CurlPostRaw";
    case Helper::kWinHttpPost: return "WinHttpPost";
  }
  return "?";
}

http::Response Call(Helper h, const std::string& url, const std::string& body) {
  switch (h) {
    case Helper::kCurlPost: return http::CurlPost(url, body);
    case Helper::kCurlPostRaw: return http::CurlPostRaw(url, {"Content-Type: application/json"}, body);
    case Helper::kWinHttpPost: return http::WinHttpPost(url, body, "application/json");
  }
  return {};
}

// `count` times a 3-byte character: the event bound (4096) falls inside one.
std::string Euros(size_t count) {
  std::string text;
  text.reserve(count * 3);
  for (size_t i = 0; i < count; ++i) text += "\xE2\x82\xAC";
  return text;
}

// Checks one outside text of an event: within the bound, valid UTF-8, and the longest whole-
// character head of what was sent.
void ExpectCutAtCharacter(const std::string& field, const std::string& sent, const char* what) {
  SCOPED_TRACE(what);
  EXPECT_LE(field.size(), http::kMaxEventTextBytes);
  EXPECT_TRUE(platform::IsValidUtf8(field));
  EXPECT_EQ(field, platform::Utf8Head(sent, http::kMaxEventTextBytes));
  EXPECT_EQ(sent.compare(0, field.size(), field), 0);
}

class FailedAnswerTest : public http_test::BackendTest {};

TEST_F(FailedAnswerTest, EveryOutsideTextOfTheEventIsCutAtACharacter) {
  // 3 MiB of answer body, a header line, a request body and a URL query all past the bound.
  const std::string answer = Euros(1u << 20);
  const std::string header_value = Euros(1600);
  const std::filesystem::path body_file = backend_->state_dir() / "failed-answer.txt";
  {
    std::ofstream out(body_file, std::ios::binary);
    out << answer;
    ASSERT_TRUE(out.good());
  }
  backend_->WriteScript({{"/fail", {{"status", 500},
                                    {"body_file", body_file.string()},
                                    {"content_type", "text/plain; charset=utf-8"},
                                    {"headers", {{"X-Detail", header_value}}}}}});
  const std::string request_body = "{\"note\":\"" + Euros(2000) + "\"}";

  for (Helper helper : {Helper::kCurlPost, Helper::kCurlPostRaw, Helper::kWinHttpPost}) {
    SCOPED_TRACE(HelperName(helper));
    const size_t before = CgiEvents().size();
    // WinHTTP takes paths below 1300 characters; the URL bound is checked over libcurl.
    const std::string url =
        backend_->Url("/fail") + (helper == Helper::kWinHttpPost ? "" : "?q=" + std::string(6000, 'q'));

    const http::Response r = Call(helper, url, request_body);

    EXPECT_EQ(r.http_code, 500);
    EXPECT_EQ(r.error_code, 0) << r.cause;
    EXPECT_TRUE(http::Failed(r));
    // Nothing past the event's part of a failed answer is kept.
    EXPECT_LE(r.body.size(), http::kMaxEventTextBytes);
    const std::vector<nlohmann::json> events = CgiEvents(before + 1);
    ASSERT_EQ(events.size(), before + 1);
    const std::map<std::string, std::string> p = http_test::CgiParams(events.back());
    EXPECT_EQ(p.at("cgi_request_result"), "-1");
    EXPECT_EQ(p.at("cgi_request_http_code"), "500");
    ExpectCutAtCharacter(p.at("cgi_request_response_body"), answer, "answer body");
    ExpectCutAtCharacter(p.at("cgi_request_body"), request_body, "request body");
    ExpectCutAtCharacter(p.at("cgi_request_url"), url, "url");
    const std::string& header = p.at("cgi_request_response_header");
    EXPECT_LE(header.size(), http::kMaxEventTextBytes);
    EXPECT_TRUE(platform::IsValidUtf8(header));
    EXPECT_NE(header.find("500"), std::string::npos);
  }
}

// A peer that answers with `status`, declares one MiB more than it sends, sends `body_bytes` and
// then nothing until the client goes or its time cap passes (its bytes are capped by the body).
class SilentAfterBody {
 public:
  SilentAfterBody(int status, size_t body_bytes, std::chrono::milliseconds cap)
      : status_(status), body_bytes_(body_bytes), cap_(cap), server_([this](int fd) { Serve(fd); }) {}
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/v"; }
  bool CapReached() const { return cap_reached_.load(); }

 private:
  void Serve(int fd) {
    http_test::ReadHttpRequest(fd);
    const std::string head = "HTTP/1.1 " + std::to_string(status_) + " Status\r\nContent-Type: text/plain\r\n" +
                             "Content-Length: " + std::to_string(body_bytes_ + (1u << 20)) + "\r\n\r\n";
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) <= 0) return;
    const std::string chunk(64 * 1024, 'x');
    for (size_t sent = 0; sent < body_bytes_;) {
      const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), body_bytes_ - sent), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
    const auto end = std::chrono::steady_clock::now() + cap_;
    char buf[256];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof(buf), 0) <= 0) return;
    }
    cap_reached_ = true;
  }

  const int status_;
  const size_t body_bytes_;
  const std::chrono::milliseconds cap_;
  std::atomic<bool> cap_reached_{false};
  http_test::RawServer server_;
};

TEST_F(FailedAnswerTest, BodyThenSilenceEndsTheTryAtItsDeadline) {
  platform::SetSetting("/http/total_timeout_ms", 1500);
  struct Case {
    int status;
    Helper helper;
    int32_t error;  // a success's body runs into the deadline; a failed answer ends at its head
  };
  const std::vector<Case> cases = {
      {200, Helper::kCurlPost, CURLE_OPERATION_TIMEDOUT},
      {200, Helper::kWinHttpPost, static_cast<int32_t>(platform::winhttp::kErrorTimeout)},
      {500, Helper::kCurlPost, 0},
      {500, Helper::kWinHttpPost, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(HelperName(c.helper)) + " status " + std::to_string(c.status));
    SilentAfterBody peer(c.status, 8u << 20, std::chrono::seconds(30));
    const size_t before = CgiEvents().size();

    const http::Response r = Call(c.helper, peer.Url(), "{}");

    EXPECT_EQ(r.http_code, c.status);
    EXPECT_EQ(r.error_code, c.error) << r.cause;
    EXPECT_TRUE(http::Failed(r));
    const std::vector<nlohmann::json> events = CgiEvents(before + 1);
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_LE(http_test::CgiParams(events.back()).at("cgi_request_response_body").size(),
              http::kMaxEventTextBytes);
    EXPECT_FALSE(peer.CapReached());
  }
}

TEST_F(FailedAnswerTest, AFailedRequestLogsItsUrlWithoutSecretsAndItsCause) {
  backend_->WriteScript({{"/fail", {{"status", 503}, {"body", "busy"}}}});
  const std::string base = backend_->BaseUrl();
  const std::string shown = base + "/fail";
  const std::string url = "https://agent:pa55word@" + base.substr(std::string("https://").size()) +
                          "/fail?token=s3cr3t&id=7#frag";
  const std::string line = "POST " + shown + " failed: http status 503";
  quorvas_test::LogWatch watch;
  for (const Helper helper : {Helper::kCurlPost, Helper::kWinHttpPost, Helper::kCurlPost}) {
    SCOPED_TRACE(HelperName(helper));
    const http::Response r = Call(helper, url, "{}");
    EXPECT_EQ(r.http_code, 503);
    const std::string text = watch.Text();
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(text.find("pa55word"), std::string::npos);
  }
  // The same failure again, on either stack, is counted (the count comes at the log's end), not
  // written once more.
  EXPECT_EQ(watch.Count(line), 1) << watch.Text();
  // A transport failure names its cause too.
  quorvas_test::LogWatch log;
  const std::string closed = "http://127.0.0.1:" + std::to_string(http_test::ClosedPort()) + "/x?key=s3cr3t";
  EXPECT_TRUE(http::Failed(http::CurlPost(closed, "{}")));
  EXPECT_EQ(log.CountPrefix("POST " + closed.substr(0, closed.find('?')) + " failed: "), 1) << log.Text();
  EXPECT_EQ(log.Text().find("s3cr3t"), std::string::npos);
}

TEST(UrlForLogTest, KeepsSchemeHostAndPathOnly) {
  struct Case {
    std::string url;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"https://h.example/a/b?x=1&token=t#f", "https://h.example/a/b"},
      {"http://u:p@h.example:8080/p", "http://h.example:8080/p"},
      {"https://h.example?sig=abc", "https://h.example"},
      {"https://h.example#frag", "https://h.example"},
      {"file:///etc/shadow", "file:///etc/shadow"},
      {"no scheme/path?q", "no scheme/path"},
  };
  for (const Case& c : cases) EXPECT_EQ(http::UrlForLog(c.url), c.shown) << c.url;
  const std::string long_url = "https://h.example/" + Euros(3000);
  const std::string shown = http::UrlForLog(long_url);
  EXPECT_LE(shown.size(), http::kMaxEventTextBytes);
  EXPECT_TRUE(platform::IsValidUtf8(shown));
}

TEST(Utf8HeadTest, CutsAtCharactersAndRepairsBadBytes) {
  struct Case {
    std::string text;
    size_t max;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"abc", 10, "abc"},
      {"abc", 2, "ab"},
      {"a\xE2\x82\xAC", 3, "a"},               // the 3-byte character does not fit whole
      {"a\xE2\x82\xAC", 4, "a\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80x", 3, ""},             // nor a 4-byte one
      {"a\xFF" "b", 10, "a\xEF\xBF\xBD" "b"},  // a bad byte becomes U+FFFD
      {"a\xE2\x82", 10, "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::Utf8Head(c.text, c.max), c.head) << c.max;
  }
}

}  // namespace
