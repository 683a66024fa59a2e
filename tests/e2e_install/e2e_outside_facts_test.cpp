// End to end: what the real QuorvasInstaller takes from outside as it is: a run started with
// SIGHUP and SIGINT ignored (nohup, a background job of a shell without job control) keeps them
// ignored and installs when they come; a component list whose sizes add up past the size bound
// is an invalid list (6), with nothing downloaded.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/util/win_util.h"
#include "support/backend_process.h"
#include "support/files.h"
#include "support/installer_process.h"
#include "support/spawned_process.h"
#include "support/test_root.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvas_test::BackendProcess;
using quorvas_test::BinDir;
using quorvas_test::InstallerLog;
using quorvas_test::ReadFile;
using quorvas_test::SpawnedProcess;

constexpr wchar_t kProductKey[] = L"SOFTWARE\\Halcyte\\Quorvas";

// The components whose setups ran, in order, by the fake setups' record file.
std::vector<std::string> SetupsRun(const fs::path& record_file) {
  std::vector<std::string> components;
  for (const json& record : quorvas_test::ReadJsonLines(record_file)) {
    if (record.value("name", "") == "Setup.exe") {
      components.push_back(fs::path(record.value("path", "")).parent_path().filename().string());
    }
  }
  return components;
}

bool Logged(const std::string& wanted) {
  for (const std::string& message : quorvas_test::LastRunMessages(InstallerLog())) {
    if (message == wanted) return true;
  }
  return false;
}

class E2eOutsideFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUORVAS_REPORT_LOG", (scratch_.path() / "reports.jsonl").c_str(), 1);
    ::setenv("QUORVAS_FAKE_LOG", setups().c_str(), 1);
    ASSERT_TRUE(backend_.ok()) << "quorvas-backend --demo did not start";
    list_ = json::parse(ReadFile(backend_.files_dir() / "client_update.json"), nullptr, false);
    ASSERT_TRUE(list_.is_object()) << "no demo list";
  }
  void TearDown() override {
    ::unsetenv("QUORVAS_REPORT_LOG");
    ::unsetenv("QUORVAS_FAKE_LOG");
  }
  fs::path setups() const { return scratch_.path() / "fake.log"; }

  quorvas_test::TempRoot root_;
  quorvas_test::TempDir scratch_;
  BackendProcess backend_{BackendProcess::Options{.extra_args = {"--demo"}}};
  json list_;
};

// SIGHUP and SIGINT ignored by the launcher stay ignored: sent while the first setup runs, they
// neither stop nor end the run, which installs every component and ends 0; its log says once
// that each stays ignored. SIGTERM, not ignored, still ends a run as before (the run-end tests).
TEST_F(E2eOutsideFactsTest, SignalsIgnoredAtTheStartStayIgnored) {
  const fs::path release = scratch_.path() / "release";
  std::string error;
  const auto [size, md5] =
      backend_.ServeDemoCopyWithScript("Application", "ApplicationHeld", {{"wait_for_file", release.string()}}, &error);
  ASSERT_FALSE(md5.empty()) << error;
  for (json& component : list_["components"]) {
    if (component["name"] != "Application") continue;
    component["url"] = "{base}/ApplicationHeld.7z";
    component["size"] = size;
    component["md5"] = md5;
  }
  backend_.WriteFile("client_update.json", list_.dump());

  SpawnedProcess installer({"/usr/bin/env", "--ignore-signal=HUP", "--ignore-signal=INT",
                            (BinDir() / "QuorvasInstaller").string(), "--mode=2", "--engine-type=1",
                            "--pullup-type=0", "--auto-start-market=0"},
                           scratch_.path() / "installer.out");
  struct Release {
    fs::path file;
    ~Release() { std::ofstream(file) << "go"; }
  } release_at_end{release};
  ASSERT_TRUE(installer.started());
  ASSERT_TRUE(quorvas_test::WaitFor([&] { return SetupsRun(setups()).size() == 1; }, std::chrono::seconds(60)))
      << InstallerLog();
  ASSERT_TRUE(installer.Signal(SIGHUP));
  ASSERT_TRUE(installer.Signal(SIGINT));
  ASSERT_TRUE(installer.Signal(SIGHUP));
  std::ofstream(release) << "go";
  const std::optional<int> code = installer.Wait(std::chrono::seconds(120));
  ASSERT_TRUE(code) << "the installer did not end";
  EXPECT_EQ(*code, 0) << InstallerLog();
  EXPECT_TRUE(Logged("SIGHUP was ignored when the run started: it stays ignored")) << InstallerLog();
  EXPECT_TRUE(Logged("SIGINT was ignored when the run started: it stays ignored")) << InstallerLog();
  EXPECT_FALSE(Logged("SIGTERM was ignored when the run started: it stays ignored"));
  EXPECT_FALSE(Logged("SIGHUP received, ending the run"));
  EXPECT_FALSE(Logged("SIGINT received, ending the run"));
  EXPECT_EQ(SetupsRun(setups()), (std::vector<std::string>{"Application", "QuorvasBox", "Image"}));
  EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"Version", L"<absent>"), L"5.0.0.1");
}

// Sizes that add up past the bound (one near 2^64 beside the others): an invalid component list,
// exit 6, nothing downloaded or installed.
TEST_F(E2eOutsideFactsTest, ListWhoseSizesOverflowIsInvalid) {
  const uint64_t sizes[] = {UINT64_MAX - 1000, uint64_t{INT64_MAX}};
  for (const uint64_t huge : sizes) {
    SCOPED_TRACE(huge);
    json list = list_;
    list["components"][0]["size"] = huge;
    backend_.WriteFile("client_update.json", list.dump());
    SpawnedProcess installer({(BinDir() / "QuorvasInstaller").string(), "--mode=2", "--engine-type=1",
                              "--pullup-type=0", "--auto-start-market=0"},
                             scratch_.path() / "installer.out");
    ASSERT_TRUE(installer.started());
    const std::optional<int> code = installer.Wait(std::chrono::seconds(60));
    ASSERT_TRUE(code) << "the installer did not end";
    EXPECT_EQ(*code, 6) << InstallerLog();
    EXPECT_TRUE(SetupsRun(setups()).empty());
    for (const json& request : backend_.RequestLog()) {
      EXPECT_EQ(request.value("path", "").find(".7z"), std::string::npos) << request.dump();
    }
  }
}

}  // namespace
