/*
 * Fetches an app's detail record by package name from the backend, keeping a process-wide memory
 * cache and a persisted copy in a config table. Fetch first looks in memory, then posts env info
 * and the package name, and reads data.apps.<pkg_name> from the answer through from_json. On
 * success the record goes into the table and into memory. When an answer arrives but yields no
 * record, the last persisted copy is parsed instead.
 */
#include "common/data/app_detail_fetcher.h"

#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "common/data/config_table.h"
#include "common/probe/env_info.h"
#include "common/util/http.h"
#include "common/util/product_env.h"
#include "platform/base/bounded_json.h"

namespace {

constexpr const char* kAppDetailPath = "/pc_zvk_client/zidaz_get_app_detail";

// Function-local statics, built on first use; the mutex guards every access to the map.
std::mutex& CacheMutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, AppDetail>& Cache() {
  static std::map<std::string, AppDetail> cache;
  return cache;
}

// Throws std::runtime_error, with text in the library's out_of_range style; callers catch
// std::exception.
const nlohmann::json& Required(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) {
    throw std::runtime_error(fmt::format("[json.exception.out_of_range.403] key '{}' not found", key));
  }
  return *it;
}

// Floats truncate toward zero through int64_t, e.g. 3.9 gives 3 and -3.9 gives -3; strings,
// booleans and null throw.
int32_t ToInt32(const nlohmann::json& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Truncation toward zero; values outside the 64-bit range saturate first.
    if (d >= 9223372036854775807.0) return static_cast<int32_t>(INT64_MAX);
    if (d <= -9223372036854775808.0) return static_cast<int32_t>(INT64_MIN);
    return static_cast<int32_t>(static_cast<int64_t>(d));
  }
  if (value.is_number_unsigned()) return static_cast<int32_t>(value.get<uint64_t>());
  if (value.is_number_integer()) return static_cast<int32_t>(value.get<int64_t>());
  throw std::runtime_error(fmt::format(
      "[json.exception.type_error.302] type must be number, but is {}", value.type_name()));
}

std::string Dump(const nlohmann::json& j) {
  // Invalid UTF-8 is replaced rather than thrown on, so dumping a record cannot fail on its text.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void to_json(nlohmann::json& j, const AppDetail& detail) {
  j = nlohmann::json{{"pkg_name", detail.pkg_name},
                     {"app_name", detail.app_name},
                     {"icon", detail.icon},
                     {"downloader_icon", detail.downloader_icon},
                     {"game_type", detail.game_type}};
  if (detail.developer) j["developer"] = *detail.developer;
}

void from_json(const nlohmann::json& j, AppDetail& detail) {
  if (!j.is_object()) {
    throw std::runtime_error(fmt::format(
        "[json.exception.type_error.302] type must be object, but is {}", j.type_name()));
  }
  // Filled into a local and moved in at the end, so a missing key or wrong type leaves the
  // caller's detail unchanged.
  AppDetail read;
  read.pkg_name = Required(j, "pkg_name").get<std::string>();
  read.app_name = Required(j, "app_name").get<std::string>();
  read.icon = Required(j, "icon").get<std::string>();
  read.downloader_icon = Required(j, "downloader_icon").get<std::string>();
  read.game_type = ToInt32(Required(j, "game_type"));
  if (auto it = j.find("developer"); it != j.end()) read.developer = it->get<std::string>();
  detail = std::move(read);
}

// e.g. "com.x" gives "quorvas.com.x.fetcher.cache.app_detail".
std::string AppDetailFetcher::CacheKey(const std::string& pkg_name) {
  return fmt::format("quorvas.{}.fetcher.cache.app_detail", pkg_name);
}

std::wstring AppDetailFetcher::StorePath() {
  return ProductEnv::GetAppDataSubDir(4) + L"\\Configs.db";
}

std::string AppDetailFetcher::BuildRequest(const std::string& pkg_name) {
  nlohmann::json body;
  body["env_info"] = CollectEnvInfo();
  body["pkg_name"] = pkg_name;
  return Dump(body);
}

AppDetail AppDetailFetcher::ParseAnswer(const std::string& body, const std::string& pkg_name) {
  nlohmann::json answer = platform::ParseOutsideJson(body);
  // Writable access: a missing member reads as null, which is no app.
  nlohmann::json entry = answer["data"]["apps"][pkg_name];
  return entry.get<AppDetail>();
}

std::optional<AppDetail> AppDetailFetcher::Fetch(const std::string& pkg_name) {
  {
    std::lock_guard<std::mutex> lock(CacheMutex());
    auto it = Cache().find(pkg_name);
    if (it != Cache().end()) return it->second;
  }
  // The lock is released before the request, so two threads missing on one package may both fetch;
  // the later one overwrites the cache entry.
  const std::string body = BuildRequest(pkg_name);
  // The app-detail service is always asked on the production host.
  const http::Response response = http::CurlPost(http::BackendBaseUrl(false) + kAppDetailPath, body);
  // A failed request returns at once, without trying the persisted copy.
  if (http::FailedJson(response)) return std::nullopt;

  std::optional<AppDetail> detail;
  try {
    detail = ParseAnswer(response.body, pkg_name);
  } catch (const std::exception&) {
    detail.reset();
  }

  config_table::ConfigTable store(StorePath());
  const std::string key = CacheKey(pkg_name);
  // The table write's result is ignored; the memory cache and the return do not depend on it.
  if (detail) {
    (void)store.Set(ConfigItem{key, Dump(nlohmann::json(*detail)), false, ""});
    std::lock_guard<std::mutex> lock(CacheMutex());
    Cache()[pkg_name] = *detail;
    return detail;
  }
  // Fallback to the record saved by an earlier success; a row that no longer parses yields
  // nullopt.
  std::optional<ConfigItem> row = store.Get(key);
  if (!row) return std::nullopt;
  try {
    return platform::ParseOutsideJson(row->value).get<AppDetail>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
