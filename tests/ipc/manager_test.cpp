#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/ipc/ipc.h"
#include "common/util/win_util.h"
#include "ipc/peer.h"
#include "platform/ipc/ipc_channel.h"
#include "platform/files/byte_lock.h"
#include "platform/base/clock.h"
#include "platform/process/logon.h"
#include "platform/ipc/named_mutex.h"
#include "platform/process/process.h"
#include "platform/base/win32_error.h"
#include "platform/files/root.h"
#include "platform/base/text.h"
#include "support/line_reader.h"
#include "support/process_log.h"
#include "support/test_root.h"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;
using platform::IpcChannel;
using quorvas_test::RootTest;

// What handlers of a child scenario saw. Held by shared pointers: a handler thread may still add
// to it after its scenario has returned.
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> items;
  void Add(std::string s) {
    {
      std::lock_guard<std::mutex> l(m);
      items.push_back(std::move(s));
    }
    cv.notify_all();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, timeout, [&] { return items.size() >= n; });
  }
  std::multiset<std::string> Snapshot() {
    std::lock_guard<std::mutex> l(m);
    return {items.begin(), items.end()};
  }
};

std::string Stored(const wchar_t* name) {
  return platform::ToUtf8(win_util::RegReadString(HKEY_CURRENT_USER, ipc::kProductRegKey, name, L"<absent>"));
}

using IpcManagerTest = RootTest;

// Two processes exchange packets, once with both elevated (Global scope) and once with neither
// (Local scope): the installer sends to the store without naming a scope, the store answers.
TEST_F(IpcManagerTest, TwoProcessesExchangePacketsInBothScopes) {
  for (bool elevated : {true, false}) {
    SCOPED_TRACE(elevated ? "global" : "local");
    ASSERT_TRUE(platform::SetSetting("/elevated", elevated));
    ipc_test::Peer store({"serve", "--as", "AppStore", "--echo", "700=701"});
    ASSERT_TRUE(store.WaitReady());
    ASSERT_TRUE(platform::NamedMutex::Exists(ipc::InitedMutexName(ipc::ClientType::AppStore, elevated)));
    ASSERT_FALSE(platform::NamedMutex::Exists(ipc::InitedMutexName(ipc::ClientType::AppStore, !elevated)));
    int rc = ipc_test::RunInChild([elevated] {
      auto& manager = ipc::IpcManager::Instance();
      auto inbox = std::make_shared<Inbox>();
      manager.msg_handler().Register(701, [inbox](ipc::IpcPacketPtr p) {
        inbox->Add(p->data.dump());
        return true;
      });
      manager.Init(ipc::ClientType::Installer);
      CHILD_CHECK(IpcChannel::CountReceivers("Installer", elevated) == 1);
      CHILD_CHECK(IpcChannel::CountReceivers("Installer", !elevated) == 0);
      for (int i = 0; i < 3; ++i) {
        CHILD_CHECK(ipc::Send(ipc::MakePacket(ipc::ClientType::AppStore, 700, json{{"n", i}}, false)));
      }
      CHILD_CHECK(inbox->WaitFor(3, 30000ms));  // returns as soon as the three echoes are in
      CHILD_CHECK((inbox->Snapshot() == std::multiset<std::string>{R"({"n":0})", R"({"n":1})", R"({"n":2})"}));
      manager.Shutdown();
      return 0;
    });
    EXPECT_EQ(rc, 0);
    store.Signal(SIGTERM);
    EXPECT_EQ(store.Wait(), 0);
  }
}

