// The install-config record: what a channel's copy of the installer knows about its channel,
// build, versions, the app to hand over and how to behave. It travels as a JSON text appended to
// the installer's own file (see GlobalConfig::ReadInstallConfig).
//
// Every field is optional (value plus presence); all but report_info are present from
// construction with their default. from_json reads the known keys of a JSON object; a key of the
// wrong JSON type throws (the caller then drops the whole record), and so does a "channel_id"
// outside the unsigned 32-bit range (the id is written and compared as 32 bits, never wrapped).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct InstallConfig {
  InstallConfig();

  std::optional<uint64_t> channel_id;
  std::optional<uint64_t> build_id;
  std::optional<std::string> source_trace;
  std::optional<std::string> version;
  std::optional<int32_t> client_type;
  std::optional<std::string> quorvas_main_version;
  std::optional<int32_t> app_type;
  std::optional<std::string> app_id;
  std::optional<std::string> display_name;
  std::optional<int32_t> auto_start_market;
  std::optional<int32_t> create_desktop_link;
  std::optional<int32_t> create_start_menu_link;
  std::optional<int32_t> show_tray_icon;
  std::optional<int32_t> auto_authorize;  // no JSON key; option "auto-authorize" only
  std::optional<std::string> client_pseudo_protocol;
  std::optional<std::vector<std::string>> carousel_image_url;
  std::optional<int32_t> install_mode;
  std::optional<int32_t> pullup_type;
  std::optional<int32_t> app_pullup_type;
  std::optional<int32_t> install_priority;
  std::optional<nlohmann::json> report_info;
};

// The error from_json throws for a value of the wrong JSON type (or a number that no field type
// can hold, or a channel id outside 0..4294967295). Its text names the key; it holds no text of
// the record beyond a number.
class InstallConfigTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the known keys of `j` into `config` when `j` is an object; anything else changes nothing.
// Throws InstallConfigTypeError on a value of the wrong type.
void from_json(const nlohmann::json& j, InstallConfig& config);
