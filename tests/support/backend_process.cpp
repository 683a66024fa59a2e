/*
 * Starts the quorvas-backend binary in a fresh temporary state folder and wraps it for one test.
 * The constructor builds the command line from Options, launches the binary through
 * StartServerChild, records its pid and port, and when asked points the platform settings at it.
 * The destructor stops the child and deletes the folder. The test and the backend share that
 * folder: scripts, fault rules and served files are written into it, and the request log is read
 * back from it. ok() is false when either the folder or the start fails, because port_ then stays
 * at or below zero.
 */
#include "support/backend_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "common/util/crypto_util.h"
#include "platform/archive/archive.h"
#include "platform/files/root.h"
#include "support/files.h"
#include "support/server_child.h"
#include "support/test_root.h"

namespace quorvas_test {
namespace fs = std::filesystem;

BackendProcess::BackendProcess() : BackendProcess(Options{}) {}

BackendProcess::BackendProcess(Options options) : options_(std::move(options)) {
  std::string tmpl = (fs::temp_directory_path() / "quorvas-backend-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place. If it fails, state_dir_ stays empty and port_ stays 0,
  // so ok() is false and the destructor skips the folder removal.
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
  // Only a backend that started is configured, so a failed start leaves the platform settings
  // untouched.
  if (port_ > 0 && options_.configure_platform) ConfigurePlatform();
}

BackendProcess::~BackendProcess() {
  // Rebuilds a ServerChild from the stored pid and port so that StopServerChild can end the
  // process. The error_code form of remove_all keeps a failed removal from throwing inside the
  // destructor.
  ServerChild child{pid_, port_};
  StopServerChild(&child);
  std::error_code ec;
  if (!state_dir_.empty()) fs::remove_all(state_dir_, ec);
}

std::string BackendProcess::BaseUrl() const {
  return (options_.http ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
}

void BackendProcess::WriteScript(const nlohmann::json& script) const {
  // The file is written under a side name and then renamed over the real one. The backend rereads
  // it on each request, so it sees either the whole old file or the whole new one, never a partial
  // write. WriteFaults follows the same pattern.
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

std::pair<uint64_t, std::string> BackendProcess::ServeDemoCopyWithScript(const std::string& name,
                                                                         const std::string& copy,
                                                                         const nlohmann::json& script_change,
                                                                         std::string* error) const {
  // Every failure path returns size 0 and an empty MD5, with the reason stored in *error only when
  // error is non-null.
  const auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return std::pair<uint64_t, std::string>{0, ""};
  };
  TempDir unpacked;
  const platform::archive::Result extracted =
      platform::archive::Extract(files_dir() / (name + ".7z"), unpacked.path());
  if (!extracted) return fail("cannot extract " + name + ".7z: " + extracted.message);
  std::vector<platform::archive::Entry> entries;
  for (const auto& file : fs::recursive_directory_iterator(unpacked.path())) {
    if (!file.is_regular_file()) continue;
    platform::archive::Entry entry;
    entry.name = fs::relative(file.path(), unpacked.path()).string();
    entry.data = ReadFile(file.path());
    // Keeps each extracted file's permission bits so the copy's entries carry the same modes.
    entry.mode = static_cast<uint32_t>(fs::status(file.path()).permissions() & fs::perms::mask);
    if (entry.name == "Setup.exe.fake.json") {
      // The script is parsed without exceptions, so bad JSON gives a discarded value that fails
      // the is_object check. update then replaces each top-level key named in script_change;
      // nested objects are replaced whole, not merged.
      nlohmann::json script = nlohmann::json::parse(entry.data, nullptr, false);
      if (!script.is_object()) return fail(name + ".7z holds no setup script object");
      script.update(script_change);
      entry.data = script.dump();
    }
    entries.push_back(std::move(entry));
  }
  const fs::path archive = files_dir() / (copy + ".7z");
  // Written as the demo's own archives: LZMA would take most of a test's time on the fake programs.
  const platform::archive::Result written = platform::archive::WriteArchive(
      archive, entries, platform::archive::Format::k7z, platform::archive::kQuick7zOptions);
  if (!written) return fail("cannot write " + archive.string() + ": " + written.message);
  // The size and MD5 are taken from the archive's bytes on disk after writing, not from the
  // entries.
  const std::string bytes = ReadFile(archive);
  return {bytes.size(), crypto_util::Md5Hex(bytes.data(), static_cast<uint32_t>(bytes.size()))};
}

std::vector<nlohmann::json> BackendProcess::RequestLog(size_t at_least) const {
  // Rereads the whole log every 10 ms. With the default at_least of 0, the first read returns at
  // once; after 5 s, whatever lines are present are returned even if there are fewer than asked.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::vector<nlohmann::json> lines = ReadJsonLines(state_dir_ / "requests.log");
    if (lines.size() >= at_least || std::chrono::steady_clock::now() > deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void BackendProcess::ConfigurePlatform() const {
  // The CA bundle setting is written only for HTTPS; with http it is left as it was.
  if (!options_.http) platform::SetSetting("/ca_bundle", ca_path().string());
  platform::SetSetting("/backend/production", BaseUrl());
  platform::SetSetting("/backend/test", BaseUrl());
}

}  // namespace quorvas_test
