#include "platform/settings.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/bounded_json.h"
#include "platform/logon.h"
#include "platform/root.h"
#include "platform/text.h"
#include "platform/tls.h"

namespace platform {
namespace {

// What a key takes.
enum class Kind {
  kObject,          // a folder of other keys
  kText,            // any text
  kUrl,             // "" (the default) or an http:// or https:// URL
  kFile,            // "" (none) or an absolute host path
  kFolder,          // an absolute host path, or an absolute Windows path ("C:\..."): never ""
  kProgram,         // "" (the default), a bare program name, or an absolute host or Windows path
  kWhole,           // a whole number in [lo, hi]
  kBoolean,         // true or false
  kWindowsVersion,  // "major.minor.build"
  kCodePage,        // a whole number 1..99999, also given as its digits
  kSessionId,       // a whole number, or a text fit to name a folder
  kTextOrObject,    // the proxy: a text, or an object of its parts
  kDrives,          // the drive table
};

struct Key {
  std::string_view pointer;
  Kind kind;
  int64_t lo = 0;
  int64_t hi = 0;
};

constexpr int64_t kInt64Max = INT64_MAX;
constexpr int64_t kInt32Min = INT32_MIN;
constexpr int64_t kInt32Max = INT32_MAX;

// Every key the project reads, each folder before the keys in it (so a folder of the wrong kind is
// named before the keys it hides). The README's settings section lists the same keys.
constexpr Key kKeys[] = {
    {"/backend", Kind::kObject},
    {"/backend/production", Kind::kUrl},
    {"/backend/test", Kind::kUrl},
    {"/ca_bundle", Kind::kFile},
    {"/analytics", Kind::kObject},
    {"/analytics/collector", Kind::kObject},
    {"/analytics/collector/host", Kind::kText},
    {"/analytics/collector/port", Kind::kWhole, 1, 65535},
    {"/analytics/collector_public_key", Kind::kText},
    {"/analytics/default_session_key", Kind::kText},
    {"/analytics/default_wrapped_session_key", Kind::kText},
    {"/analytics/upload_deadline_ms", Kind::kWhole, 1, 600000},
    {"/analytics/store_max_bytes", Kind::kWhole, int64_t{1} << 20, int64_t{1} << 40},
    {"/analytics/store_max_rows", Kind::kWhole, 1, 1000000000},
    {"/proxy", Kind::kTextOrObject},
    {"/proxy/server", Kind::kText},
    {"/proxy/bypass", Kind::kText},
    {"/proxy/auto_config_url", Kind::kText},
    {"/proxy/auto_detect", Kind::kBoolean},
    {"/elevated", Kind::kBoolean},
    {"/drives", Kind::kDrives},
    {"/special_folders", Kind::kObject},
    {"/special_folders/desktop", Kind::kFolder},
    {"/special_folders/programs", Kind::kFolder},
    {"/special_folders/start_menu", Kind::kFolder},
    {"/special_folders/appdata", Kind::kFolder},
    {"/special_folders/local_appdata", Kind::kFolder},
    {"/special_folders/common_appdata", Kind::kFolder},
    {"/special_folders/program_files", Kind::kFolder},
    {"/special_folders/program_files_x86", Kind::kFolder},
    {"/special_folders/common_programs", Kind::kFolder},
    {"/special_folders/common_desktop", Kind::kFolder},
    {"/special_folders/windows", Kind::kFolder},
    {"/special_folders/system", Kind::kFolder},
    {"/special_folders/profile", Kind::kFolder},
    {"/special_folders/temp", Kind::kFolder},
    {"/windows_version", Kind::kWindowsVersion},
    {"/ansi_code_page", Kind::kCodePage},
    {"/locale", Kind::kText},
    {"/session_id", Kind::kSessionId},
    {"/report", Kind::kObject},
    {"/report/log_file", Kind::kFile},
    {"/report/app_key", Kind::kText},
    {"/report/debug_app_key", Kind::kText},
    {"/http", Kind::kObject},
    {"/http/connect_timeout_ms", Kind::kWhole, 1, kInt64Max},
    {"/http/low_speed_limit", Kind::kWhole, 1, kInt64Max},
    {"/http/low_speed_time_ms", Kind::kWhole, 1, kInt64Max},
    {"/http/total_timeout_ms", Kind::kWhole, 1, kInt64Max},
    {"/http/download_timeout_ms", Kind::kWhole, 1, kInt64Max},
    {"/http/component_list_deadline_ms", Kind::kWhole, 1, kInt64Max},
    {"/http/winhttp_timeouts", Kind::kObject},
    {"/http/winhttp_timeouts/resolve", Kind::kWhole, kInt32Min, kInt32Max},
    {"/http/winhttp_timeouts/connect", Kind::kWhole, kInt32Min, kInt32Max},
    {"/http/winhttp_timeouts/send", Kind::kWhole, kInt32Min, kInt32Max},
    {"/http/winhttp_timeouts/receive", Kind::kWhole, kInt32Min, kInt32Max},
    {"/download", Kind::kObject},
    {"/download/stall_deadline_ms", Kind::kWhole, 1, kInt64Max},
    {"/sys_root", Kind::kFile},
    {"/archive", Kind::kObject},
    {"/archive/codec_library", Kind::kFile},
    {"/screen", Kind::kObject},
    {"/screen/width", Kind::kWhole, 1, 65535},
    {"/screen/height", Kind::kWhole, 1, 65535},
    {"/screen/dpi", Kind::kWhole, 1, 10000},
    {"/screen/width_mm", Kind::kWhole, 1, 100000},
    {"/screen/height_mm", Kind::kWhole, 1, 100000},
    {"/display_report", Kind::kObject},
    {"/display_report/program", Kind::kProgram},
    {"/shell", Kind::kObject},
    {"/shell/folder_picker", Kind::kProgram},
    {"/shell/url_opener", Kind::kProgram},
    {"/shell/clipboard_writer", Kind::kProgram},
    {"/event_log", Kind::kObject},
    {"/event_log/journalctl", Kind::kProgram},
    {"/process", Kind::kObject},
    {"/process/restricted_user", Kind::kText},
    {"/ui", Kind::kObject},
    {"/ui/trace_file", Kind::kFile},
    {"/fake", Kind::kObject},
    {"/fake/record_file", Kind::kFile},
};

// A value shown in a problem line: cut well below the line's own bound.
constexpr size_t kMaxShownValueBytes = 200;
// The highest code page number taken.
constexpr int64_t kMaxCodePage = 99999;

const Key* FindKey(std::string_view pointer) {
  for (const Key& key : kKeys) {
    if (key.pointer == pointer) return &key;
  }
  return nullptr;
}

// The value at `pointer` (a known key: "/a/b", names only, no escapes) inside `settings`; null when
// a part of the way is absent or no object (that part's own check names it), or the value is null.
const nlohmann::json* Find(const nlohmann::json& settings, std::string_view pointer) {
  const nlohmann::json* at = &settings;
  while (!pointer.empty()) {
    pointer.remove_prefix(1);  // the "/"
    const size_t end = pointer.find('/');
    const std::string_view name = pointer.substr(0, end);
    if (!at->is_object()) return nullptr;
    const auto it = at->find(name);
    if (it == at->end()) return nullptr;
    at = &*it;
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
  }
  return at->is_null() ? nullptr : at;
}

// "/special_folders/temp" as a person names it: "special_folders.temp".
std::string DottedName(std::string_view pointer) {
  std::string name(pointer.substr(1));
  for (char& c : name) {
    if (c == '/') c = '.';
  }
  return name;
}

std::string Shown(const nlohmann::json& value) {
  const std::string text = value.is_string()
                               ? "\"" + value.get<std::string>() + "\""
                               : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return LogSafeText(text, kMaxShownValueBytes);
}

bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "C:", "C:\..." or "C:/...", also after a "\\?\" prefix: a path HostPath places on a drive.
bool IsAbsoluteWindowsPath(std::string_view text) {
  if (text.rfind("\\\\?\\", 0) == 0) text.remove_prefix(4);
  return text.size() >= 2 && IsLetter(text[0]) && text[1] == ':' &&
         (text.size() == 2 || text[2] == '\\' || text[2] == '/');
}

bool IsAbsoluteHostPath(std::string_view text) { return !text.empty() && text.front() == '/'; }

// Three whole numbers that each fit 32 bits, with a dot between them.
bool IsWindowsVersion(std::string_view text) {
  int groups = 0;
  while (true) {
    size_t digits = 0;
    uint64_t value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + static_cast<uint64_t>(text[digits] - '0');
      if (++digits > 10) return false;
    }
    if (digits == 0 || value > UINT32_MAX) return false;
    ++groups;
    text.remove_prefix(digits);
    if (text.empty()) return groups == 3;
    if (text.front() != '.' || groups == 3) return false;
    text.remove_prefix(1);
  }
}

// A code page given as its digits ("936").
std::optional<int64_t> CodePageDigits(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1) return std::nullopt;
  return value;
}

