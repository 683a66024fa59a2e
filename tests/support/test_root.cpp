#include "support/test_root.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/root.h"

namespace quorvas_test {
namespace fs = std::filesystem;

namespace {
fs::path MakeTemp(const char* prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  char* made = ::mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  return fs::path(made);
}
}  // namespace

TempRoot::TempRoot() : path_(MakeTemp("quorvas-root-")) {
  if (const char* prev = std::getenv("QUORVAS_ROOT")) {
    previous_ = prev;
    had_previous_ = true;
  }
  ::setenv("QUORVAS_ROOT", path_.c_str(), 1);
  // Every host the installer may reach points at a closed loopback port until a test starts its
  // own backend or collector: a test never sends anything off this machine.
  nlohmann::json config = {
      {"backend", {{"production", "https://127.0.0.1:9"}, {"test", "https://127.0.0.1:9"}}},
      {"analytics", {{"collector", {{"host", "127.0.0.1"}, {"port", 9}}}}}};
  platform::WriteConfig(config);
}

TempRoot::~TempRoot() {
  if (had_previous_) {
    ::setenv("QUORVAS_ROOT", previous_.c_str(), 1);
  } else {
    ::unsetenv("QUORVAS_ROOT");
  }
  std::error_code ec;
  fs::remove_all(path_, ec);
}

TempDir::TempDir() : path_(MakeTemp("quorvas-tmp-")) {}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path BinDir() { return fs::path(QUORVAS_BIN_DIR); }

}  // namespace quorvas_test
