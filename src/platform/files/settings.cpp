#include "platform/files/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/base/bounded_json.h"
#include "platform/files/root.h"
#include "platform/base/text.h"
#include "platform/base/web_url.h"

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
  kSessionId,       // a whole number from 0 to 2^32-2, or a text fit to name a folder
  kLocale,          // "" (the default) or a locale ll_CC
  kUserName,        // a user name, never ""
  kTextOrObject,    // the proxy: a text, or an object of its parts
  kDrives,          // the drive table
  kRsaPublicKey,    // "" (the built-in key) or an RSA public key, PEM, of kMinRsaBits to kMaxRsaBits
  kAppKey,          // an application key: it names the event store's file and mutex (IsAppKeyText)
  kSessionKey,      // "" (the built-in key) or a session key of exactly kSessionKeyBytes, free of NUL
  kHostName,        // "" (the default) or a host name or IPv4 address (IsHostText)
};

// What a run does with the file or folder a key names.
enum class Use {
  kOther,       // nothing at the start (a file written, or a program started, when needed)
  kReadFile,    // reads it: a plain file that must be there when the run starts
  kReadFolder,  // reads below it: a folder that must be there when the run starts
};

struct Key {
  std::string_view pointer;
  Kind kind;
  int64_t lo = 0;
  int64_t hi = 0;
  Use use = Use::kOther;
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
    {"/ca_bundle", Kind::kFile, 0, 0, Use::kReadFile},
    {"/analytics", Kind::kObject},
    {"/analytics/collector", Kind::kObject},
    {"/analytics/collector/host", Kind::kHostName},
    {"/analytics/collector/port", Kind::kWhole, 1, 65535},
    {"/analytics/collector_public_key", Kind::kRsaPublicKey},
    {"/analytics/default_session_key", Kind::kSessionKey},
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
    {"/locale", Kind::kLocale},
    {"/session_id", Kind::kSessionId},
    {"/report", Kind::kObject},
    {"/report/log_file", Kind::kFile},
    {"/report/app_key", Kind::kAppKey},
    {"/report/debug_app_key", Kind::kAppKey},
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
    {"/download/peer_wait_ms", Kind::kWhole, 1, 86400000},
    {"/sys_root", Kind::kFile, 0, 0, Use::kReadFolder},
    {"/archive", Kind::kObject},
    {"/archive/codec_library", Kind::kFile, 0, 0, Use::kReadFile},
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
    {"/process/restricted_user", Kind::kUserName},
    {"/ui", Kind::kObject},
    {"/ui/trace_file", Kind::kFile},
    {"/ui/display_start_limit_ms", Kind::kWhole, 1, 60000},
    {"/fake", Kind::kObject},
    {"/fake/record_file", Kind::kFile},
};

// A value shown in a problem line: cut well below the line's own bound.
constexpr size_t kMaxShownValueBytes = 200;
// The highest code page number taken.
constexpr int64_t kMaxCodePage = 99999;
// The highest session id given as a number: the kernel's ids are 32 bits wide, and all ones
// (-1 as a signed number) means "no session".
constexpr int64_t kMaxSessionNumber = int64_t{UINT32_MAX} - 1;
// The longest user name taken.
constexpr size_t kMaxUserNameBytes = 256;
// The sizes of RSA key taken for the collector: from the smallest still in use to one whose
// wrapped session key (2,732 Base64 characters) still sits well inside one upload frame.
constexpr int kMinRsaBits = 1024;
constexpr int kMaxRsaBits = 16384;
// The bytes of a session key (an AES-128 key).
constexpr size_t kSessionKeyBytes = 16;
// The longest host name taken (DNS names are at most 253 bytes).
constexpr size_t kMaxHostBytes = 253;
// The longest PEM text looked at (a 16384-bit key takes under 3 KB).
constexpr size_t kMaxKeyTextBytes = 16 * 1024;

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
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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

