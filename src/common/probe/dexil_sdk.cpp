/*
 * Binds the identifier library through one process-wide DexilLibrary. LoadLocked builds the path
 * and loads the library. InitWithAppKey calls export "a1" once, with the application key and a
 * JSON text of the parameters. GetId calls export "b" to fill the result block. init_lock_ guards
 * the load and init state, while query_lock_ serialises queries; GetId holds query_lock_ and takes
 * init_lock_ only briefly. The dexil namespace adds a two-attempt initialisation and a cache of
 * the identifier text.
 */
#include "common/probe/dexil_sdk.h"


#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "common/probe/machine_id.h"
#include "common/util/process_util.h"
#include "common/util/win_util.h"
#include "platform/files/root.h"
#include "platform/files/settings.h"
#include "platform/process/trusted_library.h"

namespace dexil_sdk {
namespace {

constexpr const char* kDefaultAppKey = "HC0IZ4D7ZK0E4SIQ";
constexpr size_t kMaxFolder = 1023;

using InitFunction = int32_t (*)(const char* app_key, int32_t zero, const char* empty1,
                                 const char* params, const char* empty2, uint8_t flag);
using QueryFunction = int32_t (*)(const char* app_key, uint8_t* buffer, int32_t size);

}  // namespace

std::string ApplicationKey() {
  return platform::TextSetting("/report/app_key").value_or(kDefaultAppKey);
}

DexilLibrary::DexilLibrary() = default;

bool DexilLibrary::initialised() const {
  std::lock_guard<std::mutex> lock(init_lock_);
  return initialised_;
}

int DexilLibrary::LoadDexilDll(const wchar_t* folder) {
  std::lock_guard<std::mutex> lock(init_lock_);
  return LoadLocked(folder);
}

int DexilLibrary::LoadLocked(const wchar_t* folder) {
  // Once a module is loaded, every later call returns kLoaded and ignores `folder`. A null folder
  // gives kNoFolder, and an empty folder means the executable's folder.
  if (module_) return kLoaded;
  if (!folder) return kNoFolder;
  std::wstring path(folder);
  if (!path.empty()) {
    if (path.size() > kMaxFolder) path.resize(kMaxFolder);
  } else {
    std::wstring module = win_util::GetModuleFilePath();
    if (module.size() > 1023) module.resize(1023);
    if (module.empty()) return kNoModulePath;
    // The folder is the text before the last backslash. For example, "C:\app\setup.exe" gives
    // "C:\app", and the code then builds "C:\app\dexil.dll".
    const size_t separator = module.rfind(L'\\');
    if (separator == std::wstring::npos) return kNoSeparator;
    path = module.substr(0, separator);
  }
  if (path.empty() || path.back() != L'\\') path += L'\\';
  path += L"dexil.dll";
  const std::filesystem::path host = platform::HostPath(path);
  // Only a library that no other user could have planted or changed is loaded.
  uint32_t error = 0;
  void* handle = platform::LoadTrustedLibrary(host, &error);
  // Loader error code 2 is reported as kFileMissing. Any other failure without a handle is
  // reported as kLoadFailed.
  if (error == 2) return kFileMissing;
  if (!handle) return kLoadFailed;
  module_ = handle;
  return kLoaded;
}

int DexilLibrary::InitWithAppKey(ParamMap params, uint8_t flag, const wchar_t* folder) {
  std::lock_guard<std::mutex> lock(init_lock_);
  // After one successful init, later calls return kLoaded without calling "a1" again, even with
  // other parameters or another flag.
  if (initialised_) return kLoaded;
  const int loaded = LoadLocked(folder);
  if (loaded != kLoaded) return loaded;
  auto init = reinterpret_cast<InitFunction>(platform::LibrarySymbol(module_, "a1"));
  if (!init) return kNoInitExport;
  // An empty map is sent as an empty text, not as "{}".
  const std::string param_text = params.empty() ? std::string() : ParamsToJson(params);
  const std::string app_key = ApplicationKey();
  // The key and initialised_ are stored only when "a1" returns 0, so a refused init can be tried
  // again.
  if (init(app_key.c_str(), 0, "", param_text.c_str(), "", flag) != 0) return kInitRefused;
  app_key_ = app_key;
  initialised_ = true;
  return kLoaded;
}

const uint8_t* DexilLibrary::GetId() {
  std::lock_guard<std::mutex> lock(query_lock_);
  bool ready = false;
  std::string app_key;
  {
    std::lock_guard<std::mutex> init(init_lock_);
    ready = initialised_ && module_ != nullptr;
    app_key = app_key_;
  }
  // A zero first byte means no identifier has been stored yet. The export fills a local buffer,
  // which is copied only when the query returns 0, so a failed query leaves result_ untouched and
  // the next call asks again.
  if (ready && result_[0] == 0) {
    if (auto query = reinterpret_cast<QueryFunction>(platform::LibrarySymbol(module_, "b"))) {
      uint8_t buffer[kResultSize] = {};
      if (query(app_key.c_str(), buffer, static_cast<int32_t>(kResultSize)) == 0) {
        std::memcpy(result_, buffer, kResultSize);
      }
    }
  }
  return result_;
}

DexilLibrary& Binding() {
  // The binding is allocated once and never freed, so it and its loaded library are still usable
  // while other statics are destroyed at exit.
  static DexilLibrary* binding = new DexilLibrary();  // lives until the process ends
  return *binding;
}

int LoadDexilDll(const wchar_t* folder) { return Binding().LoadDexilDll(folder); }

std::string JsonEscape(std::string_view text) {
  // The text is cut at its first NUL. When no byte needs escaping, the text is returned as it is.
  const size_t end = std::min(text.find('\0'), text.size());
  text = text.substr(0, end);
  bool plain = true;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || (c >= 0x01 && c <= 0x1F)) plain = false;
  }
  if (plain) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= 0x01 && c <= 0x1F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::string ParamsToJson(const ParamMap& params) {
  std::string json = "{";
  bool first = true;
  for (const auto& [key, value] : params) {
    if (!first) json += ",";
    first = false;
    // Only values are escaped; keys are copied as they stand. The map yields keys in ascending
    // order, so {GUID: abc} gives {"GUID":"abc"}.
    json += "\"" + key + "\":\"" + JsonEscape(value) + "\"";
  }
  json += "}";
  return json;
}

