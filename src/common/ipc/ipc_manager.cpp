/*
 * Runs the process's IPC endpoint: a receiver owns the channel named after the process's own
 * client type and takes turns on pool threads. Each turn receives with a time-out, parses a
 * packet, counts it and routes it. When a packet yields work, the turn hands reception to a fresh
 * pool task and runs the work itself. Packets carrying a response channel go to the query
 * responser, which answers on that channel; other packets go to handlers registered by message id,
 * after filters on target type, pid and self-sending. Init starts the receiver before creating the
 * presence mutex, and Shutdown sets the stop flag, wakes and waits for the receiver, releases the
 * mutex and saves the stats.
 */
#include "common/ipc/ipc_manager.h"

#include <unistd.h>

#include <chrono>

#include "common/util/logger.h"
#include "common/util/win_util.h"
#include "platform/ipc/ipc_channel.h"
#include "platform/ipc/named_mutex.h"
#include "platform/process/process.h"

namespace ipc {

namespace {

// Bounds each blocking receive, so a turn checks stopping() at least this often even when nothing
// arrives.
constexpr uint64_t kReceiveTimeoutMs = 2000;
// How long Shutdown waits for receiving turns to end before it destroys the receiver anyway.
constexpr auto kShutdownWait = std::chrono::milliseconds(4000);

uint64_t OwnPid() { return platform::CurrentProcessId(); }

using Filter = std::function<std::optional<std::string>(const IpcPacketPtr&)>;

// The vector is heap-allocated and never freed, so filters stay usable on threads that run during
// process exit. Each filter returns a reason to drop a packet, or nullopt to let it pass.
const std::vector<Filter>& Filters() {
  static const std::vector<Filter>* filters = new std::vector<Filter>{
      [](const IpcPacketPtr& p) -> std::optional<std::string> {
        if (p->to != IpcManager::Instance().own_client_type()) return "Target client not matched.";
        return std::nullopt;
      },
      [](const IpcPacketPtr& p) -> std::optional<std::string> {
        // A packet without a target pid is dropped; pid 0 addresses every process of the target
        // type.
        if (!p->to_process_id || (*p->to_process_id != 0 && *p->to_process_id != OwnPid())) {
          return "Target pid not matched.";
        }
        return std::nullopt;
      },
      [](const IpcPacketPtr& p) -> std::optional<std::string> {
        // A packet sent by this process is dropped unless it asks for self-handling; a missing
        // sender pid counts as 0.
        const bool handle_self = p->handle_self_ipc.value_or(false);
        if (!handle_self && p->from_process_id.value_or(0) == OwnPid()) return "Skip self ipc message.";
        return std::nullopt;
      },
  };
  return *filters;
}

}  // namespace

// ---- ChannelHolder ----

ChannelHolder::ChannelHolder(const std::string& name, bool global, bool receiver, bool private_channel)
    : global_(global), has_name_(!name.empty()), private_(private_channel) {
  // An empty name leaves no channel, and channel() is then null for callers.
  if (!has_name_) return;
  channel_ = std::make_unique<platform::IpcChannel>(name, global);
  connected_ = receiver ? channel_->ConnectReceiver() : channel_->ConnectSender();
  // A shared folder held by another user is passed over (or nothing could be used): say which and why.
  if (receiver && !channel_->place_note().empty()) QLOG("ipc channel {}: {}", name, channel_->place_note());
}

ChannelHolder::~ChannelHolder() {
  if (!channel_) return;
  // Only a private channel removes its folder; a shared one only disconnects.
  if (private_) {
    channel_->DisconnectAndRemoveFolder();
  } else {
    channel_->Disconnect();
  }
}

// ---- filters ----

bool Filtered(const IpcPacketPtr& packet) {
  // The first filter that gives a reason drops the packet.
  for (const Filter& f : Filters()) {
    if (f(packet)) return true;  // the reason is not passed on
  }
  return false;
}

// ---- IpcMsgHandler ----

bool IpcMsgHandler::Register(int msg_id, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // try_emplace keeps the first handler for an id; a duplicate registration returns false and
  // changes nothing.
  return entries_.try_emplace(msg_id, Entry{msg_id, std::move(handler)}).second;
}

std::function<void()> IpcMsgHandler::Route(IpcPacketPtr packet) {
  // Returns null when there is nothing to run: a null packet, a filtered packet, an unknown id or
  // an empty handler.
  if (!packet || Filtered(packet)) return nullptr;
  IpcManager& manager = IpcManager::Instance();
  // Any non-empty response channel marks the packet as a query, whatever its msg_id.
  if (packet->response_channel && !packet->response_channel->empty()) {
    return manager.query_responser().Route(std::move(packet));
  }
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(packet->msg_id);
    if (it == entries_.end() || !it->second.handler) return nullptr;
    handler = it->second.handler;
  }
  // The handler is copied out under the lock, so it runs later without the lock held.
  return [handler = std::move(handler), packet]() { handler(packet); };
}

