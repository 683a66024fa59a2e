#include "platform/files/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/base/bounded_json.h"
#include "platform/base/fd_io.h"
#include "platform/files/part_file.h"
#include "platform/files/safe_path.h"
#include "platform/files/settings.h"
#include "platform/base/text.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// The root named by the environment as given, and the absolute path it was resolved to. A relative
// name is made absolute against the working folder once, when it is first seen, so the root does
// not move when the process changes its working folder, and every path under it (the log named on
// stderr, the settings file) reads as an absolute path.
struct ResolvedRoot {
  std::mutex mutex;
  std::string text;
  fs::path path;
  std::string problem;  // why `text` could not be made absolute
};

ResolvedRoot& Resolved() {
  static ResolvedRoot* resolved = new ResolvedRoot();  // never destroyed: used by detached threads
  return *resolved;
}

// The root as the environment names it, possibly relative; empty when nothing names one.
fs::path NamedRoot() {
  if (const char* env = std::getenv("QUORVAS_ROOT"); env && *env) return fs::path(env);
  // A relative XDG_DATA_HOME is no valid setting of that variable: it is passed over.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/') {
    return fs::path(xdg) / "quorvas-platform";
  }
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".local/share/quorvas-platform";
  // Else none: a fixed folder in a place every user can write (/tmp) could be made first by
  // another user, so there is no default there.
  return {};
}

// The absolute root and, when the named one cannot be made absolute, why.
std::pair<fs::path, std::string> ResolveRoot() {
  const fs::path named = NamedRoot();
  if (named.empty() || named.is_absolute()) return {named, ""};
  ResolvedRoot& resolved = Resolved();
  std::lock_guard<std::mutex> lock(resolved.mutex);
  if (resolved.text != named.native()) {
    std::error_code ec;
    fs::path absolute = fs::absolute(named, ec);
    resolved.text = named.native();
    resolved.path = ec ? fs::path() : absolute.lexically_normal();
    resolved.problem = ec ? named.string() + ": a relative root, and the working folder is unknown (" +
                                ec.message() + ")"
                          : std::string();
    // "a/" normalises to "a/": the root's path never ends in a separator.
    if (!resolved.path.empty() && !resolved.path.has_filename()) resolved.path = resolved.path.parent_path();
  }
  return {resolved.path, resolved.problem};
}

}  // namespace

fs::path RootPath() { return ResolveRoot().first; }

