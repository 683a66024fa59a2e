// Shared helpers of the install-stage tests: a fresh machine with the product environment, a
// fake clock, the configuration reset to a known state, component archives built with
// libarchive, and a write observer on the HKLM hive.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/util/crypto_util.h"
#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "global_config.h"
#include "impl/install_impl.h"
#include "platform/archive/archive.h"
#include "platform/base/clock.h"
#include "platform/stores/registry.h"
#include "platform/files/root.h"
#include "platform/base/text.h"
#include "support/files.h"
#include "support/test_root.h"

namespace stage_test {

namespace fs = std::filesystem;
using platform::archive::Entry;

inline std::string ReadBytes(const fs::path& path) { return quorvas_test::ReadFile(path); }

// The fake product program's bytes, read once.
inline const std::string& FakeProgramBytes() {
  static const std::string bytes = ReadBytes(quorvas_test::BinDir() / "quorvas-fake");
  return bytes;
}

inline Entry File(std::string name, std::string data, uint32_t mode = 0644) {
  Entry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.mode = mode;
  return e;
}

// "Setup.exe" (the fake program) with its sidecar script.
inline std::vector<Entry> SetupEntries(const nlohmann::json& script = nlohmann::json::object()) {
  return {File("Setup.exe", FakeProgramBytes(), 0755), File("Setup.exe.fake.json", script.dump())};
}

// An engine with nothing of its own: the install stage is called directly.
class StageEngine : public InstallImpl {
 public:
  StageEngine() : InstallImpl(std::weak_ptr<IInstallNotify>()) {}
  int Run() override { return 0; }
  void Stop() override {}
  void Pause() override {}
  void Resume() override {}
  void SetComponents(std::vector<data::Component> list) { components_ = std::move(list); }
  // As the download step of a run leaves an archive it checked.
  void KeepChecked(const data::Component& component, platform::archive::ArchiveFile file) {
    KeepCheckedArchive(component, std::move(file));
  }
  // Runs before each extraction attempt (0, 1, 2) when set.
  std::function<void(int attempt)> before_attempt;
  // Runs after a component's extraction, before its setup's place is checked, when set.
  std::function<void(const std::wstring& folder)> before_setup_check;

 protected:
  void BeforeExtractionAttempt(int attempt) override {
    if (before_attempt) before_attempt(attempt);
  }
  void BeforeSetupCheck(const std::wstring& folder) override {
    if (before_setup_check) before_setup_check(folder);
  }
};

inline data::Component Component(std::string name, int32_t type) {
  data::Component c;
  c.name = std::move(name);
  c.type = type;
  return c;
}

class StageTest : public quorvas_test::RootTest {
 protected:
  void SetUp() override {
    platform::SetSetting("/elevated", true);
    MultiInst::Init(L"Quorvas");
    GlobalConfig& c = GlobalConfig::Instance();
    c.exit_code.ResetForTesting();
    c.detail_code_0 = 0;
    c.error_message.clear();
    c.current_component.clear();
    c.install_ui = 0;
    c.install_dir = L"C:\\Program Files\\Halcyte\\Quorvas";
    c.data_dir = L"C:\\QuorvasData";
    c.download_dir = L"C:\\QuorvasData\\download";
    c.install_config.client_type = -1;
    c.install_config.auto_start_market = 1;
    c.install_config.quorvas_main_version = "5.1.2.3";
    c.SetExperimentId("exp-7");
    record_ = fake_dir_.path() / "record.jsonl";
    ::setenv("QUORVAS_FAKE_LOG", record_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("QUORVAS_FAKE_LOG"); }

  GlobalConfig& config() { return GlobalConfig::Instance(); }

  fs::path Host(const std::wstring& path) { return platform::HostPath(path); }
  fs::path ArchiveOf(const std::string& name) {
    return Host(config().download_dir + L"\\" + platform::FromUtf8(name) + L".7z");
  }
  fs::path FolderOf(const std::string& name) {
    return Host(config().data_dir + L"\\Component\\" + platform::FromUtf8(name));
  }
  // Stored uncompressed, so building an archive with the fake program stays fast.
  void MakeArchive(const std::string& name, const std::vector<Entry>& entries) {
    auto r = platform::archive::WriteArchive(ArchiveOf(name), entries, platform::archive::Format::k7z,
                                             "7zip:compression=store");
    ASSERT_EQ(r.code, 0u) << r.message;
  }

  // The component as a list names the archive now at its place: its size and MD5.
  data::Component Listed(const std::string& name, int32_t type) {
    data::Component c = Component(name, type);
    std::error_code ec;
    c.size = fs::file_size(ArchiveOf(name), ec);
    c.md5 = crypto_util::FileMd5Hex(config().download_dir + L"\\" + platform::FromUtf8(name) + L".7z");
    c.url = "https://127.0.0.1/" + name + ".7z";
    return c;
  }

  // The argument lists of every recorded run of the fake program.
  std::vector<std::vector<std::string>> Runs() {
    std::vector<std::vector<std::string>> runs;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      runs.push_back(nlohmann::json::parse(line)["argv"].get<std::vector<std::string>>());
    }
    return runs;
  }

  platform::ScopedFakeClock clock_;
  quorvas_test::TempDir fake_dir_;
  fs::path record_;
};

// Counts the value writes (inserts and updates) that reach a hive (HKLM unless named), and can
// make the write of one value name fail, through triggers on the hive's own table.
class HiveWrites {
 public:
  explicit HiveWrites(HKEY root = HKEY_LOCAL_MACHINE) {
    // The hive and its tables exist after the first write.
    win_util::RegWriteString(root, L"SOFTWARE\\TestSetup", L"x", L"y");
    const fs::path db_path = platform::Root() / "registry" /
                             (root == HKEY_LOCAL_MACHINE ? std::string("HKLM.db")
                                                         : "HKCU-" + std::to_string(::geteuid()) + ".db");
    sqlite3_open_v2(db_path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    Exec("CREATE TABLE IF NOT EXISTS test_writes(lname TEXT);"
         "CREATE TRIGGER IF NOT EXISTS test_count BEFORE INSERT ON vals BEGIN "
         "INSERT INTO test_writes VALUES(NEW.lname); END;");
  }
  ~HiveWrites() {
    Exec("DROP TRIGGER IF EXISTS test_count; DROP TRIGGER IF EXISTS test_fail;");
    sqlite3_close_v2(db_);
  }
  HiveWrites(const HiveWrites&) = delete;
  HiveWrites& operator=(const HiveWrites&) = delete;
  // Writes of this (lower-case) value name fail from now on.
  void FailValue(const std::string& lname) {
    Exec("CREATE TRIGGER test_fail BEFORE INSERT ON vals WHEN NEW.lname = '" + lname +
         "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  int Count(const std::string& lname) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, "SELECT count(*) FROM test_writes WHERE lname = ?1", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, lname.c_str(), -1, SQLITE_TRANSIENT);
    int n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return n;
  }

 private:
  void Exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  }
  sqlite3* db_ = nullptr;
};

inline std::optional<uint64_t> Qword(HKEY root, const std::wstring& key, const std::wstring& name) {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (platform::reg::QueryValue(root, key, name, &type, &data) != 0 || type != platform::reg::kRegQword ||
      data.size() != 8) {
    return std::nullopt;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(data[i]) << (8 * i);
  return v;
}

inline std::optional<std::wstring> String(HKEY root, const std::wstring& key, const std::wstring& name) {
  const std::wstring absent = L"\x1\x2<absent>";
  std::wstring v = win_util::RegReadString(root, key, name, absent);
  if (v == absent) return std::nullopt;
  return v;
}

}  // namespace stage_test
