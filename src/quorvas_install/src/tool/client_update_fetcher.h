// The component-list request: asks the backend ("/v3/zidaz_client_update") which components make
// up the product for this machine and channel. Up to 15 libcurl POSTs 2000 ms apart, then one
// WinHTTP POST, the whole series within one deadline on the injectable clock (setting
// "/http/component_list_deadline_ms", default 180000): a try never runs past it, and once it has
// passed no further try starts. The answer's "data" becomes a data::ClientUpdateInfo. The outcome
// goes to the configuration's exit_code and detail codes:
//   104  the request body cannot be built (a text that is not valid UTF-8 is no such cause: its
//        bad bytes are sent replaced by U+FFFD)
//     1  every libcurl try and the WinHTTP POST failed (details 0/1 curl, 2/3 WinHTTP), or the
//        deadline passed before the WinHTTP POST (details 2/3 unchanged)
//     6  the answer is not JSON, its "code" is not 0, its "data" does not read as a list (a
//        component name that is no plain file name included) or the list is empty
//   102  `stop_requested` answered true before a try (each try is asked first, after the wait
//        that follows the failed try before it); the tries made are logged with their count
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/data/client_update_info.h"
#include "common/probe/env_info.h"

class GlobalConfig;

inline constexpr const char* kClientUpdatePath = "/v3/zidaz_client_update";

struct ClientUpdateRequest {
  std::string guid;             // the machine's device id
  int32_t scene = 2;
  uint32_t supply_channel = 0;  // low 32 bits of the install config's channel id
  int32_t oem_type = 0;
  EnvInfo env_info;

  // {"env_info","guid","oem_type","scene","supply_channel"}
  nlohmann::json ToJson() const;
};

// The request record for this run: device id, the channel of the install config (2000 when it
// has none), CollectEnvInfo (run here, once per request).
ClientUpdateRequest MakeClientUpdateRequest(const GlobalConfig& config);
// The endpoint URL: the test host when the product key's "api_debug_mode" is 1, else production.
std::string ClientUpdateUrl();

// Asked before each try of the series: true ends it (exit code 102). Empty: never.
using StopRequested = std::function<bool()>;

// The whole request for this run on the process-wide configuration. Blocks the calling thread;
// empty on any failure, with exit_code set.
std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo(const StopRequested& stop_requested = {});
// The same for a given record and URL, reporting into `config`.
std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo(const ClientUpdateRequest& request,
                                                              const std::string& url, GlobalConfig& config,
                                                              const StopRequested& stop_requested = {});
