// WMI queries of the emulated machine ("SELECT * FROM <class>" in one namespace). A namespace is
// the catalogue file <root>/wmi/<last element of the namespace path>.json, a JSON object whose
// members are the classes, each an array of objects ({"AntiVirusProduct": [{"displayName": ...}]}
// for "ROOT\SecurityCenter2"). The file is parsed through the bounded parse; it is read afresh on
// every query. Safe from any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::wmi {

// The objects of `class_name` in catalogue order (members that are not objects dropped). None
// when the namespace cannot be opened (no catalogue file) or the query fails (the catalogue is
// not an object, or the class is missing or not an array).
std::optional<std::vector<nlohmann::json>> QueryClass(std::wstring_view name_space,
                                                      std::string_view class_name);

}  // namespace platform::wmi