std::string RootProblem() {
  const auto [root, unresolved] = ResolveRoot();
  if (!unresolved.empty()) return unresolved;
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
// A whole problem text (a path of up to PATH_MAX bytes and a cause), as stderr shows it.
constexpr size_t kMaxProblemBytes = 4096 + 512;

// The settings as last read: shared and never changed once made, so a reader holds them without a
// copy and without the lock while another thread reads a newer file.
struct ConfigCache {
  std::mutex mutex;
  bool valid = false;
  // What was read: the file's identity and the figures that change when it is written.
  fs::path path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  std::shared_ptr<const nlohmann::json> value;
  std::string problem;
  bool parsed = true;  // false: `value` is {} in place of a file that could not be read or parsed
  // HoldConfig was called: `value`, `problem` and `parsed` are the process's settings for good.
  bool held = false;
};

ConfigCache& Cache() {
  static ConfigCache* cache = new ConfigCache();  // never destroyed: used by detached threads
  return *cache;
}

const std::shared_ptr<const nlohmann::json>& EmptyObject() {
  static const auto* empty = new std::shared_ptr<const nlohmann::json>(
      std::make_shared<const nlohmann::json>(nlohmann::json::object()));
  return *empty;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

fs::path ConfigPath() { return Root() / "config" / "platform.json"; }

// The parser's message without its "[json.exception...] " tag, cut to one short line (it already
// names the line and column of a syntax error). It quotes the file's own bytes ("last read: ..."),
// so it is made safe as any text from outside in a log line.
std::string ParseCause(std::string message) {
  if (message.rfind("[json.exception.", 0) == 0) {
    const size_t end = message.find("] ");
    if (end != std::string::npos) message.erase(0, end + 2);
  }
  return LogSafeText(message, kMaxCauseBytes);
}

// Opens the settings file by the safe walk (never through a link, never a file of another user or
// one with other names), since it chooses the backend, the CA and programs that run. `*missing` is
// set when the file or a folder on its way does not exist; a link there, dangling or not, is
// refused like any other link.
SafePlace OpenConfig(const fs::path& path, bool* missing) {
  *missing = false;
  SafePlace dir = OpenSafeDir(path.parent_path());
  if (!dir.ok()) {
    *missing = dir.error == ENOENT;
    return dir;
  }
  SafeFileOptions file_options;
  file_options.access = O_RDONLY;
  SafePlace file = OpenSafeFileAt(dir.fd.get(), path.filename().string(), path.parent_path(), file_options);
  *missing = !file.ok() && file.error == ENOENT;
  return file;
}

// Reads and parses the open settings file: the object, or nullopt with "<path>: <cause>" in
// `*problem`. An object that holds a value its key does not take (settings.h) is returned, with
// "<path>: <key>: <value> is not <what it takes>" in `*problem`.
std::optional<nlohmann::json> LoadConfig(int fd, const struct stat& st, const fs::path& path, std::string* problem) {
  const auto fail = [&](const std::string& why) {
    *problem = path.string() + ": " + why;
    return std::nullopt;
  };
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
  if (std::string twice = SettingsDuplicateKey(text); !twice.empty()) {
    *problem = path.string() + ": " + twice;
  } else if (std::string refused = SettingsValueProblem(*value); !refused.empty()) {
    *problem = path.string() + ": " + refused;
  }
  return value;
}

struct ConfigRead {
  std::shared_ptr<const nlohmann::json> value;  // never null
  std::string problem;
  bool parsed = true;  // false: the file could not be read or parsed (`value` is {})
};

// The settings and the problem with them (""). The file is opened on every call (a few system
// calls); it is read and parsed again only when it is another file or was changed, else the
// object parsed before is shared. A missing file is no problem: its settings are {}.
ConfigRead ReadConfig() {
  {
    ConfigCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.held) return {cache.value, cache.problem, cache.parsed};
  }
  // With no root there is no settings file (and never one relative to the working folder).
  if (RootPath().empty()) return {EmptyObject(), ""};
  const fs::path path = ConfigPath();
  bool missing = false;
  const SafePlace file = OpenConfig(path, &missing);
  if (missing) return {EmptyObject(), ""};
  if (!file.ok()) return {EmptyObject(), file.cause, false};
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) {
    return {EmptyObject(), path.string() + ": " + std::generic_category().message(errno), false};
  }
  ConfigCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (cache.valid && cache.path == path && cache.dev == st.st_dev && cache.ino == st.st_ino &&
      cache.size == st.st_size && SameTime(cache.mtime, st.st_mtim) && SameTime(cache.ctime, st.st_ctim)) {
    return {cache.value, cache.problem, cache.parsed};
  }
  std::string problem;
  std::optional<nlohmann::json> value = LoadConfig(file.fd.get(), st, path, &problem);
  cache.valid = true;
  cache.path = path;
  cache.dev = st.st_dev;
  cache.ino = st.st_ino;
  cache.size = st.st_size;
  cache.mtime = st.st_mtim;
  cache.ctime = st.st_ctim;
  cache.parsed = value.has_value();
  cache.value = value ? std::make_shared<const nlohmann::json>(std::move(*value)) : EmptyObject();
  cache.problem = problem;
  return {cache.value, cache.problem, cache.parsed};
}

}  // namespace

std::shared_ptr<const nlohmann::json> SharedConfig() { return ReadConfig().value; }

void HoldConfig() {
  const ConfigRead read = ReadConfig();
  ConfigCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (cache.held) return;
  cache.held = true;
  cache.value = read.value;
  cache.problem = read.problem;
  cache.parsed = read.parsed;
}

