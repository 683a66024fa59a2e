// The libcurl helpers against a real quorvas-backend: headers on the wire, the failure rule and
// the "cgi_monitor" event of each request.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "common/util/http.h"
#include "http_test_util.h"
#include "platform/files/root.h"

namespace {
using http_test::CgiParams;
using nlohmann::json;

// The exact keys of a success event; the tests compare whole sets, so an extra key fails them just
// as a missing one does.
const std::set<std::string> kSuccessKeys = {"cgi_request_url", "cgi_request_method",
                                            "cgi_request_comsume", "cgi_request_result"};
// The nine keys of a failure event: the four success keys plus the request body, HTTP code,
// library error code, answer body and answer header.
const std::set<std::string> kFailureKeys = {
    "cgi_request_url",         "cgi_request_method",         "cgi_request_comsume",
    "cgi_request_result",      "cgi_request_body",           "cgi_request_http_code",
    "cgi_request_error_code",  "cgi_request_response_body",  "cgi_request_response_header"};

// Collects only the keys of an event's parameters so they can be compared as a sorted set,
// whatever their values.
std::set<std::string> Keys(const std::map<std::string, std::string>& m) {
  std::set<std::string> keys;
  for (const auto& [k, v] : m) keys.insert(k);
  return keys;
}

using CurlHelpersTest = http_test::BackendTest;

// The body holds 13 characters in 17 UTF-8 bytes, so Content-Length must count bytes, not
// characters.
TEST_F(CurlHelpersTest, CurlPostSendsExactLengthBusinessIdAndNoContentType) {
  backend_->WriteScript({{"/list", {{"status", 200}, {"body", "{\"ok\":1}"}}}});
  const std::string body = "{\"name\":\"中文\"}";
  http::Response r = http::CurlPost(http::BackendBaseUrl(false) + "/list", body);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.body, "{\"ok\":1}");
  EXPECT_NE(r.header.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_FALSE(http::FailedJson(r));

  // The backend records each request's headers and body as it received them.
  auto log = backend_->RequestLog(1);
  ASSERT_EQ(log.size(), 1u);
  const json& headers = log[0]["headers"];
  EXPECT_FALSE(headers.contains("Content-Type")) << headers.dump();
  EXPECT_EQ(headers.value("Content-Length", ""), std::to_string(body.size()));
  EXPECT_EQ(headers.value("Ual-Access-Businessid", ""), "pc_zvk");
  EXPECT_FALSE(headers.contains("User-Agent"));
  EXPECT_EQ(log[0]["body"], body);

  // Each request adds one event; a plain success carries only the four success keys.
  auto events = CgiEvents(1);
  ASSERT_EQ(events.size(), 1u);
  auto p = CgiParams(events[0]);
  EXPECT_EQ(Keys(p), kSuccessKeys);
  EXPECT_EQ(p["cgi_request_method"], "Post");
  EXPECT_EQ(p["cgi_request_result"], "0");
  EXPECT_EQ(p["cgi_request_url"], backend_->Url("/list"));
}

// CurlPostRaw adds no headers of its own here: the caller's Content-Type and X-Trace lines reach
// the wire as given.
TEST_F(CurlHelpersTest, CurlPostRawSendsCallerLinesUnchanged) {
  backend_->WriteScript({{"/recall", {{"status", 200}, {"body", "{}"}}}});
  http::Response r = http::CurlPostRaw(backend_->Url("/recall"),
                                       {"Content-Type: application/json", "X-Trace: 7"}, "{\"a\":1}");
  EXPECT_EQ(r.http_code, 200);
  auto log = backend_->RequestLog(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["headers"].value("Content-Type", ""), "application/json");
  EXPECT_EQ(log[0]["headers"].value("X-Trace", ""), "7");
  EXPECT_EQ(log[0]["body"], "{\"a\":1}");
}

// An empty 200 body fails only the JSON rule, so the event follows Failed rather than FailedJson
// and keeps the success keys.
TEST_F(CurlHelpersTest, EmptyBodyIsSuccessEventButJsonFailure) {
  backend_->WriteScript({{"/empty", {{"status", 200}, {"body", ""}}}});
  http::Response r = http::CurlPost(backend_->Url("/empty"), "x");
  EXPECT_EQ(r.http_code, 200);
  EXPECT_FALSE(http::Failed(r));
  EXPECT_TRUE(http::FailedJson(r));
  auto events = CgiEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Keys(CgiParams(events[0])), kSuccessKeys);
}

