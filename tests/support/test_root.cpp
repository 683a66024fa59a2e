/*
 * Makes temporary folders with mkdtemp and sets environment variables for a scope, putting them
 * back at its end. TempRoot makes its folder and names it in QUORVAS_ROOT through the ScopedEnv in
 * root_var_ before platform::WriteConfig writes its settings. If that write fails, it undoes both
 * before throwing.
 */
#include "support/test_root.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/files/root.h"

namespace quorvas_test {
namespace fs = std::filesystem;

namespace {
fs::path MakeTemp(const char* prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  char* made = ::mkdtemp(tmpl.data());
  if (!made) {
    // mkdtemp fills in the six X characters in place and gives null on failure, with errno telling
    // why.
    throw std::runtime_error(tmpl + ": a temporary folder cannot be made: " + std::generic_category().message(errno));
  }
  return fs::path(made);
}
}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // The earlier value is copied before setenv or unsetenv can change it; an unset variable leaves
  // previous_ empty, so the destructor unsets it again.
  if (const char* previous = std::getenv(name_.c_str())) previous_ = previous;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TempRoot::TempRoot() : path_(MakeTemp("quorvas-root-")) {
  root_var_.emplace("QUORVAS_ROOT", path_.string());
  // Every host the installer may reach points at a closed loopback port until a test starts its
  // own backend or collector: a test never sends anything off this machine.
  nlohmann::json config = {
      {"backend", {{"production", "https://127.0.0.1:9"}, {"test", "https://127.0.0.1:9"}}},
      {"analytics", {{"collector", {{"host", "127.0.0.1"}, {"port", 9}}}}}};
  if (!platform::WriteConfig(config)) {
    // The destructor does not run when the constructor throws, so the earlier QUORVAS_ROOT is put
    // back and the folder removed here.
    root_var_.reset();
    std::error_code ec;
    fs::remove_all(path_, ec);
    throw std::runtime_error(path_.string() + ": the settings of a temporary platform root cannot be written");
  }
}

TempRoot::~TempRoot() {
  // Errors go into ec, so a failed removal never throws out of a destructor.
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
