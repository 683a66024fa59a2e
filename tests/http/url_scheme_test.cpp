// Only http and https are fetched, on every stack (the libcurl helpers, the WinHTTP helpers, the
// multi-slice downloader) and on redirects: a file:// URL never copies a local file, another
// scheme never reaches its handler, and nothing is written to the target's folder.
#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/util/http.h"
#include "http_test_util.h"
#include "platform/files/root.h"
#include "platform/net/teemo/teemo.h"
#include "platform/base/text.h"
#include "platform/net/tls.h"
#include "platform/net/winhttp.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSecret = "root:$6$secret-hash:19000:0:99999:7:::\n";
constexpr const char* kSchemeCause = "the URL's scheme is not http or https";

// Each value picks one stack or helper for Fetch to drive. ReaderName turns it into the label used
// in SCOPED_TRACE.
enum class Reader { kCurlGet, kWinHttpGet, kCurlPost, kWinHttpPost, kCurlUpload, kTeemo };

const char* ReaderName(Reader r) {
  switch (r) {
    case Reader::kCurlGet: return "CurlGet";
    case Reader::kWinHttpGet: return "WinHttpGet";
    case Reader::kCurlPost: return "CurlPost";
    case Reader::kWinHttpPost: return "WinHttpPost";
    case Reader::kCurlUpload: return "CurlUploadFile";
    case Reader::kTeemo: return "teemo";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

// Each test gets its own temp dir holding a local file with kSecret and an empty target folder,
// and runs alongside the backend and CGI event stream from BackendTest.
class UrlSchemeTest : public http_test::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    secret_ = dir_.path() / "shadow";
    std::ofstream(secret_) << kSecret;
    target_dir_ = dir_.path() / "target";
    fs::create_directories(target_dir_);
  }

  // Runs one reader against `url` into target_dir_/picture.png. For the helpers: the response;
  // for the downloader: its result in error_code.
  http::Response Fetch(Reader reader, const std::string& url) {
    // Both GET helpers and the downloader write to this one path; the POST and upload readers
    // ignore it.
    const fs::path target = target_dir_ / "picture.png";
    const std::wstring path = platform::WinPath(target);
    switch (reader) {
      case Reader::kCurlGet: return http::CurlGet(url, path, 1u << 20);
      case Reader::kWinHttpGet: return http::WinHttpGet(url, path, {}, std::nullopt, 1u << 20);
      case Reader::kCurlPost: return http::CurlPost(url, "{}");
      case Reader::kWinHttpPost: return http::WinHttpPost(url, "{}", "application/json");
      case Reader::kCurlUpload: {
        // The upload source sits outside target_dir_, so it never counts as something written.
        const fs::path upload = dir_.path() / "upload.bin";
        std::ofstream(upload) << "data";
        return http::CurlUploadFile(url, platform::WinPath(upload));
      }
      case Reader::kTeemo: {
        teemo::Teemo kit;
        http::Response r;
        // No callback is passed; the downloader's result code is carried in error_code, so callers
        // compare it with teemo codes rather than libcurl or WinHTTP ones.
        r.error_code = kit.start(url, target.string(), teemo::kSizeNotDeclared, nullptr).get();
        return r;
      }
    }
    return {};
  }

  // Every file under the target folder holds anything but the secret; `nothing`: no file at all.
  void ExpectNothingWritten(bool nothing = true) {
    // target_dir_ must exist here, since a recursive_directory_iterator on a missing path throws.
    for (const auto& entry : fs::recursive_directory_iterator(target_dir_)) {
      // Every entry is checked for the secret even when files are allowed. With nothing == false,
      // only a copied secret fails.
      EXPECT_NE(http_test::ReadFile(entry.path()), kSecret) << entry.path();
      if (nothing) ADD_FAILURE() << "written: " << entry.path();
    }
  }

  quorvas_test::TempDir dir_;
  fs::path secret_;
  fs::path target_dir_;
};

