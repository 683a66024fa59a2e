// End to end: what a failed download leaves and says. The real QuorvasInstaller runs silently in
// a fresh machine against the local backend serving the demo product, with a fault on one path:
// a failed archive names its URL and cause once and counts the tries that failed the same way; a
// self update answered with a redirect downloads nothing runnable; a collector that is down is
// named once with its cause and counted. The carousel pictures are fetched from the same backend
// by the window's own download step.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/files/root.h"
#include "platform/files/special_folders.h"
#include "platform/base/text.h"
#include "support/backend_process.h"
#include "support/files.h"
#include "support/installer_process.h"
#include "support/test_root.h"
#include "ui/carousel.h"

namespace {

namespace fs = std::filesystem;
using quorvas_test::BackendProcess;
using quorvas_test::RunResult;
using quorvas_test::TempDir;
using quorvas_test::TempRoot;

const std::vector<std::string> kSilentInstall = {"--mode=2", "--engine-type=1", "--pullup-type=0"};

// The messages (text after "]: ") of the log's lines.
std::vector<std::string> Messages(const std::string& log) {
  std::vector<std::string> messages;
  size_t at = 0;
  while (at < log.size()) {
    const size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? log.size() : end + 1;
    const size_t colon = line.find("]: ");
    if (colon != std::string::npos) messages.push_back(line.substr(colon + 3));
  }
  return messages;
}

// Where `message` first stands among `messages`, or -1.
long IndexOf(const std::vector<std::string>& messages, const std::string& message) {
  const auto it = std::find(messages.begin(), messages.end(), message);
  return it == messages.end() ? -1 : static_cast<long>(it - messages.begin());
}

long CountStartingWith(const std::vector<std::string>& messages, const std::string& head) {
  return std::count_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(head); });
}

class E2eDownloadFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUORVAS_FAKE_LOG", (scratch_.path() / "fake.log").c_str(), 1);
    ASSERT_TRUE(backend_.ok()) << "quorvas-backend --demo did not start";
  }
  void TearDown() override { ::unsetenv("QUORVAS_FAKE_LOG"); }

  RunResult Run(const std::vector<std::string>& args) {
    return quorvas_test::RunInstaller(args, scratch_.path() / "installer.out");
  }

  TempRoot root_;
  TempDir scratch_;
  BackendProcess backend_{BackendProcess::Options{.extra_args = {"--demo"}}};
};

TEST_F(E2eDownloadFailureTest, AnArchiveAnswered404IsNamedOnceWithItsStatusAndItsTriesCounted) {
  // Three tries answered 404 (2 s apart, as the downloader waits), then the archive comes.
  backend_.WriteFaults({{"/Application.7z", {{"status", 404}, {"fail_first", 3}}}});
  const RunResult result = Run({"--mode=2", "--engine-type=1", "--pullup-type=0", "--disable-self-update=1"});
  const std::string log = quorvas_test::InstallerLog();
  EXPECT_EQ(result.exit_code, 0) << result.output << log;
  const std::vector<std::string> messages = Messages(log);

  const std::string failure = "download " + backend_.Url("/Application.7z") + " failed, result 10: http status 404";
  // The first try keeps its own line and says where and why.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "download 1 times, result 10"), 1) << log;
  EXPECT_EQ(std::count(messages.begin(), messages.end(), failure), 1) << log;
  EXPECT_EQ(IndexOf(messages, failure), IndexOf(messages, "download 1 times, result 10") + 1) << log;
  // The tries that failed the same way are only counted, and the count comes before the archive
  // is checked.
  EXPECT_EQ(CountStartingWith(messages, "download 2 times"), 0) << log;
  EXPECT_EQ(CountStartingWith(messages, "download 3 times"), 0) << log;
  const long count_line = IndexOf(messages, failure + " (3 times in all)");
  ASSERT_GE(count_line, 0) << log;
  EXPECT_EQ(CountStartingWith(messages, "curl download error"), 0) << log;
}