// A whole number as a whole-number key takes it: written as digits. 9000.0 and 9e3 are JSON
// numbers with a fraction or an exponent, which a reader of whole numbers may not take, so the
// check refuses them for every such key and every reader gets the value that was checked.
std::optional<long long> WholeNumber(const nlohmann::json& value, long long lo, long long hi) {
  if (!value.is_number_integer()) return std::nullopt;
  return BoundedInteger(value, lo, hi);
}

// What a whole-number key in [lo, hi] takes, said of `value`.
std::string WholeTakes(const nlohmann::json& value, const std::string& takes, long long lo, long long hi) {
  if (value.is_number_float() && BoundedInteger(value, lo, hi)) return takes + " written as digits, without a fraction or exponent";
  return takes;
}

std::optional<int64_t> CodePage(const nlohmann::json& value) {
  if (value.is_string()) return CodePageDigits(value.get<std::string>());
  const std::optional<long long> number = WholeNumber(value, 1, kMaxCodePage);
  return number ? std::optional<int64_t>(*number) : std::nullopt;
}

// A locale as the reports name it: a language of 2 or 3 letters and a country of 2, joined by "_"
// or "-" ("zh_CN", "zh-CN"), optionally followed by a code set and a modifier as LANG has them
// ("zh_CN.UTF-8", "sr_RS@latin").
bool IsLocale(std::string_view text) {
  const auto letters = [&text](size_t lo, size_t hi) {
    size_t n = 0;
    while (n < text.size() && n < hi && IsLetter(text[n])) ++n;
    if (n < lo) return false;
    text.remove_prefix(n);
    return true;
  };
  if (!letters(2, 3) || text.empty() || (text.front() != '_' && text.front() != '-')) return false;
  text.remove_prefix(1);
  if (!letters(2, 2)) return false;
  // ".codeset" then "@modifier", each a short run of letters, digits, "-" and "_".
  for (const char mark : {'.', '@'}) {
    if (text.empty() || text.front() != mark) continue;
    text.remove_prefix(1);
    size_t n = 0;
    while (n < text.size() && n <= 32 &&
           (IsLetter(text[n]) || (text[n] >= '0' && text[n] <= '9') || text[n] == '-' || text[n] == '_')) {
      ++n;
    }
    if (n == 0 || n > 32) return false;
    text.remove_prefix(n);
  }
  return text.empty();
}

// A name getpwnam can look up: not empty, no control character, and neither the ":" that
// separates the fields of the user table nor a "/".
bool IsUserName(std::string_view text) {
  if (text.empty() || text.size() > kMaxUserNameBytes || !IsValidUtf8(text)) return false;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ':' || c == '/') return false;
  }
  return true;
}

// The size in bits of the RSA public key in the PEM text `text`; 0 when it holds none (another
// kind of key, a broken or an overlong text).
int RsaPublicKeyBits(const std::string& text) {
  if (text.empty() || text.size() > kMaxKeyTextBytes) return 0;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return 0;
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  int bits = 0;
  if (key && EVP_PKEY_base_id(key) == EVP_PKEY_RSA) bits = EVP_PKEY_bits(key);
  EVP_PKEY_free(key);
  ERR_clear_error();
  return bits;
}

// The most bytes of one label of a host name.
constexpr size_t kMaxHostLabelBytes = 63;