nlohmann::json Config() { return *ReadConfig().value; }

// The text goes to stderr as it is: the path (from the environment) and the cause are made safe
// there as in a log line.
std::string ConfigProblem() { return LogSafeText(ReadConfig().problem, kMaxProblemBytes); }

std::string ConfigReadProblem() {
  const ConfigRead read = ReadConfig();
  if (!read.problem.empty()) return "";
  const std::string problem = SettingsReadProblem(*read.value);
  return problem.empty() ? "" : LogSafeText(ConfigPath().string() + ": " + problem, kMaxProblemBytes);
}

std::vector<std::string> ConfigUnknownKeys() {
  const ConfigRead read = ReadConfig();
  if (!read.problem.empty()) return {};
  std::vector<std::string> lines = UnknownSettingKeys(*read.value);
  for (std::string& line : lines) line = LogSafeText(ConfigPath().string() + ": " + line, kMaxProblemBytes);
  return lines;
}

namespace {

// The value at `pointer` inside `config`, without a copy; null when absent or the pointer is
// malformed.
const nlohmann::json* FindSetting(const nlohmann::json& config, std::string_view pointer) {
  try {
    const nlohmann::json::json_pointer ptr{std::string(pointer)};
    if (config.contains(ptr)) return &config.at(ptr);
  } catch (const std::exception&) {
  }
  return nullptr;
}

}  // namespace

nlohmann::json Setting(std::string_view pointer, nlohmann::json fallback) {
  const std::shared_ptr<const nlohmann::json> config = SharedConfig();
  const nlohmann::json* value = FindSetting(*config, pointer);
  return value ? *value : fallback;
}

bool WriteConfig(const nlohmann::json& config) {
  if (RootPath().empty()) return false;
  const fs::path path = ConfigPath();
  // Its folder is made by the safe walk (its mode set whatever the umask) when missing.
  SafeDirOptions options;
  options.create = true;
  options.mode = 0755;
  options.parent_mode = 0755;
  if (!OpenSafeDir(path.parent_path(), options).ok()) return false;
  // Written to a part file beside the settings and renamed over them: a reader sees the old
  // settings or the new ones, whole. A part that a killed writer left is removed by the next write.
  if (WriteWholeThroughPart(path, "." + path.filename().string() + ".part-", config.dump(2)) != 0) return false;
  std::lock_guard<std::mutex> lock(Cache().mutex);
  Cache().valid = false;
  return true;
}

bool SetSetting(std::string_view pointer, const nlohmann::json& value) {
  const ConfigRead read = ReadConfig();
  // A file that cannot be read is never replaced by one value; one with a refused value can be
  // mended that way.
  if (!read.parsed) return false;
  nlohmann::json config = *read.value;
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
  if (text.empty()) return {};
  if (text.rfind("\\\\?\\", 0) == 0) text.erase(0, 4);
  char drive = 'C';  // a text without a drive is on C:, the current drive
  std::string_view rest = text;
  if (text.size() >= 2 && text[1] == ':' &&
      ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'))) {
    drive = static_cast<char>(text[0] & ~0x20);
    rest.remove_prefix(2);
  } else if (!text.empty() && text.front() == '/') {
    drive = 'Z';  // a host path
  }
  // The names after the drive, "." and ".." taken as Windows takes them, by the text alone: ".."
  // drops the name before it and stays at the drive's root when there is none.
  std::vector<std::string_view> names;
  while (!rest.empty()) {
    const size_t end = rest.find_first_of("\\/");
    const std::string_view name = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  fs::path host = drive == 'Z' ? fs::path("/") : Root() / "drives" / std::string(1, drive);
  for (const std::string_view name : names) host /= name;
  return host;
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

bool IsElevated() { return BooleanSetting("/elevated").value_or(::geteuid() == 0); }

std::wstring JoinWinPath(std::wstring_view folder, std::wstring_view name) {
  std::wstring path(folder);
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
  path += name;
  return path;
}

}  // namespace platform