std::optional<int64_t> CodePage(const nlohmann::json& value) {
  if (value.is_string()) return CodePageDigits(value.get<std::string>());
  const std::optional<long long> number = BoundedInteger(value, 1, kMaxCodePage);
  return number ? std::optional<int64_t>(*number) : std::nullopt;
}

// A drive letter as the drive table takes it: "C", "C:" or "C:\" (either case).
bool IsDriveLetter(const std::string& text) {
  return !text.empty() && IsLetter(text[0]) && (text.size() == 1 || text.substr(1) == ":" || text.substr(1) == ":\\");
}

std::string WholeRange(int64_t lo, int64_t hi) {
  return "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
}

// What `key` takes, when `value` (not null) is not that; nullopt when it is.
std::optional<std::string> Refusal(const Key& key, const nlohmann::json& value) {
  const auto text = [&](const auto& fits) { return value.is_string() && fits(value.get<std::string>()); };
  switch (key.kind) {
    case Kind::kObject:
      if (value.is_object()) return std::nullopt;
      return "an object";
    case Kind::kText:
      if (value.is_string()) return std::nullopt;
      return "a text";
    case Kind::kUrl:
      if (text([](const std::string& s) { return s.empty() || (IsWebUrl(s) && !HasNul(s)); })) return std::nullopt;
      return "an http:// or https:// URL";
    case Kind::kFile:
      if (text([](const std::string& s) { return s.empty() || (IsAbsoluteHostPath(s) && !HasNul(s)); })) {
        return std::nullopt;
      }
      return "an absolute path";
    case Kind::kFolder:
      if (text([](const std::string& s) { return IsFolderPathText(s); })) return std::nullopt;
      return "an absolute path";
    case Kind::kProgram:
      if (text([](const std::string& s) {
            const bool bare = s.find_first_of("\\/:") == std::string::npos;
            return !HasNul(s) && (bare || IsAbsoluteHostPath(s) || IsAbsoluteWindowsPath(s));
          })) {
        return std::nullopt;
      }
      return "a program name or an absolute path";
    case Kind::kWhole:
      if (BoundedInteger(value, key.lo, key.hi)) return std::nullopt;
      return WholeRange(key.lo, key.hi);
    case Kind::kBoolean:
      if (value.is_boolean()) return std::nullopt;
      return "true or false";
    case Kind::kWindowsVersion:
      if (text([](const std::string& s) { return IsWindowsVersion(s); })) return std::nullopt;
      return "a Windows version major.minor.build";
    case Kind::kCodePage:
      if (CodePage(value)) return std::nullopt;
      return "a code page from 1 to " + std::to_string(kMaxCodePage);
    case Kind::kSessionId:
      if (text([](const std::string& s) { return IsSessionIdText(s); })) return std::nullopt;
      if (!value.is_string() && BoundedInteger(value, INT64_MIN, INT64_MAX)) return std::nullopt;
      return "a session id (a whole number, or a text without \"/\", \"\\\" or \"..\")";
    case Kind::kTextOrObject:
      if (value.is_string() || value.is_object()) return std::nullopt;
      return "a text or an object";
    case Kind::kDrives:
      break;  // checked part by part (DrivesProblem)
  }
  return std::nullopt;
}

