// The details of one app (name, icons, type) from the backend's app-detail service, kept for the
// process in a memory cache and on disk as a row of "Configs.db" (the fallback when a later
// answer does not describe the app).
//
//   std::optional<AppDetail> detail = AppDetailFetcher::Fetch("com.example.game");
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

struct AppDetail {
  std::string pkg_name;
  std::string app_name;
  std::string icon;
  std::string downloader_icon;
  int32_t game_type = 0;
  std::optional<std::string> developer;

  bool operator==(const AppDetail&) const = default;
};

// Writing: every field, "developer" only when present. Reading throws nlohmann::json::exception
// (or std::runtime_error) when the value is not an object, a required member is missing, or a
// member has the wrong kind.
void to_json(nlohmann::json& j, const AppDetail& detail);
void from_json(const nlohmann::json& j, AppDetail& detail);

class AppDetailFetcher {
 public:
  // The cached details, else one blocking POST to "/pc_zvk_client/zidaz_get_app_detail";
  // nothing when the request fails or neither the answer nor the disk row describe the app.
  static std::optional<AppDetail> Fetch(const std::string& pkg_name);
  // Reads the service's answer body: the entry of pkg_name at data.apps; throws std::exception
  // when the body does not parse or the entry is missing or does not describe an app.
  static AppDetail ParseAnswer(const std::string& body, const std::string& pkg_name);
  // {"env_info": a freshly collected EnvInfo, "pkg_name": pkg_name}, compact.
  static std::string BuildRequest(const std::string& pkg_name);
  // "quorvas.{pkg_name}.fetcher.cache.app_detail"
  static std::string CacheKey(const std::string& pkg_name);
  // Path of the disk store: "Configs.db" in the product's per-user "db" folder.
  static std::wstring StorePath();
};
