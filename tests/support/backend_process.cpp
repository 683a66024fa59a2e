#include "support/backend_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "platform/root.h"
#include "support/files.h"
#include "support/server_child.h"
#include "support/test_root.h"

namespace quorvas_test {
namespace fs = std::filesystem;

BackendProcess::BackendProcess() : BackendProcess(Options{}) {}

BackendProcess::BackendProcess(Options options) : options_(std::move(options)) {
  std::string tmpl = (fs::temp_directory_path() / "quorvas-backend-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return;
  state_dir_ = tmpl;
  fs::create_directories(files_dir());

  std::vector<std::string> args = {(BinDir() / "quorvas-backend").string(), "--port", "0",
                                   "--state-dir", state_dir_.string()};
  if (options_.http) args.push_back("--http");
  if (options_.no_ranges) args.push_back("--no-ranges");
  for (const auto& a : options_.extra_args) args.push_back(a);
  const quorvas_test::ServerChild child = StartServerChild(
      std::move(args), state_dir_ / "stdout.txt", state_dir_ / "port", std::chrono::seconds(60));
  pid_ = child.pid;
  port_ = child.port;
  if (port_ <= 0) {
    // The tests only see ok() fail: the server's own words say why.
    std::ifstream out(state_dir_ / "stdout.txt");
    std::cerr << "quorvas-backend did not start (pid " << pid_ << "); its output:\n" << out.rdbuf() << "\n";
  }
  if (port_ > 0 && options_.configure_platform) ConfigurePlatform();
}

BackendProcess::~BackendProcess() {
  ServerChild child{pid_, port_};
  StopServerChild(&child);
  std::error_code ec;
  if (!state_dir_.empty()) fs::remove_all(state_dir_, ec);
}

std::string BackendProcess::BaseUrl() const {
  return (options_.http ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
}

void BackendProcess::WriteScript(const nlohmann::json& script) const {
  fs::path tmp = state_dir_ / "script.json.tmp";
  std::ofstream(tmp) << script.dump();
  fs::rename(tmp, state_dir_ / "script.json");
}

void BackendProcess::WriteFaults(const nlohmann::json& faults) const {
  fs::path tmp = state_dir_ / "faults.json.tmp";
  std::ofstream(tmp) << faults.dump();
  fs::rename(tmp, state_dir_ / "faults.json");
}

void BackendProcess::WriteFile(const std::string& relative, const std::string& content) const {
  fs::path path = files_dir() / relative;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<nlohmann::json> BackendProcess::RequestLog(size_t at_least) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::vector<nlohmann::json> lines = ReadJsonLines(state_dir_ / "requests.log");
    if (lines.size() >= at_least || std::chrono::steady_clock::now() > deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void BackendProcess::ConfigurePlatform() const {
  if (!options_.http) platform::SetSetting("/ca_bundle", ca_path().string());
  platform::SetSetting("/backend/production", BaseUrl());
  platform::SetSetting("/backend/test", BaseUrl());
}

}  // namespace quorvas_test
