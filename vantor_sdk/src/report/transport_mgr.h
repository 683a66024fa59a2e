// The analytics SDK's delivery engine, one per process.
//
// The client adds requests (AddRequest); the transport thread records each in the event store,
// hands them to a pool of 2 to 4 upload workers (never more than one request per worker in
// flight) and handles every verdict itself: a success deletes the stored event; a failure is
// retried at once until the request has run three times and is then left in the store, from which
// due events are reloaded at most every 5 seconds. Stop flushes for at most the configured flush
// time-out; uploads still in flight then give up (within 100 ms, see request.h), so the whole stop
// takes little more than the flush time-out. What has not gone out stays in the store for a later
// process. The store is opened on the transport thread: Start does not wait for it. A store that
// cannot be opened (another process holds its lock past the wait) is tried again every 5 seconds
// of the run and once more at its stop; meanwhile events are still sent, and those whose runs are
// over wait in memory (at most 1000) to be stored once it opens. Each store operation waits for
// another process's lock a bounded time (report/storage.h); from the stop on, all of them together
// wait at most 3 seconds past the flush time-out, so a held store delays the end by that much
// at most. What is not kept for a later process (the store never opened, a write that failed, past
// the memory bound or past the end's wait) is counted and logged when the transport stops.
//
// The manager sits above the request: it runs each request on a worker as the request's RunHost
// and receives its verdict through that interface.
//
// Nothing thrown while one event is stored, handed out or handled (memory running out above all)
// leaves the transport thread or a worker: that event is dropped with a line in the installer log
// (its stored row deleted when it has one) and the others go on. Events too large for one upload
// frame are refused by the client (VantorClient::Report) before they reach AddRequest.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "report/request.h"
#include "report/vantor_config.h"

class RequestStorage;

// A manual-reset event.
class ManualResetEvent {
 public:
  void Set();
  void Reset();
  // True when signalled within the time-out.
  bool Wait(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

// The upload workers: N threads taking tasks from one first-in first-out queue.
class WorkerPool {
 public:
  using Task = std::function<void()>;

  // N for a given hardware concurrency: 4 above 3, 2 below 3 (0 included), else 3.
  static uint32_t CountFor(unsigned hardware_concurrency);
  // N of this process, fixed at program start.
  static uint32_t Count();

  ~WorkerPool();
  void Start();
  // Stops and joins every worker; tasks still queued stay queued and are not run. A worker may
  // not stop its own pool (ignored). The join waits for the tasks running now: the manager's
  // uploads give up within 100 ms once it sets `exiting`, so its stop stays bounded.
  void Stop();
  // Queues a task; what it throws is caught on the worker, which goes on with the next task.
  void Post(Task task);
  bool started() const { return started_.load(); }

 private:
  // Waits for a task or the stop flag; with the stop flag set it yields none.
  bool PopTask(Task& task);
  void WorkerMain();

  std::mutex state_mutex_;
  std::atomic<bool> started_{false};
  std::vector<std::thread> threads_;
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  bool stop_ = false;
  std::deque<Task> queue_;
};

class TransportMgr : public RunHost {
 public:
  using RequestPtr = std::shared_ptr<VantorRequest>;

  // The one manager, created on first use.
  static TransportMgr& Instance();

  // Starts the transport thread and the upload workers; a second call does nothing.
  void Start();
  // Flushes for at most `flush_timeout_ms` of the stored configuration, then stops the thread
  // and the workers; a second call does nothing. Must not be called on the transport thread.
  void Stop();
  // Appends a request to the incoming list; the transport thread takes it on its next pass.
  void AddRequest(RequestPtr request);
  // Verdicts of a run, handled on the transport thread. Posting allocates nothing: room for a
  // verdict of every request in flight is kept ready.
  void PostSuccess(RequestPtr request) override;
  void PostFailure(RequestPtr request) override;
  // What a run asks: `running`, and `exiting` (the flush time is over).
  bool transport_running() const override { return running(); }
  bool uploads_abandoned() const override { return exiting(); }

  bool started() const { return started_.load(); }
  bool running() const { return running_.load(); }
  bool exiting() const { return exiting_.load(); }
  bool stopped() const { return stopped_.load(); }

  // Brings a stopped manager back to its first state (flags clear, lists empty, no store), so a
  // test can start it again. Does nothing unless stopped.
  void ResetForTesting();

  TransportMgr();
  ~TransportMgr() override;
  TransportMgr(const TransportMgr&) = delete;
  TransportMgr& operator=(const TransportMgr&) = delete;

 private:
  void Run();
  void InitDB();
  // Opens the store; when that fails, the next try is due kStoreRetryInterval later. Once it
  // opens after failing, the events held in memory and the queued ones without a row are stored.
  void OpenStore();
  // Keeps an event whose runs are over in memory while the store is not open (at most
  // kMaxHeldEvents; one more is counted as lost).
  void Hold(const RequestPtr& request);
  void AcceptIncoming();
  void TopUpFromStorage();
  void Dispatch(const RequestPtr& request);
  void RemoveInFlight(const RequestPtr& request);
  void OnRequestSucceeded(const RequestPtr& request);
  void OnRequestFailed(const RequestPtr& request);
  void RunPostedTasks();
  void PostVerdict(RequestPtr request, bool success);
  // Inside a catch block: drops `request` (out of the in-flight list, its stored row deleted) and
  // logs what was thrown while `stage`. Never throws.
  void DropEvent(RequestPtr request, const char* stage) noexcept;
  // Records `request` in the store; false (the event dropped) when that throws.
  bool Record(const RequestPtr& request, bool running);
  // True once the stop's wait for the store is over.
  bool StoreTimeOver() const;
  // At the end of the run: one more try to open a store not open yet, then every event this run
  // still holds without a row is stored while the end's wait lasts; what is left is counted and
  // logged.
  void KeepWhatIsLeft(std::list<RequestPtr> left);

  std::atomic<bool> started_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> exiting_{false};
  std::atomic<bool> stopped_{false};
  ManualResetEvent flushed_event_;
  std::thread thread_;
  std::atomic<bool> no_thread_{false};  // the transport thread could not start: events are dropped
  std::mutex lifecycle_mutex_;  // serialises Start and Stop

  struct Verdict {
    RequestPtr request;
    bool success = false;
  };
  std::mutex task_mutex_;
  std::vector<Verdict> posted_verdicts_;  // under task_mutex_
  std::vector<Verdict> taken_verdicts_;   // transport thread only; swapped with the posted ones
  std::mutex incoming_mutex_;
  std::list<RequestPtr> incoming_;

  // Transport thread only.
  std::list<RequestPtr> pending_;
  std::list<RequestPtr> in_flight_;
  std::shared_ptr<RequestStorage> storage_;
  bool store_wanted_ = false;  // the configuration asks for a store
  int store_tries_ = 0;
  std::chrono::steady_clock::time_point next_store_try_{};
  std::list<RequestPtr> held_;  // events waiting for the store to open
  uint64_t lost_ = 0;           // events lost because the store was not open
  // The steady time (ticks) after which no store operation waits for a lock; set by Stop.
  std::atomic<int64_t> store_give_up_at_{0};
  bool reload_clock_set_ = false;
  std::chrono::steady_clock::time_point last_reload_{};

  WorkerPool pool_;
};
