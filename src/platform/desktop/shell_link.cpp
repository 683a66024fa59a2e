/*
 * Shortcuts named by Windows link paths are kept as desktop-entry files. LinkFilePath maps a link
 * path to its host .desktop file, and every other call goes through it. SaveShellLink writes
 * standard keys for the desktop plus X-Quorvas- keys holding each Windows field. LoadShellLink
 * rebuilds the link from those X-Quorvas- keys alone. A global counter records association-change
 * notices for callers to poll.
 */
#include "platform/desktop/shell_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "platform/base/fd_io.h"
#include "platform/process/process.h"
#include "platform/files/root.h"
#include "platform/base/text.h"
#include "platform/base/win32_error.h"
#include "platform/files/part_file.h"

namespace fs = std::filesystem;

namespace platform::shell {

namespace {

// Counts NotifyAssociationChanged calls; relaxed atomics suffice since it guards no other data.
std::atomic<uint64_t> g_assoc_changes{0};

// A string value of a desktop entry: backslash, newline, tab, return escaped; a leading blank
// as "\s" so it survives.
std::string EscapeValue(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      // A space anywhere but first falls through to the default and is copied unchanged: "  a"
      // becomes "\s a".
      case ' ':
        if (i == 0) {
          out += "\\s";
          break;
        }
        [[fallthrough]];
      default: out.push_back(c);
    }
  }
  return out;
}

// Reverses EscapeValue, but decodes \s anywhere. An unknown escape keeps both characters and a
// lone trailing backslash is copied, so "a\qb\" stays "a\qb\".
std::string UnescapeValue(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    switch (text[++i]) {
      case 's': out.push_back(' '); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '\\': out.push_back('\\'); break;
      default:
        out.push_back('\\');
        out.push_back(text[i]);
    }
  }
  return out;
}

// One argument of the Exec key: always double-quoted, with ", `, $ and \ escaped inside the
// quotes and % doubled (it starts field codes).
std::string ExecArgument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The target comes first as a host path, then each argument split from the one arguments string,
// each quoted on its own. The caller then escapes the whole line again as a value, so one
// backslash in an argument is written as four.
std::string BuildExec(const ShellLink& link) {
  std::string exec = ExecArgument(HostPath(link.target).string());
  for (const std::wstring& arg : SplitArguments(link.arguments)) {
    exec.push_back(' ');
    exec += ExecArgument(ToUtf8(arg));
  }
  return exec;
}

}  // namespace

// Only the extension is compared, ignoring ASCII case: "Game.LNK" becomes "Game.desktop", while
// "Game.url" becomes "Game.url.desktop".
fs::path LinkFilePath(std::wstring_view link_path) {
  fs::path host = HostPath(link_path);
  std::string ext = host.extension().string();
  for (char& c : ext) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  if (ext == ".lnk") {
    host.replace_extension(".desktop");
  } else {
    host += ".desktop";
  }
  return host;
}

uint32_t SaveShellLink(std::wstring_view link_path, const ShellLink& link, std::string* cause) {
  const fs::path file = LinkFilePath(link_path);
  std::error_code ec;
  // The folder must already exist and is not created; its absence gives kErrorPathNotFound, with
  // the folder named in `cause`.
  if (!file.has_parent_path() || !fs::is_directory(file.parent_path(), ec)) {
    if (cause) *cause = file.parent_path().string() + ": no folder";
    return kErrorPathNotFound;
  }
  std::ostringstream text;
  // Name is the link file's stem, so "Game.lnk" shows as "Game".
  text << "[Desktop Entry]\n"
       << "Type=Application\n"
       << "Version=1.0\n"
       << "Name=" << EscapeValue(file.stem().string()) << "\n";
  if (!link.description.empty()) text << "Comment=" << EscapeValue(ToUtf8(link.description)) << "\n";
  text << "Exec=" << EscapeValue(BuildExec(link)) << "\n";
  if (!link.icon_location.empty()) {
    text << "Icon=" << EscapeValue(HostPath(link.icon_location).string()) << "\n";
  }
  // The Windows text of every field is kept, empty ones included, so LoadShellLink never has to
  // parse Exec back.
  text << "Terminal=false\n"
       << "X-Quorvas-Target=" << EscapeValue(ToUtf8(link.target)) << "\n"
       << "X-Quorvas-Arguments=" << EscapeValue(ToUtf8(link.arguments)) << "\n"
       << "X-Quorvas-Description=" << EscapeValue(ToUtf8(link.description)) << "\n"
       << "X-Quorvas-IconLocation=" << EscapeValue(ToUtf8(link.icon_location)) << "\n"
       << "X-Quorvas-IconIndex=" << link.icon_index << "\n";
  const std::string data = text.str();

  // Written to a part file beside the link and renamed over it, so a reader never sees half a
  // link and a write that fails (a full disk) leaves the old link whole. The part is hidden
  // (".<link>.part-<hex>") and locked while it is written: one that a killed writer left is
  // removed by the next save in that folder, never one another writer holds.
  const int error =
      WriteWholeThroughPart(file, "." + file.filename().string() + ".part-", data, 0755, {OwnFolderOptions(), cause});
  return error == 0 ? kErrorSuccess : Win32FromErrno(error);
}

std::optional<ShellLink> LoadShellLink(std::wstring_view link_path) {
  std::ifstream in(LinkFilePath(link_path), std::ios::binary);
  if (!in) return std::nullopt;
  std::map<std::string, std::string> keys;
  std::string line;
  bool in_entry = false;
  while (std::getline(in, line)) {
    // Each section header switches the reader in or out, and only keys inside [Desktop Entry] are
    // kept. Because emplace is used, the first of any duplicate keys wins.
    if (!line.empty() && line.front() == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    const size_t eq = line.find('=');
    if (!in_entry || eq == std::string::npos) continue;
    keys.emplace(line.substr(0, eq), UnescapeValue(line.substr(eq + 1)));
  }
  // A file without X-Quorvas-Target is not taken as a link. Any other key that is missing reads as
  // empty through operator[].
  if (!keys.count("X-Quorvas-Target")) return std::nullopt;
  ShellLink link;
  link.target = FromUtf8(keys["X-Quorvas-Target"]);
  link.arguments = FromUtf8(keys["X-Quorvas-Arguments"]);
  link.description = FromUtf8(keys["X-Quorvas-Description"]);
  link.icon_location = FromUtf8(keys["X-Quorvas-IconLocation"]);
  // stoi throws on an empty or non-numeric value or on overflow, and the index then falls back to
  // 0. Text after the leading digits is ignored, so "3x" gives 3.
  try {
    link.icon_index = std::stoi(keys["X-Quorvas-IconIndex"]);
  } catch (const std::exception&) {
    link.icon_index = 0;
  }
  return link;
}

bool ShellLinkExists(std::wstring_view link_path) {
  std::error_code ec;
  // symlink_status makes a dangling symbolic link count as present.
  return fs::exists(fs::symlink_status(LinkFilePath(link_path), ec));
}

uint32_t DeleteShellLink(std::wstring_view link_path) {
  // Only the mapped .desktop file is removed; a missing file is an error, not success.
  if (::unlink(LinkFilePath(link_path).c_str()) != 0) return LastWin32Error();
  return kErrorSuccess;
}

void NotifyAssociationChanged() { g_assoc_changes.fetch_add(1, std::memory_order_relaxed); }

uint64_t AssociationChangeCount() { return g_assoc_changes.load(std::memory_order_relaxed); }

}  // namespace platform::shell
