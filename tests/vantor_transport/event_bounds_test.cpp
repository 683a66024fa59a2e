// What one event may cost the analytics transport: an event too large for one upload frame is
// refused by the client, and whatever is thrown while one event is stored (memory running out
// above all) drops that event while the transport goes on with the others.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include "platform/files/root.h"
#include "report/request.h"
#include "report/storage.h"
#include "report/transport_mgr.h"
#include "report/upload_packet.h"
#include "report/settings_store.h"
#include "report/utils/vantorutils.h"
#include "report/vantor_client.h"
#include "support/line_child.h"
#include "support/process_log.h"
#include "support/sanitizer.h"
#include "support/test_root.h"
#include "support/wait_for.h"
#include "vantor_transport/collector_process.h"
#include "vantor_transport/environment.h"

namespace {

constexpr const char* kOomChildVariable = "VANTOR_OOM_CHILD";

using vantor_test::CollectorProcess;
using vantor_test::StoredRows;
using vantor_test::TestConfig;

class EventBoundsTest : public quorvas_test::RootTest {
 protected:
  void SetUp() override {
    // The per-executable counter of every reported event lives in an ini file under this root.
    utils::CreateParentDirectories(utils::GetVantorConfigIniPath());
    utils::CreateParentDirectories(utils::GetQxConfigIniPath());
  }
  void TearDown() override {
    TransportMgr::Instance().Stop();
    TransportMgr::Instance().ResetForTesting();
    RequestStorage::SetRecordHookForTesting({});
  }

  std::filesystem::path DbFolder() const { return root_.path() / "vantor-db"; }

  static void Report(const std::string& code, const VantorClient::Params& params = {{"n", "1"}}) {
    VantorClient::Report(code, params, Vantor::kPriorityNormal);
  }

  static std::multiset<std::string> Codes(const std::vector<nlohmann::json>& log) {
    std::multiset<std::string> codes;
    for (const auto& line : log) codes.insert(line.value("event_code", std::string("?")));
    return codes;
  }

  // Fast 300 ms passes.
  vantor_test::QuickClock clock_;
};

// Letters and digits drawn at random: about 6 bits of each byte survive compression.
std::string RandomText(size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::mt19937 random(42);
  std::string text(size, 'x');
  for (char& c : text) c = kAlphabet[random() % 64];
  return text;
}

// Bytes drawn at random from all but those that escaping changes or cuts at: deflate can hardly
// shorten them, and their escaped form is as long as they are.
std::string RandomBytes(size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, 'x');
  for (char& c : bytes) {
    do {
      c = static_cast<char>(random() & 0xFF);
    } while (c == '\0' || c == '&' || c == '+' || c == '=' || c == '|');
  }
  return bytes;
}

}  // namespace

TEST(EventBounds, EscapedSizeAndFloorCountWithoutCopying) {
  struct Case {
    std::string value;
    size_t escaped;
  };
  const Case cases[] = {
      {"", 0}, {"plain", 5}, {"a&b+c=d|e", 17}, {"cut\0here", 3}, {"\r\n", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapedEventValueSize(c.value), c.escaped) << c.value;
    EXPECT_EQ(EscapedEventValueSize(c.value), EscapeEventValue(c.value).size()) << c.value;
  }
  EXPECT_EQ(EventEncodingFloor("evt", {{"k", "a&b"}, {"key", "v"}}), 3u + 1 + 5 + 3 + 1);
}

TEST(EventBounds, BuildRequestBodyRefusesWhatNoFrameCarries) {
  struct Case {
    const char* name;
    std::string value;
    bool plain_fits;  // its encoding before compression
    bool fits;
  };
  const Case cases[] = {
      {"small", "value", true, true},
      // Beyond one frame before compression, a few kilobytes after: it goes.
      {"compressible", std::string(kMaxFramePayload + 1, 'a'), false, true},
      // Compresses into one frame too, but its encoding is beyond what an event may take.
      {"beyond_the_encoding_bound", std::string(kMaxEventEncoding + 1, 'a'), false, false},
      // Under the frame before compression and over it after.
      {"incompressible", RandomBytes(kMaxFramePayload - 100), true, false},
  };
  for (const auto& c : cases) {
    RequestPackagePtr package = MakeRequestPackage("evt", {{"v", c.value}});
    ASSERT_TRUE(package) << c.name;
    EXPECT_EQ(EncodeRequestPackage(package.get())->size() <= kMaxFramePayload, c.plain_fits) << c.name;
    std::string body = "untouched";
    size_t oversize = 1;
    EXPECT_EQ(BuildRequestBody("evt", {{"v", c.value}}, body, &oversize), c.fits) << c.name;
    if (c.fits) {
      EXPECT_EQ(oversize, 0u) << c.name;
      EXPECT_LE(body.size(), kMaxFrameSize) << c.name;
    } else {
      EXPECT_GT(oversize, kMaxFramePayload) << c.name;
      EXPECT_EQ(body, "untouched") << c.name;
      auto request = MakeVantorRequest("evt", {{"v", c.value}});
      EXPECT_TRUE(request->body.empty()) << c.name;
      EXPECT_EQ(request->oversize, oversize) << c.name;
    }
  }
}

