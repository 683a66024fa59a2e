// quorvas-fake: a stand-in for the product's own programs. Copied or linked under a product file
// name ("Setup.exe", "QuorvasStore.exe", ...) it appends one JSON line per run to a record file
// and then follows the sidecar script "<its path>.fake.json" when there is one.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/util/win_util.h"
#include "platform/files/append_file.h"
#include "platform/process/process.h"
#include "platform/stores/registry.h"
#include "platform/files/root.h"
#include "platform/files/settings.h"
#include "platform/files/safe_path.h"
#include "platform/base/text.h"

namespace fs = std::filesystem;

namespace {

// Printed only when --help is the single argument; any other command line, even one holding --help
// among other words, is recorded and run like any other.
constexpr const char* kUsage = R"(usage: quorvas-fake [arguments...]
       quorvas-fake --help

A fake product program. Copy or link it under a product file name (Setup.exe, QuorvasStore.exe,
...). Every run appends one JSON line to the record file:
  {"argv": [arguments after the program name], "cwd": "...", "name": "<own file name>",
   "path": "<own path>", "pid": N, "uid": N}
The record file is named by the environment variable QUORVAS_FAKE_LOG, else by the setting
"/fake/record_file" of the platform root; without either nothing is recorded.

Then it follows the sidecar script "<its own path>.fake.json" when that file exists:
  {"stdout": "text", "stderr": "text",  written first
   "sleep_ms": 200,                     then a pause (at most 10 minutes)
   "wait_for_file": "/host/path",       then a wait until this file exists (looked at every 10 ms,
                                        at most 10 minutes; a Windows path text maps into the
                                        platform root): a setup a test holds until it releases it
   "folders": {"install": {"hive": "HKLM", "key": "SOFTWARE\\X", "name": "InstallPath",
                           "default": "C:\\Program Files\\X"}},
                                        named folders read from REG_SZ values (HKLM or HKCU),
                                        "default" when the value is absent; as a real setup
                                        finds where the installer put the product
   "touch": ["C:\\path\\file", "{install}\\sub\\file", "/host/path"],
                                        then these files are created (Windows path texts map
                                        into the platform root; "{name}" at the start is the
                                        named folder)
   "registry": [{"hive": "HKLM", "key": "SOFTWARE\\X", "name": "Version", "value": "1.0"}],
                                        then these REG_SZ values are written (HKLM or HKCU)
   "exit_code": 3}                      the exit code (0 by default; only its low 8 bits survive)

Exit codes of its own: 1 a bad sidecar script, 4 a registry value that cannot be written, 5 a
folder value that cannot be read or is no absolute folder, 6 a file of "touch" that cannot be
made (a link, a folder of another user on its way, ...). Each says why on stderr.
)";

// main returns each of these at the first failing step, after the record line is already written
// and after every earlier step of the script has run.
constexpr int kExitBadScript = 1;
constexpr int kExitRegistryWrite = 4;
constexpr int kExitBadFolder = 5;
constexpr int kExitTouch = 6;
// The longest folder value taken from the registry (a Windows path; MAX_PATH is 260).
constexpr size_t kMaxFolderBytes = 1024;
// The longest pause or wait a script gets (a test that wants a setup to hang kills it well before).
constexpr int64_t kMaxSleepMs = 10 * 60 * 1000;

// A set and non-empty environment variable wins; an empty one falls through to the setting, and a
// missing setting gives "", which main takes as "record nothing".
std::string RecordFile() {
  if (const char* env = std::getenv("QUORVAS_FAKE_LOG"); env && *env) return env;
  return platform::TextSetting("/fake/record_file").value_or("");
}

void AppendLine(const std::string& file, const std::string& line) {
  // The record file may lie where other users can write: it is opened never through a link,
  // never a FIFO, and only as a plain file of ours (made as the umask allows).
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The mask is read by setting it to 0 and restoring it at once, as umask has no read-only form;
  // 0666 & ~mask is then the mode an ordinary create would give, for example 0644 under umask 022.
  const platform::SafePlace place = platform::OpenAppendFile(file, 0666 & ~mask);
  // A refused record file is reported but does not end the run: the sidecar script is still
  // followed.
  if (!place.ok()) {
    std::fprintf(stderr, "quorvas-fake: record file refused: %s\n",
                 platform::LogSafeText(place.cause, 4096).c_str());
    return;
  }
  // One write per line, so runs in parallel never interleave inside a line.
  std::string data = line + "\n";
  // A short or failed write is only reported; the exit code stays that of the script.
  const ssize_t written = ::write(place.fd.get(), data.data(), data.size());
  if (written != static_cast<ssize_t>(data.size())) {
    std::fprintf(stderr, "quorvas-fake: cannot write the record file %s\n", file.c_str());
  }
}

