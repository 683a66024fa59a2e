// The inbound IPC records: parsing, the handlers' drop lines, the stop-download responder, and the
// rule that handlers reach only a complete, living front end.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_base/engine_test_util.h"
#include "global_config.h"
#include "report/report_events.h"

namespace {

using engine_test::EngineTest;
using engine_test::RecordingSilent;
using nlohmann::json;

// Fills in only the message id and the data, which are the parts of a packet these handlers read.
ipc::IpcPacketPtr Packet(int msg_id, const json& data) {
  auto packet = std::make_shared<ipc::IpcPacket>();
  packet->msg_id = msg_id;
  packet->data = data;
  return packet;
}

// A record with every field, including the optional app_type and engine_name, so single-field
// edits make the other cases.
json FullAppStatus() {
  return json{{"app_id", "com.example.app"}, {"state", "downloading"}, {"progress", "50"},
              {"completed_size", "5"},       {"total_size", "10"},     {"download_speed", "1"},
              {"is_installing_engine", false}, {"app_type", 3},        {"engine_name", "nexlo"}};
}

class RecordsTest : public EngineTest {
 protected:
  // Create attaches the front end that the handlers reach. With forward_ctrl false, control
  // requests are recorded but not handed to the base, since this fixture has no engine.
  void SetUp() override {
    EngineTest::SetUp();
    front_ = InstallWrapper::Create<RecordingSilent>();
    front_->forward_ctrl = false;
  }
  std::shared_ptr<RecordingSilent> front_;
};

TEST_F(RecordsTest, AppStatusFullRecordReachesTheFrontEnd) {
  // The handler returns true only when the record was parsed and delivered to the front end.
  EXPECT_TRUE(install_ipc::HandleAppStatus(Packet(kMsgAppStatus, FullAppStatus())));
  auto got = front_->app_statuses();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].app_id, "com.example.app");
  EXPECT_EQ(got[0].state, "downloading");
  EXPECT_EQ(got[0].progress, "50");
  EXPECT_EQ(got[0].completed_size, "5");
  EXPECT_EQ(got[0].total_size, "10");
  EXPECT_EQ(got[0].download_speed, "1");
  EXPECT_FALSE(got[0].is_installing_engine);
  EXPECT_EQ(got[0].app_type, 3);
  EXPECT_EQ(got[0].engine_name, "nexlo");
}

// Optional fields that are missing still arrive as present values: 0 for app_type and "" for
// engine_name.
TEST_F(RecordsTest, AppStatusOptionalFieldsArePresentWithDefaults) {
  json data = FullAppStatus();
  data.erase("app_type");
  data.erase("engine_name");
  ASSERT_TRUE(install_ipc::HandleAppStatus(Packet(kMsgAppStatus, data)));
  auto got = front_->app_statuses();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].app_type.has_value());
  EXPECT_EQ(*got[0].app_type, 0);
  ASSERT_TRUE(got[0].engine_name.has_value());
  EXPECT_EQ(*got[0].engine_name, "");
}

// A double with no fraction counts as an integer, and -2^31 at the low end of the int32 range is
// accepted.
TEST_F(RecordsTest, AppTypeTakesIntegralNumbersOfItsRange) {
  json data = FullAppStatus();
  data["app_type"] = 2.0;
  ASSERT_TRUE(install_ipc::HandleAppStatus(Packet(kMsgAppStatus, data)));
  data["app_type"] = -2147483648LL;
  ASSERT_TRUE(install_ipc::HandleAppStatus(Packet(kMsgAppStatus, data)));
  auto got = front_->app_statuses();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].app_type, 2);
  EXPECT_EQ(got[1].app_type, INT32_MIN);
}

// The fields are a label for test names, the message id that picks the handler, a builder for the
// data, and the prefix of the log line the drop must write.
struct BadRecord {
  const char* what;
  int msg_id;
  std::function<json()> data;
  const char* line_prefix;
};
// Test names show the case, not its bytes.
void PrintTo(const BadRecord& c, std::ostream* os) { *os << c.what; }