TEST_F(EventBoundsTest, EventTooLargeForOneFrameIsRefusedAndTheNextGoesOut) {
  struct Case {
    const char* code;
    std::string value;
  };
  const Case cases[] = {
      {"too_big_compressible", std::string(2 << 20, 'a')},
      {"too_big_random", RandomText(1 << 20)},
  };
  CollectorProcess collector;
  ASSERT_TRUE(collector.ok());
  collector.Configure();
  // The log is watched before the transport's thread starts: the watch's first use in a process
  // sets the environment, which that thread reads.
  quorvas_test::LogWatch watch;
  VantorClient::InitSDK(TestConfig(DbFolder()));
  for (const auto& c : cases) {
    Report(c.code, {{"install_source", c.value}});
    Report(std::string("after_") + c.code);
  }
  EXPECT_EQ(Codes(collector.Log(2)),
            (std::multiset<std::string>{"after_too_big_compressible", "after_too_big_random"}));
  EXPECT_TRUE(quorvas_test::WaitFor([&] { return StoredRows(DbFolder()).empty(); }));
  TransportMgr::Instance().Stop();
  EXPECT_EQ(collector.Log().size(), 2u);
  EXPECT_TRUE(StoredRows(DbFolder()).empty());
  for (const auto& c : cases) {
    const std::string prefix = std::string("analytics event ") + c.code + " refused: its encoded form takes ";
    EXPECT_EQ(watch.CountPrefix(prefix), 1) << c.code;
    for (const auto& message : watch.Messages()) {
      if (message.rfind(prefix, 0) != 0) continue;
      // The size and the limit, never the content.
      EXPECT_LT(message.size(), 200u) << message;
      EXPECT_NE(message.find(std::to_string(kMaxFramePayload)), std::string::npos) << message;
    }
  }
}

TEST_F(EventBoundsTest, WhatStoringOneEventThrowsDropsThatEventOnly) {
  struct Case {
    const char* code;
    std::function<void()> fail;
    const char* logged;
  };
  const Case cases[] = {
      {"poisoned_alloc", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"poisoned_error", [] { throw std::runtime_error("the disk said no"); }, "the disk said no"},
  };
  RequestStorage::SetRecordHookForTesting([&cases](const VantorRequest& request) {
    for (const auto& c : cases) {
      if (request.event_code == c.code) c.fail();
    }
  });
  CollectorProcess collector;
  ASSERT_TRUE(collector.ok());
  collector.Configure();
  // The log is watched before the transport's thread starts: the watch's first use in a process
  // sets the environment, which that thread reads.
  quorvas_test::LogWatch watch;
  VantorClient::InitSDK(TestConfig(DbFolder()));
  Report("healthy_before");
  for (const auto& c : cases) Report(c.code);
  Report("healthy_after");
  EXPECT_EQ(Codes(collector.Log(2)), (std::multiset<std::string>{"healthy_before", "healthy_after"}));
  EXPECT_TRUE(quorvas_test::WaitFor([&] { return StoredRows(DbFolder()).empty(); }));
  // The transport still runs: a later event goes out too, and so does one left for the stop.
  Report("healthy_later");
  EXPECT_EQ(collector.Log(3).size(), 3u);
  Report("at_stop");
  TransportMgr::Instance().Stop();
  EXPECT_EQ(Codes(collector.Log(4)),
            (std::multiset<std::string>{"healthy_before", "healthy_after", "healthy_later", "at_stop"}));
  EXPECT_TRUE(StoredRows(DbFolder()).empty());
  for (const auto& c : cases) {
    EXPECT_TRUE(watch.HasMessage(std::string("analytics event ") + c.code + " dropped: it could not be stored (" +
                                 c.logged + ")"))
        << c.code;
  }
}

// Run by the next test in a child process of its own, whose address space leaves the transport
// far less room than storing one event needs.
TEST_F(EventBoundsTest, OutOfMemoryChild) {
  if (!std::getenv(kOomChildVariable)) GTEST_SKIP() << "run by RunningOutOfMemoryWhileStoringEndsNothing";
  CollectorProcess collector;
  ASSERT_TRUE(collector.ok());
  collector.Configure();
  // The log is watched before the transport's thread starts: the watch's first use in a process
  // sets the environment, which that thread reads.
  quorvas_test::LogWatch watch;
  VantorClient::InitSDK(TestConfig(DbFolder()));
  Report("before_limit");
  ASSERT_EQ(collector.Log(1).size(), 1u);
  // Control characters: the stored JSON text of this value is six times as long (48 MiB), and
  // its last growth one block of 64 MiB, which only a new mapping can give.
  auto huge = MakeVantorRequest("huge_in_store", {{"n", "0"}});
  ASSERT_FALSE(huge->body.empty());
  huge->params["pad"] = std::string(8 << 20, '\x01');

  long long vm_kb = -1;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) vm_kb = std::atoll(line.c_str() + 7);
  }
  ASSERT_GT(vm_kb, 0);
  struct rlimit limit {};
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(vm_kb * 1024 + (16 << 20));
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);

  TransportMgr::Instance().AddRequest(std::move(huge));
  Report("after_limit");
  EXPECT_EQ(Codes(collector.Log(2)), (std::multiset<std::string>{"before_limit", "after_limit"}));
  TransportMgr::Instance().Stop();
  EXPECT_TRUE(StoredRows(DbFolder()).empty());
  EXPECT_TRUE(watch.HasMessage("analytics event huge_in_store dropped: it could not be stored (std::bad_alloc)"));
}

TEST(EventBounds, RunningOutOfMemoryWhileStoringEndsNothing) {
  if (quorvas_test::kUnderSanitizer) GTEST_SKIP() << "the sanitizer runtime needs its own address space";
  const quorvas_test::OwnTestRun child =
      quorvas_test::RunOwnTest("EventBoundsTest.OutOfMemoryChild", {std::string(kOomChildVariable) + "=1"});
  ASSERT_TRUE(child.code.has_value()) << child.output;
  EXPECT_EQ(*child.code, 0) << child.output;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}