std::string Problem(const std::string& name, const nlohmann::json& value, const std::string& takes) {
  return name + ": " + Shown(value) + " is not " + takes;
}

// The drive table: a list of objects, each with a letter of its own ("C", "C:" or "C:\") and
// optional facts of their kinds. "" when it holds what it takes.
std::string DrivesProblem(const nlohmann::json& table) {
  if (!table.is_array()) return Problem("drives", table, "a list of drives");
  std::array<bool, 26> named{};
  size_t index = 0;
  for (const nlohmann::json& entry : table) {
    const std::string name = "drives." + std::to_string(index++);
    if (!entry.is_object()) return Problem(name, entry, "an object");
    const nlohmann::json* letter = Find(entry, "/letter");
    if (!letter) return Problem(name, entry, "a drive with a letter");
    if (!letter->is_string() || !IsDriveLetter(letter->get<std::string>())) {
      return Problem(name + ".letter", *letter, "a drive letter (\"C\", \"C:\" or \"C:\\\")");
    }
    const char c = letter->get<std::string>()[0];
    bool& seen = named[static_cast<size_t>((c >= 'a' ? c - 'a' : c - 'A'))];
    if (seen) return Problem(name + ".letter", *letter, "a letter of its own (an earlier drive has it)");
    seen = true;
    if (const nlohmann::json* kind = Find(entry, "/kind")) {
      if (!kind->is_string() || (*kind != "fixed" && *kind != "removable")) {
        return Problem(name + ".kind", *kind, "\"fixed\" or \"removable\"");
      }
    }
    for (const char* flag : {"usb", "ssd", "read_only"}) {
      const nlohmann::json* value = Find(entry, std::string("/") + flag);
      if (value && !value->is_boolean()) return Problem(name + "." + flag, *value, "true or false");
    }
    if (const nlohmann::json* value = Find(entry, "/file_system"); value && !value->is_string()) {
      return Problem(name + ".file_system", *value, "a text");
    }
    if (const nlohmann::json* value = Find(entry, "/disk"); value && !BoundedInteger(*value, 0, UINT32_MAX)) {
      return Problem(name + ".disk", *value, WholeRange(0, UINT32_MAX));
    }
    if (const nlohmann::json* value = Find(entry, "/free_bytes"); value && !BoundedInteger(*value, 0, kInt64Max)) {
      return Problem(name + ".free_bytes", *value, WholeRange(0, kInt64Max));
    }
  }
  return "";
}