class BadRecordTest : public RecordsTest, public ::testing::WithParamInterface<BadRecord> {};

TEST_P(BadRecordTest, IsDroppedWithItsLine) {
  const BadRecord& c = GetParam();
  auto packet = Packet(c.msg_id, c.data());
  // Starts true, so a message id that matches none of the three handlers fails the check below.
  bool handled = true;
  if (c.msg_id == kMsgAppStatus) handled = install_ipc::HandleAppStatus(packet);
  if (c.msg_id == kMsgInstallCtrl) handled = install_ipc::HandleInstallCtrl(packet);
  if (c.msg_id == kMsgInstallerParamsChange) handled = install_ipc::HandleInstallerParamsChange(packet);
  EXPECT_FALSE(handled) << c.what;
  EXPECT_TRUE(front_->app_statuses().empty());
  EXPECT_TRUE(front_->ctrls().empty());
  EXPECT_TRUE(front_->params_changes().empty());
  auto messages = log_.Messages();
  int hits = 0;
  // Counts messages that start with the prefix and carry detail after it; the drop must write
  // exactly one such line.
  for (const auto& m : messages) hits += m.rfind(c.line_prefix, 0) == 0 && m.size() > strlen(c.line_prefix);
  EXPECT_EQ(hits, 1) << c.what;
}

// Both helpers take the JSON by value, so the shared record they start from is left unchanged.
json Without(json j, const char* key) {
  j.erase(key);
  return j;
}
json With(json j, const char* key, json value) {
  j[key] = std::move(value);
  return j;
}

// Each prefix ends in ", " with the detail of the error following it, which the size check in the
// test requires.
constexpr char kAppLine[] = "Json parse error, please check InstallerAppInstallState, ";
constexpr char kCtrlLine[] = "Json parse error, please check InstallCtrl, ";
constexpr char kParamsLine[] = "Json parse error, please check InstallerParams, ";

// show is optional; the other two fields are required.
json Params() { return json{{"app_id", "a"}, {"pseudo_protocol", "quorvas://x"}, {"show", true}}; }

