#include "common/data/feedback_config_fetcher.h"

#include <exception>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "common/data/zvk_recall_fetcher.h"
#include "common/util/logger.h"
#include "platform/base/bounded_json.h"

namespace {

// An unsigned 64-bit reading of a JSON number: integers of either sign wrap, floating-point
// values are truncated toward zero first (out-of-range values saturate instead of being
// undefined).
uint64_t ToUnsigned64(const nlohmann::json& number) {
  if (!number.is_number_float()) return number.get<uint64_t>();
  const double value = number.get<double>();
  if (value < 0) {
    if (value <= -9223372036854775808.0) return uint64_t{1} << 63;
    return static_cast<uint64_t>(static_cast<int64_t>(value));
  }
  if (value >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

}  // namespace

nlohmann::json MivoGroupConditions(const std::string& scene) {
  nlohmann::json conditions;
  conditions["error_code"]["repStr"] = nlohmann::json::array({"0"});
  conditions["scene"]["repStr"] = nlohmann::json::array({scene.empty() ? "unkown" : scene});
  return conditions;
}

void ReadMivoGroupPayload(nlohmann::json payload, MivoGroupCfg& cfg) {
  // Writable access throughout: a missing member or a short list reads as null.
  const std::string content = payload["content"].get<std::string>();
  nlohmann::json list = platform::ParseOutsideJson(content);
  nlohmann::json item = list[0];
  nlohmann::json number = item["mivo_number"];
  // Numbers only (a boolean would otherwise convert); a floating-point value is truncated.
  if (!number.is_number()) {
    throw std::runtime_error(fmt::format(
        "[json.exception.type_error.302] type must be number, but is {}", number.type_name()));
  }
  cfg.mivo_number = std::to_string(ToUnsigned64(number));
  cfg.mivo_group_link = item["mivo_group_link"].get<std::string>();
}

MivoGroupCfg FetchMivoGroupCfg(const std::string& scene) {
  MivoGroupCfg cfg;
  std::optional<nlohmann::json> payload =
      FetchZvkRecall("RecallBbsFeedbackCfg", "zvkpcclient", MivoGroupConditions(scene));
  if (!payload) return cfg;
  try {
    ReadMivoGroupPayload(std::move(*payload), cfg);
  } catch (const std::exception& e) {
    QLOG("FetchMivoGroupCfg json parse error, {}", e.what());
  }
  return cfg;
}