void IpcMsgHandler::Handle(IpcPacketPtr packet) {
  std::function<void()> work = Route(std::move(packet));
  if (!work) return;
  IpcManager& manager = IpcManager::Instance();
  // When the pool stays full past kDispatchWait or stop is set, Submit fails and the packet is
  // dropped.
  manager.dispatch_pool().Submit(std::move(work), IpcManager::kDispatchWait, &manager.stop_flag());
}

// ---- IpcQueryResponser ----

bool IpcQueryResponser::Register(int query_id, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.try_emplace(query_id, Entry{query_id, std::move(handler)}).second;
}

std::function<void()> IpcQueryResponser::Route(IpcPacketPtr packet) {
  QueryData query;
  try {
    // Unparsable query data, like an unknown query id, yields no answer.
    query = ParseQueryData(packet->data);
  } catch (const nlohmann::json::exception&) {
    return nullptr;  // no answer: the querier runs into its time-out
  }
  Entry entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(query.query_id);
    if (it == entries_.end() || !it->second.handler) return nullptr;
    entry = it->second;
  }
  return [entry = std::move(entry), packet, query = std::move(query)]() { Answer(entry, packet, query); };
}

void IpcQueryResponser::Answer(const Entry& entry, IpcPacketPtr packet, const QueryData& query) {
  // A missing uac field selects the global scope.
  const bool scope = packet->uac.value_or(true);
  // Connects as a sender to the querier's channel; an empty channel name leaves the holder without
  // a channel.
  ChannelHolder holder(packet->response_channel.value_or(""), scope, false);
  // Checked after connecting, so no handler runs once shutdown has begun.
  if (IpcManager::Instance().stopping()) return;
  nlohmann::json answer = entry.handler(query.data);
  // The replace handler substitutes invalid UTF-8 instead of throwing, and the trailing NUL
  // terminates the text for the querier.
  std::string text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text.push_back('\0');
  if (holder.channel()) holder.channel()->Send(text, 0);
}

// ---- IpcReceiver ----

IpcReceiver::~IpcReceiver() {
  // Interrupts a blocking receive, then waits for every turn to finish before the channel is
  // destroyed.
  Wake();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ended_cv_.wait(lock, [&] { return turns_ == 0; });
  }
  channel_.reset();
}

void IpcReceiver::Start() {
  IpcManager& manager = IpcManager::Instance();
  const std::string name = ClientTypeName(manager.own_client_type());
  // A process whose client type has no name gets no channel and no turn.
  if (name == "UNKNOWN") return;
  // Elevated processes use the global channel scope.
  const bool scope = win_util::IsElevated();
  channel_ = std::make_unique<ChannelHolder>(name, scope, true);
  if (!HandOver()) QLOG("ipc receiver for {} not started: no thread", name);
}

void IpcReceiver::Wake() {
  if (channel_ && channel_->channel()) channel_->channel()->Interrupt();
}

bool IpcReceiver::WaitEnded(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return ended_cv_.wait_for(lock, timeout, [&] { return turns_ == 0; });
}

bool IpcReceiver::HandOver() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before Submit, so the destructor and WaitEnded also wait for a turn that is queued
    // but not yet running.
    ++turns_;
  }
  IpcManager& manager = IpcManager::Instance();
  if (manager.dispatch_pool().Submit([this] { Turn(); }, IpcManager::kDispatchWait, &manager.stop_flag())) {
    return true;
  }
  // Undoes the count when the pool refused the turn.
  TurnEnded();
  return false;
}

