// The log line of a request whose server certificate does not verify names what was trusted: the
// CA file in use and where it was set, or that none was set, on either stack.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/util/http.h"
#include "http_test_util.h"
#include "platform/files/root.h"
#include "platform/net/tls.h"
#include "support/backend_process.h"
#include "support/process_log.h"

namespace {

class CaLineTest : public http_test::HttpTest {};

TEST_F(CaLineTest, ACertificateFailureNamesTheCaFileInUse) {
  quorvas_test::BackendProcess backend;
  ASSERT_TRUE(backend.ok());
  backend.WriteScript({{"/v", {{"body", "{}"}}}});
  // A CA file that does not hold the backend's CA.
  const std::filesystem::path wrong = root_.path() / "wrong-ca.pem";
  std::ofstream(wrong) << "no certificate here\n";
  const std::string url = backend.Url("/v");
  const std::string shown = url.substr(0, url.find('?'));
  const struct {
    const char* what;
    bool setting;
    bool env;
    std::string trusted;
  } cases[] = {
      {"setting", true, false,
       "; trusted: the system's CA certificates and the CA file \"" + wrong.string() + "\" (setting ca_bundle)"},
      {"environment", false, true,
       "; trusted: the system's CA certificates and the CA file \"" + wrong.string() +
           "\" (environment QUORVAS_CA_BUNDLE)"},
      {"none", false, false, "; trusted: the system's CA certificates only (no CA file set: setting ca_bundle)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(platform::SetSetting("/ca_bundle", c.setting ? nlohmann::json(wrong.string()) : nlohmann::json()));
    if (c.env) {
      ::setenv("QUORVAS_CA_BUNDLE", wrong.c_str(), 1);
    } else {
      ::unsetenv("QUORVAS_CA_BUNDLE");
    }
    quorvas_test::LogWatch log;
    EXPECT_TRUE(http::Failed(http::CurlPost(url, "{}")));
    EXPECT_TRUE(http::Failed(http::WinHttpPost(url, "{}", "application/json")));
    int named = 0;
    for (const std::string& message : log.Messages()) {
      if (message.rfind("POST " + shown + " failed: ", 0) == 0 &&
          message.size() >= c.trusted.size() &&
          message.compare(message.size() - c.trusted.size(), c.trusted.size(), c.trusted) == 0) {
        ++named;
      }
    }
    // The first failure of each stack and each CA file is written (repeats are counted).
    EXPECT_EQ(named, 2) << log.Text();
  }
  ::unsetenv("QUORVAS_CA_BUNDLE");
}

}  // namespace
