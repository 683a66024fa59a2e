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
//
// This library knows no analytics client: the client's operations are bound once, before the
// first event, with BindClient (the installer's boot binds the SDK's client). Until then events
// reach only the observation sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quorvas_report {

using Params = std::map<std::string, std::string>;
using ParamGetters = std::map<std::string, std::function<std::string()>>;

// What the analytics client is started with.
struct ReportConfig {
  std::string app_key;           // analytics application key
  int32_t transport = 0;         // 1: TCP uploader; any other value: the HTTP uploader
  bool debug = false;            // debug app key and the client's log
  std::string db_path;           // UTF-8 folder of the event database; empty: the default folder
  bool enable_storage = false;   // keep events in the event store
  int32_t flush_timeout_ms = 0;  // how long stopping the transport waits for pending uploads
};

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
  // The analytics client operations the Reporter uses; an empty one is skipped.
  struct ClientOps {
    std::function<void(const ReportConfig&)> init_sdk;
    std::function<void(const Params&)> set_common_params;
    std::function<void(const ParamGetters&)> set_common_param_getters;
    std::function<void(const std::string&, const Params&)> report;
    std::function<std::string()> device_id;
  };

  static Reporter& Instance();

  // Binds the client operations; called once at start-up, before any thread reports.
  void BindClient(ClientOps ops);
  // The client's device id ("" while no client is bound).
  std::string DeviceId() const;

  // A Reporter of its own over other client operations (tests).
  explicit Reporter(ClientOps ops);
  ~Reporter();  // stops a worker that is still present
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Starts the worker, then initialises the analytics client and hands it both parameter maps.
  // A worker that cannot start (a task limit) leaves everything as it was, the client not
  // initialised: the cause is returned ("" when the worker runs) and the run decides.
  std::string Init(const ReportConfig& config, const Params& static_params, const ParamGetters& getters);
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
