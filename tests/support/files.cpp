/*
 * Reads test files whole or as JSON lines, and collects the targets of the shell links found in a
 * folder.
 */
#include "support/files.h"

#include <fstream>
#include <optional>
#include <sstream>

#include "platform/desktop/shell_link.h"
#include "platform/files/root.h"

namespace quorvas_test {

std::string ReadFile(const std::filesystem::path& path) {
  // Through the stream buffer in blocks: a character at a time is slow in an unoptimised build.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

std::vector<nlohmann::json> ReadJsonLines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions off, a line that is not JSON parses to a discarded value and is skipped
    // instead of throwing.
    nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_discarded()) values.push_back(std::move(value));
  }
  return values;
}

std::vector<std::wstring> LinkTargetsIn(const std::filesystem::path& folder) {
  std::vector<std::wstring> targets;
  std::error_code ec;
  // The error_code overload makes an unlistable folder give an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension() != ".desktop") continue;
    std::filesystem::path link = entry.path();
    // replace_extension changes `link` in place, so for "a.desktop" the link loaded is "a.lnk"
    // beside it.
    const std::optional<platform::shell::ShellLink> read =
        platform::shell::LoadShellLink(platform::WinPath(link.replace_extension(".lnk")));
    targets.push_back(read ? read->target : L"<unreadable>");
  }
  return targets;
}

}  // namespace quorvas_test
