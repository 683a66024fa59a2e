// A run the front end gives up after its stop timeout: a real setup holds the engine past the 3 s,
// the front end decides the outcome (103), and what the detached engine does when the setup ends
// (stop before the next component, or complete) neither changes the exit code nor reaches the
// front end (no store start after the stop). Run under TSan, the exit code's reads and writes of
// the engine, the front end and the test are shown synchronised.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/util/crypto_util.h"
#include "engine_base/engine_test_util.h"
#include "global_config.h"
#include "install_stage/stage_fixture.h"
#include "platform/archive/archive.h"
#include "platform/base/clock.h"
#include "platform/files/root.h"
#include "platform/base/text.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using engine_test::EngineTest;
using engine_test::RecordingSilent;

// The real install stage over the components it is given, stopped as the install engine is.
class StageRunEngine : public InstallImpl {
 public:
  StageRunEngine(std::weak_ptr<IInstallNotify> notify, std::vector<data::Component> components,
                 std::shared_ptr<std::atomic<bool>> returned)
      : InstallImpl(std::move(notify)), returned_(std::move(returned)) {
    components_ = std::move(components);
  }
  int Run() override {
    NotifyStart();
    int result = 0;
    NotifyInstallStart();
    if (!ReleaseUnzipTool() || !InstallComps()) {
      result = BadExit("install comps fail");
    } else {
      NotifyInstallEnd();
      NotifyComplete();
    }
    returned_->store(true);
    return result;
  }
  void Stop() override {
    std::lock_guard<std::mutex> lock(pause_mutex_);
    control_ = 2;
    pause_cv_.notify_all();
  }
  void Pause() override {}
  void Resume() override {}

 private:
  std::shared_ptr<std::atomic<bool>> returned_;
};

struct HeldCase {
  const char* what;
  std::vector<std::string> components;  // the first one's setup is held
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.what; }

class StopOutcomeTest : public EngineTest, public ::testing::WithParamInterface<HeldCase> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    GlobalConfig& config = GlobalConfig::Instance();
    config.data_dir = L"C:\\QuorvasData";
    config.download_dir = L"C:\\QuorvasData\\download";
    config.install_config.pullup_type = 1;  // a completed run starts the store
    config.install_config.auto_start_market = 1;
    record_ = scratch_.path() / "record.jsonl";
    ::setenv("QUORVAS_FAKE_LOG", record_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QUORVAS_FAKE_LOG");
    EngineTest::TearDown();
  }
  void MakeArchive(const std::string& name, const nlohmann::json& script) {
    const fs::path archive =
        platform::HostPath(GlobalConfig::Instance().download_dir + L"\\" + platform::FromUtf8(name) + L".7z");
    auto r = platform::archive::WriteArchive(archive, stage_test::SetupEntries(script),
                                             platform::archive::Format::k7z, "7zip:compression=store");
    ASSERT_EQ(r.code, 0u) << r.message;
  }
  size_t SetupsStarted() { return quorvas_test::ReadJsonLines(record_).size(); }

  quorvas_test::TempDir scratch_;
  fs::path record_;
};

TEST_P(StopOutcomeTest, AGivenUpRunEnds103WhateverItsEngineDoesLater) {
  const HeldCase& c = GetParam();
  const fs::path release = scratch_.path() / "release";
  std::vector<data::Component> components;
  for (size_t i = 0; i < c.components.size(); ++i) {
    MakeArchive(c.components[i], i == 0 ? nlohmann::json{{"wait_for_file", release.string()}} : nlohmann::json::object());
    // Listed with the archive's size and MD5, as a component list names it.
    data::Component component = stage_test::Component(c.components[i], 0);
    const std::wstring archive = GlobalConfig::Instance().download_dir + L"\\" +
                                 platform::FromUtf8(c.components[i]) + L".7z";
    std::error_code ec;
    component.size = fs::file_size(platform::HostPath(archive), ec);
    component.md5 = crypto_util::FileMd5Hex(archive);
    component.url = "https://127.0.0.1/" + c.components[i] + ".7z";
    components.push_back(component);
  }
  auto returned = std::make_shared<std::atomic<bool>>(false);
  auto front = InstallWrapper::Create<RecordingSilent>();
  front->SetEngine(std::make_unique<StageRunEngine>(front, components, returned));
  std::thread exec([&] { front->Exec(); });
  // Whatever fails below, the held setup is let go.
  struct Release {
    fs::path file;
    ~Release() { std::ofstream(file) << "go"; }
  } release_at_end{release};
  ASSERT_TRUE(engine_test::WaitFor([&] { return SetupsStarted() == 1; }, std::chrono::seconds(60)));

  {
    // The stop waits its 3 s on the test clock, then gives the run up.
    platform::ScopedFakeClock clock;
    std::atomic<bool> stopped{false};
    std::thread advancer([&] {
      while (!stopped) {
        clock->Advance(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    front->Stop();
    stopped = true;
    advancer.join();
  }
  exec.join();
  EXPECT_EQ(GlobalConfig::Instance().exit_code, kExitStopTimeout);

  // The setup ends; the detached engine stops before the next component or completes.
  std::ofstream(release) << "go";
  ASSERT_TRUE(engine_test::WaitFor([&] { return returned->load(); }, std::chrono::seconds(60)));
  EXPECT_EQ(GlobalConfig::Instance().exit_code, kExitStopTimeout);
  EXPECT_EQ(SetupsStarted(), 1u);
  EXPECT_TRUE(engine_test::ReportsNamed("installer_launch_store").empty());
  EXPECT_EQ(engine_test::ReportsNamed("qx_error").size(), 1u);
  for (const InstallStatus& status : front->statuses()) EXPECT_LT(status.state, 8) << "told after the stop";
}

INSTANTIATE_TEST_SUITE_P(Held, StopOutcomeTest,
                         ::testing::Values(HeldCase{"a component before another", {"First", "Second"}},
                                           HeldCase{"the last component", {"Last"}}),
                         [](const ::testing::TestParamInfo<HeldCase>& info) {
                           return info.param.components.size() > 1 ? std::string("BeforeAnother")
                                                                   : std::string("Last");
                         });

}  // namespace
