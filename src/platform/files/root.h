// The platform root: the folder that holds the whole emulated machine (registry hives, drives,
// IPC channels, settings). QUORVAS_ROOT names it, else $XDG_DATA_HOME/quorvas-platform (an
// absolute XDG_DATA_HOME only), else $HOME/.local/share/quorvas-platform; with none of them there
// is no root. A relative name is made absolute against the working folder when first seen, so the
// root is always an absolute path. A fresh root is a fresh machine. It must be ours (or root's)
// and writable by nobody else (RootProblem). Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform {

// The root folder (an absolute path), created on first use. Read from the environment on every
// call, so a test that sets QUORVAS_ROOT gets a new machine at once.
std::filesystem::path Root();
// The same folder's path without touching the disk (for hot paths that create nothing). Empty
// when none of the three variables is set: there is no safe default then (RootProblem says so).
std::filesystem::path RootPath();
// Why the platform root cannot be used, "" when it can; makes a missing root (0700). Refused: no
// root named, a relative one while the working folder is unknown, an element of its path that is
// another user's link (one of root's or ours is followed), not a folder, cannot be made, or of
// another user than root or us, a folder on the way that others can write without the sticky bit,
// and a root that others can write at all. The text names the path and the cause ("/srv/q: owned
// by uid 65534"). Programs check it before they touch anything under the root.
std::string RootProblem();

// Contents of config/platform.json: {} when the file (or a folder on its way) is missing, and also
// when it cannot be read or parsed (ConfigProblem then says why; the installer refuses to start
// with such a file). A file that parses but holds a value its key does not take (settings.h) reads
// as what it holds, and ConfigProblem names that value; the typed readers of settings.h never give
// it. The file is parsed and checked once per version (its identity, size, modification and change
// times): every reader until it changes shares that one object, which is never modified. Once the
// process holds its settings (HoldConfig) the file is no longer looked at.
std::shared_ptr<const nlohmann::json> SharedConfig();
// A copy of the same object (for callers that change it).
nlohmann::json Config();
// Reads config/platform.json once more and keeps that read for the rest of the process: from then
// on SharedConfig, Config, ConfigProblem, ConfigUnknownKeys, Setting and every reader of
// settings.h give what this read found (the object, or {} and the problem) and never open the
// file again, so a file rewritten, removed or half written later, or a later open that would fail
// (no descriptor left), changes nothing this process reads. For a program whose whole run must
// work on one set of settings, which it checks once: the installer holds them at its start, before
// it checks them. Called again it keeps the first read. WriteConfig and SetSetting still write the
// file, but a process that holds its settings does not see what they wrote.
void HoldConfig();
// Why config/platform.json cannot be used, "" when it can (a missing file can): the file's path
// and the cause, a parse error with its line and column ("<path>: parse error at line 3, column
// 7: ..."; a NUL byte anywhere is one too), a file that is no JSON object, larger than 4 MiB,
// unreadable, or not a plain file with one name of root or us reached without a link (the path
// then names the refused element; a dangling link is a link, not a missing file), and a known key
// that holds a value it does not take ("<path>: special_folders.temp: \"tmp\" is not an absolute
// path", see SettingsValueProblem in settings.h). The text is one
// line ready for stderr: the parser's words (which quote the file's bytes) are cut to 300 bytes,
// and control characters and bad UTF-8 there and in the path are written as LogSafeText
// (platform/base/text.h) writes them.
std::string ConfigProblem();
// A single setting by JSON pointer ("/backend/base_url") as the file holds it, unchecked, or
// `fallback` when absent. Copies that value only, never the whole settings object. The project's
// own keys are read through settings.h instead, which never gives a value its key does not take.
nlohmann::json Setting(std::string_view pointer, nlohmann::json fallback = nullptr);
// Replaces config/platform.json (written to a part file beside it and renamed over it,
// platform/files/part_file.h: a part that a killed writer left is removed by the next write).
bool WriteConfig(const nlohmann::json& config);
// Sets one value by JSON pointer and writes the file back; false, leaving the file as it is, when
// the present file cannot be read or parsed (one that holds a refused value is changed as usual).
bool SetSetting(std::string_view pointer, const nlohmann::json& value);

// Whether the process runs elevated: the "/elevated" setting when present, else geteuid() == 0. Every facility that needs administrator rights asks this.
bool IsElevated();

// Windows path text to host path, the one place where a Windows path becomes a host path:
// "X:\a\b" is <root>/drives/X/a/b (X upper-cased), "Z:\a" is "/a". The text is resolved as
// Windows resolves it, by the text alone: "." is dropped, ".." drops the name before it and never
// climbs above the drive's root (so nothing a text names lies outside its drive; Z: stays below
// "/"); "\\?\" prefixes are dropped; both "\" and "/" separate. A text without a drive is on C:,
// the current drive, whose current folder is its root: "\x" and "x" are "C:\x", as is "C:x".
// A text that begins with "/" is a host path (as in the settings file): "/a" is "Z:\a". "" maps
// to an empty path.
std::filesystem::path HostPath(std::wstring_view windows_path);
std::filesystem::path HostPath(std::string_view windows_path_utf8);
// Host path to Windows path text: a path under <root>/drives/X/ gives "X:\...", any other
// absolute path "Z:\...".
std::wstring WinPath(const std::filesystem::path& host_path);

// Windows path join: `name` after `folder` with one "\" between them, none added when `folder`
// is empty or already ends with "\" or "/".
std::wstring JoinWinPath(std::wstring_view folder, std::wstring_view name);

}  // namespace platform