// A 503 is a complete answer at the transport level, so the library code stays 0 and only the
// status marks the failure.
TEST_F(CurlHelpersTest, ErrorStatusGivesNineKeyFailureEvent) {
  backend_->WriteScript(
      {{"/bad", {{"status", 503}, {"body", "busy"}, {"content_type", "text/plain"}}}});
  http::Response r = http::CurlPost(backend_->Url("/bad"), "request-body");
  EXPECT_EQ(r.http_code, 503);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.body, "busy");
  EXPECT_TRUE(http::Failed(r));
  auto events = CgiEvents(1);
  ASSERT_EQ(events.size(), 1u);
  auto p = CgiParams(events[0]);
  EXPECT_EQ(Keys(p), kFailureKeys);
  EXPECT_EQ(p["cgi_request_result"], "-1");
  EXPECT_EQ(p["cgi_request_http_code"], "503");
  EXPECT_EQ(p["cgi_request_error_code"], "0");
  EXPECT_EQ(p["cgi_request_body"], "request-body");
  EXPECT_EQ(p["cgi_request_response_body"], "busy");
  EXPECT_NE(p["cgi_request_response_header"].find("503"), std::string::npos);
}

// Nothing listens on the port, so no helper gets an HTTP status and each reports the connect error
// of libcurl.
TEST_F(CurlHelpersTest, ClosedPortGivesHttpZeroAndLibraryCode) {
  const std::string url = "https://127.0.0.1:" + std::to_string(http_test::ClosedPort()) + "/x";
  quorvas_test::TempDir dir;
  const std::wstring file = platform::WinPath(dir.path() / "out.bin");
  // The event's method name differs from the helper's name: CurlGet reports "Download" and
  // CurlUploadFile reports "Post".
  std::vector<std::pair<std::string, std::function<http::Response()>>> cases = {
      {"Post", [&] { return http::CurlPost(url, "b"); }},
      {"Download", [&] { return http::CurlGet(url, file); }},
      {"Post", [&] { return http::CurlUploadFile(url, file); }},
  };
  // Events pile up across the cases, so case i waits for i + 1 events and checks the last of them.
  for (size_t i = 0; i < cases.size(); ++i) {
    http::Response r = cases[i].second();
    EXPECT_EQ(r.http_code, 0) << i;
    EXPECT_EQ(r.error_code, CURLE_COULDNT_CONNECT) << i;
    auto events = CgiEvents(i + 1);
    ASSERT_EQ(events.size(), i + 1);
    auto p = CgiParams(events[i]);
    EXPECT_EQ(Keys(p), kFailureKeys) << i;
    EXPECT_EQ(p["cgi_request_method"], cases[i].first);
    EXPECT_EQ(p["cgi_request_http_code"], "0");
    EXPECT_EQ(p["cgi_request_error_code"], std::to_string(CURLE_COULDNT_CONNECT));
  }
}

// A download is the file only when answered 200: an error page or a redirect that is not
// followed is neither stored nor left beside the target, and the target keeps what it held.
TEST_F(CurlHelpersTest, BothGetHelpersStoreOnlyAnAnswerOf200) {
  // The first download fills the target with known content; every refused answer after it must
  // leave these 70000 bytes as they are.
  backend_->WriteFile("kit/a.bin", std::string(70000, 'k'));
  backend_->WriteScript({{"/missing", {{"status", 404}, {"body", "<html>gone</html>"}}},
                         {"/moved", {{"status", 302}, {"body", "Found elsewhere"}}},
                         {"/empty", {{"status", 204}}}});
  quorvas_test::TempDir dir;
  const std::wstring target = platform::WinPath(dir.path() / "a.bin");
  // A download writes its body to the file, not to the response.
  http::Response ok = http::CurlGet(backend_->Url("/kit/a.bin"), target);
  EXPECT_EQ(ok.http_code, 200);
  EXPECT_FALSE(http::Failed(ok));
  EXPECT_TRUE(ok.body.empty());
  EXPECT_EQ(http_test::ReadFile(dir.path() / "a.bin"), std::string(70000, 'k'));

  struct Case {
    const char* path;
    int32_t status;
  };
  // An answer without a body by rule (204) still has its status, on either stack.
  for (const Case& c : {Case{"/missing", 404}, Case{"/moved", 302}, Case{"/empty", 204}}) {
    for (bool curl : {true, false}) {
      SCOPED_TRACE(std::string(c.path) + (curl ? " CurlGet" : " WinHttpGet"));
      http::Response refused = curl ? http::CurlGet(backend_->Url(c.path), target)
                                     : http::WinHttpGet(backend_->Url(c.path), target);
      EXPECT_EQ(refused.http_code, c.status);
      EXPECT_EQ(refused.error_code, 0);
      EXPECT_TRUE(http::Failed(refused));
      EXPECT_EQ(refused.cause, "http status " + std::to_string(c.status));
      EXPECT_EQ(http_test::ReadFile(dir.path() / "a.bin"), std::string(70000, 'k'));
      // Only the target is in the folder, so no partial or temporary file is left beside it.
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    }
  }
  // Each stack asked once for every refused answer: a status is an answer, not a reason to ask again.
  int asked_empty = 0;
  // A count of 2 for /empty means one request per stack and no retry after the 204.
  for (const json& line : backend_->RequestLog(7)) asked_empty += line.value("path", "") == "/empty";
  EXPECT_EQ(asked_empty, 2);
  auto events = CgiEvents(7);
  ASSERT_EQ(events.size(), 7u);
  // A download has no request body, and its event records that as the text "null".
  EXPECT_EQ(CgiParams(events[1])["cgi_request_body"], "null");
  EXPECT_EQ(CgiParams(events[1])["cgi_request_method"], "Download");
  // A redirect not followed is a failed download in the event stream too.
  EXPECT_EQ(CgiParams(events[3])["cgi_request_result"], "-1");
  EXPECT_EQ(CgiParams(events[3])["cgi_request_http_code"], "302");
}

