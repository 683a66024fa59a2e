// The process-wide IPC state: the own client type, the receiving channel and its loop, the
// presence mutex that tells other processes this client listens, the message-handler and
// query-responder registries, the statistics and the orderly stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/ipc/dispatch_pool.h"
#include "common/ipc/ipc_packet.h"
#include "common/ipc/ipc_stats.h"

namespace platform {
class IpcChannel;
class NamedMutex;
}  // namespace platform

namespace ipc {

// One connection of the channel kit; destroying it disconnects and frees the channel (and, for a
// private channel, removes its folder).
class ChannelHolder {
 public:
  ChannelHolder(const std::string& name, bool global, bool receiver, bool private_channel = false);
  ~ChannelHolder();
  ChannelHolder(const ChannelHolder&) = delete;
  ChannelHolder& operator=(const ChannelHolder&) = delete;

  platform::IpcChannel* channel() const { return channel_.get(); }
  bool global() const { return global_; }
  bool has_name() const { return has_name_; }
  bool connected() const { return connected_; }

 private:
  std::unique_ptr<platform::IpcChannel> channel_;
  bool global_ = false;
  bool has_name_ = false;
  bool connected_ = false;
  bool private_ = false;
};

class IpcMsgHandler {
 public:
  using Handler = std::function<bool(IpcPacketPtr)>;
  struct Entry {
    int msg_id = 0;
    Handler handler;
  };
  // The first registration of an id wins: true when added.
  bool Register(int msg_id, Handler handler);
  // Filters and routes one received packet: the work that runs its handler (or the query
  // answer), or nothing when it is dropped.
  std::function<void()> Route(IpcPacketPtr packet);
  // Route, with the work handed to the dispatch pool.
  void Handle(IpcPacketPtr packet);

 private:
  std::mutex mutex_;
  std::map<int, Entry> entries_;
};

class IpcQueryResponser {
 public:
  using Handler = std::function<nlohmann::json(const nlohmann::json&)>;
  struct Entry {
    int query_id = 0;
    Handler handler;
  };
  bool Register(int query_id, Handler handler);
  std::function<void()> Route(IpcPacketPtr packet);
  // Runs on the answering thread: calls the responder and sends its answer back.
  static void Answer(const Entry& entry, IpcPacketPtr packet, const QueryData& query);

 private:
  std::mutex mutex_;
  std::map<int, Entry> entries_;
};

// The receiving loop. It runs in turns on the dispatch pool's threads: the thread that receives
// a packet with a handler first hands the receiving over to another ready thread of the pool and
// then runs the handler itself, so receiving never waits for a handler, and the handler starts
// without a thread wake-up on its path. When no pool thread is free within kDispatchWait the
// packet is dropped and the same thread goes on receiving.
class IpcReceiver {
 public:
  IpcReceiver() = default;
  // Waits for every turn to end, then disconnects and frees the channel.
  ~IpcReceiver();
  void Start();
  // Wakes the loop so it sees the stop flag at once.
  void Wake();
  // Waits up to `timeout` until no turn runs or waits to run; true when none does.
  bool WaitEnded(std::chrono::milliseconds timeout);

 private:
  void Turn();
  bool HandOver();
  void TurnEnded();

  std::unique_ptr<ChannelHolder> channel_;
  std::mutex mutex_;
  std::condition_variable ended_cv_;
  size_t turns_ = 0;  // submitted or running turns
};

// True when one of the filters drops the packet (other client, other process, own packet).
bool Filtered(const IpcPacketPtr& packet);

class IpcManager {
 public:
  static IpcManager& Instance();

  // Starts receiving as `own`: its body runs once per process.
  void Init(ClientType own);
  void Init(int32_t own) { Init(static_cast<ClientType>(own)); }
  // Stops receiving, releases the presence mutex and saves the statistics: once per process.
  void Shutdown();

  ClientType own_client_type() const { return own_.load(); }
  bool stopping() const { return stop_.load(); }
  const std::atomic<bool>& stop_flag() const { return stop_; }

  IpcMsgHandler& msg_handler() { return *msg_handler_; }
  IpcQueryResponser& query_responser() { return *query_responser_; }
  IpcQualityMonitor& quality_monitor() { return *quality_monitor_; }
  DispatchPool& dispatch_pool() { return *dispatch_pool_; }

  // How long the receive loop waits for a free handler thread before it drops a packet.
  static constexpr std::chrono::milliseconds kDispatchWait{1000};
  // Handlers in flight at most; the pool has one more thread for the receiving turn.
  static constexpr size_t kMaxHandlers = 32;

 private:
  IpcManager();

  std::atomic<ClientType> own_{ClientType::Unknown};
  std::atomic<bool> stop_{false};
  std::once_flag init_once_;
  std::once_flag shutdown_once_;
  std::mutex state_mutex_;
  std::unique_ptr<platform::NamedMutex> presence_mutex_;
  std::shared_ptr<IpcMsgHandler> msg_handler_;
  std::shared_ptr<IpcQueryResponser> query_responser_;
  std::unique_ptr<IpcReceiver> receiver_;
  std::shared_ptr<IpcQualityMonitor> quality_monitor_;
  std::unique_ptr<DispatchPool> dispatch_pool_;
};

}  // namespace ipc