TEST_F(IpcManagerTest, FiltersAndRoutingOfReceivedPackets) {
  int rc = ipc_test::RunInChild([] {
    auto& manager = ipc::IpcManager::Instance();
    auto inbox = std::make_shared<Inbox>();
    manager.msg_handler().Register(50001, [inbox](ipc::IpcPacketPtr p) {
      inbox->Add(p->data.get<std::string>());
      return true;
    });
    CHILD_CHECK(!manager.msg_handler().Register(50001, [inbox](ipc::IpcPacketPtr) {
      inbox->Add("second handler");
      return true;
    }));
    manager.msg_handler().Register(9999, [inbox](ipc::IpcPacketPtr p) {
      inbox->Add("9999:" + p->data.dump());
      return true;
    });
    manager.Init(ipc::ClientType::Installer);
    const uint64_t me = static_cast<uint64_t>(::getpid());
    IpcChannel sender("Installer", true);
    sender.ConnectSender();
    auto send_text = [&](const std::string& text) {
      std::string bytes = text;
      bytes.push_back('\0');
      return sender.Send(bytes, 0);
    };
    auto packet = [](const std::string& data, const std::string& extra, int to = 10008, int msg_id = 50001) {
      return fmt::format(R"({{"from":10001,"to":{},"msg_id":{},"data":"{}"{}}})", to, msg_id, data, extra);
    };
    const std::string parsed[] = {
        packet("other-client", "", 10001),
        packet("other-pid", R"(,"to_process_id":1)"),
        packet("pid-match", fmt::format(R"(,"to_process_id":{})", me)),
        packet("pid-zero", R"(,"to_process_id":0,"from_process_id":1)"),
        packet("self", fmt::format(R"(,"from_process_id":{})", me)),
        packet("self-handled", fmt::format(R"(,"from_process_id":{},"handle_self_ipc":true)", me)),
        packet("no-from", ""),
        packet("query", R"(,"response_channel":"x-1")", 10008, 9999),
        packet("empty-rc", R"(,"response_channel":"")", 10008, 9999),
    };
    const std::string malformed[] = {"garbage", R"({"from":1})", std::string(100000, '['),
                                     R"({"from":1,"to":10008,"msg_id":50001,"data":null,"uac":null})"};
    for (const auto& t : malformed) CHILD_CHECK(send_text(t));
    for (const auto& t : parsed) CHILD_CHECK(send_text(t));
    // A message without a NUL is read within its size.
    CHILD_CHECK(sender.Send(packet("no-nul", ""), 0));
    CHILD_CHECK(inbox->WaitFor(6, 5000ms));
    std::this_thread::sleep_for(300ms);
    const std::multiset<std::string> expected{"pid-match", "pid-zero", "self-handled", "no-from",
                                              "9999:\"empty-rc\"", "no-nul"};
    auto got = inbox->Snapshot();
    for (const auto& s : got) std::fprintf(stderr, "got %s\n", s.c_str());
    CHILD_CHECK(got == expected);
    // Every packet that could be read is counted, also those the filters dropped.
    uint64_t counted = 0;
    for (const auto& [k, v] : manager.quality_monitor().RecvSnapshot()) counted += v.total;
    CHILD_CHECK(counted == std::size(parsed) + 1);
    manager.Shutdown();
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// Raw packets whose send times no clock reaches (2^63 and up: a signed overflow once) are counted
// with a latency of at most a day, and a peer that sends many message ids (all dropped, none has a
// handler) leaves the receive statistics at their bound.
TEST_F(IpcManagerTest, PeerSendTimesAndMessageIdsCannotBreakTheStatistics) {
  int rc = ipc_test::RunInChild([] {
    auto& manager = ipc::IpcManager::Instance();
    auto inbox = std::make_shared<Inbox>();
    manager.msg_handler().Register(50001, [inbox](ipc::IpcPacketPtr p) {
      inbox->Add(p->data.dump());
      return true;
    });
    manager.Init(ipc::ClientType::Installer);
    IpcChannel sender("Installer", true);
    CHILD_CHECK(sender.ConnectSender());
    auto send = [&](int32_t msg_id, const std::string& send_time) {
      std::string bytes = fmt::format(R"({{"from":10001,"to":10008,"msg_id":{},"data":{},"send_time_us":{}}})", msg_id,
                                      msg_id, send_time);
      bytes.push_back('\0');
      return sender.Send(bytes, 5000);
    };
    for (const char* time : {"18446744073709551615", "9223372036854775808", "0"}) CHILD_CHECK(send(40000, time));
    const int32_t ids = 2 * static_cast<int32_t>(ipc::IpcQualityMonitor::kMaxKeys);
    for (int32_t id = 1; id <= ids; ++id) CHILD_CHECK(send(60000 + id, "1"));
    CHILD_CHECK(send(50001, "18446744073709551615"));  // the last: handled once every packet before it was counted
    CHILD_CHECK(inbox->WaitFor(1, 30000ms));
    const ipc::RecvStatsMap stats = manager.quality_monitor().RecvSnapshot();
    CHILD_CHECK(stats.size() == ipc::IpcQualityMonitor::kMaxKeys);
    const auto timed = stats.find(ipc::StatsKey{ipc::ClientType(10001), ipc::ClientType(10008), 40000});
    CHILD_CHECK(timed != stats.end() && timed->second.total == 3);
    // Two a day ahead at most, one a day behind at most: within a day either way.
    CHILD_CHECK(timed->second.avg_cost >= -ipc::kMaxLatencyUs && timed->second.avg_cost <= ipc::kMaxLatencyUs);
    manager.Shutdown();
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(IpcManagerTest, ThrowingHandlerAndMalformedPacketsDoNotCrash) {
  ipc_test::Peer peer({"serve", "--as", "Installer", "--throw", "5", "--handle", "6"});
  ASSERT_TRUE(peer.WaitReady());
  for (std::string text : {std::string("garbage"), std::string(100000, '{'), std::string(R"({"from":1})")}) {
    EXPECT_EQ(ipc_test::RunTool({"raw", "--channel", "Installer", "--text", text}).code, 0);
  }
  // Nested a million deep, so it travels as a sealed memfd: refused before anything walks it.
  {
    IpcChannel sender("Installer", true);
    ASSERT_TRUE(sender.ConnectSender());
    std::string deep = R"({"from":1,"to":10008,"msg_id":6,"data":)" + std::string(1000000, '[') +
                       std::string(1000000, ']') + "}";
    deep.push_back('\0');
    ASSERT_GT(deep.size(), IpcChannel::kInlineLimit);
    EXPECT_TRUE(sender.Send(deep, 0));
    const std::string out_of_range =
        std::string(R"({"from":1,"to":10008,"msg_id":4294967302,"data":"wrapped"})") + '\0';  // 2^32 + 6
    EXPECT_TRUE(sender.Send(out_of_range, 0));
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ipc_test::RunTool({"send", "--to", "Installer", "--msg-id", "5"}).code, 0);
  }
  EXPECT_EQ(ipc_test::RunTool({"send", "--to", "Installer", "--msg-id", "6", "--data", "[1,2]"}).code, 0);
  auto line = peer.ReadLine(5000ms);
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line)["data"], json::array({1, 2}));
  EXPECT_TRUE(peer.Running());
  peer.Signal(SIGTERM);
  EXPECT_EQ(peer.Wait(), 0);
}

TEST_F(IpcManagerTest, ThreadsInFlightAreBounded) {
  int rc = ipc_test::RunInChild([] {
    auto& manager = ipc::IpcManager::Instance();
    // Shared with the handler threads, which outlive this scenario.
    struct Gate {
      std::mutex m;
      std::condition_variable cv;
      bool open = false;
      int ran = 0;
    };
    auto gate = std::make_shared<Gate>();
    manager.msg_handler().Register(77, [gate](ipc::IpcPacketPtr) {
      std::unique_lock<std::mutex> l(gate->m);
      ++gate->ran;
      gate->cv.notify_all();
      gate->cv.wait(l, [&] { return gate->open; });
      return true;
    });
    manager.Init(ipc::ClientType::Installer);
    IpcChannel sender("Installer", true);
    sender.ConnectSender();
    const std::string text = std::string(R"({"from":1,"to":10008,"msg_id":77,"data":null})") + '\0';
    for (int i = 0; i < 45; ++i) sender.Send(text, 0);
    auto& pool = manager.dispatch_pool();
    const int most = static_cast<int>(ipc::IpcManager::kMaxHandlers);
    CHILD_CHECK(pool.max_threads() == ipc::IpcManager::kMaxHandlers + 1);  // and the receiving turn
    {
      // Every handler thread the pool may run is taken by a blocked handler ...
      std::unique_lock<std::mutex> l(gate->m);
      CHILD_CHECK(gate->cv.wait_for(l, 10s, [&] { return gate->ran == most; }));
    }
    // ... and no more were started.
    CHILD_CHECK(pool.busy() == pool.max_threads());
    CHILD_CHECK(pool.peak_busy() <= pool.max_threads());
    CHILD_CHECK(pool.threads() <= pool.max_threads());
    {
      std::lock_guard<std::mutex> l(gate->m);
      CHILD_CHECK(gate->ran == most);
      gate->open = true;
    }
    gate->cv.notify_all();
    manager.Shutdown();
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(IpcManagerTest, ShutdownStopsEverythingAndSavesStatistics) {
  int rc = ipc_test::RunInChild([] {
    auto& manager = ipc::IpcManager::Instance();
    manager.Init(ipc::ClientType::InstallerDownloader);
    manager.Init(ipc::ClientType::InstallerDownloader);  // the body runs once
    CHILD_CHECK(IpcChannel::CountReceivers("InstallerDownloader", true) == 1);
    CHILD_CHECK(platform::NamedMutex::Exists("Global\\quorvas_ipc_inited_InstallerDownloader"));
    // A query that waits for an answer that never comes ends with the stop, long before its
    // time-out of two minutes (the bounds are hang guards).
    ipc_test::Peer silent({"listen", "Installer"});
    CHILD_CHECK(silent.WaitReady());
    auto waiting = std::async(std::launch::async, [] {
      return ipc::QueryCore(ipc::ClientType::Installer, ipc::QueryId::StopDownload, nullptr, 120000, true);
    });
    CHILD_CHECK(silent.ReadLine(3000ms));
    CHILD_CHECK(ipc::Send(ipc::MakePacket(ipc::ClientType::Installer, 80001, nullptr, false), true));
    auto start = std::chrono::steady_clock::now();
    manager.Shutdown();
    CHILD_CHECK(std::chrono::steady_clock::now() - start < 10000ms);
    CHILD_CHECK(waiting.wait_for(10000ms) == std::future_status::ready);
    CHILD_CHECK(waiting.get().code == 4);
    CHILD_CHECK(IpcChannel::CountReceivers("InstallerDownloader", true) == 0);
    CHILD_CHECK(!platform::NamedMutex::Exists("Global\\quorvas_ipc_inited_InstallerDownloader"));
    CHILD_CHECK(!ipc::Send(ipc::MakePacket(ipc::ClientType::Installer, 80001, nullptr, false), true));
    CHILD_CHECK(ipc::QueryCore(ipc::ClientType::Installer, ipc::QueryId::StopDownload, nullptr, 1000, true).code == 4);
    // The query packet and the message were counted once each; sends after the stop were not.
    auto send = ipc::IpcQualityMonitor::ParseSendStats(Stored(ipc::kSendStatsValue));
    for (int32_t msg_id : {80001, ipc::kQueryMsgId}) {
      auto it = send.find(ipc::StatsKey{ipc::ClientType::InstallerDownloader, ipc::ClientType::Installer, msg_id});
      CHILD_CHECK(it != send.end());
      CHILD_CHECK(it->second.total == 1 && it->second.success == 1);
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(IpcManagerTest, ShutdownWithoutInitOnlySavesStatistics) {
  int rc = ipc_test::RunInChild([] {
    auto& monitor = ipc::IpcManager::Instance().quality_monitor();
    ipc::IpcManager::Instance().Shutdown();
    // Exactly this process's counts (none of its own; a forked child carries its parent's).
    CHILD_CHECK(Stored(ipc::kSendStatsValue) == ipc::IpcQualityMonitor::SendStatsText(monitor.SendSnapshot()));
    CHILD_CHECK(Stored(ipc::kRecvStatsValue) == ipc::IpcQualityMonitor::RecvStatsText(monitor.RecvSnapshot()));
    CHILD_CHECK(!ipc::Send(ipc::MakePacket(ipc::ClientType::VuzodAde, 80001, nullptr, false), true));
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(std::filesystem::exists(platform::IpcScopeDir(true) / "Installer"));
}

TEST_F(IpcManagerTest, QueriesAreAnsweredOnTheirPrivateChannel) {
  ipc_test::Peer downloader({"serve", "--as", "InstallerDownloader", "--answer", "50001=null", "--answer",
                             "50002={\"ok\":true}"});
  ASSERT_TRUE(downloader.WaitReady());
  auto answer = ipc::IpcQuerier::Query(ipc::ClientType::InstallerDownloader, ipc::QueryId::StopDownload,
                                       QueryStopDownload{5}, 5000, true)
                    .get();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());  // a null answer is a present value
  auto r = ipc::QueryCore(ipc::ClientType::InstallerDownloader, static_cast<ipc::QueryId>(50002), json::array(), 5000,
                          std::nullopt);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.answer, json({{"ok", true}}));
  // The private channel and its folder are gone once the query returned.
  auto private_folders = [] {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(platform::IpcScopeDir(true))) {
      n += e.path().filename().string().rfind("test_ipc-", 0) == 0;
    }
    return n;
  };
  EXPECT_EQ(private_folders(), 0);
  // A query id without a responder ends empty after its time-out.
  auto start = std::chrono::steady_clock::now();
  auto none = ipc::IpcQuerier::Query(ipc::ClientType::InstallerDownloader, static_cast<ipc::QueryId>(123), json(nullptr),
                                     300, true)
                  .get();
  EXPECT_FALSE(none);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(private_folders(), 0);
  // Also through the tool.
  auto tool = ipc_test::RunTool({"query", "--to", "InstallerDownloader", "--query-id", "50002", "--timeout-ms", "3000"});
  EXPECT_EQ(tool.code, 0);
  EXPECT_EQ(tool.out, "{\"ok\":true}\n");
}

// A query from a program whose file name the channel kit would refuse as part of a channel name
// (not ASCII, a leading dot, too long) still opens its response channel and gets its answer; a
// name that is valid today keeps today's response channel name.
TEST_F(IpcManagerTest, QueriesFromAnyProgramNameAreAnswered) {
  ASSERT_TRUE(platform::SetSetting("/elevated", true));
  ipc_test::Peer downloader({"serve", "--as", "InstallerDownloader", "--answer", "50002={\"ok\":true}"});
  ASSERT_TRUE(downloader.WaitReady());
  ipc_test::Peer watcher({"listen", "InstallerDownloader", "--scope", "global"});
  ASSERT_TRUE(watcher.WaitReady());
  quorvas_test::TempDir programs;
  const struct {
    std::string file_name;
    std::string channel_prefix;  // the response channel's name without "-<GUID>"
  } cases[] = {
      {"quorvas-ipc", "quorvas-ipc"},
      {"query tool (2).exe", "query tool (2).exe"},
      {std::string(91, 'q'), std::string(91, 'q')},
      {std::string(92, 'q'), std::string(91, 'q')},
      {std::string(200, 'q') + ".exe", std::string(91, 'q')},
      {"\xe6\x9f\xa5\xe8\xaf\xa2.exe", "______.exe"},
      {".hidden", "_.hidden"},
      {"a\x01" "b\x7f" "c", "a_b_c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    const auto program = programs.path() / c.file_name;
    std::filesystem::copy_file(quorvas_test::BinDir() / "quorvas-ipc", program);
    quorvas_test::LineChild querier(program.string(),
                                    {"query", "--to", "InstallerDownloader", "--query-id", "50002", "--timeout-ms",
                                     "10000", "--scope", "global"});
    auto answer = querier.ReadLine(15s);
    EXPECT_EQ(answer.value_or("<none>"), "{\"ok\":true}");
    EXPECT_EQ(querier.Wait(15s), 0);
    auto seen = watcher.ReadLine(5s);
    ASSERT_TRUE(seen);
    const std::string channel = json::parse(*seen).value("response_channel", "");
    EXPECT_TRUE(platform::IsValidIpcChannelName(channel)) << channel;
    ASSERT_EQ(channel.size(), c.channel_prefix.size() + 37) << channel;
    EXPECT_EQ(channel.substr(0, c.channel_prefix.size() + 1), c.channel_prefix + "-");
  }
}

TEST_F(IpcManagerTest, QueryWithoutPeerOrResponderEndsEmpty) {
  // Nobody listens: not sent, and no wait for the minute of the time-out (a hang guard).
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ipc::QueryCore(ipc::ClientType::InstallerDownloader, ipc::QueryId::StopDownload, nullptr, 60000, true).code, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // A probed target that is absent: not sent either.
  EXPECT_FALSE(ipc::IpcQuerier::Query(ipc::ClientType::AiAssistant, ipc::QueryId::AiAssistantQuery, json(nullptr), 2000)
                   .get());
  // A listener that never answers: empty once the time-out has passed.
  ipc_test::Peer silent({"serve", "--as", "InstallerDownloader"});
  ASSERT_TRUE(silent.WaitReady());
  start = std::chrono::steady_clock::now();
  auto r = ipc::QueryCore(ipc::ClientType::InstallerDownloader, ipc::QueryId::StopDownload, nullptr, 200, true);
  EXPECT_EQ(r.code, 3);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST_F(IpcManagerTest, StreamOfUnparsableAnswersDoesNotOutlastTheTimeOut) {
  bool existed = false;
  auto presence = platform::NamedMutex::Create("Global\\quorvas_ipc_inited_kAiAssistant", true, &existed);
  ASSERT_TRUE(presence);
  ipc_test::Peer assistant({"listen", "kAiAssistant", "--scope", "global", "--count", "1"});
  ASSERT_TRUE(assistant.WaitReady());
  auto query = std::async(std::launch::async, [] {
    return ipc::QueryCore(ipc::ClientType::AiAssistant, ipc::QueryId::AiAssistantQuery, nullptr, 1500, std::nullopt);
  });
  auto line = assistant.ReadLine(3000ms);
  ASSERT_TRUE(line);
  json packet = json::parse(*line);
  EXPECT_EQ(packet["msg_id"], 9999);
  EXPECT_EQ(packet["data"], json({{"data", nullptr}, {"query_id", 70001}}));
  EXPECT_EQ(packet["uac"], true);
  const std::string channel = packet["response_channel"];
  // The stream lasts 30 s, far past the query's 1.5 s: the query must end while it still runs.
  ipc_test::Peer flood({"raw", "--channel", channel, "--text", "{not json", "--repeat", "600", "--interval-ms", "50"});
  auto result = query.get();
  EXPECT_EQ(result.code, 3);
  EXPECT_TRUE(flood.Running());
}

// The real clocks, but a wall clock the test steps: what an administrator or a time service does.
class SteppedWallClock : public platform::Clock {
 public:
  std::chrono::system_clock::time_point Now() override {
    return std::chrono::system_clock::now() + std::chrono::milliseconds(step_ms_.load());
  }
  std::chrono::steady_clock::time_point Steady() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
  void Step(std::chrono::milliseconds step) { step_ms_ = step.count(); }

 private:
  std::atomic<int64_t> step_ms_{0};
};

// A wall clock stepped back while the peer listens and stays silent: the query still ends at its
// time-out (as the installer's stop query must, or the install waits for the clock to catch up).
TEST_F(IpcManagerTest, WallClockSteppedBackDuringAQueryDoesNotHoldIt) {
  bool existed = false;
  auto presence = platform::NamedMutex::Create("Global\\quorvas_ipc_inited_kAiAssistant", true, &existed);
  ASSERT_TRUE(presence);
  SteppedWallClock clock;
  platform::SetClock(&clock);
  const std::shared_ptr<void> restore(nullptr, [](void*) { platform::SetClock(nullptr); });
  // Steps far past the hang guard below: a query that waited on the wall clock cannot end inside it.
  for (const auto step : {-3600s, -86400s}) {
    SCOPED_TRACE(step.count());
    clock.Step(0s);
    ipc_test::Peer silent({"listen", "kAiAssistant", "--scope", "global", "--count", "1"});
    ASSERT_TRUE(silent.WaitReady());
    auto query = std::async(std::launch::async, [] {
      return ipc::QueryCore(ipc::ClientType::AiAssistant, ipc::QueryId::AiAssistantQuery, nullptr, 1000, std::nullopt);
    });
    // The query is out (the peer printed it): only now is the clock stepped back.
    const auto line = silent.ReadLine(10000ms);
    clock.Step(step);
    // A hang guard far above the one-second time-out; putting the clock back frees a query that
    // waits on it, so the test ends either way.
    const bool ended = query.wait_for(120s) == std::future_status::ready;
    clock.Step(0s);
    EXPECT_TRUE(line);
    EXPECT_TRUE(ended) << "the query waited for the stepped wall clock";
    EXPECT_EQ(query.get().code, 3);
  }
}

// The scope an unset send takes, and which targets are probed for presence.
TEST_F(IpcManagerTest, SendChoosesTheScopeFromThePresenceMutex) {
  struct Case {
    const char* what;
    ipc::ClientType to;
    bool global_mutex, local_mutex;
    std::optional<bool> scope;
    bool sent;
    bool counted;
    int receiver;  // 1 global, 0 local, -1 none
  } cases[] = {
      {"store, global present", ipc::ClientType::AppStore, true, true, std::nullopt, true, true, 1},
      {"store, only local present", ipc::ClientType::AppStore, false, true, std::nullopt, true, true, 0},
      {"store absent", ipc::ClientType::AppStore, false, false, std::nullopt, false, false, -1},
      {"store, local asked, only global present", ipc::ClientType::AppStore, true, false, false, false, false, -1},
      {"assistant, local asked and present", ipc::ClientType::Assistant, false, true, false, true, true, 0},
      {"sdk peer unprobed: global without a mutex", ipc::ClientType::VuzodAde, false, false, std::nullopt, true, true, 1},
      {"sdk peer unprobed: local when asked", ipc::ClientType::VuzodAde, false, false, false, true, true, 0},
      {"10007 has no channel", ipc::ClientType::Reserved, true, true, true, false, false, -1},
  };
  auto& monitor = ipc::IpcManager::Instance().quality_monitor();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = ipc::ClientTypeName(c.to);
    IpcChannel global_rx(name == "UNKNOWN" ? "UNKNOWN" : name, true), local_rx(name, false);
    ASSERT_TRUE(global_rx.ConnectReceiver());
    ASSERT_TRUE(local_rx.ConnectReceiver());
    std::unique_ptr<platform::NamedMutex> gm, lm;
    if (c.global_mutex) gm = platform::NamedMutex::Create(ipc::InitedMutexName(c.to, true), true, nullptr);
    if (c.local_mutex) lm = platform::NamedMutex::Create(ipc::InitedMutexName(c.to, false), true, nullptr);
    auto packet = std::make_shared<ipc::IpcPacket>(ipc::ClientType::Installer, c.to, 4242, json("x"), false);
    const uint64_t before_time = *packet->send_time_us;
    const ipc::StatsKey key{ipc::ClientType::Installer, c.to, 4242};
    auto count = [&] {
      auto snap = monitor.SendSnapshot();
      auto it = snap.find(key);
      return it == snap.end() ? 0u : it->second.total;
    };
    const uint64_t counted_before = count();
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(ipc::Send(packet, c.scope), c.sent);
    EXPECT_EQ(count() - counted_before, c.counted ? 1u : 0u);
    if (c.counted) {
      EXPECT_GT(*packet->send_time_us, before_time);  // stamped again on the caller's packet
    }
    auto g = global_rx.Receive(c.receiver == 1 ? 2000 : 30);
    auto l = local_rx.Receive(c.receiver == 0 ? 2000 : 30);
    EXPECT_EQ(g.has_value(), c.receiver == 1);
    EXPECT_EQ(l.has_value(), c.receiver == 0);
  }
}

// A process (of any user) that holds a lock byte of a shared mutex file cannot hang a send: the
// wait ends after its time-out, with a log line, and the send is false.
TEST_F(IpcManagerTest, HeldMutexLockTimesOutWithALogLine) {
  quorvas_test::LogWatch log;
  const std::string name = ipc::InitedMutexName(ipc::ClientType::AppStore, true);
  auto presence = platform::NamedMutex::Create(name, true, nullptr);
  ASSERT_TRUE(presence);
  IpcChannel store("AppStore", true);
  ASSERT_TRUE(store.ConnectReceiver());
  // Open-file-description locks of two descriptions conflict also inside one process.
  const std::filesystem::path file = platform::NamedMutexFolder(name, ::geteuid()) / "guard";
  int holder = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(platform::LockByte(holder, F_WRLCK, 0));  // this user's guard of the mutex
  auto packet = [] { return std::make_shared<ipc::IpcPacket>(ipc::ClientType::Installer, ipc::ClientType::AppStore, 4243, json("x"), false); };
  {
    platform::ScopedFakeClock clock;
    uint32_t error = 0;
    EXPECT_FALSE(platform::NamedMutex::Open(name, &error));
    EXPECT_EQ(error, platform::kErrorTimeout);
    EXPECT_GE(clock->TotalSlept(), std::chrono::milliseconds(platform::NamedMutex::kLockWaitMs));
    EXPECT_FALSE(ipc::Send(packet(), std::nullopt));
  }
  EXPECT_EQ(log.Count("ipc presence mutex Global\\quorvas_ipc_inited_AppStore lock wait timed out"), 1);
  ::close(holder);
  EXPECT_TRUE(ipc::Send(packet(), std::nullopt));
  EXPECT_TRUE(store.Receive(5000));
}

// An elevated querier and a responder of its logon user meet both ways: the query reaches the
// unprivileged responder, and its answer reaches the elevated querier's private channel.
TEST_F(IpcManagerTest, ElevatedQueryIsAnsweredByAResponderOfTheLogonUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  if (std::FILE* f = std::fopen("/proc/self/loginuid", "r")) {
    char buf[32] = {};
    const bool read = std::fgets(buf, sizeof(buf), f) != nullptr;
    std::fclose(f);
    if (read && std::string(buf) != "4294967295") GTEST_SKIP() << "a logon user is set; SUDO_UID is not asked";
  }
  const std::string nobody = "65534";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);  // a shared platform root
  ASSERT_TRUE(platform::EnsureIpcScopeDir(true));
  ::unsetenv("XDG_SESSION_ID");
  ::setenv("SUDO_UID", nobody.c_str(), 1);  // as sudo leaves it for the elevated querier
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  std::wstring program = L"Z:" + platform::FromUtf8((quorvas_test::BinDir() / "quorvas-ipc").string());
  for (auto& c : program) c = c == L'/' ? L'\\' : c;
  platform::StartOptions options;
  options.program = program;
  options.arguments = {L"serve", L"--as", L"InstallerDownloader", L"--answer", L"50002={\"ok\":true}"};
  options.restricted = true;
  options.output_fd = pipe_fds[1];
  uint32_t error = 0;
  auto responder = platform::Process::Start(options, &error);
  ::close(pipe_fds[1]);
  ASSERT_TRUE(responder) << error;
  std::string buffer;
  std::optional<std::string> line;
  while ((line = quorvas_test::ReadLineFrom(pipe_fds[0], buffer, 10s)) && *line != "ready") {
  }
  ASSERT_TRUE(line) << "the responder did not start";
  int rc = ipc_test::RunInChild([] {
    CHILD_CHECK(platform::LogonUid() == 65534u);
    // The responder listens in the Local scope of the logon session it shares with us.
    auto r = ipc::QueryCore(ipc::ClientType::InstallerDownloader, static_cast<ipc::QueryId>(50002), nullptr, 10000, false);
    CHILD_CHECK(r.code == 0);
    CHILD_CHECK(r.answer == json({{"ok", true}}));
    return 0;
  });
  ::unsetenv("SUDO_UID");
  responder->Terminate();
  responder->Wait(platform::kInfinite);
  ::close(pipe_fds[0]);
  EXPECT_EQ(rc, 0);
}

}  // namespace
