// Runs quorvas-backend as a child process for a test: a temporary state folder, the chosen port,
// and (by default) the platform settings pointed at it: "/ca_bundle" (its test CA) and
// "/backend/production", "/backend/test" (its base URL). Set QUORVAS_ROOT (TempRoot) first.
// The process is killed when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvas_test {

class BackendProcess {
 public:
  struct Options {
    bool http = false;                    // plain HTTP instead of HTTPS
    bool no_ranges = false;               // --no-ranges
    bool configure_platform = true;       // write the CA bundle and backend URL settings
    std::vector<std::string> extra_args;  // more options for quorvas-backend
  };
  BackendProcess();
  explicit BackendProcess(Options options);
  ~BackendProcess();
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "https://127.0.0.1:<port>" (or http://).
  std::string BaseUrl() const;
  std::string Url(const std::string& path) const { return BaseUrl() + path; }
  const std::filesystem::path& state_dir() const { return state_dir_; }
  std::filesystem::path files_dir() const { return state_dir_ / "files"; }
  std::filesystem::path ca_path() const { return state_dir_ / "ca.pem"; }

  // Writes the scripted answers / fault rules (read again by the backend on every request).
  void WriteScript(const nlohmann::json& script) const;
  void WriteFaults(const nlohmann::json& faults) const;
  // Writes a file under the files folder (folders made as needed).
  void WriteFile(const std::string& relative, const std::string& content) const;
  // The request log, one JSON object per request. A line is written once its answer has gone
  // out, so this waits (up to 5 s) until at least `at_least` lines are there.
  std::vector<nlohmann::json> RequestLog(size_t at_least = 0) const;
  // Points "/ca_bundle", "/backend/production" and "/backend/test" at this backend.
  void ConfigurePlatform() const;
  // For the demo product (--demo): serves a copy of the archive "<name>.7z" as "<copy>.7z" whose
  // Setup.exe script is the original's with `script_change` merged over it. Returns the copy's
  // size and MD5 for the list; an empty MD5 with `error` set when it cannot be made.
  std::pair<uint64_t, std::string> ServeDemoCopyWithScript(const std::string& name, const std::string& copy,
                                                           const nlohmann::json& script_change,
                                                           std::string* error = nullptr) const;

 private:
  Options options_;
  std::filesystem::path state_dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quorvas_test
