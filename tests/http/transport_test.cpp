// Transport safety (TLS verification on both stacks, time-outs) and the local backend's own
// behaviour (ranges, faults, request log).
#include <curl/curl.h>
#include <filesystem>

#include <gtest/gtest.h>

#include <climits>
#include <future>

#include "common/util/http.h"
#include "common/util/winhttp_client.h"
#include "http_test_util.h"
#include "platform/base/deadline.h"
#include "platform/files/root.h"
#include "platform/net/teemo/teemo.h"
#include "platform/net/tls.h"
#include "platform/net/winhttp.h"
#include "support/backend_process.h"

namespace {
using nlohmann::json;

class TransportTest : public http_test::HttpTest {};

TEST_F(TransportTest, TlsVerifiedOnBothStacks) {
  quorvas_test::BackendProcess backend;
  ASSERT_TRUE(backend.ok());
  backend.WriteScript({{"/v", {{"body", "{\"v\":1}"}}}});
  // Trusted through the CA setting.
  EXPECT_EQ(http::CurlPost(backend.Url("/v"), "{}").http_code, 200);
  EXPECT_EQ(http::WinHttpPost(backend.Url("/v"), "{}", "application/json").http_code, 200);
  // ... and through the environment.
  platform::SetSetting("/ca_bundle", nullptr);
  ::setenv("QUORVAS_CA_BUNDLE", backend.ca_path().c_str(), 1);
  EXPECT_EQ(http::CurlPost(backend.Url("/v"), "{}").http_code, 200);
  ::unsetenv("QUORVAS_CA_BUNDLE");
  // Without it the test CA is unknown: both stacks refuse.
  http::Response c = http::CurlPost(backend.Url("/v"), "{}");
  EXPECT_EQ(c.http_code, 0);
  EXPECT_EQ(c.error_code, CURLE_PEER_FAILED_VERIFICATION);
  http::Response w = http::WinHttpPost(backend.Url("/v"), "{}", "application/json");
  // No answer arrived: no status; the refused certificate is the error and the log's cause.
  EXPECT_EQ(w.http_code, 0);
  EXPECT_EQ(w.cause, "the server's certificate was refused");
  EXPECT_EQ(w.error_code, static_cast<int32_t>(platform::winhttp::kErrorSecureFailure));
  // Only the trusted requests reached a handler.
  EXPECT_EQ(backend.RequestLog(3).size(), 3u);
}

TEST_F(TransportTest, SilentServerEndsEveryHelperWithinItsTimeouts) {
  // A peer that accepts and never answers.
  std::atomic<bool> done{false};
  http_test::RawServer silent([&](int fd) {
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  platform::SetSetting("/http/low_speed_time_ms", 1000);
  platform::SetSetting("/http/connect_timeout_ms", 1000);
  platform::SetSetting("/http/winhttp_timeouts", {{"connect", 500}, {"send", 500}, {"receive", 500}});
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/x";
  quorvas_test::TempDir dir;
  const std::wstring file = platform::WinPath(dir.path() / "f");
  std::vector<std::function<http::Response()>> helpers = {
      [&] { return http::CurlPost(url, "b"); },
      [&] { return http::CurlPostRaw(url, {}, "b"); },
      [&] { return http::CurlGet(url, file); },
      [&] { return http::CurlUploadFile(url, file); },
      [&] { return http::WinHttpGet(url, file); },
      [&] { return http::WinHttpPost(url, "b", "text/plain"); },
  };
  std::vector<std::future<http::Response>> results;
  for (auto& h : helpers) results.push_back(std::async(std::launch::async, h));
  for (size_t i = 0; i < results.size(); ++i) {
    // A hang guard, not a speed check: the limits above end each request in a few seconds.
    ASSERT_EQ(results[i].wait_for(std::chrono::seconds(60)), std::future_status::ready) << i;
    http::Response r = results[i].get();
    EXPECT_TRUE(http::Failed(r)) << i;
    if (i < 4) {
      EXPECT_EQ(r.error_code, CURLE_OPERATION_TIMEDOUT) << i;
    } else {
      EXPECT_EQ(r.http_code, 0) << i;
      EXPECT_EQ(r.error_code, static_cast<int32_t>(platform::winhttp::kErrorTimeout)) << i;
    }
  }
  done = true;
}

TEST_F(TransportTest, WinHttpGetTimeoutsArgumentReplacesDefaults) {
  std::atomic<bool> done{false};
  http_test::RawServer silent([&](int) {
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/x";
  quorvas_test::TempDir dir;
  auto f = std::async(std::launch::async, [&] {
    return http::WinHttpGet(url, platform::WinPath(dir.path() / "f"), {},
                            http::WinHttpTimeouts{0, 300, 300, 300});
  });
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(f.get().error_code, static_cast<int32_t>(platform::winhttp::kErrorTimeout));
  done = true;
}

// A plain libcurl fetch with the test CA, for the backend's own behaviour.
struct Fetched {
  long status = 0;
  std::string body, headers;
  CURLcode rc = CURLE_OK;
};
Fetched Fetch(const std::string& url, const std::string& range = {}, const char* agent = nullptr) {
  platform::EnsureCurlGlobalInit();
  Fetched f;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  platform::ApplyCurlTransportSafety(easy, url);
  if (!range.empty()) curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
  if (agent) curl_easy_setopt(easy, CURLOPT_USERAGENT, agent);
  auto sink = +[](char* d, size_t s, size_t n, void* t) {
    static_cast<std::string*>(t)->append(d, s * n);
    return s * n;
  };
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, sink);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &f.headers);
  f.rc = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_cleanup(easy);
  return f;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST_F(TransportTest, BackendServesRanges) {
  quorvas_test::BackendProcess backend;
  ASSERT_TRUE(backend.ok());
  const std::string data = Pattern(100000);
  backend.WriteFile("c/comp.7z", data);
  struct Case {
    std::string range;
    long status;
    std::string body;
  } cases[] = {
      {"", 200, data},
      {"10-19", 206, data.substr(10, 10)},
      {"99990-", 206, data.substr(99990)},
      {"-5", 206, data.substr(99995)},
      {"200000-", 416, ""},
  };
  for (const auto& c : cases) {
    Fetched f = Fetch(backend.Url("/c/comp.7z"), c.range);
    EXPECT_EQ(f.status, c.status) << c.range;
    EXPECT_EQ(f.body, c.body) << c.range;
  }
  Fetched full = Fetch(backend.Url("/c/comp.7z"));
  EXPECT_NE(full.headers.find("ETag: \""), std::string::npos);
  EXPECT_NE(full.headers.find("Last-Modified: "), std::string::npos);
  EXPECT_NE(full.headers.find("Accept-Ranges: bytes"), std::string::npos);
  EXPECT_EQ(Fetch(backend.Url("/c/../../etc/passwd")).status, 404);

  auto log = backend.RequestLog(7);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1]["range"], "bytes=10-19");
  EXPECT_EQ(log[1]["bytes_sent"], 10);
  EXPECT_EQ(log[1]["status"], 206);

  quorvas_test::BackendProcess::Options options;
  options.no_ranges = true;
  quorvas_test::BackendProcess no_ranges(options);
  ASSERT_TRUE(no_ranges.ok());
  no_ranges.WriteFile("c.bin", data);
  Fetched f = Fetch(no_ranges.Url("/c.bin"), "10-19");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body.size(), data.size());
}

TEST_F(TransportTest, BackendFaults) {
  quorvas_test::BackendProcess backend;
  ASSERT_TRUE(backend.ok());
  const std::string data = Pattern(40000);
  backend.WriteFile("f.bin", data);
  backend.WriteFile("g.bin", data);
  backend.WriteFile("s.bin", data);
  backend.WriteFile("r.bin", data);
  backend.WriteFaults({
      {"/f.bin", {{"fail_first", 2}}},
      {"/g.bin", {{"ignore_ranges", true}}},
      {"/s.bin", {{"drop_after_bytes", 1000}}},
      {"/r.bin", {{"rate", 400000}}},
      {"/ua", {{"reject_user_agent", "quorvas_install"}}},
      {"/drop", {{"drop", true}}},
      {"/stall", {{"stall_after_bytes", 0}, {"stall_ms", 20000}}},
      {"/stall5", {{"stall_after_bytes", 5}, {"stall_ms", 20000}}},
  });
  backend.WriteScript({{"/ua", {{"body", "ok"}}}, {"/stall", {{"body", "0123456789"}}},
                       {"/stall5", {{"body", "0123456789"}}}});

  EXPECT_EQ(Fetch(backend.Url("/f.bin")).status, 500);
  EXPECT_EQ(Fetch(backend.Url("/f.bin")).status, 500);
  EXPECT_EQ(Fetch(backend.Url("/f.bin")).body, data);

  Fetched ignored = Fetch(backend.Url("/g.bin"), "0-9");
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(ignored.body.size(), data.size());

  Fetched dropped = Fetch(backend.Url("/s.bin"));
  EXPECT_EQ(dropped.rc, CURLE_PARTIAL_FILE);
  EXPECT_EQ(dropped.body, data.substr(0, 1000));

  EXPECT_EQ(Fetch(backend.Url("/r.bin")).body, data);

  // One stack refused by its user agent, the other served.
  EXPECT_EQ(http::CurlPost(backend.Url("/ua"), "x").http_code, 200);
  EXPECT_EQ(http::WinHttpPost(backend.Url("/ua"), "x", "").http_code, 403);

  http::Response nothing = http::CurlPost(backend.Url("/drop"), "x");
  EXPECT_EQ(nothing.http_code, 0);
  EXPECT_NE(nothing.error_code, 0);

  platform::SetSetting("/http/low_speed_time_ms", 1000);
  quorvas_test::TempDir dir;
  http::Response stalled = http::CurlGet(backend.Url("/stall"), platform::WinPath(dir.path() / "s"));
  EXPECT_EQ(stalled.http_code, 200);
  EXPECT_EQ(stalled.error_code, CURLE_OPERATION_TIMEDOUT);
  // Neither stack leaves what arrived before the stall, under the file's name or beside it.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "s"));
  // The WinHTTP stand-in records the time-out; what arrived before the stall never takes the
  // file's name, and no part is left beside it. The time-outs are far above what a busy machine
  // takes for the connection and the head, and far below the 20 s stall, so only the stall ends it.
  http::Response partial = http::WinHttpGet(backend.Url("/stall5"), platform::WinPath(dir.path() / "w"), {},
                                            http::WinHttpTimeouts{0, 10000, 10000, 5000});
  EXPECT_EQ(partial.http_code, 200);
  EXPECT_EQ(partial.error_code, static_cast<int32_t>(platform::winhttp::kErrorTimeout));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "w"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

// Every value the deadline settings take works on both stacks and in the downloader kit: the top
// of the range, the first value past what the clock counts in nanoseconds, and one whose low 32
// bits are 1 (a library that waits in poll() takes an int of milliseconds). The WinHTTP
// time-outs of 0 hand the stand-in's waits to those settings too, and the peer pauses between
// pieces of every answer, so a time-out cut short would end the request.
TEST_F(TransportTest, EveryDeadlineTheSettingsTakeWorksOnEveryStack) {
  quorvas_test::BackendProcess backend;
  ASSERT_TRUE(backend.ok());
  const std::string data = Pattern(60);
  const std::string answer = "{\"v\":\"" + Pattern(60) + "\"}";
  backend.WriteFile("f.bin", data);
  backend.WriteScript({{"/p", {{"body", answer}}}});
  // 200 bytes a second in pieces of 20: a pause of 100 ms before each piece.
  backend.WriteFaults({{"/f.bin", {{"rate", 200}}}, {"/p", {{"rate", 200}}}});
  const int64_t kTop = INT64_MAX;
  const int64_t kPastClock = INT64_MAX / 1000000 + 1;
  const int64_t kWrapsToOneMs = (int64_t{1} << 32) + 1;
  quorvas_test::TempDir dir;
  for (const int64_t ms : {kTop, kPastClock, kWrapsToOneMs}) {
    SCOPED_TRACE(ms);
    for (const char* key : {"/http/connect_timeout_ms", "/http/low_speed_time_ms", "/http/total_timeout_ms",
                            "/http/download_timeout_ms"}) {
      ASSERT_TRUE(platform::SetSetting(key, ms)) << key;
    }
    ASSERT_TRUE(platform::SetSetting("/http/winhttp_timeouts", {{"connect", 0}, {"send", 0}, {"receive", 0}}));
    const std::wstring curl_file = platform::WinPath(dir.path() / "c");
    const std::wstring winhttp_file = platform::WinPath(dir.path() / "w");
    std::filesystem::remove(dir.path() / "c");
    std::filesystem::remove(dir.path() / "w");

    http::Response r = http::CurlGet(backend.Url("/f.bin"), curl_file);
    EXPECT_FALSE(http::Failed(r)) << r.cause;
    EXPECT_EQ(http_test::ReadFile(dir.path() / "c"), data);
    r = http::CurlPost(backend.Url("/p"), "{}");
    EXPECT_FALSE(http::Failed(r)) << r.cause;
    EXPECT_EQ(r.body, answer);
    r = http::WinHttpGet(backend.Url("/f.bin"), winhttp_file);
    EXPECT_FALSE(http::Failed(r)) << r.cause;
    EXPECT_EQ(http_test::ReadFile(dir.path() / "w"), data);
    // The self update's POST: no time-out of its own, so the total deadline setting.
    r = http::WinHttpPost(backend.Url("/p"), "{}", "");
    EXPECT_FALSE(http::Failed(r)) << r.cause;
    EXPECT_EQ(r.body, answer);

    teemo::Teemo kit;
    auto transfer = kit.start(backend.Url("/f.bin"), (dir.path() / "k").string(), teemo::kSizeNotDeclared,
                              [](teemo::Result) {});
    ASSERT_EQ(transfer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(transfer.get(), teemo::kSuccess) << kit.lastFailure();
    EXPECT_EQ(http_test::ReadFile(dir.path() / "k"), data);
    std::filesystem::remove(dir.path() / "k");
  }
}

TEST(DeadlineSpans, SaturateAtTheClocksEnd) {
  using std::chrono::steady_clock;
  const steady_clock::time_point now = steady_clock::now();
  EXPECT_EQ(platform::SpanOfMs(0), steady_clock::duration::zero());
  EXPECT_EQ(platform::SpanOfMs(-5), steady_clock::duration::zero());
  EXPECT_EQ(platform::SpanOfMs(1500), std::chrono::milliseconds(1500));
  EXPECT_EQ(platform::SpanOfMs(INT64_MAX / 1000000), std::chrono::milliseconds(INT64_MAX / 1000000));
  for (const int64_t ms : {INT64_MAX / 1000000 + 1, INT64_MAX}) {
    EXPECT_EQ(platform::SpanOfMs(ms), steady_clock::duration::max()) << ms;
    EXPECT_EQ(platform::NsOfMs(ms), INT64_MAX) << ms;
    EXPECT_EQ(platform::DeadlineAfter(now, ms), steady_clock::time_point::max()) << ms;
  }
  // A span that fits the clock but not after `now`: the clock's end, never a time in the past.
  EXPECT_EQ(platform::DeadlineAfter(now, INT64_MAX / 1000000), steady_clock::time_point::max());
  EXPECT_EQ(platform::DeadlineAfter(now, 1000), now + std::chrono::seconds(1));
  EXPECT_EQ(platform::CurlLowSpeedTime(INT64_MAX), LONG_MAX / 1000);
  EXPECT_EQ(platform::CurlLowSpeedTime(60), 60);
  EXPECT_EQ(platform::CurlLowSpeedTime(-1), 0);
}

TEST(BackendProgram, HelpPrintsUsage) {
  const std::string cmd = (quorvas_test::BinDir() / "quorvas-backend").string() + " --help";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_NE(out.find("usage: quorvas-backend"), std::string::npos);
  EXPECT_NE(out.find("--state-dir"), std::string::npos);
}

}  // namespace