// The out-of-range cases guard against truncation: 2^32+50002 cut to 32 bits would read 50002, and
// code 2^32+2 would become 2, a stop.
INSTANTIATE_TEST_SUITE_P(
    Table, BadRecordTest,
    ::testing::Values(
        BadRecord{"progress as number", kMsgAppStatus, [] { return With(FullAppStatus(), "progress", 50); }, kAppLine},
        BadRecord{"state missing", kMsgAppStatus, [] { return Without(FullAppStatus(), "state"); }, kAppLine},
        BadRecord{"engine flag as text", kMsgAppStatus,
                  [] { return With(FullAppStatus(), "is_installing_engine", "true"); }, kAppLine},
        BadRecord{"engine flag missing", kMsgAppStatus,
                  [] { return Without(FullAppStatus(), "is_installing_engine"); }, kAppLine},
        BadRecord{"app_type as bool", kMsgAppStatus, [] { return With(FullAppStatus(), "app_type", true); }, kAppLine},
        BadRecord{"app_type with a fraction", kMsgAppStatus, [] { return With(FullAppStatus(), "app_type", 2.9); },
                  kAppLine},
        BadRecord{"app_type 1e27", kMsgAppStatus, [] { return With(FullAppStatus(), "app_type", 1e27); }, kAppLine},
        BadRecord{"app_type 2^32+50002", kMsgAppStatus,
                  [] { return With(FullAppStatus(), "app_type", 4294967296LL + 50002); }, kAppLine},
        BadRecord{"engine_name as number", kMsgAppStatus, [] { return With(FullAppStatus(), "engine_name", 1); },
                  kAppLine},
        BadRecord{"app status not an object", kMsgAppStatus, [] { return json::array({1, 2}); }, kAppLine},
        BadRecord{"app status null", kMsgAppStatus, [] { return json(nullptr); }, kAppLine},
        BadRecord{"code missing", kMsgInstallCtrl, [] { return json{{"app_id", "a"}}; }, kCtrlLine},
        BadRecord{"code as text", kMsgInstallCtrl, [] { return json{{"code", "1"}}; }, kCtrlLine},
        BadRecord{"code as bool", kMsgInstallCtrl, [] { return json{{"code", true}}; }, kCtrlLine},
        BadRecord{"code 2^32+2", kMsgInstallCtrl, [] { return json{{"code", 4294967298LL}}; }, kCtrlLine},
        BadRecord{"code 1e27", kMsgInstallCtrl, [] { return json{{"code", 1e27}}; }, kCtrlLine},
        BadRecord{"code 2.5", kMsgInstallCtrl, [] { return json{{"code", 2.5}}; }, kCtrlLine},
        BadRecord{"ctrl app_id as number", kMsgInstallCtrl, [] { return json{{"code", 1}, {"app_id", 5}}; },
                  kCtrlLine},
        BadRecord{"ctrl source null", kMsgInstallCtrl, [] { return json{{"code", 1}, {"source", nullptr}}; },
                  kCtrlLine},
        BadRecord{"ctrl text", kMsgInstallCtrl, [] { return json("pause"); }, kCtrlLine},
        BadRecord{"pseudo_protocol missing", kMsgInstallerParamsChange, [] { return Without(Params(), "pseudo_protocol"); },
                  kParamsLine},
        BadRecord{"params app_id missing", kMsgInstallerParamsChange, [] { return Without(Params(), "app_id"); },
                  kParamsLine},
        BadRecord{"show as text", kMsgInstallerParamsChange, [] { return With(Params(), "show", "yes"); }, kParamsLine},
        BadRecord{"show as number", kMsgInstallerParamsChange, [] { return With(Params(), "show", 1); }, kParamsLine}));

// app_id and source are optional in a control request, so a request with only a code arrives with
// both unset.
TEST_F(RecordsTest, InstallCtrlWithOnlyCodeHasNoAppIdOrSource) {
  ASSERT_TRUE(install_ipc::HandleInstallCtrl(Packet(kMsgInstallCtrl, json{{"code", 1}})));
  auto got = front_->ctrls();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, 1);
  EXPECT_FALSE(got[0].app_id.has_value());
  EXPECT_FALSE(got[0].source.has_value());
}

TEST_F(RecordsTest, InstallCtrlFullRecord) {
  ASSERT_TRUE(install_ipc::HandleInstallCtrl(
      Packet(kMsgInstallCtrl, json{{"code", 2}, {"app_id", "com.example.app"}, {"source", "AppKeep"}})));
  auto got = front_->ctrls();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, 2);
  EXPECT_EQ(got[0].app_id, "com.example.app");
  EXPECT_EQ(got[0].source, "AppKeep");
}

// The raw record is logged once under "InstallParamsChange: " followed by its compact dump, and a
// missing show arrives unset rather than false.
TEST_F(RecordsTest, ParamsChangeIsLoggedThenDelivered) {
  json data = Without(Params(), "show");
  ASSERT_TRUE(install_ipc::HandleInstallerParamsChange(Packet(kMsgInstallerParamsChange, data)));
  auto got = front_->params_changes();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].app_id, "a");
  EXPECT_EQ(got[0].pseudo_protocol, "quorvas://x");
  EXPECT_FALSE(got[0].show.has_value());
  EXPECT_EQ(log_.Count("InstallParamsChange: " + data.dump()), 1);
}

// Even a record that is dropped is logged first, and its parse-error line comes right after that
// log line.
TEST_F(RecordsTest, DroppedParamsChangeIsStillLoggedFirst) {
  json data = Without(Params(), "pseudo_protocol");
  install_ipc::HandleInstallerParamsChange(Packet(kMsgInstallerParamsChange, data));
  auto messages = log_.Messages();
  auto it = std::find(messages.begin(), messages.end(), "InstallParamsChange: " + data.dump());
  ASSERT_NE(it, messages.end());
  ASSERT_NE(it + 1, messages.end());
  EXPECT_EQ((it + 1)->rfind(kParamsLine, 0), 0u);
}

