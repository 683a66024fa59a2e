#include "report/transport_mgr.h"

#include <algorithm>

#include "common/util/logger.h"
#include "platform/base/clock.h"
#include "platform/base/thread_start.h"
#include "platform/base/text.h"
#include "report/request.h"
#include "report/storage.h"
#include "report/utils/log/log.h"

namespace {

constexpr std::chrono::milliseconds kPassInterval{300};
constexpr std::chrono::seconds kReloadInterval{5};
constexpr uint32_t kImmediateRuns = 3;
// While the store cannot be opened: how often it is tried again, and how many events whose
// uploads failed wait for it in memory.
constexpr std::chrono::seconds kStoreRetryInterval{5};
constexpr size_t kMaxHeldEvents = 1000;
// How long the end of the run, past the flush time-out, waits for the store in all.
constexpr std::chrono::seconds kStoreEndWait{3};
// The most of the collector's host a log line shows (as every text of a line, made safe by the
// logger's one rule, LogSafeText).
constexpr size_t kMaxLoggedHostBytes = 255;

std::string HostForLog(const std::string& host) { return platform::LogSafeText(host, kMaxLoggedHostBytes); }

// What the exception being handled says; called inside a catch block. The text lives as long as
// that block.
const char* HandledExceptionText() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is no std::exception";
  }
}

}  // namespace

// ---- ManualResetEvent ---------------------------------------------------------------------

void ManualResetEvent::Set() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = true;
  cv_.notify_all();
}

void ManualResetEvent::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
}

bool ManualResetEvent::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return signalled_; });
}

// ---- WorkerPool ---------------------------------------------------------------------------

uint32_t WorkerPool::CountFor(unsigned hardware_concurrency) {
  if (hardware_concurrency > 3) return 4;
  if (hardware_concurrency < 3) return 2;
  return 3;
}

