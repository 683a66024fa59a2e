#include "tool/client_update_fetcher.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "common/util/http.h"
#include "common/util/logger.h"
#include "common/util/process_util.h"
#include "common/util/product_env.h"
#include "global_config.h"
#include "common/data/config_table.h"
#include "platform/base/bounded_json.h"
#include "platform/base/clock.h"
#include "platform/files/root.h"
#include "platform/files/settings.h"
#include "platform/net/tls.h"

namespace {

constexpr int kCurlTries = 15;
constexpr int kCurlIntervalMs = 2000;
constexpr uint64_t kDefaultChannelId = 2000;
// The whole series (the libcurl tries, the waits between them and the WinHTTP try) ends at this
// deadline, setting "/http/component_list_deadline_ms": a backend that answers slowly or trickles
// costs the user a few minutes at most, while tries that fail fast all still run.
constexpr int64_t kDefaultSeriesDeadlineMs = 180000;

// The machine's device id (VantorClient::VantorDeviceId), through the getter the start-up
// registers for the stores.
std::string DeviceIdText() { return config_table::DeviceId(); }

}  // namespace

nlohmann::json ClientUpdateRequest::ToJson() const {
  nlohmann::json j = nlohmann::json::object();
  j["guid"] = guid;
  j["scene"] = scene;
  j["supply_channel"] = supply_channel;
  j["oem_type"] = oem_type;
  j["env_info"] = env_info;
  return j;
}

ClientUpdateRequest MakeClientUpdateRequest(const GlobalConfig& config) {
  ClientUpdateRequest request;
  request.guid = DeviceIdText();
  request.scene = 2;
  request.supply_channel =
      static_cast<uint32_t>(config.install_config.channel_id.value_or(kDefaultChannelId));
  request.oem_type = 0;
  request.env_info = CollectEnvInfo();
  return request;
}

std::string ClientUpdateUrl() {
  return http::BackendBaseUrl(MultiInst::IsApiDebugMode()) + kClientUpdatePath;
}

std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo(const StopRequested& stop_requested) {
  GlobalConfig& config = GlobalConfig::Instance();
  return RequestClientUpdateInfo(MakeClientUpdateRequest(config), ClientUpdateUrl(), config, stop_requested);
}

std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo(const ClientUpdateRequest& request,
                                                              const std::string& url, GlobalConfig& config,
                                                              const StopRequested& stop_requested) {
  std::string body;
  try {
    // A machine fact that is not valid UTF-8 (a CPU brand of raw bytes) must not stop the
    // request: its bad bytes go out replaced, as in every other request that carries the facts.
    body = request.ToJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    QLOG("post data json dump fail, message: {}", e.what());
    config.exit_code = kExitSerializeFailed;
    return std::nullopt;
  }

  // The series' time runs on the injectable clock; each try gets its own deadline, never past
  // what is left of the series.
  const int64_t series_ms =
      platform::WholeSetting("/http/component_list_deadline_ms").value_or(kDefaultSeriesDeadlineMs);
  const int64_t try_ms = platform::GetTransportLimits().total_timeout_ms;
  const auto series_start = platform::SteadyNow();
  const auto left_ms = [&] {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(platform::SteadyNow() - series_start);
    return series_ms - spent.count();
  };

  http::Response response;
  // Only a failed try is logged, and a failure that repeats is logged once with its count.
  RepeatedLog failed_tries;
  bool posted = false;
  // A stop is obeyed before each try (the libcurl ones and the WinHTTP one); it stays asked for.
  const auto stop_now = [&stop_requested] { return stop_requested && stop_requested(); };
  for (int attempt = 1; attempt <= kCurlTries && !posted; ++attempt) {
    const int64_t left = left_ms();
    if (left <= 0) break;
    if (stop_now()) break;
    response = http::CurlPost(url, body, std::min(try_ms, left));
    posted = !http::FailedJson(response);
    if (posted) break;
    failed_tries.Log("retry update api, http code: {} error code: {}", response.http_code, response.error_code);
    // The wait follows every failed try, the last one included, but never past the deadline.
    platform::SleepMs(static_cast<uint64_t>(std::clamp<int64_t>(left_ms(), 0, kCurlIntervalMs)));
  }
  failed_tries.Flush();

  if (!posted && stop_now()) {
    QLOG("the component list request was stopped");
    config.exit_code = kExitCancelled;
    return std::nullopt;
  }
  if (!posted) {
    config.exit_code = kExitClientUpdateFailed;
    config.detail_code_0 = response.http_code;
    config.detail_code_1 = response.error_code;
    QLOG("curl post error, httpcode {}, errorcode {}", response.http_code, response.error_code);
    const int64_t left = left_ms();
    if (left <= 0) {
      QLOG("the component list request gave up: no answer within {} ms", series_ms);
      return std::nullopt;
    }
    response = http::WinHttpPost(url, body, "", std::min(try_ms, left));
    if (http::FailedJson(response)) {
      config.detail_code_2 = response.http_code;
      config.detail_code_3 = response.error_code;
      QLOG("winhttp post error, httpcode {}, errorcode {}", response.http_code,
           response.error_code);
      return std::nullopt;
    }
    config.exit_code = kExitSuccess;
    config.detail_code_0 = 0;
    config.detail_code_1 = 0;
  }

  data::ClientUpdateInfo info;
  try {
    const nlohmann::json answer = platform::ParseOutsideJson(response.body);
    nlohmann::json code;  // null: a missing "code" or a null answer
    if (answer.is_object()) {
      if (answer.contains("code")) code = answer["code"];
    } else if (!answer.is_null()) {
      code = answer.at("code");  // throws: the answer is neither an object nor null
    }
    if (!code.is_number() || code != 0) {
      config.exit_code = kExitInvalidComponentList;
      return std::nullopt;
    }
    info = answer.at("data").get<data::ClientUpdateInfo>();
  } catch (const std::exception& e) {
    QLOG("json parse fail, {}", e.what());
    config.exit_code = kExitInvalidComponentList;
    return std::nullopt;
  }
  if (info.components.empty()) {
    config.exit_code = kExitInvalidComponentList;
    return std::nullopt;
  }
  return info;
}