// A host name or an IPv4 address, as the collector's uploader looks it up (an IPv4 lookup of the
// text as it is): labels of 1 to kMaxHostLabelBytes ASCII letters, digits, "-" or "_", joined by
// single dots, at most kMaxHostBytes in all. Nothing else gets through: no blank or control
// character of any script (NUL, U+0085, U+00A0, U+2028 and the like, which no name resolves with
// and which a log line or a request line must not carry), no port (":") and no path ("/").
bool IsHostText(std::string_view text) {
  if (text.empty() || text.size() > kMaxHostBytes) return false;
  size_t label = 0;
  for (const char c : text) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!IsLetter(c) && !IsDigit(c) && c != '-' && c != '_') return false;
    if (++label > kMaxHostLabelBytes) return false;
  }
  return label > 0;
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
      if (WholeNumber(value, key.lo, key.hi)) return std::nullopt;
      return WholeTakes(value, WholeRange(key.lo, key.hi), key.lo, key.hi);
    case Kind::kBoolean:
      if (value.is_boolean()) return std::nullopt;
      return "true or false";
    case Kind::kWindowsVersion:
      if (text([](const std::string& s) { return IsWindowsVersion(s); })) return std::nullopt;
      return "a Windows version major.minor.build";
    case Kind::kCodePage:
      if (CodePage(value)) return std::nullopt;
      return WholeTakes(value, "a code page from 1 to " + std::to_string(kMaxCodePage), 1, kMaxCodePage);
    case Kind::kSessionId:
      if (text([](const std::string& s) { return IsSessionIdText(s); })) return std::nullopt;
      if (!value.is_string() && WholeNumber(value, 0, kMaxSessionNumber)) return std::nullopt;
      return "a session id (a whole number from 0 to " + std::to_string(kMaxSessionNumber) +
             ", or a text without \"/\", \"\\\" or \"..\")";
    case Kind::kLocale:
      if (text([](const std::string& s) { return s.empty() || IsLocale(s); })) return std::nullopt;
      return "a locale ll_CC (a language of 2 or 3 letters, a country of 2)";
    case Kind::kUserName:
      if (text([](const std::string& s) { return IsUserName(s); })) return std::nullopt;
      return "a user name (1 to " + std::to_string(kMaxUserNameBytes) +
             " bytes, without control characters, \":\" or \"/\")";
    case Kind::kAppKey:
      if (text([](const std::string& s) { return IsAppKeyText(s); })) return std::nullopt;
      return "an app key (1 to " + std::to_string(kMaxAppKeyBytes) + " letters, digits, \"_\" or \"-\")";
    case Kind::kSessionKey:
      if (text([](const std::string& s) { return s.empty() || (s.size() == kSessionKeyBytes && !HasNul(s)); })) {
        return std::nullopt;
      }
      return "\"\" or a session key of " + std::to_string(kSessionKeyBytes) + " bytes without NUL";
    case Kind::kHostName:
      if (text([](const std::string& s) { return s.empty() || IsHostText(s); })) return std::nullopt;
      return "a host name or IPv4 address (at most " + std::to_string(kMaxHostBytes) +
             R"( bytes: labels of letters, digits, "-" or "_" joined by dots))";
    case Kind::kTextOrObject:
      if (value.is_string() || value.is_object()) return std::nullopt;
      return "a text or an object";
    case Kind::kDrives:
      break;  // checked part by part (DrivesProblem)
    case Kind::kRsaPublicKey: {
      if (!value.is_string()) return "\"\" or an RSA public key (PEM)";
      const std::string& pem = value.get_ref<const std::string&>();
      if (pem.empty()) return std::nullopt;
      const int bits = RsaPublicKeyBits(pem);
      if (bits >= kMinRsaBits && bits <= kMaxRsaBits) return std::nullopt;
      const std::string sizes = " of " + std::to_string(kMinRsaBits) + " to " + std::to_string(kMaxRsaBits) + " bits";
      if (bits == 0) return "an RSA public key (PEM)" + sizes;
      return "an RSA public key (PEM)" + sizes + " (this one has " + std::to_string(bits) + ")";
    }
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
    if (const nlohmann::json* value = Find(entry, "/disk"); value && !WholeNumber(*value, 0, UINT32_MAX)) {
      return Problem(name + ".disk", *value, WholeTakes(*value, WholeRange(0, UINT32_MAX), 0, UINT32_MAX));
    }
    if (const nlohmann::json* value = Find(entry, "/free_bytes"); value && !WholeNumber(*value, 0, kInt64Max)) {
      return Problem(name + ".free_bytes", *value, WholeTakes(*value, WholeRange(0, kInt64Max), 0, kInt64Max));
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

// ---- files the run reads ----

// Why the file or folder `path` cannot be read as `use` needs it, "" when it can. Opened without
// waiting (a FIFO or a device neither blocks nor passes) and closed at once.
std::string ReadProblem(const std::string& path, Use use) {
  const bool folder = use == Use::kReadFolder;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (folder ? O_DIRECTORY : 0));
  if (fd < 0) {
    if (errno == ENOTDIR && folder) return "not a folder";
    return std::generic_category().message(errno);
  }
  struct stat st {};
  const int stat_error = ::fstat(fd, &st) == 0 ? 0 : errno;
  ::close(fd);
  if (stat_error != 0) return std::generic_category().message(stat_error);
  if (folder) return S_ISDIR(st.st_mode) ? "" : "not a folder";
  if (S_ISDIR(st.st_mode)) return "a folder, not a file";
  return S_ISREG(st.st_mode) ? "" : "not a plain file";
}

