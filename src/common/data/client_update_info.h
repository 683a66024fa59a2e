// The component list of the product as the backend answers it ("/v3/zidaz_client_update") and as
// "OTable.db" caches it: one data::Component per archive, in install order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace data {

struct Component {
  uint64_t size = 0;     // archive size in bytes
  int32_t type = 0;      // ComponentType: 0 Data, 1 Application, 2 QuorvasBox, 3 Image, ...
  std::string name;      // names the archive (name + ".7z") and the extraction folder
  std::string url;       // download URL of the archive
  std::string md5;       // MD5 of the archive as hexadecimal text, compared ignoring case
  std::string version;   // component version

  bool operator==(const Component&) const = default;
};

struct ClientUpdateInfo {
  std::string version;                // becomes the install config's "quorvas_main_version"
  std::optional<std::string> exp_id;  // the experiment id, when the backend sent one
  std::vector<Component> components;  // in install order

  bool operator==(const ClientUpdateInfo&) const = default;
};

// Readers: every key of a component is required ("size" and "type" take any JSON number, a
// floating-point one truncated; the texts must be strings); "exp_id" is read only when present;
// a list whose sizes add up past TotalSize's bound is refused.
// They throw nlohmann::json exceptions; callers catch.
void from_json(const nlohmann::json& j, Component& component);
void from_json(const nlohmann::json& j, ClientUpdateInfo& info);
// Writers of the cached form: all six component fields; "exp_id" only when the record has one.
void to_json(nlohmann::json& j, const Component& component);
void to_json(nlohmann::json& j, const ClientUpdateInfo& info);

// The sum of the components' sizes: nothing when it passes INT64_MAX (what a transfer and its
// progress count in), checked without overflow. A list whose total is nothing is invalid.
std::optional<uint64_t> TotalSize(const std::vector<Component>& components);

// A component name becomes a file name (name + ".7z") and a folder name: it must be a single,
// non-empty path element ("." and ".." and any path separator or drive colon are refused).
bool IsSafeComponentName(const std::string& name);

}  // namespace data
