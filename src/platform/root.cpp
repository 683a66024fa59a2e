#include "platform/root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "platform/bounded_json.h"
#include "platform/safe_path.h"
#include "platform/text.h"

namespace platform {
namespace fs = std::filesystem;

fs::path RootPath() {
  fs::path root;
  if (const char* env = std::getenv("QUORVAS_ROOT"); env && *env) {
    root = env;
  } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    root = fs::path(xdg) / "quorvas-platform";
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    root = fs::path(home) / ".local/share/quorvas-platform";
  } else {
    root = fs::path("/tmp") / ("quorvas-platform-" + std::to_string(getuid()));
  }
  return root;
}

fs::path Root() {
  fs::path root = RootPath();
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    // Made element by element without following links; the root itself is private to its user
    // (the mode set on the new folder's descriptor), folders above it are made as usual.
    SafeDirOptions options;
    options.create = true;
    options.mode = 0700;
    options.parent_mode = 0755;
    OpenSafeDir(root, options);
  }
  return root;
}

namespace {

struct ConfigCache {
  std::mutex mutex;
  fs::path path;
  fs::file_time_type mtime{};
  uintmax_t size = 0;
  bool valid = false;
  nlohmann::json value = nlohmann::json::object();
};

ConfigCache& Cache() {
  static ConfigCache* cache = new ConfigCache();  // never destroyed: used by detached threads
  return *cache;
}

fs::path ConfigPath() { return Root() / "config" / "platform.json"; }

}  // namespace

nlohmann::json Config() {
  const fs::path path = ConfigPath();
  std::error_code ec;
  auto mtime = fs::last_write_time(path, ec);
  if (ec) return nlohmann::json::object();
  uintmax_t size = fs::file_size(path, ec);
  ConfigCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (cache.valid && cache.path == path && cache.mtime == mtime && cache.size == size) {
    return cache.value;
  }
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nlohmann::json value = ParseBoundedJson(text).value_or(nlohmann::json::object());
  if (!value.is_object()) value = nlohmann::json::object();
  cache.path = path;
  cache.mtime = mtime;
  cache.size = size;
  cache.valid = true;
  cache.value = value;
  return value;
}

nlohmann::json Setting(std::string_view pointer, nlohmann::json fallback) {
  nlohmann::json config = Config();
  try {
    nlohmann::json::json_pointer ptr{std::string(pointer)};
    if (config.contains(ptr)) return config.at(ptr);
  } catch (const std::exception&) {
  }
  return fallback;
}

bool WriteConfig(const nlohmann::json& config) {
  const fs::path path = ConfigPath();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::path tmp = path;
  tmp += ".tmp." + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << config.dump(2);
    if (!out.good()) return false;
  }
  fs::rename(tmp, path, ec);
  if (ec) return false;
  std::lock_guard<std::mutex> lock(Cache().mutex);
  Cache().valid = false;
  return true;
}

bool SetSetting(std::string_view pointer, const nlohmann::json& value) {
  nlohmann::json config = Config();
  try {
    config[nlohmann::json::json_pointer{std::string(pointer)}] = value;
  } catch (const std::exception&) {
    return false;
  }
  return WriteConfig(config);
}

fs::path HostPath(std::wstring_view windows_path) { return HostPath(ToUtf8(windows_path)); }

fs::path HostPath(std::string_view p) {
  std::string text(p);
  if (text.rfind("\\\\?\\", 0) == 0) text.erase(0, 4);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.size() >= 2 && text[1] == ':' &&
      ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'))) {
    char drive = static_cast<char>(text[0] & ~0x20);
    std::string rest = text.substr(2);
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    if (drive == 'Z') return fs::path("/") / rest;
    fs::path base = Root() / "drives" / std::string(1, drive);
    return rest.empty() ? base : base / rest;
  }
  return fs::path(text);
}

std::wstring WinPath(const fs::path& host_path) {
  fs::path abs = host_path.is_absolute() ? host_path : fs::absolute(host_path);
  abs = abs.lexically_normal();
  const fs::path drives = (Root() / "drives").lexically_normal();
  auto rel = abs.lexically_relative(drives);
  std::string out;
  if (!rel.empty() && *rel.begin() != ".." && rel.begin()->string().size() == 1) {
    auto it = rel.begin();
    out = it->string() + ":";
    ++it;
    if (it == rel.end()) out += "\\";
    for (; it != rel.end(); ++it) {
      if (it->empty()) continue;
      out += "\\" + it->string();
    }
  } else {
    out = "Z:" + abs.string();
  }
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return FromUtf8(out);
}

bool IsElevated() {
  const nlohmann::json value = Setting("/elevated");
  if (value.is_boolean()) return value.get<bool>();
  return ::geteuid() == 0;
}

std::wstring JoinWinPath(std::wstring_view folder, std::wstring_view name) {
  std::wstring path(folder);
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
  path += name;
  return path;
}

}  // namespace platform
