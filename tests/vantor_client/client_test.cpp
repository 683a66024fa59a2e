#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/probe/machine_id.h"
#include "environment.h"
#include "platform/files/root.h"
#include "platform/base/text.h"
#include "report/settings_store.h"
#include "report/utils/log/log.h"
#include "report/utils/vantorutils.h"
#include "report/vantor_client.h"
#include "support/test_root.h"

namespace {
using quorvas_test::RootTest;

struct ClientProbe : VantorClient {
  using VantorClient::PrepareParams;
};

class ClientTest : public RootTest {
 protected:
  void SetUp() override {
    IniStore::Instance().ClearForTesting();
    utils::CreateParentDirectories(utils::GetVantorConfigIniPath());
    utils::CreateParentDirectories(utils::GetQxConfigIniPath());
    saved_params_ = VantorClient::common_params();
    saved_getters_ = VantorClient::common_param_getters();
  }
  void TearDown() override {
    VantorClient::set_common_param_getters(saved_getters_);
  }
  VantorClient::Params saved_params_;
  VantorClient::ParamGetters saved_getters_;
};

TEST_F(ClientTest, DeviceIdIsStableLowerHex) {
  const std::string& id = VantorClient::VantorDeviceId();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_EQ(&id, &VantorClient::VantorDeviceId());
  EXPECT_EQ(id, ZJMacID::DeviceIdText());  // the machine id of the executable's shared slot
}

TEST_F(ClientTest, ConfigAndIniPathsUseTheKeyInForce) {
  EXPECT_EQ(VantorClient::config().app_key, vantor_test::kAppKey);
  const std::wstring ini = utils::GetVantorConfigIniPath();
  EXPECT_NE(ini.find(L"\\Halcyte\\VantorConfig\\VCTESTKEY0000001.ini"), std::wstring::npos) << ini;
  EXPECT_EQ(ini.rfind(utils::GetAppDataDir(), 0), 0u);
  EXPECT_NE(utils::GetQxConfigIniPath().find(L"\\Halcyte\\QxConfig\\VCTESTKEY0000001.ini"),
            std::wstring::npos);
}

TEST_F(ClientTest, PrepareParamsPrecedenceAndFixedKeys) {
  VantorClient::set_common_param_getters({
      {"event_code", [] { return std::string("from-getter"); }},
      {"g", [] { return std::string("\xD6\xD0"); }},  // GBK, converted
  });
  const VantorClient::Params caller = {{"A3", "caller"},      {"platform", "caller"},
                                       {"mine", "x"},         {"seq", "caller"},
                                       {"bad", "\xD6\xD0"}};
  auto first = ClientProbe::PrepareParams("evt", caller, 1234);
  auto second = ClientProbe::PrepareParams("evt", caller, 1235);
  EXPECT_EQ(first["event_time"], "1234");
  EXPECT_EQ(first["A34"], "1234");
  EXPECT_EQ(first["event_code"], "from-getter");
  EXPECT_EQ(first["platform"], "win");
  EXPECT_EQ(first["A3"], VantorClient::VantorDeviceId());
  EXPECT_EQ(first["A50"], first["A3"]);
  EXPECT_EQ(first["A99"], "Y");
  EXPECT_EQ(first["log_version"], "1.1.2.3");
  EXPECT_EQ(first["report_count"], "0");
  EXPECT_EQ(first["A67"], "test_vantor_client");
  EXPECT_EQ(first["mine"], "x");
  EXPECT_EQ(first["bad"], "\xE4\xB8\xAD");
  EXPECT_EQ(first["g"], "\xE4\xB8\xAD");
  EXPECT_EQ(std::stoull(second["seq"]), std::stoull(first["seq"]) + 1);
  EXPECT_EQ(first["log_id"].size(), 36u);
  EXPECT_NE(first["log_id"], second["log_id"]);
  EXPECT_EQ(std::stoll(second["A100"]), std::stoll(first["A100"]) + 1);
  EXPECT_TRUE(first.count("A88"));
}

TEST_F(ClientTest, CommonParamsMergeAndA3) {
  VantorClient::set_common_params({{"c1", "one"}, {"c2", "\xD6\xD0"}});
  VantorClient::set_common_params({{"c2", "two"}});
  const auto& common = VantorClient::common_params();
  EXPECT_EQ(common.at("c1"), "one");
  EXPECT_EQ(common.at("c2"), "two");
  EXPECT_EQ(common.at("A3"), VantorClient::VantorDeviceId());
  // A host's own "A3" stays among the common parameters but the event carries the device id.
  VantorClient::set_common_params({{"A3", "host"}});
  EXPECT_EQ(VantorClient::common_params().at("A3"), "host");
  auto event = ClientProbe::PrepareParams("e", {}, 1);
  EXPECT_EQ(event["A3"], VantorClient::VantorDeviceId());
  EXPECT_EQ(event["c1"], "one");
  VantorClient::set_common_params({{"A3", VantorClient::VantorDeviceId()}});
}

// A writer killed between its write and its rename leaves its temporary file: the next count sweeps
// it, while the temporaries of running writers and names that are not the counter's own stay.
TEST_F(ClientTest, LogIdCounterSweepsTheTemporariesOfEndedWriters) {
  const std::filesystem::path ini = platform::HostPath(utils::GetVantorConfigIniPath());
  // A writer that has ended: a child that exited and was reaped.
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  const std::string name = ini.filename().string();
  const auto temporary = [&](pid_t pid, const std::string& tail) {
    const std::filesystem::path path = ini.parent_path() / (name + "." + std::to_string(pid) + tail);
    std::ofstream(path) << "[x]\r\nlogid=7\r\n";
    return path;
  };
  const auto left = temporary(ended, "-0-00000000deadbeef.tmp");
  const auto left_too = temporary(ended, "-12-0123456789abcdef.tmp");
  const auto running = temporary(::getppid(), "-0-00000000deadbeef.tmp");
  const auto own = temporary(::getpid(), "-999-00000000deadbeef.tmp");
  const auto other = temporary(ended, "-0-deadbeef.tmp");  // not a name the counter makes
  const auto other_file = ini.parent_path() / ("other.ini." + std::to_string(ended) + "-0-00000000deadbeef.tmp");
  std::ofstream(other_file) << "x";
  EXPECT_EQ(VantorClient::LogIdCounter(), L"1");
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_FALSE(std::filesystem::exists(left_too));
  EXPECT_TRUE(std::filesystem::exists(running));
  EXPECT_TRUE(std::filesystem::exists(own));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_TRUE(std::filesystem::exists(other_file));
  EXPECT_EQ(ini_file::ReadString(utils::GetVantorConfigIniPath(), utils::GetModuleName(), L"logid", L"", 259), L"1");
}

TEST_F(ClientTest, LogIdCounterCountsAndStores) {
  const std::wstring file = utils::GetVantorConfigIniPath();
  const std::wstring section = utils::GetModuleName();
  EXPECT_EQ(VantorClient::LogIdCounter(), L"1");
  EXPECT_EQ(ini_file::ReadString(file, section, L"logid", L"", 259), L"1");
  EXPECT_EQ(VantorClient::LogIdCounter(), L"2");
  EXPECT_EQ(ini_file::ReadString(file, section, L"logid", L"", 259), L"2");
  // The Qx file gets the time stamp read first (empty) from the next flush on.
  EXPECT_EQ(utils::GetQxSeqTimestamp(), L"");
  VantorClient::LogIdCounter();
  EXPECT_TRUE(std::filesystem::exists(platform::HostPath(utils::GetQxConfigIniPath())));

  const struct {
    std::wstring stored, next;
  } cases[] = {{L"abc", L"1"}, {L"-5", L"-4"}, {L"  41xyz", L"42"}, {L"", L"1"}};
  for (const auto& c : cases) {
    IniStore::Instance().ClearForTesting();
    ASSERT_TRUE(ini_file::WriteString(file, section, L"logid", c.stored));
    EXPECT_EQ(VantorClient::LogIdCounter(), c.next) << c.stored;
  }
}

// The counter's section is named after the program's file, which may hold "]" (a browser saves a
// second download as "name[1].exe") or end in a blank. Over two runs (the cache cleared between
// them) each program counts on from its own section, which stays one section; a file an earlier
// writer left with "[name ]" is read as it is.
TEST_F(ClientTest, EachProgramNameFindsItsOwnCounterSectionOverRuns) {
  const std::wstring file = L"C:\\ini\\counter.ini";
  utils::CreateParentDirectories(file);
  const std::wstring names[] = {L"QuorvasInstaller[1].exe", L"Quorvas Installer .exe ", L"QuorvasInstaller\t",
                                L"a]b[c]", L"[x]", L"line\nbreak"};
  IniStore& store = IniStore::Instance();
  for (int run = 1; run <= 2; ++run) {
    store.ClearForTesting();
    for (const std::wstring& name : names) {
      for (int event = 0; event < 3; ++event) {
        const std::wstring value = store.Get(file, name, L"logid", L"");
        store.Set(file, name, L"logid", std::to_wstring(std::wcstoll(value.c_str(), nullptr, 10) + 1));
        store.Flush();
      }
    }
  }
  for (const std::wstring& name : names) {
    EXPECT_EQ(ini_file::ReadString(file, name, L"logid", L"", 259), L"6") << platform::ToUtf8(name);
  }
  std::ifstream in(platform::HostPath(file), std::ios::binary);
  std::string line;
  int sections = 0;
  while (std::getline(in, line)) sections += !line.empty() && line[0] == '[';
  EXPECT_EQ(sections, static_cast<int>(std::size(names)));

  const std::wstring older = L"C:\\ini\\older.ini";
  std::ofstream(platform::HostPath(older), std::ios::binary) << "[QuorvasInstaller ]\r\nlogid=41\r\n[ Other\t]\r\nlogid=7\r\n";
  EXPECT_EQ(ini_file::ReadString(older, L"QuorvasInstaller ", L"logid", L"", 259), L"41");
  EXPECT_EQ(ini_file::ReadString(older, L"Other", L"logid", L"", 259), L"7");
  ASSERT_TRUE(ini_file::WriteString(older, L"QuorvasInstaller ", L"logid", L"42"));
  EXPECT_EQ(ini_file::ReadString(older, L"QuorvasInstaller", L"logid", L"", 259), L"42");
}

// Two writers replace the same file while a reader reads it: every read finds the file whole,
// and no temporary file is left behind.
TEST_F(ClientTest, TwoWritersAndAReaderNeverMeetAPartOfTheFile) {
  const std::wstring file = L"C:\\ini\\shared.ini";
  utils::CreateParentDirectories(file);
  ASSERT_TRUE(ini_file::WriteString(file, L"QuorvasInstaller.exe", L"logid", L"0"));
  constexpr int kWrites = 400;
  std::atomic<int> writers_left{2};
  std::atomic<int> failed_writes{0};
  auto writer = [&](const wchar_t* other) {
    for (int i = 1; i <= kWrites; ++i) {
      if (!ini_file::WriteString(file, L"QuorvasInstaller.exe", L"logid", std::to_wstring(i)) ||
          !ini_file::WriteString(file, other, L"logid", std::to_wstring(i))) {
        ++failed_writes;
      }
    }
    --writers_left;
  };
  std::thread a(writer, L"A");
  std::thread b(writer, L"B");
  int reads = 0, missing = 0;
  // The reader stops when both writers are done, and after a cap of reads in any case.
  while (writers_left.load() > 0 && reads < 200000) {
    ++reads;
    if (ini_file::ReadString(file, L"QuorvasInstaller.exe", L"logid", L"none", 259) == L"none") ++missing;
  }
  a.join();
  b.join();
  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_EQ(missing, 0) << "of " << reads << " reads";
  for (const auto& entry : std::filesystem::directory_iterator(platform::HostPath(file).parent_path())) {
    EXPECT_EQ(entry.path().extension(), ".ini") << entry.path();
  }
}

TEST_F(ClientTest, IniStoreReadsOnceAndCuts) {
  const std::wstring file = L"C:\\ini\\test.ini";
  utils::CreateParentDirectories(file);
  const std::wstring long_value(300, L'x');
  ASSERT_TRUE(ini_file::WriteString(file, L"seq_time", L"timestamp", long_value));
  ASSERT_TRUE(ini_file::WriteString(file, L"Other", L"k", L"v"));
  IniStore& store = IniStore::Instance();
  EXPECT_EQ(store.Get(file, L"seq_time", L"timestamp", L""), std::wstring(258, L'x'));
  // Cached: a change on disk is not seen again.
  ASSERT_TRUE(ini_file::WriteString(file, L"SEQ_TIME", L"TIMESTAMP", L"new"));
  EXPECT_EQ(store.Get(file, L"seq_time", L"timestamp", L""), std::wstring(258, L'x'));
  EXPECT_EQ(store.Get(file, L"absent", L"k", L"dflt"), L"dflt");
  store.Flush();  // writes back every cached value, the defaults read included
  EXPECT_EQ(ini_file::ReadString(file, L"absent", L"k", L"", 259), L"dflt");
  EXPECT_EQ(ini_file::ReadString(file, L"Other", L"k", L"", 259), L"v");
  // An empty file path reads the default and writes nothing.
  EXPECT_EQ(store.Get(L"", L"s", L"k", L"d"), L"d");
  store.Set(L"", L"s", L"k", L"v");
  store.Flush();
}

TEST_F(ClientTest, EventThatCannotBeBuiltIsDropped) {
  // A getter that runs out of memory while the event's parameters are assembled.
  VantorClient::set_common_param_getters({{"g", []() -> std::string { throw std::bad_alloc(); }}});
  EXPECT_NO_THROW(VantorClient::Report("unbuildable", {}, Vantor::kPriorityNormal));
}

TEST_F(ClientTest, DebugModeUsesDebugKeyAndWritesSdkLog) {
  const VantorConfig saved = VantorClient::config();
  Vantor::ResetLogSwitchesForTesting();
  const std::filesystem::path log = Vantor::Logger::Instance().path();
  VantorConfig debug = saved;
  debug.debug = true;
  debug.db_path = "C:\\dbg";
  VantorClient::InitSDK(debug);
  EXPECT_EQ(VantorClient::config().app_key, "QVDBG4N6P8R2T5W7");
  EXPECT_EQ(VantorClient::config().db_path, "C:\\dbg");
  EXPECT_TRUE(Vantor::IsLogEnabled());
  bool found = false;
  for (int i = 0; i < 100 && !found; ++i) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    found = text.find("sdk init debug:true, db path:C:\\dbg") != std::string::npos;
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(found) << log;
  VantorClient::InitSDK(saved);
  EXPECT_EQ(VantorClient::config().app_key, vantor_test::kAppKey);
  EXPECT_FALSE(Vantor::IsLogEnabled());
}

}  // namespace
