#include "tool/client_update_fetcher.h"

#include <exception>
#include <utility>

#include "common/util/http.h"
#include "common/util/logger.h"
#include "common/util/process_util.h"
#include "common/util/product_env.h"
#include "global_config.h"
#include "common/data/config_table.h"
#include "platform/bounded_json.h"

namespace {

constexpr int kCurlTries = 15;
constexpr int kCurlIntervalMs = 2000;
constexpr uint64_t kDefaultChannelId = 2000;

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

std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo() {
  GlobalConfig& config = GlobalConfig::Instance();
  return RequestClientUpdateInfo(MakeClientUpdateRequest(config), ClientUpdateUrl(), config);
}

std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo(const ClientUpdateRequest& request,
                                                              const std::string& url,
                                                              GlobalConfig& config) {
  std::string body;
  try {
    body = request.ToJson().dump();
  } catch (const std::exception& e) {
    QLOG("post data json dump fail, message: {}", e.what());
    config.exit_code = kExitSerializeFailed;
    return std::nullopt;
  }

  http::Response response;
  // Only a failed try is logged, and a failure that repeats is logged once with its count.
  RepeatedLog failed_tries;
  const bool posted = RetryWithInterval(
      [&] {
        response = http::CurlPost(url, body);
        if (!http::FailedJson(response)) return true;
        failed_tries.Log("retry update api, http code: {} error code: {}", response.http_code,
                         response.error_code);
        return false;
      },
      kCurlTries, kCurlIntervalMs);
  failed_tries.Flush();

  if (!posted) {
    config.exit_code = kExitClientUpdateFailed;
    config.detail_code_0 = response.http_code;
    config.detail_code_1 = response.error_code;
    QLOG("curl post error, httpcode {}, errorcode {}", response.http_code, response.error_code);
    response = http::WinHttpPost(url, body, "");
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
