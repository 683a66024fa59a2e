/*
 * Implements the Reporter. Init starts one worker thread, then hands the configuration and both
 * parameter maps to the bound client. Report writes each event to the observation sink. Until the
 * first queued event has reached the client, Report also queues the event for WorkerLoop under
 * worker_mutex_ and the worker's own lock. StopWorker, and Init when it replaces an earlier
 * worker, both go through StopAndFree. StopAndFree sets stop, wakes the worker and joins it once
 * its queue has drained. The process-wide instance is never destroyed and stops its worker at
 * exit.
 */
#include "common/report/reporter.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/util/logger.h"
#include "platform/base/thread_start.h"
#include "platform/files/append_file.h"
#include "platform/files/root.h"
#include "platform/files/settings.h"

namespace quorvas_report {
namespace {

// An environment value that is set and non-empty wins over the setting; an empty result means
// there is no sink.
std::string SinkPath() {
  if (const char* env = std::getenv("QUORVAS_REPORT_LOG"); env && *env) return env;
  return platform::TextSetting("/report/log_file").value_or("");
}

void WriteToSink(const std::string& name, const Params& params) {
  const std::string path = SinkPath();
  if (path.empty()) return;
  nlohmann::json line = {{"name", name}, {"params", params}};
  // The replace handler turns invalid UTF-8 in a name or value into U+FFFD instead of throwing, so
  // an odd parameter never aborts the copy.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // The path may lie where other users can write: never through a link, never a FIFO, only a
  // plain file of ours. A refusal is logged once per process.
  platform::SafePlace file = platform::OpenAppendFile(path, 0600);
  if (!file.ok()) {
    // One flag for all threads: exchange lets only the first refusal reach the log.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) QLOG("the events' copy is not written: {}", file.cause);
    return;
  }
  // One write per line with O_APPEND keeps lines of several processes whole.
  ssize_t unused = ::write(file.fd.get(), text.data(), text.size());
  (void)unused;
}

void StopAndFree(std::unique_ptr<ReportWorker> worker) {
  if (!worker) return;
  {
    // Setting stop under the worker's lock keeps a worker that is between its empty-queue check
    // and its wait from missing the wake-up.
    std::lock_guard<std::mutex> lock(worker->lock);
    worker->stop.store(true);
  }
  worker->wake_up.notify_all();
  // Each join returns only after WorkerLoop has run every task still queued.
  for (std::thread& thread : worker->threads) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace

Reporter& Reporter::Instance() {
  // Never destroyed, so reports from threads that outlive main stay safe; the worker is stopped
  // at exit (its queue drained) unless the shut-down sequence stopped it first.
  static Reporter* instance = [] {
    auto* reporter = new Reporter(ClientOps{});
    // Registered inside the one-time initialiser, so the exit hook is added exactly once.
    std::atexit([] { Reporter::Instance().StopWorker(); });
    return reporter;
  }();
  return *instance;
}

Reporter::Reporter(ClientOps ops) : ops_(std::move(ops)) {}

Reporter::~Reporter() { StopWorker(); }

void Reporter::BindClient(ClientOps ops) { ops_ = std::move(ops); }

std::string Reporter::DeviceId() const { return ops_.device_id ? ops_.device_id() : std::string(); }

std::string Reporter::Init(const ReportConfig& config, const Params& static_params,
                           const ParamGetters& getters) {
  auto worker = std::make_unique<ReportWorker>();
  ReportWorker* raw = worker.get();
  // The thread slot exists before StartThread fills it in place; the lambda holds the raw pointer,
  // which the unique_ptr keeps alive until StopAndFree joins.
  raw->threads.emplace_back();
  if (platform::ThreadStart started =
          platform::StartThread("analytics reporter", raw->threads.back(), [raw] { WorkerLoop(raw); });
      !started) {
    // Returning here leaves ops_, both maps and any earlier worker as they were.
    return started.cause;
  }
  if (ops_.init_sdk) ops_.init_sdk(config);
  static_params_ = static_params;
  param_getters_ = getters;
  if (ops_.set_common_params) ops_.set_common_params(static_params);
  if (ops_.set_common_param_getters) ops_.set_common_param_getters(getters);
  // An earlier worker is swapped out under worker_mutex_ and stopped outside it, so its queued
  // tasks still reach the client while Report already queues on the new one.
  std::unique_ptr<ReportWorker> older;
  {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    older = std::move(worker_);
    worker_ = std::move(worker);
  }
  StopAndFree(std::move(older));
  return {};
}

void Reporter::Report(const std::string& name, const Params& params) {
  WriteToSink(name, params);
  // Once a task has set first_report_, this branch and both locks are skipped.
  if (!first_report_.load()) {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    if (worker_) {
      // The task copies name and params because the caller's may be gone when it runs; it captures
      // this, so the Reporter must outlive the worker, which the destructor ensures.
      auto task = [this, name, params] {
        if (ops_.report) ops_.report(name, params);
        first_report_.store(true);
      };
      {
        std::lock_guard<std::mutex> queue_lock(worker_->lock);
        worker_->tasks.push_back(std::move(task));
      }
      worker_->wake_up.notify_one();
      return;
    }
  }
  // Reached after the first handed event, or with no worker (before Init or after StopWorker).
  if (ops_.report) ops_.report(name, params);
}

void Reporter::StopWorker() {
  std::unique_ptr<ReportWorker> worker;
  {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    worker = std::move(worker_);
  }
  StopAndFree(std::move(worker));
}

void Reporter::WorkerLoop(ReportWorker* worker) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(worker->lock);
      while (worker->tasks.empty() && !worker->stop.load()) worker->wake_up.wait(lock);
      // Stop alone does not end the loop: the remaining tasks run first, which StopWorker's
      // promise rests on.
      if (worker->stop.load() && worker->tasks.empty()) return;
      task = std::move(worker->tasks.front());
      worker->tasks.pop_front();
    }
    // The task runs with no lock held, so a slow client call never blocks Report or Init.
    task();
  }
}

}  // namespace quorvas_report
