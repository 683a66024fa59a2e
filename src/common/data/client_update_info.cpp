#include "common/data/client_update_info.h"

#include <cmath>

namespace data {
namespace {

// A required number: any JSON number, a floating-point one truncated toward zero.
template <typename T>
T NumberAt(const nlohmann::json& j, const char* key) {
  const nlohmann::json& v = j.at(key);
  if (v.is_number_float()) return static_cast<T>(std::trunc(v.get<double>()));
  if (!v.is_number()) {
    throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") +
                                                      v.type_name(), &v);
  }
  return v.get<T>();
}

}  // namespace

bool IsSafeComponentName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  }
  return true;
}

void from_json(const nlohmann::json& j, Component& component) {
  component.size = NumberAt<uint64_t>(j, "size");
  component.type = NumberAt<int32_t>(j, "type");
  j.at("name").get_to<std::string>(component.name);
  j.at("url").get_to<std::string>(component.url);
  j.at("md5").get_to<std::string>(component.md5);
  j.at("version").get_to<std::string>(component.version);
  // The name becomes a file and folder name: refuse anything but one plain path element.
  if (!IsSafeComponentName(component.name)) {
    throw nlohmann::json::other_error::create(
        501, "invalid component name \"" + component.name + "\"", &j);
  }
}

void from_json(const nlohmann::json& j, ClientUpdateInfo& info) {
  j.at("version").get_to<std::string>(info.version);
  info.exp_id.reset();
  if (j.contains("exp_id")) info.exp_id = j.at("exp_id").get<std::string>();
  const nlohmann::json& list = j.at("components");
  if (!list.is_array()) {
    throw nlohmann::json::type_error::create(
        302, std::string("type must be array, but is ") + list.type_name(), &list);
  }
  info.components.clear();
  info.components.reserve(list.size());
  for (const nlohmann::json& item : list) info.components.push_back(item.get<Component>());
}

void to_json(nlohmann::json& j, const Component& component) {
  j = nlohmann::json{{"size", component.size}, {"type", component.type},
                     {"name", component.name}, {"url", component.url},
                     {"md5", component.md5},   {"version", component.version}};
}

void to_json(nlohmann::json& j, const ClientUpdateInfo& info) {
  j = nlohmann::json::object();
  j["version"] = info.version;
  if (info.exp_id) j["exp_id"] = *info.exp_id;
  nlohmann::json list = nlohmann::json::array();
  for (const Component& c : info.components) list.push_back(c);
  j["components"] = std::move(list);
}

}  // namespace data
