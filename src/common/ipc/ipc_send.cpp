#include "common/ipc/ipc_send.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "common/ipc/ipc_manager.h"
#include "common/util/logger.h"
#include "common/util/win_util.h"
#include "platform/ipc/ipc_channel.h"
#include "platform/ipc/named_mutex.h"
#include "platform/base/clock.h"
#include "platform/base/deadline.h"
#include "platform/base/win32_error.h"

void to_json(nlohmann::json& j, const QueryStopDownload& q) {
  if (q.channel_id) {
    j = nlohmann::json{{"channel_id", *q.channel_id}};
  } else {
    j = nullptr;
  }
}

namespace ipc {

namespace {

constexpr uint64_t kQuerySliceMs = 1000;

bool IsProbedType(ClientType type) {
  switch (type) {
    case ClientType::AppStore:
    case ClientType::Emulator:
    case ClientType::Service:
    case ClientType::Assistant:
    case ClientType::AiAssistant:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsClientIpcInited(ClientType type, bool global) {
  if (!IsProbedType(type)) return true;
  uint32_t error = 0;
  platform::NamedMutexFailure failure;
  const std::string name = InitedMutexName(type, global);
  const bool inited = platform::NamedMutex::Open(name, &error, &failure) != nullptr;
  if (!inited && error == platform::kErrorTimeout) QLOG("ipc presence mutex {} lock wait timed out", name);
  // Why a peer is not taken as there (what another user placed or holds at the name) is said once
  // and counted, not written on every send.
  if (!inited) {
    for (const std::string* text : {&failure.cause, &failure.notes}) {
      if (!text->empty()) QLOG_COUNTED("ipc presence mutex {}: {}", name, *text);
    }
  }
  return inited;
}

bool Send(const IpcPacketPtr& packet, std::optional<bool> scope) {
  if (!packet) return false;
  const std::string name = ClientTypeName(packet->to);
  if (name == "UNKNOWN") return false;
  IpcManager& manager = IpcManager::Instance();
  if (manager.stopping()) return false;
  const bool global = scope ? *scope : IsClientIpcInited(packet->to, true);
  if (!IsClientIpcInited(packet->to, global)) return false;
  ChannelHolder holder(name, global, false);
  packet->send_time_us = NowMicros();
  std::string text = PacketWireText(*packet);
  const bool sent = holder.channel() && holder.channel()->Send(text, 0);
  manager.quality_monitor().CountSend(*packet, sent);
  return sent;
}

QueryResult QueryCore(ClientType to, QueryId query_id, const nlohmann::json& payload, uint64_t timeout_ms,
                      std::optional<bool> scope) {
  IpcManager& manager = IpcManager::Instance();
  nlohmann::json data = MakeQueryData(query_id, payload);
  auto packet = std::make_shared<IpcPacket>(manager.own_client_type(), to, kQueryMsgId, data, false);
  packet->response_channel = ResponseChannelName();
  packet->uac = win_util::IsElevated();
  if (manager.stopping()) return QueryResult{4, nullptr};
  // Listening before the query goes out, so an early answer is not lost.
  ChannelHolder response(*packet->response_channel, *packet->uac, true, true);
  if (!Send(packet, scope)) return QueryResult{2, nullptr};
  // On the steady clock: a wall clock stepped back while the peer stays silent must not hold the
  // query past its time-out.
  const auto deadline = platform::DeadlineAfter(
      platform::SteadyNow(), static_cast<int64_t>(std::min<uint64_t>(timeout_ms, INT64_MAX)));
  platform::IpcChannel* channel = response.channel();
  for (;;) {
    std::optional<platform::IpcChannel::Message> message;
    if (channel) message = channel->Receive(kQuerySliceMs);
    if (manager.stopping()) return QueryResult{4, nullptr};
    if (message && !message->data.empty()) {
      std::optional<nlohmann::json> answer = ParseAnswer(MessageText(message->data.data(), message->data.size()));
      if (answer) return QueryResult{0, std::move(*answer)};
      // Not an answer: dropped. The time-out still holds, so a stream of such messages cannot
      // keep the query waiting.
    }
    if (platform::SteadyNow() > deadline) return QueryResult{3, nullptr};
  }
}

}  // namespace ipc
