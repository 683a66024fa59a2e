/*
 * Builds the installer's configuration from its defaults and then from a JSON object. The
 * constructor fills every field, and from_json overwrites a field only when its key is present, so
 * absent keys keep their defaults. The readers share one rule: a value of the wrong JSON type
 * throws InstallConfigTypeError rather than being skipped. Integer fields take the 64-bit
 * two's-complement pattern of any JSON number, and 32-bit fields keep its low 32 bits. The channel
 * id is range-checked instead, and the four switches also accept booleans.
 */
#include "install_config.h"

#include <cmath>
#include <limits>

// Every optional field starts engaged, so code reading the config sees these values whenever the
// JSON omits a key.
InstallConfig::InstallConfig()
    : channel_id(2000),
      build_id(0),
      source_trace(""),
      version("1.0.0.0"),
      client_type(-1),
      quorvas_main_version("1.0.0.0"),
      app_type(0),
      app_id(""),
      display_name(""),
      auto_start_market(1),
      create_desktop_link(1),
      create_start_menu_link(1),
      show_tray_icon(1),
      auto_authorize(0),
      client_pseudo_protocol(""),
      carousel_image_url(std::vector<std::string>{}),
      install_mode(0),
      pullup_type(1),
      app_pullup_type(0),
      install_priority(0) {}

namespace {

// The message names the key and the JSON type found, e.g. wrong type for "build_id": string.
[[noreturn]] void TypeError(const char* key, const nlohmann::json& value) {
  throw InstallConfigTypeError(std::string("wrong type for \"") + key + "\": " + value.type_name());
}

// A JSON number as a 64-bit two's-complement pattern: integers as they are, floating-point values
// truncated toward zero. A floating-point value that no 64-bit integer holds (infinite, NaN or out
// of range) is an error, since converting it is undefined.
uint64_t NumberBits(const char* key, const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) return static_cast<uint64_t>(value.get<int64_t>());
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // The bounds are -2^63, which is allowed, and 2^64, which is not, so every accepted value
    // converts without undefined behaviour.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 18446744073709551616.0) {
      TypeError(key, value);
    }
    // A negative value goes through int64_t to keep its two's-complement pattern, e.g. -3.7
    // truncates to -3 and becomes 0xFFFFFFFFFFFFFFFD.
    if (d < 0) return static_cast<uint64_t>(static_cast<int64_t>(d));
    return static_cast<uint64_t>(d);
  }
  // Strings, booleans, null, arrays and objects all end here.
  TypeError(key, value);
}

// A channel id is kept, written ("ChannelId") and compared as an unsigned 32-bit number, so a value
// outside that range is refused rather than wrapped: -1 would otherwise become 4294967295 and
// 4294967296 would become 0. Floating-point values are truncated toward zero first.
void ReadChannelId(const nlohmann::json& j, const char* key, std::optional<uint64_t>& field) {
  auto it = j.find(key);
  if (it == j.end()) return;
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  bool in_range = false;
  uint64_t value = 0;
  if (it->is_number_unsigned()) {
    value = it->get<uint64_t>();
    in_range = value <= kMax;
  } else if (it->is_number_integer()) {
    const int64_t signed_value = it->get<int64_t>();
    in_range = signed_value >= 0 && static_cast<uint64_t>(signed_value) <= kMax;
    value = static_cast<uint64_t>(signed_value);
  } else if (it->is_number_float()) {
    const double d = std::trunc(it->get<double>());
    // For example, 7.9 is accepted as 7, and -0.5 truncates to -0, which passes d >= 0 and is
    // accepted as 0.
    in_range = std::isfinite(d) && d >= 0 && d <= static_cast<double>(kMax);
    if (in_range) value = static_cast<uint64_t>(d);
  } else {
    TypeError(key, *it);
  }
  if (!in_range) {
    // dump() shows the value as given, before any truncation.
    throw InstallConfigTypeError(std::string("\"") + key + "\" out of range: " + it->dump());
  }
  field = value;
}

void ReadUint64(const nlohmann::json& j, const char* key, std::optional<uint64_t>& field) {
  auto it = j.find(key);
  if (it == j.end()) return;
  field = NumberBits(key, *it);
}

void ReadInt32(const nlohmann::json& j, const char* key, std::optional<int32_t>& field) {
  auto it = j.find(key);
  if (it == j.end()) return;
  // Only the low 32 bits are kept: 4294967297 gives 1, -1 stays -1, and 3.9 gives 3.
  field = static_cast<int32_t>(static_cast<uint32_t>(NumberBits(key, *it)));
}

// The four switches also take a boolean.
void ReadSwitch(const nlohmann::json& j, const char* key, std::optional<int32_t>& field) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_boolean()) {
    // true is stored as 1 and false as 0, the same values the numeric form uses.
    field = it->get<bool>() ? 1 : 0;
    return;
  }
  field = static_cast<int32_t>(static_cast<uint32_t>(NumberBits(key, *it)));
}

void ReadText(const nlohmann::json& j, const char* key, std::optional<std::string>& field) {
  auto it = j.find(key);
  if (it == j.end()) return;
  // A JSON null counts as a wrong type here, not as an absent key.
  if (!it->is_string()) TypeError(key, *it);
  field = it->get<std::string>();
}

void ReadTextList(const nlohmann::json& j, const char* key,
                  std::optional<std::vector<std::string>>& field) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (!it->is_array()) TypeError(key, *it);
  std::vector<std::string> list;
  for (const auto& item : *it) {
    // One non-string item rejects the whole list, and the field stays untouched because it is
    // assigned only after the loop.
    if (!item.is_string()) TypeError(key, item);
    list.push_back(item.get<std::string>());
  }
  field = std::move(list);
}

}  // namespace

void from_json(const nlohmann::json& j, InstallConfig& config) {
  // Input that is not an object, such as null or an array, leaves every default in place without
  // an error.
  if (!j.is_object()) return;
  ReadChannelId(j, "channel_id", config.channel_id);
  ReadUint64(j, "build_id", config.build_id);
  ReadText(j, "source_trace", config.source_trace);
  ReadText(j, "version", config.version);
  ReadInt32(j, "client_type", config.client_type);
  ReadText(j, "quorvas_main_version", config.quorvas_main_version);
  ReadInt32(j, "app_type", config.app_type);
  ReadText(j, "app_id", config.app_id);
  ReadText(j, "display_name", config.display_name);
  ReadSwitch(j, "auto_start_market", config.auto_start_market);
  ReadSwitch(j, "create_desktop_link", config.create_desktop_link);
  ReadSwitch(j, "create_start_menu_link", config.create_start_menu_link);
  ReadSwitch(j, "show_tray_icon", config.show_tray_icon);
  ReadText(j, "client_pseudo_protocol", config.client_pseudo_protocol);
  ReadTextList(j, "carousel_image_url", config.carousel_image_url);
  ReadInt32(j, "install_mode", config.install_mode);
  ReadInt32(j, "pullup_type", config.pullup_type);
  ReadInt32(j, "app_pullup_type", config.app_pullup_type);
  ReadInt32(j, "install_priority", config.install_priority);
  // report_info is copied as it stands, whatever its JSON type.
  if (auto it = j.find("report_info"); it != j.end()) config.report_info = *it;
}