// ---- keys no part reads ----

// The fields of one drive of the drive table.
constexpr std::string_view kDriveFields[] = {"letter", "kind", "usb", "ssd", "read_only", "file_system", "disk",
                                             "free_bytes"};
// Of the keys no part reads, this many are named; the others are counted.
constexpr size_t kMaxNamedUnknownKeys = 20;
// An unknown key's name is shown cut to this many bytes.
constexpr size_t kMaxShownKeyBytes = 100;
// Names longer than this are compared with no known key (none is nearly as long).
constexpr size_t kMaxComparedNameBytes = 64;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The number of single-character edits (insert, delete, replace, swap of two neighbours) that
// turn `a` into `b`, letter case ignored; both at most kMaxComparedNameBytes long.
size_t EditDistance(std::string_view a, std::string_view b) {
  constexpr size_t kWidth = kMaxComparedNameBytes + 1;
  // Three rows of the table: two back, one back, this one.
  std::array<std::array<size_t, kWidth>, 3> rows{};
  for (size_t j = 0; j <= b.size(); ++j) rows[1][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    std::array<size_t, kWidth>& row = rows[(i + 1) % 3];
    const std::array<size_t, kWidth>& back = rows[i % 3];
    const std::array<size_t, kWidth>& back2 = rows[(i + 2) % 3];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const bool same = Lower(a[i - 1]) == Lower(b[j - 1]);
      row[j] = std::min({back[j] + 1, row[j - 1] + 1, back[j - 1] + (same ? 0 : 1)});
      if (i > 1 && j > 1 && Lower(a[i - 1]) == Lower(b[j - 2]) && Lower(a[i - 2]) == Lower(b[j - 1])) {
        row[j] = std::min(row[j], back2[j - 2] + 1);
      }
    }
  }
  return rows[(a.size() + 1) % 3][b.size()];
}

// The last name of a known key ("/http/connect_timeout_ms": "connect_timeout_ms").
std::string_view LastName(std::string_view pointer) { return pointer.substr(pointer.rfind('/') + 1); }

// How the file writes the key at `pointer` ("/http/connect_timeout_ms"), nested:
// {"http": {"connect_timeout_ms": ...}}.
std::string NestedForm(std::string_view pointer) {
  std::string open, close;
  while (!pointer.empty()) {
    pointer.remove_prefix(1);
    const size_t end = pointer.find('/');
    open += "{\"" + std::string(pointer.substr(0, end)) + "\": ";
    close += "}";
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
  }
  return open + "..." + close;
}

// The known name nearest to `name` among `candidates` (dotted as they are given), when it is close:
// a few edits, fewer for a short name; "" when none is.
template <typename Candidates, typename NameOf>
std::string Nearest(std::string_view name, const Candidates& candidates, const NameOf& name_of) {
  if (name.size() > kMaxComparedNameBytes) return "";
  const size_t allowed = std::min<size_t>(3, std::max<size_t>(1, name.size() / 4));
  size_t best = allowed + 1;
  std::string nearest;
  for (const auto& candidate : candidates) {
    const auto [compared, shown] = name_of(candidate);
    if (compared.empty() || compared.size() > kMaxComparedNameBytes) continue;
    const size_t distance = EditDistance(name, compared);
    if (distance < best) {
      best = distance;
      nearest = shown;
    }
  }
  return nearest;
}

