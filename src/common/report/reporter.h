// The installer's one entry point for analytics events.
//
// Until the first queued event has been handed to the analytics client, events are queued and
// handed over, in order, by one worker thread; from then on (and whenever no worker exists) Report
// calls the analytics client on the caller's thread. param::InitReport sets the Reporter up once;
// the shut-down sequence stops the worker with StopWorker before it stops the transport.
//
// Every event also goes to an observation sink when one is set: the file named by the
// QUORVAS_REPORT_LOG environment variable or the "/report/log_file" setting of the platform root
// receives one JSON line per event {"name":...,"params":{...}}, written on the caller's thread
// before Report returns. Tests read it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "report/vantor_config.h"

namespace quorvas_report {

using Params = std::map<std::string, std::string>;
using ParamGetters = std::map<std::string, std::function<std::string()>>;

class Reporter;

class ReportWorker {
 public:
  std::mutex lock;
  std::condition_variable wake_up;
  std::atomic<bool> stop{false};
  std::deque<std::function<void()>> tasks;
  std::list<std::thread> threads;
};

class Reporter {
 public:
  // The analytics client operations the Reporter uses (VantorClient's by default).
  struct ClientOps {
    std::function<void(const VantorConfig&)> init_sdk;
    std::function<void(const Params&)> set_common_params;
    std::function<void(const ParamGetters&)> set_common_param_getters;
    std::function<void(const std::string&, const Params&)> report;
  };
  static ClientOps DefaultClientOps();

  static Reporter& Instance();

  // A Reporter of its own over other client operations (tests).
  explicit Reporter(ClientOps ops);
  ~Reporter();  // stops a worker that is still present
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Initialises the analytics client, hands it both parameter maps and starts the worker.
  void Init(const VantorConfig& config, const Params& static_params, const ParamGetters& getters);
  void Report(const std::string& name, const Params& params);
  // Returns once every task queued before it was handed to the client and the worker has ended.
  void StopWorker();

  bool first_report() const { return first_report_.load(); }

 private:
  static void WorkerLoop(ReportWorker* worker);

  ClientOps ops_;
  Params static_params_;
  ParamGetters param_getters_;
  std::atomic<bool> first_report_{false};
  std::mutex worker_mutex_;  // guards worker_ (never held while a task runs)
  std::unique_ptr<ReportWorker> worker_;
};

}  // namespace quorvas_report