void IpcReceiver::TurnEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--turns_ == 0) ended_cv_.notify_all();
}

void IpcReceiver::Turn() {
  IpcManager& manager = IpcManager::Instance();
  platform::IpcChannel* channel = channel_ ? channel_->channel() : nullptr;
  std::function<void()> work;
  while (channel) {
    std::optional<platform::IpcChannel::Message> message = channel->Receive(kReceiveTimeoutMs);
    // Checked right after each receive, so Shutdown's wake makes the turn leave within one
    // receive.
    if (manager.stopping()) break;  // a message taken by this last receive is dropped unread
    if (!message || message->data.empty()) continue;
    try {
      std::string_view text = MessageText(message->data.data(), message->data.size());
      IpcPacket packet = ParsePacket(text);
      // A packet without a send time counts with a latency of 0.
      const int64_t latency = packet.send_time_us ? LatencyMicros(NowMicros(), *packet.send_time_us) : 0;
      manager.quality_monitor().CountRecv(packet, latency);
      work = manager.msg_handler().Route(std::make_shared<IpcPacket>(std::move(packet)));
    } catch (const std::exception&) {
      work = nullptr;  // not a packet: dropped
    }
    if (!work) continue;
    // Another thread receives from here on; without one the packet is dropped.
    if (HandOver()) break;
    work = nullptr;
  }
  TurnEnded();
  // The channel may be gone from here on (the receiver waits only for the turn count).
  if (work) work();
}

// ---- IpcManager ----

IpcManager::IpcManager()
    : msg_handler_(std::make_shared<IpcMsgHandler>()),
      query_responser_(std::make_shared<IpcQueryResponser>()),
      quality_monitor_(std::make_shared<IpcQualityMonitor>()),
      dispatch_pool_(std::make_unique<DispatchPool>(kMaxHandlers + 1)) {}

IpcManager& IpcManager::Instance() {
  // Never destroyed: detached handler threads may still use it while the process exits.
  static IpcManager* manager = new IpcManager();
  return *manager;
}

void IpcManager::Init(ClientType own) {
  // Only the first call has any effect; later calls with another client type are ignored.
  std::call_once(init_once_, [&] {
    own_.store(own);
    stop_.store(false);
    auto receiver = std::make_unique<IpcReceiver>();
    IpcReceiver* started = receiver.get();
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      // Stored under state_mutex_ before Start, so a concurrent Shutdown can find and stop it.
      receiver_ = std::move(receiver);
    }
    started->Start();
    // Only now that the channel listens does the presence mutex tell senders about it.
    bool existed = false;
    uint32_t error = 0;
    platform::NamedMutexFailure failure;
    const std::string name = InitedMutexName(own, win_util::IsElevated());
    // Failure to create the mutex is only logged; IPC keeps running without it.
    auto mutex = platform::NamedMutex::Create(name, true, &existed, &error, &failure);
    if (!mutex) QLOG("ipc presence mutex {} not created, error {}: {}", name, error, failure.cause);
    if (!failure.notes.empty()) QLOG("ipc presence mutex {}: {}", name, failure.notes);
    std::lock_guard<std::mutex> lock(state_mutex_);
    presence_mutex_ = std::move(mutex);
  });
}

void IpcManager::Shutdown() {
  std::call_once(shutdown_once_, [&] {
    // Set first, so turns and answers that see it stop before the receiver is woken.
    stop_.store(true);
    std::unique_ptr<IpcReceiver> receiver;
    std::unique_ptr<platform::NamedMutex> presence;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      receiver = std::move(receiver_);
      presence = std::move(presence_mutex_);
    }
    if (receiver) {
      receiver->Wake();
      // The wait's result is ignored: the reset that follows is the receiver's destructor, which
      // waits again, without a limit.
      receiver->WaitEnded(kShutdownWait);
      receiver.reset();
    }
    if (presence) {
      // Unlocked only when this process owns it.
      if (presence->owned()) presence->Unlock();
      presence.reset();
    }
    // Stats are saved last, after reception has stopped.
    quality_monitor_->SaveSendStats();
    quality_monitor_->SaveRecvStats();
  });
}

}  // namespace ipc