TEST_F(RecordsTest, ParamsChangeWithShow) {
  ASSERT_TRUE(install_ipc::HandleInstallerParamsChange(Packet(kMsgInstallerParamsChange, Params())));
  auto got = front_->params_changes();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].show, true);
}

// ---- stop-download responder ----

struct StopQueryCase {
  // configured is the channel id set in the configuration, where nullopt means none; stops says
  // whether a stop request must reach the front end.
  const char* what;
  std::optional<uint64_t> configured;
  json data;
  bool stops;
};
// Test names show the case, not its bytes.
void PrintTo(const StopQueryCase& c, std::ostream* os) { *os << c.what; }

class StopQueryTest : public RecordsTest, public ::testing::WithParamInterface<StopQueryCase> {};

// The responder always answers null, and its only effect is to deliver a control request with code
// 2 that carries the configured app id and source.
TEST_P(StopQueryTest, AnswersNullAndStopsOnlyOnAMatch) {
  const StopQueryCase& c = GetParam();
  GlobalConfig::Instance().install_config.channel_id = c.configured;
  EXPECT_EQ(install_ipc::RespondStopDownload(c.data), json(nullptr)) << c.what;
  auto got = front_->ctrls();
  if (!c.stops) {
    EXPECT_TRUE(got.empty()) << c.what;
    return;
  }
  ASSERT_EQ(got.size(), 1u) << c.what;
  EXPECT_EQ(got[0].code, 2);
  EXPECT_EQ(got[0].app_id, "com.example.app");
  EXPECT_EQ(got[0].source, "AppKeep");
}

// With a channel configured, only an integral number equal to it stops, so 2000.0 stops while
// "2000", -1, 2000.5 and 1e27 do not. With no channel configured, only data without the key stops,
// and that includes data that is not an object.
INSTANTIATE_TEST_SUITE_P(
    Table, StopQueryTest,
    ::testing::Values(StopQueryCase{"same channel", 2000, json{{"channel_id", 2000}}, true},
                      StopQueryCase{"same channel as float", 2000, json{{"channel_id", 2000.0}}, true},
                      StopQueryCase{"other channel", 2000, json{{"channel_id", 1999}}, false},
                      StopQueryCase{"no key, channel configured", 2000, json::object(), false},
                      StopQueryCase{"not an object, channel configured", 2000, json(nullptr), false},
                      StopQueryCase{"no key, no channel configured", std::nullopt, json::object(), true},
                      StopQueryCase{"not an object, no channel configured", std::nullopt, json("x"), true},
                      StopQueryCase{"key given, no channel configured", std::nullopt, json{{"channel_id", 1}}, false},
                      StopQueryCase{"channel as text", 2000, json{{"channel_id", "2000"}}, false},
                      StopQueryCase{"negative channel", 2000, json{{"channel_id", -1}}, false},
                      StopQueryCase{"channel with a fraction", 2000, json{{"channel_id", 2000.5}}, false},
                      StopQueryCase{"channel 1e27", 2000, json{{"channel_id", 1e27}}, false},
                      StopQueryCase{"huge channel", 18446744073709551615ull,
                                    json{{"channel_id", 18446744073709551615ull}}, true}));

// A QueryStopDownload with no channel serializes to null, and one with a channel to an object
// holding only channel_id.
TEST(QueryStopDownloadTest, WritesTheKeyOnlyWhenSet) {
  EXPECT_EQ(json(QueryStopDownload{}).dump(), "null");
  EXPECT_EQ(json(QueryStopDownload{7}).dump(), R"({"channel_id":7})");
}

// ---- the app id while a sibling replaces it ----

