// quorvas-reg: reads, writes and dumps the registry of the emulated machine (the platform root
// named by QUORVAS_ROOT, or --root).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/util/win_util.h"
#include "platform/stores/registry.h"
#include "platform/base/text.h"
#include "tool_support/number_arg.h"

namespace {

namespace reg = platform::reg;

// The exit codes listed in the usage text; each Fail carries one of them back to main.
constexpr int kExitOk = 0;
constexpr int kExitNotFound = 1;
constexpr int kExitUsage = 2;
constexpr int kExitRegistry = 3;

constexpr char kUsage[] =
    R"(Usage: quorvas-reg [--root DIR] COMMAND [ARGUMENTS]

Reads and writes the registry of the emulated machine (the platform root named by
QUORVAS_ROOT, or by --root).

A KEY is written ROOT\path\to\key, ROOT one of HKLM, HKCU, HKCR (or HKEY_LOCAL_MACHINE,
HKEY_CURRENT_USER, HKEY_CLASSES_ROOT). Key paths and value names ignore case. An empty
NAME ("") is the key's default value.

Commands:
  read KEY NAME [--json]          print one value (texts as text, numbers in decimal,
                                  other data as hex); --json prints type and raw bytes too
  write KEY NAME TYPE [DATA...]   write one value, creating the key and its parents
      TYPE and DATA:
        sz TEXT | expand_sz TEXT  UTF-16 text with its terminator
        dword N | qword N         number, decimal or 0x-hex (4 or 8 bytes)
        binary HEX                REG_BINARY bytes, e.g. 0a0bff ("" for none)
        multi_sz [TEXT...]        one item per argument
        raw:T HEX                 any bytes with any type number T
  create-key KEY                  create a key and its missing parents
  delete-value KEY NAME           delete one value
  delete-tree KEY                 delete a key with all its sub keys (a missing key is fine)
  dump KEY [--json]               print the key, its values and every sub key below it
  --help                          print this text

Exit codes: 0 success, 1 key or value not found, 2 usage error, 3 registry error.
)";

// Thrown by parsing and command code and caught only in main, which prints message to stderr and
// returns code.
struct Fail {
  int code;
  std::string message;
};

// ---------------------------------------------------------------------------------------------
// Keys and type names

struct KeyArg {
  // ParseKey sets root in every case or throws, so this default is never what a parsed key ends up
  // with.
  HKEY root = HKEY_LOCAL_MACHINE;
  std::wstring path;  // normalised: elements joined by single backslashes
};

// Only ASCII letters are uppercased; other bytes, including UTF-8 sequences, stay as they are, so
// comparisons made through it ignore case only for ASCII.
std::string Upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// The root is the text before the first backslash, compared without case. The rest is split on
// backslashes with empty elements dropped. For example, "hkcu\\Software\\\\Foo\\" gives HKCU and
// "Software\Foo". With no backslash the path is empty, meaning the root key itself.
KeyArg ParseKey(const std::string& text) {
  const size_t sep = text.find('\\');
  const std::string root = Upper(text.substr(0, sep));
  KeyArg key;
  if (root == "HKLM" || root == "HKEY_LOCAL_MACHINE") {
    key.root = HKEY_LOCAL_MACHINE;
  } else if (root == "HKCU" || root == "HKEY_CURRENT_USER") {
    key.root = HKEY_CURRENT_USER;
  } else if (root == "HKCR" || root == "HKEY_CLASSES_ROOT") {
    key.root = HKEY_CLASSES_ROOT;
  } else {
    throw Fail{kExitUsage, fmt::format("unknown root key in \"{}\" (use HKLM, HKCU or HKCR)", text)};
  }
  // When sep is npos, substr(0, npos) above took the whole text as the root and the path stays
  // empty.
  const std::wstring rest = sep == std::string::npos ? std::wstring() : platform::FromUtf8(text.substr(sep + 1));
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find(L'\\', i);
    if (j == std::wstring::npos) j = rest.size();
    // Skips the empty element left by a leading, doubled or trailing backslash.
    if (j > i) {
      if (!key.path.empty()) key.path += L'\\';
      key.path.append(rest, i, j - i);
    }
    // Past the last element j equals rest.size(), so i becomes size+1 and the loop ends.
    i = j + 1;
  }
  return key;
}

