/*
 * Maps machine paths below the "/sys_root" text setting, read anew on every call, and reads files
 * there. ReadSysLine builds on ReadSysFile, and MeminfoKib scans the meminfo file below a given
 * root or below SysRoot().
 */
#include "platform/files/sys_root.h"

#include <fstream>
#include <sstream>

#include "platform/files/settings.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

std::string SettingText() {
  return TextSetting("/sys_root").value_or("");
}

}  // namespace

fs::path SysRoot() {
  const std::string root = SettingText();
  return root.empty() ? fs::path("/") : fs::path(root);
}

bool SysRootIsFixture() { return !SettingText().empty(); }

fs::path SysRootPath(std::string_view absolute) {
  std::string root = SettingText();
  while (!root.empty() && root.back() == '/') root.pop_back();
  std::string path(absolute);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return fs::path(root + path);
}

std::optional<std::string> ReadSysFile(std::string_view absolute) {
  std::ifstream in(SysRootPath(absolute), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

std::optional<std::string> ReadSysLine(std::string_view absolute) {
  auto text = ReadSysFile(absolute);
  if (!text) return std::nullopt;
  // With no newline, find gives npos and the whole text is the line.
  std::string line = text->substr(0, text->find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<uint64_t> MeminfoKib(const fs::path& sys_root, std::string_view field) {
  std::ifstream in(sys_root / "proc" / "meminfo");
  const std::string key = std::string(field) + ":";
  std::string line;
  // At most 4096 lines are scanned. The first line that starts with the field ends the search, and
  // it gives none when its value is not a whole number.
  for (int lines = 0; lines < 4096 && std::getline(in, line); ++lines) {
    if (line.rfind(key, 0) != 0) continue;
    std::istringstream fields(line.substr(key.size()));
    uint64_t kib = 0;
    if (fields >> kib) return kib;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<uint64_t> MeminfoKib(std::string_view field) { return MeminfoKib(SysRoot(), field); }

}  // namespace platform
