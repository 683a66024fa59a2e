#include "report/transport_mgr.h"

#include <algorithm>

#include "platform/clock.h"
#include "report/request.h"
#include "report/storage.h"
#include "report/utils/log/log.h"

namespace {

constexpr std::chrono::milliseconds kPassInterval{300};
constexpr std::chrono::seconds kReloadInterval{5};
constexpr uint32_t kImmediateRuns = 3;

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
  for (uint32_t i = 0; i < Count(); ++i) threads_.emplace_back(&WorkerPool::WorkerMain, this);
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
    if (PopTask(task) && started_) task();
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
  thread_ = std::thread(&TransportMgr::Run, this);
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
  running_ = false;
  if (thread_.joinable()) {
    const int32_t timeout = std::max<int32_t>(0, StoredVantorConfig().flush_timeout_ms);
    flushed_event_.Wait(std::chrono::milliseconds(timeout));
  }
  exiting_ = true;
  if (thread_.joinable()) thread_.join();
  pool_.Stop();
  stopped_ = true;
}

void TransportMgr::ResetForTesting() {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  if (!stopped_) return;
  started_ = running_ = exiting_ = stopped_ = false;
  flushed_event_.Reset();
  {
    std::lock_guard<std::mutex> tasks(task_mutex_);
    posted_tasks_.clear();
  }
  {
    std::lock_guard<std::mutex> incoming(incoming_mutex_);
    incoming_.clear();
  }
  pending_.clear();
  in_flight_.clear();
  storage_.reset();
  reload_clock_set_ = false;
}

void TransportMgr::AddRequest(RequestPtr request) {
  std::lock_guard<std::mutex> lock(incoming_mutex_);
  incoming_.push_back(std::move(request));
}

void TransportMgr::PostSuccess(RequestPtr request) {
  std::lock_guard<std::mutex> lock(task_mutex_);
  posted_tasks_.push_back([this, request = std::move(request)] { OnRequestSucceeded(request); });
}

void TransportMgr::PostFailure(RequestPtr request) {
  std::lock_guard<std::mutex> lock(task_mutex_);
  posted_tasks_.push_back([this, request = std::move(request)] { OnRequestFailed(request); });
}

void TransportMgr::InitDB() {
  const VantorConfig& config = StoredVantorConfig();
  if (!config.enable_storage) return;
  auto storage = std::make_shared<RequestStorage>();
  if (storage->Init(config.db_path, config)) {
    storage_ = std::move(storage);
  } else {
    VLOG_FN(3, "TransportMgr::InitDB") << "Storage init failed";
  }
}

void TransportMgr::RunPostedTasks() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(task_mutex_);
    tasks.swap(posted_tasks_);
  }
  for (auto& task : tasks) task();
}

void TransportMgr::Run() {
  InitDB();
  started_ = true;
  const uint32_t workers = WorkerPool::Count();
  while (true) {
    RunPostedTasks();
    if (running_) {
      AcceptIncoming();
      TopUpFromStorage();
    }
    while (!pending_.empty() && in_flight_.size() < workers) {
      RequestPtr request = pending_.front();
      pending_.pop_front();
      in_flight_.push_back(request);
      Dispatch(request);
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
  if (storage_) {
    for (const auto& request : left) {
      int64_t row_id = 0;
      if (storage_->RecordRequest(request, false, row_id)) request->row_id = row_id;
    }
  }
}

void TransportMgr::AcceptIncoming() {
  std::list<RequestPtr> taken;
  {
    std::lock_guard<std::mutex> lock(incoming_mutex_);
    taken.swap(incoming_);
  }
  for (auto& request : taken) {
    if (storage_) {
      int64_t row_id = 0;
      request->row_id = storage_->RecordRequest(request, true, row_id) ? row_id : 0;
    }
    pending_.push_back(std::move(request));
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
    storage_->LoadPendingRequests(loaded);
    pending_.splice(pending_.end(), loaded);
  }
}

void TransportMgr::Dispatch(const RequestPtr& request) {
  pool_.Post([this, request] { request->Run(*this); });
}

void TransportMgr::RemoveInFlight(const RequestPtr& request) {
  auto it = std::find(in_flight_.begin(), in_flight_.end(), request);
  if (it != in_flight_.end()) in_flight_.erase(it);
}

void TransportMgr::OnRequestSucceeded(const RequestPtr& request) {
  if (storage_) storage_->DeleteRequest(request->row_id);
  RemoveInFlight(request);
  utils::LogRequest("Request_Succeed", request->event_code, request->params, request->report_count);
}

void TransportMgr::OnRequestFailed(const RequestPtr& request) {
  request->params["report_count"] = std::to_string(request->report_count);
  request->BuildBody();
  // Logged before a new run is handed to a worker: from then on the worker owns the request.
  utils::LogRequest("Request_Failed", request->event_code, request->params, request->report_count);
  if (request->report_count < kImmediateRuns) {
    if (storage_) storage_->UpdateRequest(request);
    Dispatch(request);
  } else {
    RemoveInFlight(request);
    if (storage_) storage_->UpdateFailedRequest(request);
  }
}