std::string RootName(HKEY root) {
  switch (root) {
    case HKEY_LOCAL_MACHINE: return "HKEY_LOCAL_MACHINE";
    case HKEY_CURRENT_USER: return "HKEY_CURRENT_USER";
    // ParseKey yields only three roots, so the default stands for HKEY_CLASSES_ROOT.
    default: return "HKEY_CLASSES_ROOT";
  }
}

std::string FullName(HKEY root, const std::wstring& path) {
  return path.empty() ? RootName(root) : RootName(root) + "\\" + platform::ToUtf8(path);
}

// The array index is the type number, from 0 to 11. Any larger number is formatted, for example 20
// becomes "REG_TYPE_20".
std::string TypeName(uint32_t type) {
  static const char* kNames[] = {"REG_NONE",
                                 "REG_SZ",
                                 "REG_EXPAND_SZ",
                                 "REG_BINARY",
                                 "REG_DWORD",
                                 "REG_DWORD_BIG_ENDIAN",
                                 "REG_LINK",
                                 "REG_MULTI_SZ",
                                 "REG_RESOURCE_LIST",
                                 "REG_FULL_RESOURCE_DESCRIPTOR",
                                 "REG_RESOURCE_REQUIREMENTS_LIST",
                                 "REG_QWORD"};
  if (type < std::size(kNames)) return kNames[type];
  return fmt::format("REG_TYPE_{}", type);
}

std::string ErrorText(uint32_t error) {
  switch (error) {
    // Code 2 is also the one the commands map to exit code 1 (not found).
    case 2: return "not found (2)";
    case 5: return "access denied (5)";
    case 87: return "invalid parameter (87)";
    default: return fmt::format("error {}", error);
  }
}

// ---------------------------------------------------------------------------------------------
// Value bytes

std::string Hex(const std::vector<uint8_t>& data) {
  std::string out;
  for (uint8_t b : data) out += fmt::format("{:02x}", b);
  return out;
}

// Spaces, commas and colons are dropped before pairing digits, so "0a:0B ff" gives 0a 0b ff. An
// empty text gives no bytes. The odd-count check runs before any character is validated.
std::vector<uint8_t> ParseHex(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ',' || c == ':') continue;
    digits.push_back(c);
  }
  if (digits.size() % 2 != 0) throw Fail{kExitUsage, fmt::format("odd number of hex digits: \"{}\"", text)};
  std::vector<uint8_t> out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    // Throws a usage Fail on the first character that is not a hex digit.
    auto nibble = [&](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      throw Fail{kExitUsage, fmt::format("not a hex byte string: \"{}\"", text)};
    };
    out.push_back(static_cast<uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
  }
  return out;
}

// Accepts 0..max in decimal or 0x-hex; anything else becomes a usage Fail naming the bound.
uint64_t ParseNumber(const std::string& text, uint64_t max) {
  const auto value = tool_args::ParseNumber<uint64_t>(text, 0, max, /*allow_hex=*/true);
  if (!value) throw Fail{kExitUsage, fmt::format("not a number from 0 to {}: \"{}\"", max, text)};
  return *value;
}

// Writes each UTF-16 unit low byte first, then a two-byte terminator; "A" becomes 41 00 00 00.
void AppendUtf16(std::vector<uint8_t>* out, std::wstring_view text) {
  for (char16_t unit : platform::ToUtf16(text)) {
    out->push_back(static_cast<uint8_t>(unit & 0xFF));
    out->push_back(static_cast<uint8_t>(unit >> 8));
  }
  out->push_back(0);
  out->push_back(0);
}

