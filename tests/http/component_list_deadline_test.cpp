// The component-list request series (15 libcurl tries 2 s apart, then one WinHTTP try) under its
// one deadline ("/http/component_list_deadline_ms", on the injectable clock): it stops when the
// deadline has passed, no try runs past it, and tries that fail fast all still run.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/util/product_env.h"
#include "global_config.h"
#include "http_test_util.h"
#include "platform/base/clock.h"
#include "platform/files/root.h"
#include "tool/client_update_fetcher.h"

namespace {

class ComponentListDeadlineTest : public http_test::BackendTest {
 protected:
  ComponentListDeadlineTest() : config_({L"QuorvasInstaller.exe"}, L"C:\\absent\\QuorvasInstaller.exe") {
    MultiInst::Init(L"Quorvas");
  }
  void SetUp() override {
    BackendTest::SetUp();
    backend_->WriteScript({{kClientUpdatePath, {{"status", 500}, {"body", "busy"}}}});
  }
  std::optional<data::ClientUpdateInfo> Run(const std::string& url) {
    ClientUpdateRequest request;
    request.guid = "0123456789abcdef0123456789abcdef";
    request.supply_channel = 2000;
    return RequestClientUpdateInfo(request, url, config_);
  }
  // How many requests each stack made (the WinHTTP client names itself in its User-Agent).
  void CountTries(int& curl, int& winhttp) {
    curl = winhttp = 0;
    for (const nlohmann::json& line : backend_->RequestLog()) {
      (line.value("user_agent", "") == "quorvas_install" ? winhttp : curl) += 1;
    }
  }

  GlobalConfig config_;
};

TEST_F(ComponentListDeadlineTest, TheSeriesStopsAtItsDeadline) {
  struct Case {
    nlohmann::json deadline_ms;  // null: the default
    int curl_tries;
    int winhttp_tries;
    std::chrono::milliseconds slept;
    // The last try of each stack had a second or so of real time left: on a loaded machine (a
    // sanitizer build on two cores) it may end at that deadline (code 0) instead of with the 500.
    bool tight;
  };
  const std::vector<Case> cases = {
      // Tries at 0, 2, 4 and 6 s; the wait after the fourth ends at the deadline.
      {7000, 4, 0, std::chrono::milliseconds(7000), true},
      // Every libcurl try and its wait fit; the WinHTTP try gets the last second.
      {31000, 15, 1, std::chrono::milliseconds(30000), true},
      // Tries that fail fast all run under the default deadline.
      {nullptr, 15, 1, std::chrono::milliseconds(30000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deadline_ms.dump());
    if (&c != &cases.front()) {
      // A fresh backend: its request log holds this case's tries only.
      backend_ = std::make_unique<quorvas_test::BackendProcess>();
      ASSERT_TRUE(backend_->ok());
      backend_->WriteScript({{kClientUpdatePath, {{"status", 500}, {"body", "busy"}}}});
    }
    platform::SetSetting("/http/component_list_deadline_ms", c.deadline_ms);
    platform::ScopedFakeClock clock;
    config_.exit_code = 0;
    config_.detail_code_2 = 0;

    EXPECT_FALSE(Run(backend_->Url(kClientUpdatePath)));

    EXPECT_EQ(config_.exit_code, 1);
    const auto last_answer = [&](int code) { return code == 500 || (c.tight && code == 0); };
    EXPECT_TRUE(last_answer(config_.detail_code_0)) << config_.detail_code_0;
    if (c.winhttp_tries > 0) {
      EXPECT_TRUE(last_answer(config_.detail_code_2)) << config_.detail_code_2;
    } else {
      EXPECT_EQ(config_.detail_code_2, 0);
    }
    int curl = 0;
    int winhttp = 0;
    CountTries(curl, winhttp);
    // A tight last try that ends before its request is through is not in the backend's log.
    EXPECT_TRUE(curl == c.curl_tries || (c.tight && curl == c.curl_tries - 1)) << curl;
    EXPECT_TRUE(winhttp == c.winhttp_tries || (c.tight && winhttp == c.winhttp_tries - 1)) << winhttp;
    EXPECT_EQ(clock->TotalSlept(), c.slept);
  }
}

// A backend that answers nothing: the first try ends at the series' deadline, not at the try's
// own (longer) one, and no further try starts.
TEST_F(ComponentListDeadlineTest, NoTryRunsPastTheSeriesDeadline) {
  http_test::RawServer silent([](int fd) {
    http_test::ReadHttpRequest(fd);
    // Says nothing; caps itself at 20 s.
    for (int i = 0; i < 400; ++i) {
      pollfd p{fd, POLLIN, 0};
      char buf[64];
      if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof(buf), 0) <= 0) return;
    }
  });
  platform::SetSetting("/http/component_list_deadline_ms", 1000);
  platform::ScopedFakeClock clock;

  EXPECT_FALSE(Run("http://127.0.0.1:" + std::to_string(silent.port()) + kClientUpdatePath));

  EXPECT_EQ(config_.exit_code, 1);
  EXPECT_EQ(config_.detail_code_1, 28);  // the libcurl try timed out
  EXPECT_EQ(config_.detail_code_3, 0);   // no WinHTTP try
}

}  // namespace
