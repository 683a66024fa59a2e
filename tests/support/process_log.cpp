#include "support/process_log.h"

#include <cstdlib>
#include <ios>
#include <string>

#include "common/util/logger.h"
#include "platform/root.h"

namespace quorvas_test {
namespace fs = std::filesystem;

const fs::path& ProcessLogFile() {
  static const fs::path path = [] {
    std::string tmpl = (fs::temp_directory_path() / "quorvas-test-log-XXXXXX").string();
    const char* made = ::mkdtemp(tmpl.data());
    static std::string log_root = made ? made : "";
    const char* previous = std::getenv("QUORVAS_ROOT");
    const std::string saved = previous ? previous : "";
    ::setenv("QUORVAS_ROOT", log_root.c_str(), 1);
    Logger::Instance().Init("quorvas_install", std::ios::app);
    fs::path file = platform::HostPath(Logger::Instance().path());
    if (previous) {
      ::setenv("QUORVAS_ROOT", saved.c_str(), 1);
    } else {
      ::unsetenv("QUORVAS_ROOT");
    }
    std::atexit([] {
      Logger::Instance().End();
      std::error_code ec;
      fs::remove_all(log_root, ec);
    });
    return file;
  }();
  return path;
}

}  // namespace quorvas_test