// One line for the unknown key `name` inside the known folder `folder` (a pointer, "" at the top;
// `shown_folder` its dotted name, "" at the top): the key, and the nearest known key when one is
// close, first at the same place, else anywhere by its last name.
std::string UnknownKeyLine(std::string_view folder, const std::string& shown_folder, const std::string& name,
                           bool in_drive) {
  const std::string prefix = shown_folder.empty() ? "" : shown_folder + ".";
  // A name written with dots as the key's dotted form has them ("http.connect_timeout_ms"): the
  // file nests that key, one object per name.
  if (!in_drive && name.find('.') != std::string::npos && name.find('/') == std::string::npos &&
      name.size() <= kMaxComparedNameBytes) {
    std::string pointer = std::string(folder) + "/" + name;
    std::replace(pointer.begin(), pointer.end(), '.', '/');
    if (pointer.find("//") == std::string::npos && pointer.back() != '/' && FindKey(pointer)) {
      return prefix + LogSafeText(name, kMaxShownKeyBytes) + ": no such setting, not read (" + DottedName(pointer) +
             " is written nested: " + NestedForm(pointer.substr(folder.size())) + ")";
    }
  }
  std::string nearest;
  if (in_drive) {
    nearest = Nearest(name, kDriveFields, [&](std::string_view field) {
      return std::pair<std::string_view, std::string>(field, prefix + std::string(field));
    });
  } else {
    const std::string inside = std::string(folder) + "/";
    nearest = Nearest(name, kKeys, [&](const Key& key) {
      const bool here = key.pointer.rfind(inside, 0) == 0 && key.pointer.find('/', inside.size()) == std::string_view::npos;
      return std::pair<std::string_view, std::string>(here ? LastName(key.pointer) : std::string_view(),
                                                      here ? DottedName(key.pointer) : std::string());
    });
    if (nearest.empty()) {
      nearest = Nearest(name, kKeys, [](const Key& key) {
        return std::pair<std::string_view, std::string>(LastName(key.pointer), DottedName(key.pointer));
      });
    }
  }
  return prefix + LogSafeText(name, kMaxShownKeyBytes) + ": no such setting, not read" +
         (nearest.empty() ? "" : " (did you mean " + nearest + "?)");
}

// Walks the parse of a settings text and finds the first member name an object gives twice. The
// walk keeps one frame per open container (at most the parse's depth bound) and never recurses.
class DuplicateFinder : public nlohmann::json::json_sax_t {
 public:
  // The dotted name of the first member given twice ("" while none is).
  const std::string& found() const { return found_; }

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override { return Open(true); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& name) override {
    Frame& frame = frames_.back();
    frame.name = name;
    if (!frame.names.insert(name).second) {
      found_ = Path();
      return false;  // the first one is enough
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }

 private:
  struct Frame {
    bool object = false;
    std::set<std::string> names;  // of an object
    std::string name;             // the member being read
    size_t index = 0;             // of an array: the element being read
  };

  // A value ends the member or element it is.
  bool Value() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    return true;
  }
  bool Open(bool object) {
    frames_.push_back(Frame{object, {}, {}, 0});
    return true;
  }
  bool Close() {
    frames_.pop_back();
    return Value();
  }
  std::string Path() const {
    std::string path;
    for (const Frame& frame : frames_) {
      if (!path.empty()) path += '.';
      path += frame.object ? frame.name : std::to_string(frame.index);
    }
    return path;
  }

  std::vector<Frame> frames_;
  std::string found_;
};

}  // namespace

std::string SettingsDuplicateKey(std::string_view text) {
  DuplicateFinder finder;
  static_cast<void>(
      nlohmann::json::sax_parse(text.begin(), text.end(), &finder, nlohmann::json::input_format_t::json, true));
  if (finder.found().empty()) return "";
  return LogSafeText(finder.found(), kMaxShownKeyBytes) +
         ": given twice in one object; each key is given once (the earlier value would be dropped unseen)";
}

