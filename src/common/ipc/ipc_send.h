// The sending half of the IPC layer: one packet to the receiving channel of another client type,
// and queries that wait for an answer on a private response channel.
#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <system_error>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/ipc/ipc_packet.h"

// The payload of the stop-download query: {"channel_id": n}, or null without a channel id.
struct QueryStopDownload {
  std::optional<uint64_t> channel_id;
};
void to_json(nlohmann::json& j, const QueryStopDownload& q);

namespace ipc {

// Whether a receiver of that client type is present in that scope (its presence mutex exists);
// always true for the client types that are not probed.
bool IsClientIpcInited(ClientType type, bool global);

// Hands the packet to every connected receiver of the target's channel; true when one took it.
// Without a scope: Global when the target's Global presence mutex exists (or the target is not a
// probed type), else Local. Stamps the caller's packet with the send time.
bool Send(const IpcPacketPtr& packet, std::optional<bool> scope = std::nullopt);

struct QueryResult {
  int code = 0;  // 0 answered, 2 not sent, 3 no answer in time, 4 stopping
  nlohmann::json answer;
};

QueryResult QueryCore(ClientType to, QueryId query_id, const nlohmann::json& payload, uint64_t timeout_ms,
                      std::optional<bool> scope);

class IpcQuerier {
 public:
  // Runs the query on a task of its own; the future holds the answer (null is an answer) or
  // nothing. Waiting on or destroying the future blocks until the task has ended. A task that
  // cannot start (a task limit) is a query not sent: the future holds nothing at once.
  template <typename R = nlohmann::json, typename T = nlohmann::json>
  static std::future<std::optional<R>> Query(ClientType to, QueryId query_id, T payload, uint64_t timeout_ms,
                                             std::optional<bool> scope = std::nullopt) {
    try {
      return std::async(std::launch::async, [to, query_id, payload = std::move(payload), timeout_ms, scope]() {
        return QueryTask<R, T>(to, query_id, payload, timeout_ms, scope);
      });
    } catch (const std::system_error&) {
      std::promise<std::optional<R>> none;
      none.set_value(std::nullopt);
      return none.get_future();
    }
  }

  template <typename R, typename T>
  static std::optional<R> QueryTask(ClientType to, QueryId query_id, const T& payload, uint64_t timeout_ms,
                                    std::optional<bool> scope) {
    try {
      nlohmann::json data = payload;
      QueryResult result = QueryCore(to, query_id, data, timeout_ms, scope);
      if (result.code != 0) return std::nullopt;
      if constexpr (std::is_same_v<R, nlohmann::json>) {
        return result.answer;
      } else {
        return result.answer.template get<R>();
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
};

}  // namespace ipc
