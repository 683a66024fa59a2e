/*
 * Tests how Reporter hands events to its client operations. Before Init and after StopWorker,
 * events go directly on the caller's thread. From Init until the first hand-over completes, they
 * pass through a worker thread's queue, and after that they go directly again. FakeClient records
 * each call and its thread under a mutex; Gate holds the first report until the test sets the
 * promise, so events can be seen still queued. Further tests check that StopWorker drains the
 * queue, that reports racing a stop all arrive, and that an environment variable sends each event
 * to a JSON-lines sink.
 */
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/report/reporter.h"
#include "support/test_root.h"

namespace {
using quorvas_report::Params;
using quorvas_report::ReportConfig;
using quorvas_report::Reporter;

// Client operations that record what reached the client and on which thread.
struct FakeClient {
  struct Event {
    std::string name;
    Params params;
    std::thread::id thread;
  };
  std::mutex mutex;
  std::vector<Event> events;
  std::vector<std::string> calls;
  std::promise<void> open;  // with Gate(): the first event waits until it is set
  std::shared_future<void> gate;
  bool gated = false;

  void Gate() {
    gate = open.get_future().share();
    gated = true;
  }

  Reporter::ClientOps Ops() {
    Reporter::ClientOps ops;
    ops.init_sdk = [this](const ReportConfig&) { Note("init"); };
    ops.set_common_params = [this](const Params&) { Note("params"); };
    ops.set_common_param_getters = [this](const quorvas_report::ParamGetters&) { Note("getters"); };
    // Only the first event waits on the gate. The check and the push take the mutex, but the wait
    // itself does not, so Events() and Note() are not blocked during it.
    ops.report = [this](const std::string& name, const Params& params) {
      bool wait = false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // An empty list means this is the first event; later events never wait.
        wait = gated && events.empty();
      }
      if (wait) gate.wait();
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back({name, params, std::this_thread::get_id()});
    };
    return ops;
  }
  void Note(const char* call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
};

TEST(Reporter, DirectBeforeInitAndAfterStop) {
  FakeClient client;
  Reporter reporter(client.Ops());
  // With no worker yet, the event reaches the client at once, on this thread.
  reporter.Report("before", {});
  ASSERT_EQ(client.Events().size(), 1u);
  EXPECT_EQ(client.Events()[0].thread, std::this_thread::get_id());
  reporter.Init(ReportConfig{}, {}, {});
  EXPECT_EQ(client.calls, (std::vector<std::string>{"init", "params", "getters"}));
  reporter.StopWorker();
  reporter.StopWorker();  // a second stop does nothing
  reporter.Report("after", {});
  ASSERT_EQ(client.Events().size(), 2u);
  EXPECT_EQ(client.Events()[1].thread, std::this_thread::get_id());
  // Reports made without a worker never set first_report.
  EXPECT_FALSE(reporter.first_report());
}

TEST(Reporter, QueuedUntilFirstHandOverThenDirect) {
  FakeClient client;
  client.Gate();
  Reporter reporter(client.Ops());
  reporter.Init(ReportConfig{}, {}, {});
  Params params = {{"k", "v1"}};
  reporter.Report("one", params);
  params["k"] = "changed";  // the queued event keeps its own copy
  reporter.Report("two", {});
  reporter.Report("three", {});
  EXPECT_TRUE(client.Events().empty());  // the caller did not hand anything over
  client.open.set_value();
  // Waits up to 500 × 2 ms for the worker to hand over the three queued events.
  for (int i = 0; i < 500 && !reporter.first_report(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(reporter.first_report());
  reporter.Report("four", {});  // direct, on this thread
  reporter.StopWorker();
  auto events = client.Events();
  ASSERT_EQ(events.size(), 4u);
  std::vector<std::string> queued;
  std::thread::id worker;
  for (const auto& e : events) {
    if (e.name == "four") {
      EXPECT_EQ(e.thread, std::this_thread::get_id());
    } else {
      queued.push_back(e.name);
      EXPECT_NE(e.thread, std::this_thread::get_id());
      // The first queued event fixes which thread is the worker, and every other queued event must
      // match it.
      if (worker == std::thread::id()) worker = e.thread;
      EXPECT_EQ(e.thread, worker);
    }
  }
  EXPECT_EQ(queued, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(events[0].params.at("k"), "v1");
}

TEST(Reporter, StopWorkerDrainsQueue) {
  FakeClient client;
  client.Gate();
  Reporter reporter(client.Ops());
  reporter.Init(ReportConfig{}, {}, {});
  for (int i = 0; i < 5; ++i) reporter.Report("e" + std::to_string(i), {});
  // Opens the gate 20 ms later, so StopWorker is called while all five events are queued and must
  // wait for them.
  std::thread opener([&client] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client.open.set_value();
  });
  reporter.StopWorker();
  EXPECT_EQ(client.Events().size(), 5u);
  opener.join();
}

TEST(Reporter, ConcurrentReportsAndStopLoseNothing) {
  FakeClient client;
  Reporter reporter(client.Ops());
  reporter.Init(ReportConfig{}, {}, {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&reporter] {
      for (int i = 0; i < 200; ++i) reporter.Report("x", {});
    });
  }
  // Lets the threads start, so reports land before, during and after the stop; all 4 × 200 = 800
  // must arrive, queued or direct.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  reporter.StopWorker();
  for (auto& t : threads) t.join();
  EXPECT_EQ(client.Events().size(), 800u);
}

TEST(Reporter, SinkGetsEveryEvent) {
  quorvas_test::TempDir dir;
  const auto sink = dir.path() / "events.jsonl";
  // The variable names the sink file, which receives one JSON object per line.
  setenv("QUORVAS_REPORT_LOG", sink.c_str(), 1);
  FakeClient client;
  Reporter reporter(client.Ops());
  // One event is reported before Init and one after it; both reach the sink, in order.
  reporter.Report("a", {{"p", "1"}});
  reporter.Init(ReportConfig{}, {}, {});
  reporter.Report("b", {});
  unsetenv("QUORVAS_REPORT_LOG");
  std::ifstream in(sink);
  std::string line;
  std::vector<nlohmann::json> lines;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["name"], "a");
  EXPECT_EQ(lines[0]["params"]["p"], "1");
  EXPECT_EQ(lines[1]["name"], "b");
}

}  // namespace
