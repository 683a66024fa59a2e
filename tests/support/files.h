// Files in tests: the whole content of a file, the values of a JSON-lines file, the targets of the
// shell links in a folder, and the umask of a scope.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvas_test {

// The file's bytes ("" when it cannot be read).
std::string ReadFile(const std::filesystem::path& path);
// One value per line that holds JSON, in file order (other lines skipped; none without the file).
std::vector<nlohmann::json> ReadJsonLines(const std::filesystem::path& path);

// The targets of the shell links (".desktop" files) in the host folder `folder`, in listing order;
// "<unreadable>" for one that cannot be read, none when the folder cannot be listed.
std::vector<std::wstring> LinkTargetsIn(const std::filesystem::path& folder);

// The process umask in force for a scope (inherited by the runs and setups started in it).
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

}  // namespace quorvas_test