// A sibling's InstallerParamsChange makes the SDK window replace the app id on its thread while
// the engine's notices, the analytics' common fields and the stop-download responder read it on
// theirs: each reads a whole id, the old or the new (TSan checks the reads are under the lock).
TEST_F(RecordsTest, ASiblingReplacingTheAppIdRacesNoReader) {
  GlobalConfig& config = GlobalConfig::Instance();
  config.install_config.channel_id = 2000;
  // The second id is long, so a partly copied value would match neither id and would be counted as
  // unknown.
  const std::string ids[] = {"com.example.app", std::string(300, 'x') + ".replaced"};
  auto known = [&](const std::string& id) { return id == ids[0] || id == ids[1]; };
  constexpr int kRounds = 200;
  std::atomic<int> readers_done{0};
  std::thread sibling([&] {
    // The sibling keeps swapping ids until all three readers have finished, so every read overlaps
    // a writer.
    for (int i = 0; readers_done.load() < 3; ++i) config.SetAppId(ids[i % 2]);
  });
  std::vector<std::thread> readers;
  std::atomic<int> unknown{0};
  readers.emplace_back([&] {
    // This reader reads the id through the engine's notice path.
    for (int i = 0; i < kRounds; ++i) InstallImpl::SendStateWord("active", 0.5f, "5", "10");
    ++readers_done;
  });
  readers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      report::Params params;
      report::FillCommonParams(params);
      // This reader reads it through the analytics common fields, and any id other than the two
      // whole ones is counted.
      if (!known(params["appid"])) ++unknown;
    }
    ++readers_done;
  });
  readers.emplace_back([&] {
    // Each call matches the configured channel 2000, so each one should record one stop request.
    for (int i = 0; i < kRounds; ++i) (void)install_ipc::RespondStopDownload(json{{"channel_id", 2000}});
    ++readers_done;
  });
  for (std::thread& t : readers) t.join();
  sibling.join();
  EXPECT_EQ(unknown.load(), 0);
  const auto ctrls = front_->ctrls();
  // One recorded request per responder call, and the checks below require each to carry a whole
  // id.
  EXPECT_EQ(ctrls.size(), static_cast<size_t>(kRounds));
  for (const auto& ctrl : ctrls) EXPECT_TRUE(known(ctrl.app_id.value_or(""))) << ctrl.app_id.value_or("");
}

// ---- which front end the handlers reach ----

TEST_F(RecordsTest, AFrontEndNotYetAttachedIsNotReached) {
  // Built but never attached (as while a front end is still being constructed).
  auto unattached = std::make_shared<RecordingSilent>();
  // Once the attached front end is gone, the handlers return false and the responder stops
  // nothing, even though another front end is still alive but was never attached.
  front_.reset();  // the attached one is gone
  EXPECT_FALSE(install_ipc::HandleAppStatus(Packet(kMsgAppStatus, FullAppStatus())));
  EXPECT_FALSE(install_ipc::HandleInstallCtrl(Packet(kMsgInstallCtrl, json{{"code", 1}})));
  EXPECT_EQ(install_ipc::RespondStopDownload(json{{"channel_id", 2000}}), json(nullptr));
  EXPECT_TRUE(unattached->app_statuses().empty());
  EXPECT_TRUE(unattached->ctrls().empty());
  // The log shows no parse error for these well-formed records.
  EXPECT_FALSE(log_.HasPrefix("Json parse error"));
}

// Creating a second front end attaches it in place of the first, while the first is still alive.
TEST_F(RecordsTest, TheLatestAttachedFrontEndIsReached) {
  auto second = InstallWrapper::Create<RecordingSilent>();
  second->forward_ctrl = false;
  ASSERT_TRUE(install_ipc::HandleInstallCtrl(Packet(kMsgInstallCtrl, json{{"code", 0}})));
  EXPECT_TRUE(front_->ctrls().empty());
  EXPECT_EQ(second->ctrls().size(), 1u);
}

}  // namespace
