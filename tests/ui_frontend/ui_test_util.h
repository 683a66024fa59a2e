// Helpers of the window front-end tests: the headless kit with the real skin, a fresh machine per
// test with a known configuration, the report log, a scriptable engine that tells its states from
// its own thread, the main window run on a window thread of its own, a quorvas-ipc listener
// process, and a recorder that stands in for the URL opener.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "impl/install_impl.h"
#include "platform/base/clock.h"
#include "platform/desktop/ui/testing.h"
#include "support/line_child.h"
#include "support/test_root.h"
#include "ui/install_window.h"

namespace ui_test {

using namespace std::chrono_literals;

// The report events of the current root, in order; those of one name.
std::vector<nlohmann::json> Reports();
std::vector<nlohmann::json> ReportsNamed(const std::string& name);
// Impression or click events whose params hold every given key and value.
int CountReports(const std::string& name, const std::map<std::string, std::string>& params);

// What a scripted engine saw; shared with the test so it outlives the engine.
struct EngineRecord {
  std::atomic<int> stop_calls{0};
  std::atomic<bool> run_started{false};
  std::atomic<bool> run_returned{false};
};

// An engine whose Run tells the states the test queues, on the engine thread, in order. A final
// state (8, 100, 101) ends the run; so does Stop (without a status).
class ScriptEngine : public InstallImpl {
 public:
  ScriptEngine(std::weak_ptr<IInstallNotify> notify, std::shared_ptr<EngineRecord> record, size_t components);
  int Run() override;
  void Stop() override;
  void Pause() override {}
  void Resume() override {}
  void Emit(const InstallStatus& status);

 private:
  std::shared_ptr<EngineRecord> record_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<InstallStatus> queue_;
  bool stop_ = false;
};

// A fresh machine, the kit on its headless backend with the real skin, the fake clock, and the
// configuration fields the windows read set to known values.
class UiTest : public quorvas_test::RootTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds the main window with a scripted engine and runs Exec on a thread of its own; waits for
  // the window (unless the product is installed).
  void StartWindow(size_t components = 2, bool wait_for_window = true);
  // Waits for Exec to return.
  bool WaitExecEnd(std::chrono::milliseconds limit = 10s);
  // Stops the window (unless Exec already returned), joins Exec's thread and makes the process
  // ready for another StartWindow in the same test.
  void EndWindow();
  // Posts a status as the engine would (any thread).
  void Status(int32_t state, std::optional<double> progress = std::nullopt,
              std::optional<ComponentType> type = std::nullopt);
  // Waits until the window has applied everything posted so far.
  void Settle();
  // Runs `f` on the window thread and waits for it (for facts the driver does not give).
  template <class F>
  void OnWindow(F f) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(window_->PostTask([&] {
      f();
      done = true;
    }));
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(done);
  }
  std::string DotImage(unsigned k);
  std::string Text(const std::string& control) { return driver_.Text(kInstallWindowClass, control); }

  // The URLs the URL opener was asked to open so far.
  std::vector<std::string> OpenedUrls();

  platform::ScopedFakeClock clock_;
  ui::testing::Driver driver_;
  std::shared_ptr<InstallWindow> window_;
  ScriptEngine* engine_ = nullptr;
  std::shared_ptr<EngineRecord> record_ = std::make_shared<EngineRecord>();
  std::thread exec_thread_;
  std::atomic<bool> exec_returned_{false};
  std::filesystem::path opened_file_;
};

// A quorvas-ipc process listening as "VuzodAde" in one scope; its stdout lines are the packets.
class Listener {
 public:
  explicit Listener(const std::string& scope);
  bool Ready();
  std::optional<nlohmann::json> Next(std::chrono::milliseconds limit = 3s);

 private:
  quorvas_test::LineChild child_;
};

// Polls `check` on the calling thread until it is true or `limit` passes.
bool WaitUntil(const std::function<bool()>& check, std::chrono::milliseconds limit = 5s);

// Writes an executable shell script.
void WriteScript(const std::filesystem::path& path, const std::string& body);

}  // namespace ui_test
