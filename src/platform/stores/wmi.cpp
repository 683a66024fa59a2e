/*
 * Answers a WMI class query by reading the namespace's JSON catalogue from <root>/wmi afresh on
 * each call and returning that class's object members. Every failed lookup folds into an empty
 * optional.
 */
#include "platform/stores/wmi.h"

#include <fstream>
#include <iterator>
#include <string>

#include "platform/base/bounded_json.h"
#include "platform/files/root.h"
#include "platform/base/text.h"

namespace platform::wmi {

std::optional<std::vector<nlohmann::json>> QueryClass(std::wstring_view name_space,
                                                      std::string_view class_name) {
  // Either separator ends a path element, so "ROOT\SecurityCenter2" names SecurityCenter2.json; a
  // namespace with no separator is used whole.
  const size_t last = name_space.find_last_of(L"\\/");
  const std::string leaf =
      ToUtf8(last == std::wstring_view::npos ? name_space : name_space.substr(last + 1));
  // A trailing separator leaves an empty leaf, and dot names would step out of the wmi folder, so
  // all three are refused.
  if (leaf.empty() || leaf == "." || leaf == "..") return std::nullopt;
  std::ifstream in(Root() / "wmi" / (leaf + ".json"), std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A failed parse becomes null and is refused by the object test below.
  const nlohmann::json catalogue = ParseBoundedJson(text).value_or(nullptr);
  if (!catalogue.is_object()) return std::nullopt;
  const auto objects = catalogue.find(std::string(class_name));
  if (objects == catalogue.end() || !objects->is_array()) return std::nullopt;
  std::vector<nlohmann::json> result;
  for (const nlohmann::json& object : *objects) {
    if (object.is_object()) result.push_back(object);
  }
  return result;
}

}  // namespace platform::wmi
