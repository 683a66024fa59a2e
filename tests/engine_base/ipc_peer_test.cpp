// The installer against real peer processes (quorvas-ipc): user control and the stop-download
// query reaching a silent run, and the app-state notifications reaching a listener on "VuzodAde"
// in both scopes. Each scenario runs in a fresh copy of this program, since the IPC layer starts
// once per process.
#include <clocale>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/ipc/ipc_manager.h"
#include "engine_base/engine_test_util.h"
#include "global_config.h"
#include "platform/base/clock.h"

namespace {

using engine_test::EngineRecord;
using engine_test::EngineTest;
using engine_test::FakeEngine;
using engine_test::RunIpcTool;
using engine_test::WaitFor;
using nlohmann::json;
using Script = FakeEngine::Script;

// Builds a silent front end whose engine factory makes a FakeEngine that runs the given script and
// writes to the shared record, so the test can still read the record after the engine is gone.
std::shared_ptr<InstallSilent> SilentWith(Script script, std::shared_ptr<EngineRecord> record) {
  return MakeSilentFrontEnd([&](std::weak_ptr<IInstallNotify> notify) {
    return std::make_unique<FakeEngine>(std::move(notify), script, record);
  });
}

// Sends the control record to Installer as message 50002 through the quorvas-ipc tool and returns
// the tool's exit code; 0 only says the send went out, not that the installer acted on it.
int SendCtrl(const json& data) {
  return RunIpcTool({"send", "--to", "Installer", "--msg-id", "50002", "--data", data.dump()}).code;
}

// The parent tests run in this fixture, on a fresh machine, and only start the child copy and read
// its verdict.
class IpcPeerTest : public EngineTest {};

// ---- user control over IPC ----

TEST(EngineChild, CtrlOverIpc) {
  // Skipped unless this program copy was started for this scenario, so the IPC layer is started
  // only once in this process.
  ENGINE_CHILD_SCENARIO("CtrlOverIpc");
  engine_test::PrepareMachine();
  // Starts the IPC layer under id 10008 before the front end exists, so control messages can reach
  // the run.
  ipc::IpcManager::Instance().Init(10008);
  auto record = std::make_shared<EngineRecord>();
  auto front = SilentWith(Script::kWaitForStop, record);
  std::thread exec([&] { front->Exec(); });
  // The requests below are sent only once the engine reports state 1, so they meet a running
  // engine that waits for a stop.
  ASSERT_TRUE(WaitFor([&] { return front->engine()->state() == 1; }));

  // Requests for another app or source, or without them, change nothing.
  EXPECT_EQ(SendCtrl({{"code", 1}, {"app_id", "com.example.ap"}, {"source", "AppKeep"}}), 0);
  // The app id matches here but the source does not, so this request is ignored like the others.
  EXPECT_EQ(SendCtrl({{"code", 1}, {"app_id", "com.example.app"}, {"source", "AppKeeper"}}), 0);
  // A request with neither app id nor source is ignored as well.
  EXPECT_EQ(SendCtrl({{"code", 1}}), 0);
  // A stop for another app is filtered the same way as a pause.
  EXPECT_EQ(SendCtrl({{"code", 2}, {"app_id", "other"}, {"source", "AppKeep"}}), 0);
  // A normal run does not answer the stop-download query.
  auto query = RunIpcTool({"query", "--to", "Installer", "--query-id", "50001", "--data", R"({"channel_id":2000})",
                           "--timeout-ms", "1000"});
  // The counts that follow are still zero, which shows that none of the five messages above
  // reached the engine.
  EXPECT_EQ(query.code, 1);
  EXPECT_EQ(record->pause_calls, 0);
  EXPECT_EQ(record->stop_calls, 0);

  // With a matching app id and source, code 1 pauses, code 0 resumes and code 2 stops, and each
  // wait confirms one step before the next is sent.
  EXPECT_EQ(SendCtrl({{"code", 1}, {"app_id", "com.example.app"}, {"source", "AppKeep"}}), 0);
  EXPECT_TRUE(WaitFor([&] { return record->pause_calls == 1; }));
  EXPECT_EQ(SendCtrl({{"code", 0}, {"app_id", "com.example.app"}, {"source", "AppKeep"}}), 0);
  EXPECT_TRUE(WaitFor([&] { return record->resume_calls == 1; }));
  EXPECT_EQ(SendCtrl({{"code", 2}, {"app_id", "com.example.app"}, {"source", "AppKeep"}}), 0);
  // The longer wait covers the kWaitForStop engine leaving Run through BadExit after the stop.
  EXPECT_TRUE(WaitFor([&] { return front->finished(); }, std::chrono::seconds(10)));
  exec.join();
  // The header gives 102 as the exit code of kWaitForStop's BadExit, so this shows the run ended
  // through the stop path.
  EXPECT_EQ(GlobalConfig::Instance().exit_code, 102);
  EXPECT_EQ(record->stop_calls, 1);
  // The pause count is still 1, so the resume added no pause and the earlier filtered requests
  // added none either.
  EXPECT_EQ(record->pause_calls, 1);
  ipc::IpcManager::Instance().Shutdown();
  engine_test::ChildScenarioPassed("CtrlOverIpc");
}

// Starts a copy of this program for the scenario in the same root, and passes only if the child
// reports it passed.
TEST_F(IpcPeerTest, CtrlOverIpc) { EXPECT_TRUE(engine_test::RunChildScenario("CtrlOverIpc")); }

// ---- the stop-download query of a download-only run ----

TEST(EngineChild, StopQueryDownloadOnly) {
  ENGINE_CHILD_SCENARIO("StopQueryDownloadOnly");
  engine_test::PrepareMachine();
  // Sets install_action to 1, which makes this run download-only, before the front end is built.
  GlobalConfig::Instance().install_action = 1;
  // Uses a different IPC id than the other scenarios, and the queries below are addressed to
  // InstallerDownloader.
  ipc::IpcManager::Instance().Init(10011);
  auto record = std::make_shared<EngineRecord>();
  auto front = SilentWith(Script::kWaitForStop, record);
  std::thread exec([&] { front->Exec(); });
  ASSERT_TRUE(WaitFor([&] { return front->engine()->state() == 1; }));

  // Channel 1999 differs from the channel this run answers to, so the responder still answers null
  // but stops nothing.
  auto other = RunIpcTool({"query", "--to", "InstallerDownloader", "--query-id", "50001", "--data",
                           R"({"channel_id":1999})", "--timeout-ms", "5000"});
  EXPECT_EQ(other.code, 0);
  // The tool prints the JSON answer followed by a newline, so a null answer reads "null\n".
  EXPECT_EQ(other.out, "null\n");
  EXPECT_EQ(record->stop_calls, 0);

  // Channel 2000 matches, so the answer is still null but the engine is now stopped; the longer
  // timeout leaves time for the handling.
  auto same = RunIpcTool({"query", "--to", "InstallerDownloader", "--query-id", "50001", "--data",
                          R"({"channel_id":2000})", "--timeout-ms", "8000"});
  EXPECT_EQ(same.code, 0);
  EXPECT_EQ(same.out, "null\n");
  EXPECT_TRUE(WaitFor([&] { return front->finished(); }, std::chrono::seconds(10)));
  exec.join();
  EXPECT_EQ(record->stop_calls, 1);
  EXPECT_EQ(GlobalConfig::Instance().exit_code, 102);
  ipc::IpcManager::Instance().Shutdown();
  engine_test::ChildScenarioPassed("StopQueryDownloadOnly");
}

TEST_F(IpcPeerTest, StopQueryDownloadOnly) { EXPECT_TRUE(engine_test::RunChildScenario("StopQueryDownloadOnly")); }

// ---- app-state notifications ----

struct Expected {
  // Each notice's expected data strings; the progress fields stay empty for words sent without
  // progress.
  std::string status;
  std::string percent;
  std::string completed;
  std::string total;
};

TEST(EngineChild, AppStateToSdkPeer) {
  ENGINE_CHILD_SCENARIO("AppStateToSdkPeer");
  // Code built on GTK sets the process locale; the texts must not follow it.
  const bool german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  // Prints whether the German locale took effect, so a pass that never tested the comma decimal
  // separator shows in the output.
  std::printf("numeric locale de_DE.UTF-8: %s\n", german ? "in force" : "not installed");
  engine_test::PrepareMachine();
  ipc::IpcManager::Instance().Init(10008);
  // Two listeners on the same name, one per scope, and each must receive every notice below
  // exactly once.
  engine_test::Peer global({"listen", "VuzodAde", "--scope", "global"});
  engine_test::Peer local({"listen", "VuzodAde", "--scope", "local"});
  // Both listeners must be ready before the first notice, or early notices would be missed.
  ASSERT_TRUE(global.WaitReady());
  ASSERT_TRUE(local.WaitReady());

  std::vector<Expected> expected;
  auto record = std::make_shared<EngineRecord>();
  {
    // With the fake clock, time moves only through Advance, so the 500 ms throttle lets through
    // the same reports on every run.
    platform::ScopedFakeClock clock;
    // The engine gets an empty notify pointer, since only the state words it sends are checked.
    FakeEngine engine({}, Script::kComplete, record);
    engine.NotifyStart();  // no word
    InstallImpl::SendStateWord("INIT");
    expected.push_back({"INIT", "", "", ""});
    // Download progress: at most one notice per 500 ms, however often the kit reports.
    for (int t = 100; t <= 2000; t += 100) {
      clock->Advance(std::chrono::milliseconds(100));
      if (!InstallImpl::ProgressNoticeDue()) continue;
      // Worked example: t = 1000 gives 0.5, and t = 2000 gives 1.0.
      const float fraction = static_cast<float>(t) / 2000.0f;
      InstallImpl::SendStateWord("active", fraction, std::to_string(t), "2000");
      // The expected percent comes from the same formatter, so the check holds under any locale
      // that is in force.
      expected.push_back({"active", FormatStatePercent(fraction), std::to_string(t), "2000"});
    }
    // Sent directly, without asking the throttle, so it always goes out; a percent of 100 is
    // written as "100.000000".
    InstallImpl::SendStateWord("active", 100, "2000", "2000");
    expected.push_back({"active", "100.000000", "2000", "2000"});
    InstallImpl::SendStateWord("paused");
    expected.push_back({"paused", "", "", ""});
    InstallImpl::SendStateWord("complete");
    expected.push_back({"complete", "", "", ""});
    // One component, so NotifyInstalling(0, 1) refers to a component that exists.
    engine.components_ = {data::Component{}};
    engine.NotifyInstallStart();
    engine.NotifyInstalling(0, 1);
    engine.NotifyInstallEnd();
    engine.NotifyComplete();  // no word
    // The three install notifications send one word each, in order; NotifyStart and NotifyComplete
    // send none.
    expected.push_back({"BeginInstall", "", "", ""});
    expected.push_back({"Installing", "", "", ""});
    expected.push_back({"Installed", "", "", ""});
  }
  // Pairs of exit code and engine state; each BadExit below sends one word, giving error,
  // InstallError and removed in this order.
  const std::pair<int32_t, int32_t> failures[] = {{2, 3}, {5, 6}, {102, 6}};
  for (const auto& [code, state] : failures) {
    FakeEngine engine({}, Script::kComplete, record);
    // The state is stored directly so that BadExit reads the state the pair gives.
    engine.state_.store(state);
    GlobalConfig::Instance().exit_code = code;
    engine.BadExit("failure");
  }
  expected.push_back({"error", "", "", ""});
  expected.push_back({"InstallError", "", "", ""});
  expected.push_back({"removed", "", "", ""});
  // Four active notices means the throttle let exactly three of the twenty loop reports through,
  // plus the final report at 100.
  ASSERT_EQ(std::count_if(expected.begin(), expected.end(), [](const Expected& e) { return e.status == "active"; }),
            4);

  const std::set<std::string> keys = {"pkgname",     "actualPkgname", "percent",     "status",
                                      "completedLength", "totalLength", "downloadSpeed", "engineProgress",
                                      "gameType",    "installing_market", "source",  "notify_source",
                                      "recommend_id"};
  // Each peer must read the whole expected sequence in order, so a notice that arrives twice or
  // out of place shifts every later check.
  for (engine_test::Peer* peer : {&global, &local}) {
    for (const Expected& e : expected) {
      auto line = peer->ReadLine();
      ASSERT_TRUE(line.has_value()) << "missing " << e.status;
      json packet = json::parse(*line);
      // The packet header: message 80001 from id 10008, the id given to Init, to 20001.
      EXPECT_EQ(packet["msg_id"], 80001);
      EXPECT_EQ(packet["from"], 10008);
      EXPECT_EQ(packet["to"], 20001);
      const json& data = packet["data"];
      std::set<std::string> got;
      for (auto it = data.begin(); it != data.end(); ++it) got.insert(it.key());
      EXPECT_EQ(got, keys) << e.status;
      EXPECT_EQ(data["status"], e.status);
      EXPECT_EQ(data["percent"], e.percent) << e.status;
      EXPECT_EQ(data["completedLength"], e.completed) << e.status;
      EXPECT_EQ(data["totalLength"], e.total) << e.status;
      // The fields from here on are the same for every notice and come from the known
      // configuration that PrepareMachine sets.
      EXPECT_EQ(data["pkgname"], "com.example.app");
      EXPECT_EQ(data["actualPkgname"], "");
      EXPECT_EQ(data["downloadSpeed"], "");
      EXPECT_EQ(data["engineProgress"], false);
      EXPECT_EQ(data["gameType"], 0);
      EXPECT_EQ(data["installing_market"], true);
      EXPECT_EQ(data["source"], "AppKeep");
      EXPECT_EQ(data["notify_source"], 2);
      EXPECT_EQ(data["recommend_id"], "rid-7");
    }
    // Nothing more: states 1 and 8 send none, and each notice goes once per scope.
    EXPECT_FALSE(peer->ReadLine(std::chrono::milliseconds(300)).has_value());
  }
  // The IPC layer is shut down before the child reports that it passed.
  ipc::IpcManager::Instance().Shutdown();
  engine_test::ChildScenarioPassed("AppStateToSdkPeer");
}

TEST_F(IpcPeerTest, AppStateToSdkPeer) { EXPECT_TRUE(engine_test::RunChildScenario("AppStateToSdkPeer")); }

}  // namespace
