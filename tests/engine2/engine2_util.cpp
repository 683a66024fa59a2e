#include "support/line_reader.h"
#include "support/process_log.h"
#include "engine2/engine2_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "common/util/logger.h"
#include "platform/root.h"

extern char** environ;

namespace engine2_test {

namespace {

const fs::path& LogFile() { return quorvas_test::ProcessLogFile(); }

fs::path ReportFile() { return platform::Root() / "reports.jsonl"; }

}  // namespace

void WriteFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

const std::string& FakeProgramBytes() {
  static const std::string bytes = ReadFile(quorvas_test::BinDir() / "quorvas-fake");
  return bytes;
}

void InstallFake(const fs::path& path, const nlohmann::json& script) {
  fs::create_directories(path.parent_path());
  fs::copy_file(quorvas_test::BinDir() / "quorvas-fake", path, fs::copy_options::overwrite_existing);
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
  if (!script.is_null()) WriteFile(path.string() + ".fake.json", script.dump());
}

std::vector<nlohmann::json> FakeRuns(const fs::path& record_file) {
  return quorvas_test::ReadJsonLines(record_file);
}

void RouteReports() {
  LogFile();
  platform::SetSetting("/report/log_file", ReportFile().string());
}

std::vector<nlohmann::json> ReportsNamed(const std::string& name) {
  std::vector<nlohmann::json> out;
  for (nlohmann::json& j : quorvas_test::ReadJsonLines(ReportFile())) {
    if (j.value("name", "") == name) out.push_back(std::move(j));
  }
  return out;
}

// ---- child processes ----

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& extra_env) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // `extra_env` replaces variables of the same name.
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const auto& x : extra_env) replaced = replaced || name_of(x) == name_of(*e);
    if (!replaced) env_store.emplace_back(*e);
  }
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Child::~Child() {
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    WaitExit(std::chrono::seconds(5));
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

std::optional<int> Child::WaitExit(std::chrono::milliseconds timeout) {
  if (exit_code_ || pid_ <= 0) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Child::WaitReady(std::chrono::milliseconds timeout) {
  while (auto line = quorvas_test::ReadLineFrom(err_fd_, err_buf_, timeout)) {
    if (*line == "ready") return true;
  }
  return false;
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  return quorvas_test::ReadLineFrom(out_fd_, out_buf_, timeout);
}

std::unique_ptr<Child> IpcPeer(const std::vector<std::string>& args) {
  return std::make_unique<Child>((quorvas_test::BinDir() / "quorvas-ipc").string(), args);
}

}  // namespace engine2_test