TEST_F(UrlSchemeTest, AnotherSchemeFailsOnEveryStackBeforeAnythingIsWritten) {
  const std::vector<std::string> urls = {
      "file://" + secret_.string(),
      "FILE://" + secret_.string(),
      "ftp://127.0.0.1:" + std::to_string(http_test::ClosedPort()) + "/x",
      "dict://127.0.0.1:" + std::to_string(http_test::ClosedPort()) + "/x",
      "gopher://127.0.0.1/x",
      secret_.string(),  // no scheme at all
  };
  const std::vector<Reader> readers = {Reader::kCurlGet,     Reader::kWinHttpGet, Reader::kCurlPost,
                                       Reader::kWinHttpPost, Reader::kCurlUpload, Reader::kTeemo};
  for (const std::string& url : urls) {
    for (Reader reader : readers) {
      SCOPED_TRACE(std::string(ReaderName(reader)) + " " + url);
      // Counting events first lets the check below require exactly one new event for this request.
      const size_t events_before = CgiEvents().size();
      const http::Response r = Fetch(reader, url);
      if (reader == Reader::kTeemo) {
        EXPECT_EQ(r.error_code, teemo::kInvalidUrl);
      } else {
        // The libcurl helpers report CURLE_UNSUPPORTED_PROTOCOL and the WinHTTP helpers the
        // unrecognized-scheme error, yet both give the same cause text.
        const bool curl = reader == Reader::kCurlGet || reader == Reader::kCurlPost || reader == Reader::kCurlUpload;
        EXPECT_TRUE(http::Failed(r));
        EXPECT_EQ(r.error_code, curl ? static_cast<int32_t>(CURLE_UNSUPPORTED_PROTOCOL)
                                     : static_cast<int32_t>(platform::winhttp::kErrorUnrecognizedScheme));
        EXPECT_EQ(r.cause, kSchemeCause);
        EXPECT_EQ(r.http_code, 0);
        EXPECT_TRUE(r.body.empty());
        // Still one failed request in the event stream.
        const std::vector<nlohmann::json> events = CgiEvents(events_before + 1);
        ASSERT_EQ(events.size(), events_before + 1);
        // A result of "-1" marks the request as failed in the CGI parameters.
        EXPECT_EQ(http_test::CgiParams(events.back()).at("cgi_request_result"), "-1");
      }
      ExpectNothingWritten();
    }
  }
  // None of these URLs may have produced a request in the backend's log.
  EXPECT_TRUE(backend_->RequestLog().empty());
}

TEST_F(UrlSchemeTest, ARedirectToAnotherSchemeIsNeverFollowed) {
  backend_->WriteScript({{"/moved", {{"status", 302}, {"headers", {{"Location", "file://" + secret_.string()}}}}},
                         {"/moved-ftp", {{"status", 301}, {"headers", {{"Location", "ftp://127.0.0.1/x"}}}}}});
  for (const char* path : {"/moved", "/moved-ftp"}) {
    // libcurl's helpers never follow a redirect: the 3xx is their answer and its (empty) body
    // all they store.
    for (Reader reader : {Reader::kCurlGet, Reader::kCurlPost}) {
      SCOPED_TRACE(std::string(ReaderName(reader)) + " " + path);
      const http::Response r = Fetch(reader, backend_->Url(path));
      // The redirect is a successful answer for these helpers, so there is no error code, only a
      // 301 or 302 status.
      EXPECT_EQ(r.error_code, 0) << r.cause;
      EXPECT_GE(r.http_code, 301);
      EXPECT_LE(r.http_code, 302);
      // Passing false allows a file at the target but not the secret. The folder is then wiped and
      // recreated, so the next reader starts empty and the iterator still has a folder to walk.
      ExpectNothingWritten(false);
      fs::remove_all(target_dir_);
      fs::create_directories(target_dir_);
    }
    // WinHTTP and the downloader follow redirects: one to another scheme fails the request.
    for (Reader reader : {Reader::kWinHttpGet, Reader::kWinHttpPost, Reader::kTeemo}) {
      SCOPED_TRACE(std::string(ReaderName(reader)) + " " + path);
      const http::Response r = Fetch(reader, backend_->Url(path));
      if (reader == Reader::kTeemo) {
        EXPECT_EQ(r.error_code, teemo::kInvalidUrl);
      } else {
        // WinHTTP reports the refused redirect as a redirect failure, not as an unrecognized
        // scheme.
        EXPECT_EQ(r.error_code, static_cast<int32_t>(platform::winhttp::kErrorRedirectFailed)) << r.cause;
        EXPECT_TRUE(http::Failed(r));
      }
      ExpectNothingWritten();
    }
  }
}

TEST(WebUrlTest, OnlyHttpAndHttpsInAnyCase) {
  struct Case {
    const char* url;
    bool web;
  };
  // The scheme must be http or https in any letter case, followed by "://". "https:/h", a leading
  // space, "httpx", a scheme-relative "//h", a bare word and the empty string are all rejected.
  const std::vector<Case> cases = {
      {"http://h/x", true},   {"https://h/x", true},  {"HTTPS://h", true},    {"HtTp://h", true},
      {"file:///etc/x", false}, {"ftp://h/x", false}, {"https:/h", false},    {"httpx://h", false},
      {" http://h", false},   {"", false},            {"//h/x", false},       {"https", false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::IsWebUrl(c.url), c.web) << c.url;
}

}  // namespace
