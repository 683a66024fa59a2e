// The settings the project knows: every key of config/platform.json that some part of it reads,
// with what that key takes (a text, an absolute path, a whole number in a range, a boolean, ...).
//
// The settings file is checked against this one table each time it is loaded (root.cpp), so a
// value that cannot be taken is refused when a program starts (ConfigProblem names it; the
// installer ends with exit code 14), never met at first use. Every reader of a known setting reads
// it here: a reader gets the value when the key is present and holds what it takes, and nothing
// (so its own default) when the key is absent, null, or holds a refused value, so no reader ever
// works on a value the check refused. Keys the table does not know are never refused; they are
// named (UnknownSettingKeys), so that a mistyped key does not pass unseen. A file or folder that
// a run reads from the start (the CA file, the codec library, the fixture tree) is checked when
// the installer starts too (SettingsReadProblem).
//
// Called from any thread; a read shares the one parsed settings object (root.h), never copies it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

// The first known key of `settings` (the parsed file) that holds a value it does not take, as one
// line: the key in dotted form, the value as the file has it (a text in quotes; made safe and cut
// as LogSafeText does, see platform/base/text.h), and what the key takes:
//   special_folders.temp: "relative/tmp" is not an absolute path
//   analytics.store_max_rows: -5 is not a whole number from 1 to 1000000000
// "" when every known key that is present (and not null) holds what it takes.
std::string SettingsValueProblem(const nlohmann::json& settings);

// The first member name that one object of the settings text `text` (already parsed without
// error, see bounded_json.h) gives twice, as one line: its dotted name (made safe and cut as a key
// name of UnknownSettingKeys is) and why it is refused:
//   analytics.collector.port: given twice in one object; each key is given once (...)
// "" when every object names each member once. A JSON parser keeps the later value and drops the
// earlier one without a word, so the file's meaning would hang on which one its author meant:
// the file is refused as one holding a value its key does not take is.
std::string SettingsDuplicateKey(std::string_view text);

// The first file or folder that a known key names and that a run reads (`ca_bundle`,
// `archive.codec_library`: a plain file; `sys_root`: a folder) but that cannot be opened for
// reading now, as one line: the key, the path as the file has it (shown as above), the cause:
//   ca_bundle: "/srv/ca.pem" cannot be read: No such file or directory
// "" when each can be read (or is absent, "", or refused by SettingsValueProblem). Opens each one
// and closes it again; a FIFO or a device is refused without waiting on it.
std::string SettingsReadProblem(const nlohmann::json& settings);

// The keys of `settings` that the table does not know, at the top level and inside each object it
// knows (a drive of the drive table among them), one line each in name order: the key in dotted
// form (the file's name made safe and cut to 100 bytes as LogSafeText does) and, when one is a few
// edits away (letter case aside), the nearest known key, at the same place first:
//   ca_bundel: no such setting, not read (did you mean ca_bundle?)
// At most 20 keys are named; a last line counts the others ("7 more keys: no such setting, not
// read"). Empty when every key is known. What lies inside an unknown key is not looked at.
std::vector<std::string> UnknownSettingKeys(const nlohmann::json& settings);

// The same two for config/platform.json as now loaded (root.h), each line led by the file's path
// and made safe as ConfigProblem's (defined beside it in root.cpp, which reads the file):
//   <root>/config/platform.json: ca_bundle: "/srv/ca.pem" cannot be read: No such file or directory
// ConfigReadProblem checks the files anew on every call (they may come and go); both give nothing
// while ConfigProblem names a problem.
std::string ConfigReadProblem();
std::vector<std::string> ConfigUnknownKeys();

// Each reader names the key by its JSON pointer ("/special_folders/temp") and gets nothing for a
// key the table does not know or that is of another kind than the reader asks for.

// A text setting: a text, a URL, a path, a program, a Windows version, a session id (a whole
// number given as its digits). An empty text is returned as it is where the key takes one (it
// means "the default" to most readers).
std::optional<std::string> TextSetting(std::string_view pointer);
// A whole-number setting within the key's range (a code page given as digits too).
std::optional<int64_t> WholeSetting(std::string_view pointer);
// A boolean setting.
std::optional<bool> BooleanSetting(std::string_view pointer);
// A setting made of parts ("/drives", "/proxy", "/screen", "/analytics/collector"): its value
// when it and every known part of it hold what they take, else null.
nlohmann::json CheckedSetting(std::string_view pointer);

// What an application key takes (report.app_key, report.debug_app_key, and every key the event
// store and the event counter are named by): 1 to kMaxAppKeyBytes ASCII letters, digits, "_" or
// "-", so that it names a file and a mutex as it is ("/", "..", NUL and the like never reach one).
inline constexpr size_t kMaxAppKeyBytes = 64;
bool IsAppKeyText(std::string_view text);

// What a folder setting takes (and a folder given on the command line, checked by the same
// rule): an absolute Windows path ("C:", "C:\\..." or "C:/...", also after "\\?\\"), or an
// absolute host path ("/..."), free of NUL. A relative text, one on the current drive ("\\x") and
// one relative to a drive ("C:x") are not.
bool IsFolderPathText(std::string_view text);

// What the session id setting takes as a text (and XDG_SESSION_ID, read by platform/process/logon.h by the
// same rule): a name fit for a folder of a scope: no separators, no "..", no NUL, valid UTF-8, 1
// to 200 bytes.
bool IsSessionIdText(std::string_view text);

}  // namespace platform
