/*
 * Reads and writes the backend's component list as JSON while keeping each number within its
 * field's type and each component name a single path element. The ClientUpdateInfo reader takes
 * the version and the optional exp_id, then reads each list entry through the Component reader,
 * whose numeric fields go through NumberAt. It then refuses a list whose sizes add up past
 * TotalSize's bound. The writers emit the same keys the readers expect. Every refusal is a
 * nlohmann::json exception for the caller to catch.
 */
#include "common/data/client_update_info.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace data {
namespace {

// A required number: any JSON number that fits T, a floating-point one truncated toward zero.
// One that does not fit (1e122, -3e9 for a 32-bit field, a negative size) is refused.
template <typename T>
T NumberAt(const nlohmann::json& j, const char* key) {
  const nlohmann::json& v = j.at(key);
  auto refuse = [&] {
    throw nlohmann::json::out_of_range::create(
        406, std::string("number out of range for \"") + key + "\"", &v);
  };
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // digits counts value bits without the sign (31 for int32_t, 64 for uint64_t), so limit is
    // 2^31 or 2^64, the first magnitude out of range; a power of two is exact as a double.
    const double limit = std::ldexp(1.0, std::numeric_limits<T>::digits);  // 2^bits of magnitude
    const double low = std::numeric_limits<T>::is_signed ? -limit : 0.0;
    // isfinite is needed because every comparison with NaN is false, so NaN would otherwise pass.
    // For int32_t, -3e9 < -2^31 is refused, while 2147483647.9 truncates to 2147483647 and passes.
    // -0.7 truncates to -0.0, which is not below 0.0, so it reads as 0 even for an unsigned field.
    if (!std::isfinite(d) || d < low || d >= limit) refuse();
    return static_cast<T>(d);
  }
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // A non-negative JSON integer needs only the upper check: for int32_t, 3000000000 > 2147483647
    // is refused.
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) refuse();
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    // For an unsigned T, min() is 0, so any negative value is refused here.
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min())) refuse();
    // The comparison is done in uint64_t because casting uint64_t's max to int64_t would give -1
    // and refuse every value.
    if (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      refuse();
    }
    return static_cast<T>(i);
  }
  // Strings, booleans, null, arrays and objects all end here.
  throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") +
                                                    v.type_name(), &v);
}

}  // namespace

std::optional<uint64_t> TotalSize(const std::vector<Component>& components) {
  constexpr auto kBound = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  for (const Component& c : components) {
    // total never exceeds kBound, so kBound - total cannot wrap. Example: with total = kBound -
    // 10, a size of 11 is refused without computing the overflowing sum.
    if (c.size > kBound - total) return std::nullopt;
    total += c.size;
  }
  // An empty list totals 0.
  return total;
}

bool IsSafeComponentName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  }
  return true;
}

void from_json(const nlohmann::json& j, Component& component) {
  // The numbers are read before the texts; on a throw, the fields already read stay written into
  // component.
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
  // Reset first so that an exp_id left from an earlier value of info does not survive when the key
  // is absent.
  info.exp_id.reset();
  if (j.contains("exp_id")) info.exp_id = j.at("exp_id").get<std::string>();
  const nlohmann::json& list = j.at("components");
  // Without this check, an object would iterate as its values and a single scalar as itself, so
  // either could be read as a list.
  if (!list.is_array()) {
    throw nlohmann::json::type_error::create(
        302, std::string("type must be array, but is ") + list.type_name(), &list);
  }
  // Clear so the reader replaces the list rather than appending to it.
  info.components.clear();
  info.components.reserve(list.size());
  for (const nlohmann::json& item : list) info.components.push_back(item.get<Component>());
  // On this refusal, info still holds the components that were read.
  if (!TotalSize(info.components)) {
    throw nlohmann::json::out_of_range::create(406, "the component sizes add up past the size bound", &list);
  }
}

void to_json(nlohmann::json& j, const Component& component) {
  j = nlohmann::json{{"size", component.size}, {"type", component.type},
                     {"name", component.name}, {"url", component.url},
                     {"md5", component.md5},   {"version", component.version}};
}

void to_json(nlohmann::json& j, const ClientUpdateInfo& info) {
  // Start from an empty object so that anything already in j is replaced.
  j = nlohmann::json::object();
  j["version"] = info.version;
  // An absent exp_id writes no key, matching the reader's contains check.
  if (info.exp_id) j["exp_id"] = *info.exp_id;
  nlohmann::json list = nlohmann::json::array();
  for (const Component& c : info.components) list.push_back(c);
  j["components"] = std::move(list);
}

}  // namespace data