// The target's folder does not exist, so the call fails with ENOENT before any connection is made.
TEST_F(CurlHelpersTest, CurlGetUnopenableFileMakesNoRequestAndNoEvent) {
  quorvas_test::TempDir dir;
  http::Response r = http::CurlGet(backend_->Url("/x"), platform::WinPath(dir.path() / "no/such/dir/f"));
  EXPECT_EQ(r.error_code, ENOENT);
  EXPECT_EQ(r.http_code, 0);
  EXPECT_TRUE(backend_->RequestLog().empty());
  // A request that does report: events keep their order, so once its event is there, one of the
  // failed call would be before it.
  backend_->WriteFile("kit/b.bin", "b");
  // A later request that does report: its event being the only one shows that the failed call
  // reported none.
  EXPECT_EQ(http::CurlGet(backend_->Url("/kit/b.bin"), platform::WinPath(dir.path() / "b.bin")).http_code, 200);
  const auto events = CgiEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(CgiParams(events[0])["cgi_request_url"].find("/kit/b.bin"), std::string::npos);
}

// The 500 answer makes this a failed upload, so its event carries the file's bytes as the request
// body.
TEST_F(CurlHelpersTest, UploadSendsMultipartFormAndFailureCarriesFile) {
  backend_->WriteScript({{"/upload", {{"status", 500}, {"body", "no"}}}});
  quorvas_test::TempDir dir;
  const std::string content = std::string("PK\x03\x04", 4) + "diagnosis";
  std::ofstream(dir.path() / "d.zip", std::ios::binary) << content;
  http::Response r = http::CurlUploadFile(backend_->Url("/upload"), platform::WinPath(dir.path() / "d.zip"));
  EXPECT_EQ(r.http_code, 500);
  // The test expects an empty answer body from an upload even though the backend answers "no".
  EXPECT_TRUE(r.body.empty());
  auto log = backend_->RequestLog(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0]["headers"].value("Content-Type", "").find("multipart/form-data; boundary="),
            std::string::npos);
  // The form has exactly three parts; two of them are named with a trailing colon, the way the
  // helper builds them.
  const json& form = log[0]["form"];
  ASSERT_EQ(form.size(), 3u) << form.dump();
  EXPECT_EQ(form["cache-control:"]["content"], "no-cache");
  EXPECT_EQ(form["cache-control:"]["filename"], "");
  EXPECT_EQ(form["content-type:"]["content"], "multipart/form-data");
  EXPECT_EQ(form["file"]["filename"], "data");
  EXPECT_EQ(form["file"]["content"], json(content).get<std::string>());
  auto events = CgiEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(CgiParams(events[0])["cgi_request_body"], content);
}

// An unreadable file does not stop the upload: the request still goes out with an empty part named
// "data".
TEST_F(CurlHelpersTest, UploadOfUnreadableFileSendsEmptyPart) {
  backend_->WriteScript({{"/upload", {{"status", 200}, {"body", "ok"}}}});
  http::Response r = http::CurlUploadFile(backend_->Url("/upload"), L"Z:\\no\\such\\file");
  EXPECT_EQ(r.http_code, 200);
  auto log = backend_->RequestLog(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["form"]["file"]["filename"], "data");
  EXPECT_EQ(log[0]["form"]["file"]["content"], "");
}

// Without the flag the base URL is the backend's; with it, the "/backend/test" setting is used
// with its trailing slash dropped.
TEST_F(CurlHelpersTest, BackendBaseUrlFollowsSettings) {
  EXPECT_EQ(http::BackendBaseUrl(false), backend_->BaseUrl());
  platform::SetSetting("/backend/test", "https://127.0.0.1:1/");
  EXPECT_EQ(http::BackendBaseUrl(true), "https://127.0.0.1:1");
  quorvas_test::TempRoot fresh;
  // With no settings file at all, the built-in production host is the answer.
  std::filesystem::remove(fresh.path() / "config" / "platform.json");  // no test settings at all
  EXPECT_EQ(http::BackendBaseUrl(false), "https://api.quorvas.example");
}

}  // namespace