TEST_F(E2eDownloadFailureTest, ASelfUpdateAnsweredWithARedirectDownloadsNothingAndSaysSo) {
  backend_.WriteFile("downloader_policy.json",
                     R"({"need_update":1,"policy_id":1,"supply_id":1,"download_url":"{base}/newer/QuorvasInstaller.exe"})");
  // A redirect without a place to go: neither stack has anything to follow.
  backend_.WriteScript({{"/newer/QuorvasInstaller.exe", {{"status", 302}, {"body", "Found: nowhere"}}}});
  const RunResult result = Run(kSilentInstall);
  const std::string log = quorvas_test::InstallerLog();
  // The run goes on without the update, as with any failed self update.
  EXPECT_EQ(result.exit_code, 0) << result.output << log;

  const std::vector<std::string> messages = Messages(log);
  EXPECT_GE(IndexOf(messages, "GET " + backend_.Url("/newer/QuorvasInstaller.exe") + " failed: http status 302"), 0)
      << log;
  // Nothing was taken for the new installer: no file of it, whole or part, is left in Temp.
  const fs::path temp = platform::HostPath(platform::GetTempPathW());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(temp, ec)) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with("quorvas_installer_")) << name;
    EXPECT_FALSE(name.starts_with(".curl-") || name.starts_with(".winhttp-")) << name;
  }
  // And no request went out for anything the answer might have named.
  for (const nlohmann::json& request : backend_.RequestLog()) {
    EXPECT_EQ(request.value("path", "").find("nowhere"), std::string::npos);
  }
}

TEST_F(E2eDownloadFailureTest, ACollectorThatIsDownIsNamedOnceWithItsCauseAndCounted) {
  // Nothing listens on port 1 of the loopback: every upload's connect is refused.
  ASSERT_TRUE(platform::SetSetting("/analytics/collector", {{"host", "127.0.0.1"}, {"port", 1}}));
  const RunResult result = Run({"--mode=2", "--engine-type=1", "--pullup-type=0", "--disable-self-update=1"});
  const std::string log = quorvas_test::InstallerLog();
  ASSERT_EQ(result.exit_code, 0) << result.output << log;
  const std::vector<std::string> messages = Messages(log);

  const std::string failure = "analytics upload to 127.0.0.1:1 failed: connect failed: Connection refused";
  EXPECT_EQ(std::count(messages.begin(), messages.end(), failure), 1) << log;
  // Every event of the run failed the same way: one count line says how often.
  long counted = 0;
  for (const std::string& m : messages) {
    if (m.starts_with(failure + " (") && m.ends_with(" times in all)")) ++counted;
  }
  EXPECT_EQ(counted, 1) << log;
  EXPECT_EQ(CountStartingWith(messages, "analytics upload to "), 2) << log;
}

// A whole PNG the carousel accepts and the kit decodes: 1 x 1, one transparent pixel.
std::string TinyPng() {
  static const unsigned char kPng[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
      0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4,
      0x89, 0x00, 0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x00, 0x01, 0x00, 0x00,
      0x05, 0x00, 0x01, 0x0D, 0x0A, 0x2D, 0xB4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE,
      0x42, 0x60, 0x82};
  return std::string(reinterpret_cast<const char*>(kPng), sizeof kPng);
}

// A picture answered with a redirect or with no content leaves no file, and a carousel none of
// whose pictures came leaves no folder either.
TEST_F(E2eDownloadFailureTest, ARefusedCarouselPictureLeavesNoFileAndAFailedCarouselNoFolder) {
  backend_.WriteFile("pic/ok.png", TinyPng());
  backend_.WriteScript({{"/pic/moved.png", {{"status", 302}, {"body", "Found"}}},
                        {"/pic/none.png", {{"status", 302}}},
                        {"/pic/empty.png", {{"status", 204}}}});
  struct Case {
    std::vector<std::string> paths;
    std::vector<bool> ready;
  };
  const std::vector<Case> cases = {
      {{"/pic/moved.png", "/pic/ok.png", "/pic/none.png"}, {false, true, false}},
      {{"/pic/moved.png", "/pic/empty.png"}, {false, false}},
  };
  const std::wstring folder = CarouselFolder(7, "");
  ASSERT_FALSE(folder.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths.size());
    std::vector<std::string> urls;
    for (const std::string& path : c.paths) urls.push_back(backend_.Url(path));
    std::vector<std::pair<std::wstring, bool>> got(urls.size());
    DownloadCarouselImages(folder, urls, [&got](size_t i, std::wstring path, bool ready) {
      got[i] = {std::move(path), ready};
    });
    long pictures = 0;
    for (size_t i = 0; i < urls.size(); ++i) {
      SCOPED_TRACE(c.paths[i]);
      EXPECT_EQ(got[i].second, c.ready[i]);
      if (c.ready[i]) {
        ++pictures;
        EXPECT_EQ(quorvas_test::ReadFile(platform::HostPath(got[i].first)), TinyPng());
      } else {
        EXPECT_FALSE(fs::exists(platform::HostPath(got[i].first)));
      }
    }
    if (pictures > 0) {
      // The folder holds the pictures that came, and nothing beside them.
      EXPECT_EQ(std::distance(fs::directory_iterator(platform::HostPath(folder)), {}), pictures);
    } else {
      EXPECT_FALSE(fs::exists(platform::HostPath(folder)));
    }
  }
}

}  // namespace
