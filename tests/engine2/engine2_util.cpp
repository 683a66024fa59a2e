/*
 * Provides the shared helpers of the engine2 tests: writing files, installing executable copies of
 * quorvas-fake with an optional script beside them, reading their run records and the report
 * events, and starting quorvas-ipc children. Report events go to "reports.jsonl" under the
 * platform root once RouteReports has run, which Engine2Test::SetUp does, so ReportsNamed finds
 * nothing before that.
 */
#include "support/process_log.h"
#include "engine2/engine2_util.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "common/util/logger.h"
#include "common/util/product_env.h"
#include "platform/files/root.h"

namespace engine2_test {

namespace {

const fs::path& LogFile() { return quorvas_test::ProcessLogFile(); }

// Built on each call from the current platform root, so each test root has its own report file.
fs::path ReportFile() { return platform::Root() / "reports.jsonl"; }

}  // namespace

void WriteFile(const fs::path& path, const std::string& data) {
  // Parents are made first because an ofstream on a missing folder fails without throwing, and the
  // data would be lost.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

const std::string& FakeProgramBytes() {
  // Read once per process and cached, so later changes to the binary are not seen.
  static const std::string bytes = ReadFile(quorvas_test::BinDir() / "quorvas-fake");
  return bytes;
}

void InstallFake(const fs::path& path, const nlohmann::json& script) {
  fs::create_directories(path.parent_path());
  fs::copy_file(quorvas_test::BinDir() / "quorvas-fake", path, fs::copy_options::overwrite_existing);
  // Replace leaves exactly the owner's read, write and execute bits, so the copy runs whatever
  // mode the source had.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
  // With the default null script no sidecar is written; otherwise it goes to "<path>.fake.json".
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
    // Events without a "name" compare as empty; matches are moved out in file order.
    if (j.value("name", "") == name) out.push_back(std::move(j));
  }
  return out;
}

void Engine2Test::SetUp() {
  platform::SetSetting("/elevated", true);
  RouteReports();
  MultiInst::Init(L"Quorvas");
}

// ---- child processes ----

std::unique_ptr<Child> IpcPeer(const std::vector<std::string>& args) {
  return std::make_unique<Child>((quorvas_test::BinDir() / "quorvas-ipc").string(), args);
}

}  // namespace engine2_test
