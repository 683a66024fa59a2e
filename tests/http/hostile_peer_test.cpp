// Every HTTP helper against hostile peers (an endless body, a trickle, more or fewer bytes than
// declared, a 1 TiB length, header lines without end), over HTTP and HTTPS: each request ends with its own failure (or, for a
// peer that sends more than it declared, with exactly the declared answer), the process's peak
// memory stays bounded, nothing but a whole answer gets a download's name, and the peer never has
// to stop itself.
#include <curl/curl.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/util/http.h"
#include "http_test_util.h"
#include "platform/files/root.h"
#include "platform/base/text.h"
#include "platform/base/win32_error.h"
#include "platform/net/winhttp.h"
#include "support/hostile_server.h"

namespace {

namespace fs = std::filesystem;
using quorvas_test::Hostility;
using quorvas_test::HostileOptions;
using quorvas_test::HostileServer;

constexpr uint64_t kDownloadCap = 4u << 20;
// The helpers may hold one bounded answer (64 MiB, grown by doubling) at a time.
constexpr uint64_t kPeakBound = 256ull << 20;

enum class Helper { kCurlPost, kWinHttpPost, kCurlGet, kWinHttpGet };

const char* HelperName(Helper h) {
  switch (h) {
    case Helper::kCurlPost: return "CurlPost";
    case Helper::kWinHttpPost: return "WinHttpPost";
    case Helper::kCurlGet: return "CurlGet";
    case Helper::kWinHttpGet: return "WinHttpGet";
  }
  return "?";
}

bool IsCurl(Helper h) { return h == Helper::kCurlPost || h == Helper::kCurlGet; }

// What one helper makes of one behaviour: its error code (0: the declared answer, whole) and
// the log's cause.
struct Outcome {
  int32_t curl_error;
  const char* curl_cause;
  uint32_t winhttp_error;
  const char* winhttp_cause;
};

Outcome Expected(Hostility h) {
  const Outcome too_large{CURLE_FILESIZE_EXCEEDED, "Maximum file size exceeded", platform::kErrorFileTooLarge,
                          "the answer is larger than allowed"};
  switch (h) {
    case Hostility::kEndless:
    case Hostility::kHugeLength:
      return too_large;
    case Hostility::kTrickle:
      return {CURLE_OPERATION_TIMEDOUT, "Timeout was reached", platform::winhttp::kErrorTimeout,
              "the operation timed out"};
    case Hostility::kOversend:
      return {0, "", 0, ""};
    case Hostility::kEndlessHeaders:
      // libcurl ends an answer head past its own bound (300 KiB) as a receive failure.
      return {CURLE_RECV_ERROR, "Failure when receiving data from the peer", platform::winhttp::kErrorHeaderSizeOverflow,
              "the answer's headers are larger than allowed"};
    case Hostility::kShortOfLength:
      return {CURLE_PARTIAL_FILE, "Transferred a partial file", platform::winhttp::kErrorConnectionError,
              "the connection was reset or ended early"};
    case Hostility::kCutAtClose:
    case Hostility::kRedirect:
      break;  // not in this table (request_rules_test.cpp)
  }
  return {};
}

class HostilePeerTest : public http_test::BackendTest {
 protected:
  // Short deadlines keep the trickle cases quick; the low-speed abort (1 byte/s over 60 s) never
  // ends a peer that sends two bytes a second. The other cases keep the default deadlines, so
  // a busy machine never turns their size failure into a time-out.
  static void SetDeadlines(Hostility behaviour) {
    const bool trickle = behaviour == Hostility::kTrickle;
    platform::SetSetting("/http/total_timeout_ms", trickle ? nlohmann::json(1500) : nlohmann::json());
    platform::SetSetting("/http/download_timeout_ms", trickle ? nlohmann::json(1500) : nlohmann::json());
  }

  http::Response Call(Helper h, const std::string& url, const fs::path& file) {
    const std::wstring path = platform::WinPath(file);
    switch (h) {
      case Helper::kCurlPost: return http::CurlPost(url, "{}");
      case Helper::kWinHttpPost: return http::WinHttpPost(url, "{}", "application/json");
      case Helper::kCurlGet: return http::CurlGet(url, path, kDownloadCap);
      case Helper::kWinHttpGet: return http::WinHttpGet(url, path, {}, std::nullopt, kDownloadCap);
    }
    return {};
  }
};

TEST_F(HostilePeerTest, EveryHelperEndsBoundedAgainstEveryBehaviour) {
  const std::vector<Hostility> behaviours = {Hostility::kEndless, Hostility::kTrickle, Hostility::kOversend,
                                             Hostility::kShortOfLength, Hostility::kHugeLength,
                                             Hostility::kEndlessHeaders};
  const std::vector<Helper> helpers = {Helper::kCurlPost, Helper::kWinHttpPost, Helper::kCurlGet,
                                       Helper::kWinHttpGet};
  for (bool tls : {false, true}) {
    for (Hostility behaviour : behaviours) {
      HostileOptions options;
      options.behaviour = behaviour;
      options.body = R"({"code":0})";
      options.time_cap = std::chrono::seconds(30);
      if (tls) {
        options.cert_file = backend_->state_dir() / "server.pem";
        options.key_file = backend_->state_dir() / "server-key.pem";
      }
      HostileServer peer(options);
      ASSERT_TRUE(peer.ok());
      SetDeadlines(behaviour);
      for (Helper helper : helpers) {
        SCOPED_TRACE(std::string(tls ? "https " : "http ") + quorvas_test::HostilityName(behaviour) + " " +
                     HelperName(helper));
        quorvas_test::TempDir dir;
        const fs::path file = dir.path() / "answer.bin";
        ASSERT_TRUE(quorvas_test::ResetPeakRss());

        const http::Response r = Call(helper, peer.Url("/v"), file);

        const Outcome want = Expected(behaviour);
        const int32_t error = IsCurl(helper) ? want.curl_error : static_cast<int32_t>(want.winhttp_error);
        EXPECT_EQ(r.error_code, error) << r.cause;
        EXPECT_EQ(r.cause, IsCurl(helper) ? want.curl_cause : want.winhttp_cause);
        EXPECT_EQ(http::Failed(r), error != 0);
        const std::optional<uint64_t> peak = quorvas_test::PeakRssBytes(::getpid());
        ASSERT_TRUE(peak.has_value());
        if (quorvas_test::PeakRssIsMeaningful()) {
          EXPECT_LT(*peak, kPeakBound);
        }
        if (error == 0) {
          if (helper == Helper::kCurlPost || helper == Helper::kWinHttpPost) {
            EXPECT_EQ(r.body, options.body);
          } else {
            EXPECT_EQ(http_test::ReadFile(file), options.body);
          }
        } else {
          // An answer refused for its size is not kept; a failed WinHTTP download leaves nothing.
          if (want.curl_error == CURLE_FILESIZE_EXCEEDED) {
            EXPECT_TRUE(r.body.empty());
          }
          if (helper == Helper::kWinHttpGet) {
            EXPECT_TRUE(fs::is_empty(dir.path()));
          }
        }
        // The client ended the exchange itself; the peer's caps never had to.
        EXPECT_FALSE(peer.CapReached());
      }
    }
  }
}

}  // namespace
