#include "platform/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/bounded_json.h"
#include "platform/fd_io.h"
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
  }
  // Else none: a fixed folder in a place every user can write (/tmp) could be made first by
  // another user, so there is no default there.
  return root;
}

std::string RootProblem() {
  const fs::path root = RootPath();
  if (root.empty()) return "no platform root: QUORVAS_ROOT, XDG_DATA_HOME and HOME are all unset";
  SafeDirOptions options;
  options.create = true;
  options.mode = 0700;
  options.parent_mode = 0755;
  const SafePlace place = OpenSafeDir(root, options);
  if (!place.ok()) return place.cause;
  struct stat st {};
  if (::fstat(place.fd.get(), &st) != 0) return root.string() + ": " + std::generic_category().message(errno);
  // Sticky is not enough here: whoever may add to the root could make its folders first.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return root.string() + ": writable by others";
  return "";
}

fs::path Root() {
  fs::path root = RootPath();
  std::error_code ec;
  if (!root.empty() && !fs::is_directory(root, ec)) {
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

// Bigger than any settings file a person writes; a bigger one is refused, not read.
constexpr uintmax_t kMaxConfigBytes = 4u << 20;
// The parser's words quoted into a problem text stay one readable line.
constexpr size_t kMaxCauseBytes = 300;

struct ConfigCache {
  std::mutex mutex;
  fs::path path;
  fs::file_time_type mtime{};
  uintmax_t size = 0;
  bool valid = false;
  nlohmann::json value = nlohmann::json::object();
  std::string problem;
};

ConfigCache& Cache() {
  static ConfigCache* cache = new ConfigCache();  // never destroyed: used by detached threads
  return *cache;
}

fs::path ConfigPath() { return Root() / "config" / "platform.json"; }

// The parser's message without its "[json.exception...] " tag, cut to one short line (it already
// names the line and column of a syntax error).
std::string ParseCause(std::string message) {
  if (message.rfind("[json.exception.", 0) == 0) {
    const size_t end = message.find("] ");
    if (end != std::string::npos) message.erase(0, end + 2);
  }
  if (message.size() > kMaxCauseBytes) message = message.substr(0, kMaxCauseBytes) + "...";
  for (char& c : message) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return message;
}

// Reads and parses the settings file: the object, or nullopt with "<path>: <cause>" in
// `*problem`. The file is opened by the safe walk (never through a link, never a file of another
// user or one with other names), since it chooses the backend, the CA and programs that run.
std::optional<nlohmann::json> LoadConfig(const fs::path& path, std::string* problem) {
  const auto fail = [&](const std::string& why) {
    *problem = path.string() + ": " + why;
    return std::nullopt;
  };
  const SafePlace dir = OpenSafeDir(path.parent_path());
  if (!dir.ok()) {
    *problem = dir.cause;
    return std::nullopt;
  }
  SafeFileOptions file_options;
  file_options.access = O_RDONLY;
  SafePlace file = OpenSafeFileAt(dir.fd.get(), path.filename().string(), path.parent_path(), file_options);
  if (!file.ok()) {
    *problem = file.cause;
    return std::nullopt;
  }
  const int fd = file.fd.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::generic_category().message(errno));
  if (static_cast<uintmax_t>(st.st_size) > kMaxConfigBytes) {
    return fail("larger than " + std::to_string(kMaxConfigBytes) + " bytes");
  }
  std::string text;
  // The file may grow after fstat: the read is held to the limit too.
  const IoResult got = ReadAll(fd, text, kMaxConfigBytes);
  if (got.error == EFBIG) return fail("larger than " + std::to_string(kMaxConfigBytes) + " bytes");
  if (got.error != 0) return fail(std::generic_category().message(got.error));
  std::string error;
  std::optional<nlohmann::json> value = ParseBoundedJson(text, kJsonMaxDepth, kMaxConfigBytes, &error);
  if (!value) return fail(ParseCause(error));
  if (!value->is_object()) return fail("the settings are no JSON object");
  return value;
}

// The settings and the problem with them (""), read again only when the file changed. A missing
// file is no problem: its settings are {}.
std::pair<nlohmann::json, std::string> ReadConfig() {
  // With no root there is no settings file (and never one relative to the working folder).
  if (RootPath().empty()) return {nlohmann::json::object(), ""};
  const fs::path path = ConfigPath();
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) {
    if (!ec || ec == std::errc::no_such_file_or_directory) return {nlohmann::json::object(), ""};
    return {nlohmann::json::object(), path.string() + ": " + ec.message()};
  }
  const auto mtime = fs::last_write_time(path, ec);
  const uintmax_t size = ec ? 0 : fs::file_size(path, ec);
  ConfigCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (!ec && cache.valid && cache.path == path && cache.mtime == mtime && cache.size == size) {
    return {cache.value, cache.problem};
  }
  std::string problem;
  std::optional<nlohmann::json> value = LoadConfig(path, &problem);
  cache.path = path;
  cache.mtime = mtime;
  cache.size = size;
  cache.valid = !ec;
  cache.value = value ? std::move(*value) : nlohmann::json::object();
  cache.problem = value ? std::string() : problem;
  return {cache.value, cache.problem};
}

}  // namespace

nlohmann::json Config() { return ReadConfig().first; }

std::string ConfigProblem() { return ReadConfig().second; }

nlohmann::json Setting(std::string_view pointer, nlohmann::json fallback) {
  nlohmann::json config = Config();
  try {
    nlohmann::json::json_pointer ptr{std::string(pointer)};
    if (config.contains(ptr)) return config.at(ptr);
  } catch (const std::exception&) {
  }
  return fallback;
}

int64_t IntegerSetting(std::string_view pointer, int64_t lo, int64_t hi, int64_t fallback) {
  const std::optional<long long> value = BoundedInteger(Setting(pointer), lo, hi);
  return value ? static_cast<int64_t>(*value) : fallback;
}

bool WriteConfig(const nlohmann::json& config) {
  if (RootPath().empty()) return false;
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
  auto [config, problem] = ReadConfig();
  if (!problem.empty()) return false;  // a file that cannot be read is never replaced by one value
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