// The problem with `key`'s own value in `settings`, "" when it is absent or holds what it takes.
std::string KeyProblem(const Key& key, const nlohmann::json& settings) {
  const nlohmann::json* value = Find(settings, key.pointer);
  if (!value) return "";
  if (key.kind == Kind::kDrives) return DrivesProblem(*value);
  const std::optional<std::string> takes = Refusal(key, *value);
  return takes ? Problem(DottedName(key.pointer), *value, *takes) : "";
}

// The value of known key `pointer` of kind `kind` in the settings as now loaded, when it is
// present and holds what the key takes. `config` keeps the object alive.
const nlohmann::json* Checked(std::string_view pointer, std::initializer_list<Kind> kinds,
                              const std::shared_ptr<const nlohmann::json>& config) {
  const Key* key = FindKey(pointer);
  if (!key) return nullptr;
  bool wanted = false;
  for (const Kind kind : kinds) wanted = wanted || key->kind == kind;
  if (!wanted) return nullptr;
  const nlohmann::json* value = Find(*config, pointer);
  if (!value || !KeyProblem(*key, *config).empty()) return nullptr;
  return value;
}

}  // namespace

std::string SettingsValueProblem(const nlohmann::json& settings) {
  for (const Key& key : kKeys) {
    if (std::string problem = KeyProblem(key, settings); !problem.empty()) return problem;
  }
  return "";
}

std::optional<std::string> TextSetting(std::string_view pointer) {
  const std::shared_ptr<const nlohmann::json> config = SharedConfig();
  const nlohmann::json* value = Checked(pointer,
                                        {Kind::kText, Kind::kUrl, Kind::kFile, Kind::kFolder, Kind::kProgram,
                                         Kind::kWindowsVersion, Kind::kSessionId},
                                        config);
  if (!value) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  return std::to_string(*BoundedInteger(*value, INT64_MIN, INT64_MAX));  // a session id given as a number
}

std::optional<int64_t> WholeSetting(std::string_view pointer) {
  const std::shared_ptr<const nlohmann::json> config = SharedConfig();
  const nlohmann::json* value = Checked(pointer, {Kind::kWhole, Kind::kCodePage}, config);
  if (!value) return std::nullopt;
  if (FindKey(pointer)->kind == Kind::kCodePage) return CodePage(*value);
  return static_cast<int64_t>(*BoundedInteger(*value, INT64_MIN, INT64_MAX));
}

std::optional<bool> BooleanSetting(std::string_view pointer) {
  const std::shared_ptr<const nlohmann::json> config = SharedConfig();
  const nlohmann::json* value = Checked(pointer, {Kind::kBoolean}, config);
  if (!value) return std::nullopt;
  return value->get<bool>();
}

nlohmann::json CheckedSetting(std::string_view pointer) {
  const std::shared_ptr<const nlohmann::json> config = SharedConfig();
  const nlohmann::json* value = Checked(pointer, {Kind::kObject, Kind::kTextOrObject, Kind::kDrives}, config);
  if (!value) return nullptr;
  // Every known part of it must hold what it takes too.
  const std::string folder = std::string(pointer) + "/";
  for (const Key& key : kKeys) {
    if (key.pointer.rfind(folder, 0) == 0 && !KeyProblem(key, *config).empty()) return nullptr;
  }
  return *value;
}

bool IsFolderPathText(std::string_view text) {
  return (IsAbsoluteHostPath(text) || IsAbsoluteWindowsPath(text)) && text.find('\0') == std::string_view::npos;
}

}  // namespace platform