std::string SettingsReadProblem(const nlohmann::json& settings) {
  for (const Key& key : kKeys) {
    if (key.use == Use::kOther) continue;
    const nlohmann::json* value = Find(settings, key.pointer);
    // A refused value is named by SettingsValueProblem; "" names no file.
    if (!value || !KeyProblem(key, settings).empty() || !value->is_string()) continue;
    const std::string path = value->get<std::string>();
    if (path.empty()) continue;
    if (std::string cause = ReadProblem(path, key.use); !cause.empty()) {
      return DottedName(key.pointer) + ": " + Shown(*value) + " cannot be read: " + cause;
    }
  }
  return "";
}

std::vector<std::string> UnknownSettingKeys(const nlohmann::json& settings) {
  std::vector<std::string> lines;
  size_t more = 0;
  const auto note = [&](std::string_view folder, const std::string& shown_folder, const std::string& name,
                        bool in_drive) {
    if (lines.size() < kMaxNamedUnknownKeys) {
      lines.push_back(UnknownKeyLine(folder, shown_folder, name, in_drive));
    } else {
      ++more;
    }
  };
  // The members of each known folder that holds an object, the top level first: a folder of the
  // table is never looked into by the shape of the file, only as the table lists it.
  const auto check_folder = [&](std::string_view folder) {
    const nlohmann::json* object = folder.empty() ? &settings : Find(settings, folder);
    if (!object || !object->is_object()) return;
    const std::string shown_folder = folder.empty() ? "" : DottedName(folder);
    for (const auto& item : object->items()) {
      const std::string& name = item.key();
      // A name with a "/" names no key of the table (it would read as a path of two).
      const bool known = name.find('/') == std::string::npos && FindKey(std::string(folder) + "/" + name);
      if (!known) note(folder, shown_folder, name, false);
    }
  };
  check_folder("");
  for (const Key& key : kKeys) {
    if (key.kind == Kind::kObject || key.kind == Kind::kTextOrObject) check_folder(key.pointer);
  }
  if (const nlohmann::json* drives = Find(settings, "/drives"); drives && drives->is_array()) {
    size_t index = 0;
    for (const nlohmann::json& drive : *drives) {
      const std::string shown_folder = "drives." + std::to_string(index++);
      if (!drive.is_object()) continue;
      for (const auto& item : drive.items()) {
        bool known = false;
        for (const std::string_view field : kDriveFields) known = known || field == item.key();
        if (!known) note("/drives", shown_folder, item.key(), true);
      }
    }
  }
  if (more > 0) lines.push_back(std::to_string(more) + " more keys: no such setting, not read");
  return lines;
}

std::string SettingsValueProblem(const nlohmann::json& settings) {
  for (const Key& key : kKeys) {
    if (std::string problem = KeyProblem(key, settings); !problem.empty()) return problem;
  }
  return "";
}

std::optional<std::string> TextSetting(std::string_view pointer) {
  const std::shared_ptr<const nlohmann::json> config = SharedConfig();
  const nlohmann::json* value = Checked(pointer,
                                        {Kind::kText, Kind::kAppKey, Kind::kSessionKey, Kind::kHostName, Kind::kUrl, Kind::kFile, Kind::kFolder, Kind::kProgram,
                                         Kind::kWindowsVersion, Kind::kSessionId, Kind::kLocale, Kind::kUserName,
                                         Kind::kRsaPublicKey},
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

bool IsAppKeyText(std::string_view text) {
  if (text.empty() || text.size() > kMaxAppKeyBytes) return false;
  for (const char c : text) {
    const bool ok = IsLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsFolderPathText(std::string_view text) {
  return (IsAbsoluteHostPath(text) || IsAbsoluteWindowsPath(text)) && text.find('\0') == std::string_view::npos;
}

bool IsSessionIdText(std::string_view s) {
  if (s.empty() || s.size() > 200) return false;
  if (s == "." || s.find("..") != std::string_view::npos) return false;
  if (s.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  return IsValidUtf8(s);
}

}  // namespace platform