// The text `name` of a script object, or `fallback` when it is absent or no text.
std::string Text(const nlohmann::json& object, const char* name, const std::string& fallback = "") {
  // A key that is present but holds no text (a number, an object) also yields `fallback`.
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Only the exact text "HKCU" chooses the current user; a missing, misspelt or lower-case hive
// falls back to HKLM.
HKEY HiveOf(const nlohmann::json& item) {
  return Text(item, "hive", "HKLM") == "HKCU" ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

// Why `folder` is no absolute folder of the emulated machine ("" when it is one): a drive letter,
// ":\", no "." or ".." element, no control character, at most kMaxFolderBytes bytes.
std::string NoFolderBecause(const std::string& folder) {
  // Length is checked first, so an overlong value is refused whatever it holds.
  if (folder.size() > kMaxFolderBytes) return "longer than " + std::to_string(kMaxFolderBytes) + " bytes";
  // Either slash may follow the colon, so "C:/X" passes, while "C:" alone or "C:X" do not.
  const bool drive = folder.size() >= 3 && std::isalpha(static_cast<unsigned char>(folder[0])) && folder[1] == ':' &&
                     (folder[2] == '\\' || folder[2] == '/');
  if (!drive) return "not an absolute path with a drive letter";
  // Bytes are compared unsigned, so UTF-8 bytes at 0x80 and above pass; only bytes below 0x20 and
  // DEL are refused.
  for (unsigned char c : folder) {
    if (c < 0x20 || c == 0x7F) return "holds a control character";
  }
  // Elements are cut at either slash, starting after the drive prefix; the loop runs while start
  // <= size so the last element is checked too. For "C:\a\..\b" the elements are "a" and then
  // "..", which fails; empty elements from doubled or trailing slashes pass.
  size_t start = 3;
  while (start <= folder.size()) {
    size_t end = folder.find_first_of("\\/", start);
    if (end == std::string::npos) end = folder.size();
    const std::string element = folder.substr(start, end - start);
    if (element == "." || element == "..") return "holds a \"" + element + "\" element";
    start = end + 1;
  }
  return "";
}

// The named folders of the script: {name: Windows path}. False with `error` when a value cannot be
// read or is no folder.
bool ReadFolders(const nlohmann::json& script, std::map<std::string, std::string>& folders, std::string& error) {
  // Without "folders" the map stays empty, so a "touch" entry beginning with "{" then fails in
  // Expand.
  if (!script.contains("folders")) return true;
  if (!script["folders"].is_object()) {
    error = "\"folders\" is no object";
    return false;
  }
  // The first bad entry ends the read with `folders` only partly filled; main then stops the run.
  for (const auto& [name, item] : script["folders"].items()) {
    if (!item.is_object() || !item.contains("key") || !item["key"].is_string() || !item.contains("name") ||
        !item["name"].is_string() || !item.contains("default") || !item["default"].is_string()) {
      error = "folder \"" + platform::LogSafeText(name, 200) + "\" needs the texts \"key\", \"name\" and \"default\"";
      return false;
    }
    // The text for error messages is shortened and made log-safe, as hive, key and name come from
    // the script.
    const std::string where = platform::LogSafeText(
        (HiveOf(item) == HKEY_CURRENT_USER ? "HKCU\\" : "HKLM\\") + Text(item, "key") + " " + Text(item, "name"), 600);
    const std::wstring key = platform::FromUtf8(Text(item, "key"));
    const std::wstring value_name = platform::FromUtf8(Text(item, "name"));
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // This query gives the result code and the value type; the text itself is read a second time
    // by RegReadString below.
    const uint32_t read = platform::reg::QueryValue(HiveOf(item), key, value_name, &type, &data);
    std::string folder;
    // A result of 2 takes "default", the case the usage text calls an absent value; every other
    // nonzero result is an error that quotes the number.
    if (read == 2) {
      folder = Text(item, "default");
    } else if (read != 0) {
      error = "cannot read " + where + " (error " + std::to_string(read) + ")";
      return false;
    } else if (type != platform::reg::kRegSz && type != platform::reg::kRegExpandSz) {
      error = where + " is no text";
      return false;
    } else {
      // Should this second read give nothing, the fallback "" is refused below as having no drive
      // letter.
      folder = platform::ToUtf8(win_util::RegReadString(HiveOf(item), key, value_name, L""));
    }
    // The default is checked as well, so a bad "default" in the script fails exactly like a bad
    // registry value.
    if (std::string why = NoFolderBecause(folder); !why.empty()) {
      error = where + " is no folder: " + platform::LogSafeText(folder, 200) + ": " + why;
      return false;
    }
    folders[name] = folder;
  }
  return true;
}

// A "touch" entry with a leading "{name}" replaced by that folder. False when it names no folder of
// the script.
bool Expand(const std::string& entry, const std::map<std::string, std::string>& folders, std::string& out) {
  // An entry not starting with "{" is used as written, Windows path or host path alike.
  if (entry.empty() || entry[0] != '{') {
    out = entry;
    return true;
  }
  // The name runs from after "{" to the first "}", and the rest is appended unchanged:
  // "{install}\sub\file" with install "C:\Program Files\X" gives "C:\Program Files\X\sub\file".
  // "{}" looks up the empty name.
  const size_t close = entry.find('}');
  if (close == std::string::npos) return false;
  auto it = folders.find(entry.substr(1, close - 1));
  if (it == folders.end()) return false;
  out = it->second + entry.substr(close + 1);
  return true;
}

// Creates the file `target` when missing, and its folders: never through a link, never in a
// folder of another user. "" on success, else the cause.
std::string Touch(const fs::path& target) {
  // Lexical normalising drops "." and ".." elements before any folder is opened; a path ending in
  // a separator has no file name and is refused.
  const fs::path file = fs::absolute(target).lexically_normal();
  if (!file.has_filename()) return file.string() + ": no file name";
  platform::SafeDirOptions dir_options;
  dir_options.create = true;
  dir_options.mode = 0755;
  dir_options.parent_mode = 0755;
  // Missing folders on the way are created with mode 0755; the refusal cause of OpenSafeDir is
  // returned as it stands.
  const platform::SafePlace dir = platform::OpenSafeDir(file.parent_path(), dir_options);
  if (!dir.ok()) return dir.cause;
  platform::SafeFileOptions options;
  options.access = O_WRONLY;
  options.create = true;
  options.mode = 0644;
  // The file is opened relative to the folder descriptor just checked, so it is made in that very
  // folder and not in whatever the path names by the time it is opened.
  const platform::SafePlace opened =
      platform::OpenSafeFileAt(dir.fd.get(), file.filename().string(), file.parent_path(), options);
  return opened.ok() ? std::string() : opened.cause;
}

}  // namespace

// --help counts only as the sole argument; otherwise it is an ordinary recorded argument.
int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::error_code ec;
  // A path with "/" in it is made absolute against the working directory, keeping the name the
  // program was run under (a link's name, not its target); a bare name came through PATH, so the
  // executable's own path is asked for. With `ec`, a failure gives an empty path instead of
  // throwing.
  fs::path self = (argc > 0 && std::string(argv[0]).find('/') != std::string::npos)
                      ? fs::absolute(argv[0], ec)
                      : platform::ExecutablePath();

  nlohmann::json record;
  record["argv"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) record["argv"].push_back(argv[i]);
  record["name"] = self.filename().string();
  record["path"] = self.string();
  // Should the working directory be unreadable, the error_code overload gives an empty path and
  // "cwd" is "".
  record["cwd"] = fs::current_path(ec).string();
  record["pid"] = static_cast<int64_t>(::getpid());
  record["uid"] = static_cast<int64_t>(::geteuid());
  const std::string record_file = RecordFile();
  if (!record_file.empty()) {
    // The replace handler turns invalid UTF-8 in arguments or paths into replacement characters
    // instead of throwing.
    AppendLine(record_file,
               record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  nlohmann::json script = nlohmann::json::object();
  fs::path sidecar = self;
  sidecar += ".fake.json";
  // An error while looking counts as no sidecar, and the run then ends with exit code 0.
  if (fs::exists(sidecar, ec)) {
    std::ifstream in(sidecar);
    // With exceptions off a parse failure gives a discarded value, which is no object; valid JSON
    // that is an array or a number is refused the same way.
    script = nlohmann::json::parse(in, nullptr, false);
    if (!script.is_object()) {
      std::fprintf(stderr, "quorvas-fake: bad sidecar script %s\n", sidecar.c_str());
      return kExitBadScript;
    }
  }
  // Text of any other type is ignored; each stream is flushed so its text is out before the pause
  // or wait below.
  if (script.contains("stdout") && script["stdout"].is_string()) {
    std::cout << script["stdout"].get<std::string>() << std::flush;
  }
  if (script.contains("stderr") && script["stderr"].is_string()) {
    std::cerr << script["stderr"].get<std::string>() << std::flush;
  }
  // Only integer values count: zero and negatives skip the pause, and anything above ten minutes
  // is cut to ten minutes.
  if (script.contains("sleep_ms") && script["sleep_ms"].is_number_integer()) {
    const int64_t sleep_ms = script["sleep_ms"].get<int64_t>();
    if (sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(sleep_ms, kMaxSleepMs)));
  }
  if (script.contains("wait_for_file") && script["wait_for_file"].is_string()) {
    const fs::path release = platform::HostPath(script["wait_for_file"].get<std::string>());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMaxSleepMs);
    // symlink_status makes a link count as present even when its target is missing; after ten
    // minutes the run goes on as if released, without failing.
    while (!fs::exists(fs::symlink_status(release, ec)) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Folders, and with them the registry reads, are taken only for a run that has a "touch" list.
  if (script.contains("touch") && script["touch"].is_array()) {
    std::map<std::string, std::string> folders;
    std::string error;
    if (!ReadFolders(script, folders, error)) {
      std::fprintf(stderr, "quorvas-fake: %s\n", error.c_str());
      return kExitBadFolder;
    }
    for (const auto& item : script["touch"]) {
      // Entries that are no text are skipped; the first failing entry ends the run, leaving the
      // files already made in place.
      if (!item.is_string()) continue;
      std::string windows_path;
      if (!Expand(item.get<std::string>(), folders, windows_path)) {
        std::fprintf(stderr, "quorvas-fake: \"touch\" entry %s names no folder of \"folders\"\n",
                     platform::LogSafeText(item.get<std::string>(), 200).c_str());
        return kExitBadScript;
      }
      if (std::string why = Touch(platform::HostPath(windows_path)); !why.empty()) {
        std::fprintf(stderr, "quorvas-fake: cannot make %s: %s\n", platform::LogSafeText(windows_path, 1200).c_str(),
                     platform::LogSafeText(why, 1200).c_str());
        return kExitTouch;
      }
    }
  }
  // Registry values are written after every "touch" file, so a failed touch leaves the registry as
  // it was; entries that are no object are skipped, and missing texts become "".
  if (script.contains("registry") && script["registry"].is_array()) {
    for (const auto& value : script["registry"]) {
      if (!value.is_object()) continue;
      if (!win_util::RegWriteString(HiveOf(value), platform::FromUtf8(Text(value, "key")),
                                    platform::FromUtf8(Text(value, "name")),
                                    platform::FromUtf8(Text(value, "value")))) {
        std::fprintf(stderr, "quorvas-fake: cannot write the registry value %s\n",
                     platform::LogSafeText(Text(value, "name"), 200).c_str());
        return kExitRegistryWrite;
      }
    }
  }
  int code = 0;
  if (script.contains("exit_code") && script["exit_code"].is_number_integer()) {
    // Only the low 8 bits are kept: -1 gives 255 and 256 gives 0, the same an exit status would
    // keep.
    code = static_cast<int>(script["exit_code"].get<int64_t>() & 0xFF);
  }
  return code;
}