int InitWithAppKey(ParamMap params, uint8_t flag, const wchar_t* folder) {
  return Binding().InitWithAppKey(std::move(params), flag, folder);
}

const uint8_t* GetId() { return Binding().GetId(); }

}  // namespace dexil_sdk

namespace dexil {
namespace {
std::mutex init_mutex;
bool init_done = false;
std::mutex cache_mutex;
std::string cache;
}  // namespace

bool InitDexilSdk() {
  std::lock_guard<std::mutex> lock(init_mutex);
  if (init_done) return true;
  const std::wstring module_dir = util::GetModuleDir();
  dexil_sdk::ParamMap params{{"GUID", ZJMacID::DeviceIdText()}};
  // If the first attempt loads the library but "a1" refuses, the fallback reuses the loaded
  // module, because the loader ignores its folder once a module is present. init_done becomes true
  // only on success, so a later call retries both attempts.
  init_done = dexil_sdk::InitWithAppKey(std::move(params), 1, module_dir.c_str()) == 0;
  if (!init_done) {
    init_done = dexil_sdk::InitWithAppKey({}, 0, L"") == 0;
  }
  return init_done;
}

std::string GetDexil36() {
  {
    std::lock_guard<std::mutex> lock(cache_mutex);
    // Only a non-empty identifier ever sits in the cache, so an empty answer leads to a new init
    // and query on the next call.
    if (!cache.empty()) return cache;
  }
  if (!InitDexilSdk()) return {};
  std::lock_guard<std::mutex> lock(cache_mutex);
  // strnlen is bounded by 70, so a block without a zero byte gives a 70-character identifier.
  const uint8_t* block = dexil_sdk::GetId();
  cache.assign(reinterpret_cast<const char*>(block), strnlen(reinterpret_cast<const char*>(block),
                                                             dexil_sdk::kResultSize));
  return cache;
}

}  // namespace dexil