uint32_t WorkerPool::Count() {
  static const uint32_t count = CountFor(std::thread::hardware_concurrency());
  return count;
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Start() {
  std::lock_guard<std::mutex> state(state_mutex_);
  if (started_) return;
  started_ = true;
  {
    std::lock_guard<std::mutex> queue(queue_mutex_);
    stop_ = false;
  }
  for (uint32_t i = 0; i < Count(); ++i) {
    std::thread worker;
    if (platform::ThreadStart started = platform::StartThread("analytics upload", worker, [this] { WorkerMain(); });
        !started) {
      // Fewer workers (a task limit): the uploads wait for the ones that run; with none they stay
      // queued until the stop, as events the store keeps for a later run.
      QLOG("analytics uploads run on {} of {} workers: {}", i, Count(), started.cause);
      break;
    }
    threads_.push_back(std::move(worker));
  }
}

void WorkerPool::Stop() {
  std::lock_guard<std::mutex> state(state_mutex_);
  if (!started_) return;
  const auto self = std::this_thread::get_id();
  for (const auto& t : threads_) {
    if (t.get_id() == self) return;  // a worker may not stop its own pool
  }
  started_ = false;
  {
    std::lock_guard<std::mutex> queue(queue_mutex_);
    stop_ = true;
    queue_cv_.notify_all();
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void WorkerPool::Post(Task task) {
  std::lock_guard<std::mutex> queue(queue_mutex_);
  queue_.push_back(std::move(task));
  queue_cv_.notify_one();
}

bool WorkerPool::PopTask(Task& task) {
  std::unique_lock<std::mutex> queue(queue_mutex_);
  queue_cv_.wait(queue, [this] { return stop_ || !queue_.empty(); });
  if (stop_) return false;
  task = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void WorkerPool::WorkerMain() {
  // Windows Sockets needs a per-thread start-up there; sockets need nothing here.
  while (true) {
    Task task;
    if (PopTask(task) && started_) {
      try {
        task();
      } catch (...) {
        // A task's failure is its own; the worker takes the next one.
        try {
          VLOG_FN(3, "WorkerPool::WorkerMain") << "task failed: " << HandledExceptionText();
        } catch (...) {
        }
      }
    }
    if (!started_) break;
  }
}

// ---- TransportMgr -------------------------------------------------------------------------

TransportMgr& TransportMgr::Instance() {
  static TransportMgr* manager = new TransportMgr();  // lives until the process ends
  return *manager;
}

TransportMgr::TransportMgr() = default;

TransportMgr::~TransportMgr() {
  Stop();
  pool_.Stop();
}

void TransportMgr::Start() {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  if (running_ || stopped_) return;
  running_ = true;
  try {
    // Room for a verdict of every request in flight, so that posting one never allocates.
    const size_t room = 2 * static_cast<size_t>(WorkerPool::Count());
    {
      std::lock_guard<std::mutex> tasks(task_mutex_);
      posted_verdicts_.reserve(room);
    }
    taken_verdicts_.reserve(room);
  } catch (const std::bad_alloc&) {
    // Posting then allocates as it goes.
  }
  if (platform::ThreadStart started = platform::StartThread("analytics transport", thread_, [this] { Run(); });
      !started) {
    // No transport (a task limit): the run's events are dropped, never piled up for nobody.
    QLOG("analytics events are not sent in this run: {}", started.cause);
    running_ = false;
    stopped_ = true;
    no_thread_.store(true);
    std::lock_guard<std::mutex> incoming(incoming_mutex_);
    incoming_.clear();
    return;
  }
  pool_.Stop();
  pool_.Start();
  while (!started_) std::this_thread::yield();
}

void TransportMgr::Stop() {
  if (thread_.joinable() && std::this_thread::get_id() == thread_.get_id()) {
    VLOG_FN(3, "TransportMgr::Stop") << "Stop called on the transport thread";
    return;
  }
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  if (stopped_) return;
  const std::chrono::milliseconds timeout(std::max<int32_t>(0, StoredVantorConfig().flush_timeout_ms));
  // From now on the store's lock waits end with the end's wait, wherever they are.
  store_give_up_at_ = (platform::SteadyNow() + timeout + kStoreEndWait).time_since_epoch().count();
  running_ = false;
  if (thread_.joinable()) flushed_event_.Wait(timeout);
  exiting_ = true;
  if (thread_.joinable()) thread_.join();
  pool_.Stop();
  stopped_ = true;
}

void TransportMgr::ResetForTesting() {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  if (!stopped_) return;
  started_ = running_ = exiting_ = stopped_ = false;
  no_thread_ = false;
  flushed_event_.Reset();
  {
    std::lock_guard<std::mutex> tasks(task_mutex_);
    posted_verdicts_.clear();
  }
  taken_verdicts_.clear();
  {
    std::lock_guard<std::mutex> incoming(incoming_mutex_);
    incoming_.clear();
  }
  pending_.clear();
  in_flight_.clear();
  storage_.reset();
  held_.clear();
  store_give_up_at_ = 0;
  reload_clock_set_ = false;
}

void TransportMgr::AddRequest(RequestPtr request) {
  if (!request || no_thread_.load()) return;
  std::lock_guard<std::mutex> lock(incoming_mutex_);
  incoming_.push_back(std::move(request));
}

void TransportMgr::PostSuccess(RequestPtr request) { PostVerdict(std::move(request), true); }

void TransportMgr::PostFailure(RequestPtr request) { PostVerdict(std::move(request), false); }

void TransportMgr::PostVerdict(RequestPtr request, bool success) {
  std::lock_guard<std::mutex> lock(task_mutex_);
  posted_verdicts_.push_back(Verdict{std::move(request), success});
}

void TransportMgr::InitDB() {
  store_wanted_ = StoredVantorConfig().enable_storage;
  store_tries_ = 0;
  lost_ = 0;
  if (store_wanted_) OpenStore();
}

void TransportMgr::OpenStore() {
  const VantorConfig& config = StoredVantorConfig();
  ++store_tries_;
  try {
    auto storage = std::make_shared<RequestStorage>();
    storage->GiveUpAt(&store_give_up_at_);
    if (storage->Init(config.db_path, config)) {
      storage_ = std::move(storage);
    }
  } catch (const std::exception&) {
    // Not open yet: tried again later.
  }
  if (!storage_) {
    VLOG_FN(3, "TransportMgr::InitDB") << "Storage init failed";
    if (store_tries_ == 1) {
      QLOG("analytics event store could not be opened (another process may hold it); tried again every {} s, "
           "events kept in memory until then (at most {})",
           kStoreRetryInterval.count(), kMaxHeldEvents);
    }
    next_store_try_ = platform::SteadyNow() + kStoreRetryInterval;
    return;
  }
  if (store_tries_ == 1) return;
  // Every event this run holds that has no row yet is stored now: those waiting for their
  // back-off as not running, those queued as running (their upload is still to come).
  size_t stored = 0;
  for (auto it = held_.begin(); it != held_.end();) {
    const auto next = std::next(it);
    const RequestPtr request = *it;
    held_.erase(it);
    if (Record(request, false) && request->row_id != 0) ++stored;
    it = next;
  }
  for (const RequestPtr& request : pending_) {
    if (request->row_id == 0 && Record(request, true) && request->row_id != 0) ++stored;
  }
  QLOG("analytics event store opened at try {}: {} events kept in memory stored", store_tries_, stored);
}

void TransportMgr::Hold(const RequestPtr& request) {
  if (!store_wanted_) return;  // a run without a store drops what it cannot deliver
  if (held_.size() < kMaxHeldEvents) {
    held_.push_back(request);
    return;
  }
  ++lost_;
  QLOG_COUNTED("analytics event lost: the event store is not open and {} events already wait for it in memory",
               kMaxHeldEvents);
}

void TransportMgr::RunPostedTasks() {
  {
    std::lock_guard<std::mutex> lock(task_mutex_);
    taken_verdicts_.swap(posted_verdicts_);
  }
  for (const Verdict& verdict : taken_verdicts_) {
    try {
      if (verdict.success) {
        OnRequestSucceeded(verdict.request);
      } else {
        OnRequestFailed(verdict.request);
      }
    } catch (...) {
      DropEvent(verdict.request, "its upload's verdict could not be handled");
    }
  }
  taken_verdicts_.clear();
}

void TransportMgr::DropEvent(RequestPtr request, const char* stage) noexcept {
  const char* cause = HandledExceptionText();
  if (!request) return;
  try {
    QLOG("analytics event {} dropped: {} ({})", utils::LoggedEventCode(request->event_code), stage, cause);
  } catch (...) {
    // Not even the log line could be made; the event is dropped all the same.
  }
  RemoveInFlight(request);
  if (!storage_ || request->row_id == 0) return;
  try {
    storage_->DeleteRequest(request->row_id);
  } catch (...) {
    // The row stays; a later load gives it another chance.
  }
}

bool TransportMgr::StoreTimeOver() const {
  const int64_t ticks = store_give_up_at_.load();
  return ticks != 0 && platform::SteadyNow().time_since_epoch().count() >= ticks;
}

bool TransportMgr::Record(const RequestPtr& request, bool running) {
  // Past the end's wait the event is not tried: it is counted with what the end could not keep.
  if (!storage_ || StoreTimeOver()) return true;
  try {
    int64_t row_id = 0;
    request->row_id = storage_->RecordRequest(request, running, row_id) ? row_id : 0;
    return true;
  } catch (...) {
    DropEvent(request, "it could not be stored");
    return false;
  }
}

void TransportMgr::Run() {
  // The start does not wait for the store: it is opened (or its lock waited for) here.
  started_ = true;
  InitDB();
  const uint32_t workers = WorkerPool::Count();
  while (true) {
    RunPostedTasks();
    if (running_) {
      if (store_wanted_ && !storage_ && platform::SteadyNow() >= next_store_try_) OpenStore();
      AcceptIncoming();
      TopUpFromStorage();
    }
    while (!pending_.empty() && in_flight_.size() < workers) {
      in_flight_.splice(in_flight_.end(), pending_, pending_.begin());
      Dispatch(in_flight_.back());
    }
    if (running_) {
      platform::SleepMs(kPassInterval.count());
    } else {
      AcceptIncoming();
      if (pending_.empty() && in_flight_.empty()) {
        flushed_event_.Set();
        break;
      }
      // Verdicts arrive from the workers; look again almost at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (exiting_) break;
  }
  std::list<RequestPtr> left;
  {
    std::lock_guard<std::mutex> lock(incoming_mutex_);
    left.swap(incoming_);
  }
  KeepWhatIsLeft(std::move(left));
}

void TransportMgr::KeepWhatIsLeft(std::list<RequestPtr> left) {
  if (!store_wanted_) {
    held_.clear();
    return;
  }
  // A store let go since the last try is tried once more before anything counts as lost.
  if (!storage_ && !StoreTimeOver()) OpenStore();
  if (!storage_) {
    // Without a store, what was not delivered is gone with the process.
    lost_ += left.size() + held_.size() + pending_.size() + in_flight_.size();
    if (lost_ > 0) {
      QLOG("analytics: {} events lost: the event store could not be opened in this run ({} tries)", lost_,
           store_tries_);
    }
    held_.clear();
    return;
  }
  if (lost_ > 0) QLOG("analytics: {} events lost while the event store could not be opened", lost_);
  // What has no row yet is stored while the end's wait lasts; an upload still in flight is its
  // worker's and is only counted.
  uint64_t not_kept = 0;
  for (const RequestPtr& request : pending_) {
    if (request->row_id == 0) Record(request, false);
    if (request->row_id == 0) ++not_kept;
  }
  for (const RequestPtr& request : left) {
    Record(request, false);
    if (request->row_id == 0) ++not_kept;
  }
  for (const RequestPtr& request : in_flight_) {
    if (request->row_id == 0) ++not_kept;
  }
  if (not_kept > 0) {
    QLOG("analytics: {} events not kept for a later run: the event store did not take them (another process may "
         "hold it; the end waits for it at most {} s)",
         not_kept, kStoreEndWait.count());
  }
}

void TransportMgr::AcceptIncoming() {
  std::list<RequestPtr> taken;
  {
    std::lock_guard<std::mutex> lock(incoming_mutex_);
    taken.swap(incoming_);
  }
  // The list nodes move on as they are: queueing an event allocates nothing.
  for (auto it = taken.begin(); it != taken.end();) {
    const auto next = std::next(it);
    if (Record(*it, true)) pending_.splice(pending_.end(), taken, it);
    it = next;
  }
}

void TransportMgr::TopUpFromStorage() {
  if (!storage_) return;
  const auto now = platform::SteadyNow();
  if (!reload_clock_set_) {
    reload_clock_set_ = true;
    last_reload_ = now;
    return;
  }
  if (now - last_reload_ < kReloadInterval) return;
  last_reload_ = now;
  const size_t workers = WorkerPool::Count();
  const size_t room = workers > in_flight_.size() ? workers - in_flight_.size() : 0;
  if (pending_.size() < room) {
    std::list<RequestPtr> loaded;
    try {
      storage_->LoadPendingRequests(loaded);
    } catch (...) {
      // The load's transaction was rolled back: its rows come again with a later load.
      try {
        QLOG("analytics events could not be loaded from the event store ({})", HandledExceptionText());
      } catch (...) {
      }
      return;
    }
    pending_.splice(pending_.end(), loaded);
  }
}

void TransportMgr::Dispatch(const RequestPtr& request) {
  try {
    pool_.Post([this, request] { request->Run(*this); });
  } catch (...) {
    DropEvent(request, "it could not be handed to an upload worker");
  }
}

void TransportMgr::RemoveInFlight(const RequestPtr& request) {
  auto it = std::find(in_flight_.begin(), in_flight_.end(), request);
  if (it != in_flight_.end()) in_flight_.erase(it);
}

void TransportMgr::OnRequestSucceeded(const RequestPtr& request) {
  if (storage_ && request->row_id != 0) storage_->DeleteRequest(request->row_id);
  RemoveInFlight(request);
  utils::LogRequest("Request_Succeed", request->event_code, request->params, request->report_count);
}

void TransportMgr::OnRequestFailed(const RequestPtr& request) {
  // The installer's log says why the collector was not reached: the first time, and then how
  // often (a collector that is down fails every event of the run the same way).
  const CollectorAddress collector = CollectorAddress::FromSettings();
  QLOG_COUNTED("analytics upload to {}:{} failed: {}", HostForLog(collector.host),
               collector.port, request->failure.empty() ? std::string("no cause") : request->failure);
  request->params["report_count"] = std::to_string(request->report_count);
  request->BuildBody();
  // Logged before a new run is handed to a worker: from then on the worker owns the request.
  utils::LogRequest("Request_Failed", request->event_code, request->params, request->report_count);
  if (request->report_count < kImmediateRuns) {
    if (storage_) {
      // An event that came while the store could not be opened gets its row now.
      if (request->row_id == 0) {
        if (!Record(request, true)) return;
      } else {
        storage_->UpdateRequest(request);
      }
    }
    Dispatch(request);
  } else {
    RemoveInFlight(request);
    if (!storage_) {
      Hold(request);
    } else if (request->row_id == 0) {
      Record(request, false);
    } else {
      storage_->UpdateFailedRequest(request);
    }
  }
}