// An odd trailing byte is dropped by the division; DecodeText and DecodeMulti reject odd sizes
// before relying on this.
std::u16string Units(const std::vector<uint8_t>& data) {
  std::u16string units(data.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  return units;
}

// The text of a REG_SZ/REG_EXPAND_SZ: even size and a terminator (or no bytes at all).
bool DecodeText(const std::vector<uint8_t>& data, std::string* out) {
  if (data.empty()) {
    out->clear();
    return true;
  }
  if (data.size() % 2 != 0) return false;
  std::u16string units = Units(data);
  // data is non-empty and even here, so units holds at least one element and back() is valid.
  if (units.back() != u'\0') return false;
  units.pop_back();
  std::string text;
  size_t start = 0;
  for (;;) {  // an embedded NUL is shown as \0
    const size_t nul = units.find(u'\0', start);
    // On the last piece nul is npos, so the count runs past the end and substr clamps it to the
    // rest. For example, the units a,NUL,b (terminator already removed) give the text "a\0b".
    text += platform::ToUtf8(platform::FromUtf16(units.substr(start, nul - start)));
    if (nul == std::u16string::npos) break;
    text += "\\0";
    start = nul + 1;
  }
  *out = std::move(text);
  return true;
}

// Items end at each NUL and the list ends at the first empty item; anything after that is ignored.
// Empty data gives no items and success. Both "a NUL NUL" and "a NUL" give ["a"], while a last
// item with no NUL fails.
bool DecodeMulti(const std::vector<uint8_t>& data, std::vector<std::string>* items) {
  if (data.size() % 2 != 0) return false;
  std::u16string units = Units(data);
  items->clear();
  size_t start = 0;
  while (start < units.size()) {
    const size_t nul = units.find(u'\0', start);
    if (nul == std::u16string::npos) return false;  // unterminated item
    if (nul == start) break;                        // the closing empty item
    items->push_back(platform::ToUtf8(platform::FromUtf16(units.substr(start, nul - start))));
    start = nul + 1;
  }
  return true;
}

// Reads at most 8 bytes, low byte first; Readable calls it only after checking an exact size of 4
// or 8.
uint64_t LittleEndian(const std::vector<uint8_t>& data) {
  uint64_t value = 0;
  for (size_t i = 0; i < data.size() && i < 8; ++i) value |= static_cast<uint64_t>(data[i]) << (8 * i);
  return value;
}

// The value in its readable form, or null when the bytes do not fit the type.
nlohmann::json Readable(const reg::Value& value) {
  // Gives a JSON string for text types, an unsigned number for DWORD/QWORD, an array for
  // multi-strings, and null otherwise. A DWORD that is not exactly 4 bytes therefore falls back to
  // null and is shown as hex.
  switch (value.type) {
    case reg::kRegSz:
    case reg::kRegExpandSz: {
      std::string text;
      if (DecodeText(value.data, &text)) return text;
      break;
    }
    case reg::kRegDword:
      if (value.data.size() == 4) return LittleEndian(value.data);
      break;
    case reg::kRegQword:
      if (value.data.size() == 8) return LittleEndian(value.data);
      break;
    case reg::kRegMultiSz: {
      std::vector<std::string> items;
      if (DecodeMulti(value.data, &items)) return items;
      break;
    }
    default:
      break;
  }
  return nullptr;
}

// Used by the text dump. A number is shown in both forms, for example 255 as "255 (0xff)".
// Multi-string items are joined by the two characters \0, and undecodable data gets a "hex:"
// prefix.
std::string DisplayData(const reg::Value& value) {
  const nlohmann::json readable = Readable(value);
  if (readable.is_string()) return readable.get<std::string>();
  if (readable.is_number_unsigned()) {
    const uint64_t n = readable.get<uint64_t>();
    return fmt::format("{} (0x{:x})", n, n);
  }
  if (readable.is_array()) {
    std::string out;
    for (const auto& item : readable) {
      if (!out.empty()) out += "\\0";
      out += item.get<std::string>();
    }
    return out;
  }
  return "hex:" + Hex(value.data);
}

// data_hex and size are always present; value is null when the bytes do not fit the type.
nlohmann::json ValueJson(const reg::Value& value) {
  nlohmann::json out;
  out["name"] = platform::ToUtf8(value.name);
  out["type"] = TypeName(value.type);
  out["type_id"] = value.type;
  out["data_hex"] = Hex(value.data);
  out["size"] = value.data.size();
  out["value"] = Readable(value);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Commands

int Read(const std::vector<std::string>& args, bool json) {
  if (args.size() != 2) throw Fail{kExitUsage, "read takes KEY and NAME"};
  const KeyArg key = ParseKey(args[0]);
  reg::Value value;
  value.name = platform::FromUtf8(args[1]);
  const uint32_t rc = reg::QueryValue(key.root, key.path, value.name, &value.type, &value.data);
  // Status 2 from the registry maps to exit code 1; any other nonzero status maps to exit code 3.
  if (rc == 2) throw Fail{kExitNotFound, fmt::format("{} \"{}\": not found", FullName(key.root, key.path), args[1])};
  if (rc != 0) throw Fail{kExitRegistry, fmt::format("{}: {}", FullName(key.root, key.path), ErrorText(rc))};
  if (json) {
    std::cout << ValueJson(value).dump() << "\n";
    return kExitOk;
  }
  // Plain output differs from dump: numbers in decimal only, one multi-string item per line, and
  // bare hex with no "hex:" prefix.
  const nlohmann::json readable = Readable(value);
  if (readable.is_string()) {
    std::cout << readable.get<std::string>() << "\n";
  } else if (readable.is_number_unsigned()) {
    std::cout << readable.get<uint64_t>() << "\n";
  } else if (readable.is_array()) {
    for (const auto& item : readable) std::cout << item.get<std::string>() << "\n";
  } else {
    std::cout << Hex(value.data) << "\n";
  }
  return kExitOk;
}

// All the bytes are built and checked before the registry is touched, so a usage error leaves the
// registry unchanged.
int Write(const std::vector<std::string>& args) {
  if (args.size() < 3) throw Fail{kExitUsage, "write takes KEY NAME TYPE [DATA...]"};
  const KeyArg key = ParseKey(args[0]);
  const std::wstring name = platform::FromUtf8(args[1]);
  const std::string type = args[2];
  const std::vector<std::string> data_args(args.begin() + 3, args.end());
  // Every type except multi_sz takes exactly one DATA argument.
  auto one = [&]() -> const std::string& {
    if (data_args.size() != 1) throw Fail{kExitUsage, fmt::format("type {} takes exactly one DATA argument", type)};
    return data_args[0];
  };
  uint32_t type_id = 0;
  std::vector<uint8_t> data;
  if (type == "sz" || type == "expand_sz") {
    type_id = type == "sz" ? reg::kRegSz : reg::kRegExpandSz;
    AppendUtf16(&data, platform::FromUtf8(one()));
  } else if (type == "dword" || type == "qword") {
    const bool dword = type == "dword";
    type_id = dword ? reg::kRegDword : reg::kRegQword;
    // The number is bounded by the size of the type and stored low byte first; for example, dword
    // 0x1234 becomes 34 12 00 00.
    const uint64_t n = ParseNumber(one(), dword ? UINT32_MAX : UINT64_MAX);
    for (size_t i = 0; i < (dword ? 4u : 8u); ++i) data.push_back(static_cast<uint8_t>(n >> (8 * i)));
  } else if (type == "binary") {
    type_id = reg::kRegBinary;
    data = ParseHex(one());
  } else if (type == "multi_sz") {
    type_id = reg::kRegMultiSz;
    for (const auto& item : data_args) {
      // An empty item would write the NUL pair that DecodeMulti reads as the end of the list,
      // hiding the items after it. With no items at all, the data is just the closing 00 00.
      if (item.empty()) throw Fail{kExitUsage, "multi_sz items cannot be empty"};
      AppendUtf16(&data, platform::FromUtf8(item));
    }
    data.push_back(0);
    data.push_back(0);
  } else if (type.rfind("raw:", 0) == 0) {
    // The type number may be decimal or 0x-hex, for example raw:0x4.
    type_id = static_cast<uint32_t>(ParseNumber(type.substr(4), UINT32_MAX));
    data = ParseHex(one());
  } else {
    throw Fail{kExitUsage, fmt::format("unknown type \"{}\"", type)};
  }
  // SetValue runs only when creating the key and its parents succeeded; the first nonzero status
  // is the one reported.
  uint32_t rc = reg::CreateKey(key.root, key.path);
  if (rc == 0) rc = reg::SetValue(key.root, key.path, name, type_id, data);
  if (rc != 0) throw Fail{kExitRegistry, fmt::format("{}: {}", FullName(key.root, key.path), ErrorText(rc))};
  return kExitOk;
}

int CreateKey(const std::vector<std::string>& args) {
  if (args.size() != 1) throw Fail{kExitUsage, "create-key takes KEY"};
  const KeyArg key = ParseKey(args[0]);
  const uint32_t rc = reg::CreateKey(key.root, key.path);
  if (rc != 0) throw Fail{kExitRegistry, fmt::format("{}: {}", FullName(key.root, key.path), ErrorText(rc))};
  return kExitOk;
}

int DeleteValue(const std::vector<std::string>& args) {
  if (args.size() != 2) throw Fail{kExitUsage, "delete-value takes KEY and NAME"};
  const KeyArg key = ParseKey(args[0]);
  const uint32_t rc = reg::DeleteValue(key.root, key.path, platform::FromUtf8(args[1]));
  if (rc == 2) throw Fail{kExitNotFound, fmt::format("{} \"{}\": not found", FullName(key.root, key.path), args[1])};
  if (rc != 0) throw Fail{kExitRegistry, fmt::format("{}: {}", FullName(key.root, key.path), ErrorText(rc))};
  return kExitOk;
}

int DeleteTree(const std::vector<std::string>& args) {
  if (args.size() != 1) throw Fail{kExitUsage, "delete-tree takes KEY"};
  const KeyArg key = ParseKey(args[0]);
  // An empty path means the root itself, which is refused before calling RegDeleteTree.
  if (key.path.empty()) throw Fail{kExitUsage, "a root key cannot be deleted"};
  if (!win_util::RegDeleteTree(key.root, key.path)) {
    throw Fail{kExitRegistry, fmt::format("{}: could not delete the whole tree", FullName(key.root, key.path))};
  }
  return kExitOk;
}

// Walks depth first: a key's values first, then each sub key in the order EnumSubKeys returns
// them. In JSON mode each key adds one entry to the flat keys array instead of printing. A key
// missing at EnumValues gives exit code 1.
void DumpKey(HKEY root, const std::wstring& path, bool json, nlohmann::json* keys) {
  std::vector<reg::Value> values;
  uint32_t rc = reg::EnumValues(root, path, &values);
  if (rc != 0) throw Fail{rc == 2 ? kExitNotFound : kExitRegistry, fmt::format("{}: {}", FullName(root, path), ErrorText(rc))};
  if (json) {
    nlohmann::json entry;
    entry["path"] = FullName(root, path);
    entry["values"] = nlohmann::json::array();
    for (const auto& value : values) entry["values"].push_back(ValueJson(value));
    keys->push_back(std::move(entry));
  } else {
    std::cout << FullName(root, path) << "\n";
    for (const auto& value : values) {
      // The empty value name is shown as "(Default)".
      const std::string name = value.name.empty() ? "(Default)" : platform::ToUtf8(value.name);
      std::cout << "    " << name << "    " << TypeName(value.type) << "    " << DisplayData(value) << "\n";
    }
    std::cout << "\n";
  }
  std::vector<std::wstring> sub_keys;
  rc = reg::EnumSubKeys(root, path, &sub_keys);
  if (rc != 0) throw Fail{kExitRegistry, fmt::format("{}: {}", FullName(root, path), ErrorText(rc))};
  // Under a root (empty path) the sub key name alone is the path.
  for (const auto& sub : sub_keys) DumpKey(root, path.empty() ? sub : path + L"\\" + sub, json, keys);
}

// The key path in the spelling the registry keeps (the caller's spelling where a key is unknown).
std::wstring StoredSpelling(HKEY root, const std::wstring& path) {
  std::wstring out;
  size_t i = 0;
  // An empty path gives an empty result. Otherwise each element is looked up among the sub keys
  // under the spelling built so far.
  while (i <= path.size() && !path.empty()) {
    size_t j = path.find(L'\\', i);
    if (j == std::wstring::npos) j = path.size();
    std::wstring part = path.substr(i, j - i);
    std::vector<std::wstring> names;
    if (reg::EnumSubKeys(root, out, &names) == 0) {
      for (const auto& name : names) {
        // A match needs the same UTF-8 length and equal ASCII-uppercased text. When nothing
        // matches, the caller's spelling is kept and later elements are searched under it.
        if (platform::ToUtf8(name).size() == platform::ToUtf8(part).size() &&
            Upper(platform::ToUtf8(name)) == Upper(platform::ToUtf8(part))) {
          part = name;
          break;
        }
      }
    }
    if (!out.empty()) out += L'\\';
    out += part;
    i = j + 1;
    // Stops after the last element; without this, i = size+1 would still pass the loop test when
    // path ends exactly at j.
    if (j == path.size()) break;
  }
  return out;
}

int Dump(const std::vector<std::string>& args, bool json) {
  if (args.size() != 1) throw Fail{kExitUsage, "dump takes KEY"};
  KeyArg key = ParseKey(args[0]);
  const uint32_t rc = reg::OpenKey(key.root, key.path);
  if (rc == 2) throw Fail{kExitNotFound, fmt::format("{}: not found", FullName(key.root, key.path))};
  if (rc != 0) throw Fail{kExitRegistry, fmt::format("{}: {}", FullName(key.root, key.path), ErrorText(rc))};
  // OpenKey has just confirmed the key exists; the stored spelling is used so that the printed
  // names match the registry, e.g. "hklm\\software" printed as "HKEY_LOCAL_MACHINE\\Software" when
  // that is how the key is stored.
  key.path = StoredSpelling(key.root, key.path);
  nlohmann::json keys = nlohmann::json::array();
  DumpKey(key.root, key.path, json, &keys);
  if (json) {
    nlohmann::json out;
    out["key"] = FullName(key.root, key.path);
    out["keys"] = std::move(keys);
    std::cout << out.dump(2) << "\n";
  }
  return kExitOk;
}

// Any number of leading --root options set QUORVAS_ROOT (the last one wins) before any registry
// call. The first other argument is the command, and --help is recognised before it.
int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      std::cout << kUsage;
      return kExitOk;
    }
    if (args[i] == "--root") {
      if (i + 1 >= args.size()) throw Fail{kExitUsage, "--root takes a folder"};
      ::setenv("QUORVAS_ROOT", args[++i].c_str(), 1);
      continue;
    }
    break;
  }
  if (i >= args.size()) throw Fail{kExitUsage, "no command given"};
  const std::string command = args[i];
  std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
  bool json = false;
  // --json and --help are filtered out only for read and dump. For other commands they stay as
  // ordinary arguments, so "write K N sz --json" writes the text "--json".
  if (command == "read" || command == "dump") {
    std::vector<std::string> kept;
    for (auto& arg : rest) {
      if (arg == "--json") {
        json = true;
      } else if (arg == "--help") {
        std::cout << kUsage;
        return kExitOk;
      } else {
        kept.push_back(std::move(arg));
      }
    }
    rest = std::move(kept);
  }
  if (command == "read") return Read(rest, json);
  if (command == "write") return Write(rest);
  if (command == "create-key") return CreateKey(rest);
  if (command == "delete-value") return DeleteValue(rest);
  if (command == "delete-tree") return DeleteTree(rest);
  if (command == "dump") return Dump(rest, json);
  throw Fail{kExitUsage, fmt::format("unknown command \"{}\"", command)};
}

}  // namespace

// A Fail prints its message and returns its code, adding a hint for usage errors. Any other
// std::exception maps to exit code 3.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const Fail& fail) {
    std::cerr << "quorvas-reg: " << fail.message << "\n";
    if (fail.code == kExitUsage) std::cerr << "Try 'quorvas-reg --help'.\n";
    return fail.code;
  } catch (const std::exception& e) {
    std::cerr << "quorvas-reg: " << e.what() << "\n";
    return kExitRegistry;
  }
}
