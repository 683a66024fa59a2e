/*
 * Runs GlobalConfig through Init and RecordInstallSource against stamped installers, then checks
 * what reaches the registry, the log and the folder fields. It also covers the small predicates on
 * install state, pull-up, SDK trace and help arguments. InitTest installs a single 100 GiB drive
 * C, so default folders land on C. StampedInstaller gives every configuration a module whose
 * trailer carries the JSON record. Init only reads and merges; registry values appear only after
 * RecordInstallSource, which the tests call after Init. Query reads a raw value, so the status,
 * type and bytes can be checked, not only the text.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "config/config_test_util.h"
#include "global_config.h"
#include "platform/stores/registry.h"
#include "platform/files/root.h"
#include "platform/base/text.h"

namespace {

using config_test::ConfigTest;
using config_test::kGiB;
using nlohmann::json;
namespace fs = std::filesystem;

// Result of one registry read: result is the query status, 0 when the value was found and nonzero
// when it is absent, and data holds the stored bytes.
struct RawValue {
  uint32_t result = 0;
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

// Keeps the status even when the read fails, so tests can assert that a value is absent through a
// nonzero result.
RawValue Query(HKEY root, const std::wstring& key, const std::wstring& name) {
  RawValue v;
  v.result = platform::reg::QueryValue(root, key, name, &v.type, &v.data);
  return v;
}

class InitTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    // Replaces the default table with one drive C of 100 GiB, so the default folders resolve on C.
    SetDrives(json::array({{{"letter", "C"}, {"free_bytes", 100 * kGiB}}}));
  }
  // Folder that receives the stamped installer copies of each test.
  quorvas_test::TempDir dir_;
};

TEST_F(InitTest, FirstStartWritesChannelIdAndInstallSource) {
  const std::string record =
      R"({"channel_id":4294967295,"version":"3.0.0.8","client_pseudo_protocol":"quorvas://x?rid=r1","app_id":"a"})";
  GlobalConfig config({L"QuorvasInstaller.exe", L"--mode", L"2"},
                      config_test::StampedInstaller(dir_.path(), record));
  config.Init();
  // --mode takes its value, 2, from the argument that follows it.
  EXPECT_EQ(config.install_config.install_mode, 2);
  // rid is taken from the rid query parameter of the pseudo-protocol URL, r1 here.
  EXPECT_EQ(config.rid, "r1");
  // Nothing is installed on this fresh machine, so IsInstalled stays false.
  EXPECT_FALSE(IsInstalled());

  // The configuration alone writes nothing: a second installer that is about to find the first
  // one running must not have touched its record.
  const std::wstring key = L"SOFTWARE\\Halcyte\\Quorvas";
  EXPECT_NE(Query(HKEY_LOCAL_MACHINE, key, L"ChannelId").result, 0u);
  EXPECT_NE(Query(HKEY_LOCAL_MACHINE, key, L"InstallSource").result, 0u);
  config.RecordInstallSource();

  RawValue channel = Query(HKEY_LOCAL_MACHINE, key, L"ChannelId");
  ASSERT_EQ(channel.result, 0u);
  // ChannelId is stored as a 64-bit QWORD, so its data is 8 bytes, read back in host byte order by
  // memcpy.
  EXPECT_EQ(channel.type, platform::reg::kRegQword);
  ASSERT_EQ(channel.data.size(), 8u);
  uint64_t stored = 0;
  std::memcpy(&stored, channel.data.data(), 8);
  EXPECT_EQ(stored, 4294967295u);  // the largest channel id (larger ones drop the record)
  EXPECT_EQ(MultiInst::GetChannelId(), 4294967295u);

  RawValue source = Query(HKEY_LOCAL_MACHINE, key, L"InstallSource");
  ASSERT_EQ(source.result, 0u);
  EXPECT_EQ(source.type, platform::reg::kRegSz);
  // The stored source is the record with its keys in sorted order and client_pseudo_protocol
  // emptied, so the URL carrying the rid never reaches the registry.
  const std::wstring expected_source =
      LR"({"app_id":"a","channel_id":4294967295,"client_pseudo_protocol":"","version":"3.0.0.8"})";
  EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, key, L"InstallSource", L""), expected_source);
  // install_source holds the same text in UTF-8, so converting it must give the registry string
  // exactly.
  EXPECT_EQ(platform::FromUtf8(config.install_source), expected_source);
  // Nothing goes to the user's hive.
  EXPECT_NE(Query(HKEY_CURRENT_USER, key, L"ChannelId").result, 0u);

  const auto messages = log_.Messages();
  auto has = [&](const std::string& m) {
    return std::find(messages.begin(), messages.end(), m) != messages.end();
  };
  EXPECT_TRUE(has("install version: 3.0.0.8"));
  EXPECT_TRUE(has("set channel id: 4294967295"));
  // Order: the record, then the command line, then the registry.
  auto index = [&](const std::string& prefix) {
    // Returns the index of the first message that starts with prefix, or -1 when none does.
    for (size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  };
  EXPECT_LT(index("install source after merge: "), index("[PullupType]: "));
  EXPECT_LT(index("[PullupType]: "), index("install version: "));
  EXPECT_LT(index("install version: "), index("set channel id: "));
}

TEST_F(InitTest, InstalledProductWritesNothing) {
  // Once the product is installed, RecordInstallSource leaves both values absent and logs no
  // set-channel line, even though the record carries channel 55.
  config_test::MakeInstalled();
  GlobalConfig config({L"QuorvasInstaller.exe"},
                      config_test::StampedInstaller(dir_.path(), R"({"channel_id":55})"));
  config.Init();
  config.RecordInstallSource();
  EXPECT_TRUE(IsInstalled());
  const std::wstring key = L"SOFTWARE\\Halcyte\\Quorvas";
  EXPECT_NE(Query(HKEY_LOCAL_MACHINE, key, L"ChannelId").result, 0u);
  EXPECT_NE(Query(HKEY_LOCAL_MACHINE, key, L"InstallSource").result, 0u);
  for (const auto& m : log_.Messages()) EXPECT_EQ(m.rfind("set channel id", 0), std::string::npos);
}

// The install's source record that the hive does not take ends the run at its boot with 4, the
// record named; the next run, before anything is installed, writes it again.
TEST_F(InitTest, ASourceRecordTheHiveRefusesIsExitCode4AndWrittenByTheNextRun) {
  GlobalConfig config({L"QuorvasInstaller.exe"},
                      config_test::StampedInstaller(dir_.path(), R"({"channel_id":55})"));
  config.Init();
  const std::wstring key = L"SOFTWARE\\Halcyte\\Quorvas";
  // Denying the machine key makes the ChannelId write fail. The denial is cleared right after the
  // call, so the second configuration below can write.
  platform::reg::SetDeniedKeyForTesting(HKEY_LOCAL_MACHINE, key);
  const bool recorded = config.RecordInstallSource();
  platform::reg::ClearDeniedKeysForTesting();
  EXPECT_FALSE(recorded);
  // exit_code 4 marks the unwritten record, as the logged line states.
  EXPECT_EQ(config.exit_code, 4);
  EXPECT_TRUE(log_.HasMessage("the record ChannelId cannot be written; the next run writes it again"));
  EXPECT_NE(Query(HKEY_LOCAL_MACHINE, key, L"ChannelId").result, 0u);

  // The next run, with the key writable and the product still not installed, writes ChannelId 55
  // and an InstallSource value.
  GlobalConfig next({L"QuorvasInstaller.exe"}, config_test::StampedInstaller(dir_.path(), R"({"channel_id":55})"));
  next.Init();
  EXPECT_TRUE(next.RecordInstallSource());
  EXPECT_EQ(next.exit_code, 0);
  EXPECT_EQ(win_util::RegReadQword(HKEY_LOCAL_MACHINE, key, L"ChannelId", 0), 55u);
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, key, L"InstallSource").result, 0u);
}

TEST_F(InitTest, CommandLineOverridesTheRecordAndFoldersAreSet) {
  // --force-channel=9 replaces the record's 55, and the log line names both values;
  // --pullup-type=0 replaces the record's 3.
  GlobalConfig config({L"QuorvasInstaller.exe", L"--force-channel=9", L"--pullup-type=0",
                       L"--download-directory=D:\\dl"},
                      config_test::StampedInstaller(dir_.path(), R"({"channel_id":55,"pullup_type":3})"));
  config.Init();
  config.RecordInstallSource();
  EXPECT_EQ(config.install_config.channel_id, 9u);
  EXPECT_EQ(config.install_config.pullup_type, 0);
  // The install and data folders still come from the default drive C; only the download folder
  // follows the option.
  EXPECT_EQ(config.install_dir, L"C:\\Program Files\\Halcyte\\Quorvas");
  EXPECT_EQ(config.data_dir, L"C:\\QuorvasData");
  EXPECT_EQ(config.download_dir, L"D:\\dl");
  EXPECT_EQ(win_util::RegReadQword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halcyte\\Quorvas", L"ChannelId", 0), 9u);
  EXPECT_TRUE(log_.HasMessage("[ForceChannel][Origin]:55 [Force]: 9"));
  EXPECT_TRUE(log_.HasMessage("set channel id: 9"));
}

// The download folder of the command line is checked as a folder setting is: an absolute path is
// kept in its full form, never above its drive's root; a text the settings file would refuse (one
// without a drive, a relative one) is ignored with a log line and the default stays.
TEST_F(InitTest, TheDownloadFolderOfTheCommandLineStaysOnItsDrive) {
  struct Case {
    std::wstring given;
    std::wstring download_dir;
    bool ignored;
  };
  const Case cases[] = {
      {L"C:\\..\\..\\..\\x", L"C:\\x", false},
      {L"d:\\a\\..\\..\\x\\.\\y\\", L"D:\\x\\y", false},
      {L"Z:\\..\\srv\\..\\dl", L"Z:\\dl", false},
      {L"/srv/../dl", L"Z:\\dl", false},
      {L"\\tmp\\x", L"C:\\QuorvasData\\Component", true},
      {L"dl\\here", L"C:\\QuorvasData\\Component", true},
      {L"C:dl", L"C:\\QuorvasData\\Component", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.given));
    GlobalConfig config({L"QuorvasInstaller.exe", L"--download-directory=" + c.given},
                        config_test::StampedInstaller(dir_.path(), R"({"channel_id":55})"));
    config.Init();
    EXPECT_EQ(config.download_dir, c.download_dir);
    // The ignore line is expected exactly when a case is marked ignored, so a taken path must log
    // no such line.
    EXPECT_EQ(log_.HasMessage("ignored option --download-directory: not an absolute path: " + platform::ToUtf8(c.given)),
              c.ignored);
  }
  // A folder name Windows would refuse is ignored as well, with its cause.
  const struct {
    std::wstring given;
    std::string logged;
  } refused[] = {
      {L"D:\\Games\\a\"b", "the name \"a\"b\" holds '\"', which Windows does not allow in a name"},
      {L"D:\\dl.\\x", "the name \"dl.\" ends with a dot, which Windows drops"},
      {L"E:\\d<l", "the name \"d<l\" holds '<', which Windows does not allow in a name"},
      {L"D:\\COM\u00B9", "the name \"COM\u00B9\" is kept by Windows for a device"},
      {L"D:\\x\\COM0", "the name \"COM0\" is kept by Windows for a device"},
      {L"D:\\" + std::wstring(256, L'd'),
       "the name \"" + platform::LogSafeText(std::string(256, 'd'), 200) +
           "\" is longer than the 255 characters Windows allows in a name"},
  };
  // Only the offending name is quoted, not the whole path. COM0 and COM with a superscript one are
  // both refused as device names. A 256-character name is one over the limit, and its logged form
  // goes through LogSafeText with 200.
  for (const auto& c : refused) {
    SCOPED_TRACE(platform::ToUtf8(c.given));
    GlobalConfig config({L"QuorvasInstaller.exe", L"--download-directory=" + c.given},
                        config_test::StampedInstaller(dir_.path(), R"({"channel_id":55})"));
    config.Init();
    EXPECT_EQ(config.download_dir, L"C:\\QuorvasData\\Component");
    EXPECT_TRUE(log_.HasMessage("ignored option --download-directory: " + c.logged));
  }
}

// A download folder is one only this user (or root) can write: one another user owns or may
// write, a shared sticky one (/tmp) too, is refused with a line that says why, and the default
// stays; one that does not exist yet is taken (the download makes it by the same check).
TEST_F(InitTest, ADownloadFolderAnotherUserCanWriteIsRefused) {
  // Folders are created under the test's own temporary folder, so the running user owns them
  // unless a case changes that.
  const fs::path base = dir_.path() / "folders";
  fs::create_directories(base);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string why;  // empty: taken
  };
  const std::vector<Case> cases = {
      {"own", [](const fs::path& f) { fs::create_directory(f); }, ""},
      {"missing", [](const fs::path&) {}, ""},
      {"open to all", [](const fs::path& f) {
         fs::create_directory(f);
         // Mode 0777 gives group and others write access.
         fs::permissions(f, fs::perms(0777));
       }, "writable by others"},
      {"shared sticky", [](const fs::path& f) {
         fs::create_directory(f);
         // Mode 01777 adds the sticky bit, as on /tmp, and this case is reported with its own
         // wording.
         fs::permissions(f, fs::perms(01777));
       }, "writable by others (a shared sticky folder)"},
      {"a link to an own folder", [&base](const fs::path& f) { fs::create_directory_symlink(base, f); }, "a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = base / c.name;
    // make runs before the configuration reads the folder. The missing case creates nothing, and
    // that folder must still be taken.
    c.make(folder);
    const std::wstring given = platform::FromUtf8(folder.string());
    GlobalConfig config({L"QuorvasInstaller.exe", L"--download-directory=" + given},
                        config_test::StampedInstaller(dir_.path(), R"({"channel_id":55})"));
    config.Init();
    if (c.why.empty()) {
      // A taken folder is stored in the Windows path form that WinPath gives.
      EXPECT_EQ(config.download_dir, platform::WinPath(folder));
      continue;
    }
    EXPECT_EQ(config.download_dir, L"C:\\QuorvasData\\Component");
    EXPECT_TRUE(log_.HasMessage(fmt::format(
        "refused option --download-directory: {}: {} (it must be a folder only this user can write); the default "
        "folder C:\\QuorvasData\\Component is used",
        folder.string(), c.why)))
        << testing::PrintToString(log_.Messages());
  }
  // Giving a folder to another owner needs root, so this case runs only when the effective uid is
  // 0. The log line quotes the new owner's uid, 65534.
  if (::geteuid() == 0) {
    const fs::path foreign = base / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    GlobalConfig config({L"QuorvasInstaller.exe", L"--download-directory=" + platform::FromUtf8(foreign.string())},
                        config_test::StampedInstaller(dir_.path(), R"({"channel_id":55})"));
    config.Init();
    EXPECT_EQ(config.download_dir, L"C:\\QuorvasData\\Component");
    EXPECT_TRUE(log_.HasMessage(fmt::format(
        "refused option --download-directory: {}: owned by uid 65534 (it must be a folder only this user can write); "
        "the default folder C:\\QuorvasData\\Component is used",
        foreign.string())));
  }
}

TEST_F(InitTest, FromSourceOptionReachesTheRecordAndTheRegistry) {
  const fs::path plain = dir_.path() / "plain.exe";
  // The module has no trailer, so the whole record comes from --from-source. The registry string
  // is that record with its keys sorted.
  config_test::WriteFile(plain, "no trailer here");
  GlobalConfig config({L"QuorvasInstaller.exe", LR"(--from-source={"channel_id":6,"app_id":"b"})"},
                      platform::WinPath(plain));
  config.Init();
  config.RecordInstallSource();
  EXPECT_EQ(config.install_config.channel_id, 6u);
  EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halcyte\\Quorvas",
                                    L"InstallSource", L""),
            LR"({"app_id":"b","channel_id":6})");
}

TEST_F(ConfigTest, GuardedExperimentId) {
  GlobalConfig config({L"prog"}, L"Z:\\none.exe");
  // A new configuration starts with an empty guarded string. SetExperimentId sets it without
  // touching exit_code, detail_code_3 or error_message_2.
  EXPECT_EQ(config.GetGuardedString(), "");
  config.SetExperimentId("exp-7");
  EXPECT_EQ(config.GetGuardedString(), "exp-7");
  EXPECT_EQ(config.exit_code, 0);
  EXPECT_EQ(config.detail_code_3, 0);
  EXPECT_TRUE(config.error_message_2.empty());
}

TEST_F(ConfigTest, AppPullupAndSdkPredicates) {
  GlobalConfig config({L"prog"}, L"Z:\\none.exe");
  struct Case {
    std::string app_id;
    std::optional<int32_t> app_pullup_type;
    bool expected;
  };
  // A pull-up install needs a non-empty app_id and an app_pullup_type of 0, 1 or none. The app_id
  // must also not start with the prefix of the sixth and seventh cases, dot included; the eighth
  // case, which cuts that prefix short, is ordinary.
  const Case cases[] = {
      {"", 0, false},
      {"com.game.one", 0, true},
      {"com.game.one", std::nullopt, true},
      {"com.game.one", 1, true},
      {"com.game.one", 2, false},
      {"com.vuzodade.install.x", 0, false},
      {"com.vuzodade.install.", 0, false},
      {"com.vuzodade.instal", 0, true},
  };
  for (const auto& c : cases) {
    config.install_config.app_id = c.app_id;
    config.install_config.app_pullup_type = c.app_pullup_type;
    EXPECT_EQ(IsAppPullupInstall(config), c.expected) << c.app_id;
  }
  for (const auto& [trace, expected] : std::vector<std::pair<std::string, bool>>{
           {"VuzodAde", true}, {"vuzodade", false}, {"VuzodAde ", false}, {"", false}}) {
    config.install_config.source_trace = trace;
    EXPECT_EQ(IsFromZvkSdk(config), expected) << trace;
  }
}

TEST_F(ConfigTest, InstalledAndReinstallAreFixedByTheFirstAnswer) {
  // The first calls fix both answers for the process. MultiInst::IsProductInstalled sees the later
  // MakeInstalled, while IsInstalled and IsReinstall keep their first answers.
  EXPECT_FALSE(IsInstalled());
  EXPECT_FALSE(IsReinstall());
  config_test::MakeInstalled();
  EXPECT_TRUE(MultiInst::IsProductInstalled());
  EXPECT_FALSE(IsInstalled());  // still the first answer
  EXPECT_FALSE(IsReinstall());
}

TEST_F(ConfigTest, ReducedModeNeedsBrandCode10AndAMissingStoreUi) {
  struct Case {
    std::optional<uint64_t> brand_code;
    bool store_ui;
    bool reinstall;
    bool done_mark = true;  // the product's machine "Version": without it the install is unfinished
  };
  const Case cases[] = {
      {std::nullopt, false, false},
      {0, false, false},
      {10, false, true},
      {10, true, false},
      {11, false, false},
      // An unfinished install is installed again, never switched.
      {10, false, false, false},
  };
  for (const auto& c : cases) {
    // Each case starts a fresh root and resets the cached install state, since IsReinstall keeps
    // its first answer.
    quorvas_test::TempRoot root;
    MultiInst::Init(L"Quorvas");
    ResetInstallStateForTesting();
    config_test::MakeInstalled();
    if (c.brand_code) {
      // BrandCode goes to the user hive under registry key index 1, and Version goes to the
      // machine hive under index 0.
      ASSERT_TRUE(win_util::RegWriteQword(HKEY_CURRENT_USER, MultiInst::GetRegKey(1), L"BrandCode",
                                          *c.brand_code));
    }
    if (c.done_mark) {
      ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, MultiInst::GetRegKey(0), L"Version", L"5.1.0.3"));
    }
    const std::wstring dll = GetStoreUiDllPath();
    // The library path lies under the installed version's Application folder, and store_ui decides
    // whether the file exists.
    EXPECT_EQ(dll, L"C:\\Program Files\\Halcyte\\Quorvas\\Application\\5.1.0.3\\store_ui_dll.dll");
    if (c.store_ui) config_test::WriteFile(platform::HostPath(dll), "dll");
    // Reinstall holds only with brand code 10, no library and a finished install.
    EXPECT_EQ(IsReinstall(), c.reinstall) << c.brand_code.value_or(999) << " " << c.store_ui << " " << c.done_mark;
    // Fixed: removing the library afterwards changes nothing.
    std::error_code ec;
    fs::remove(platform::HostPath(dll), ec);
    EXPECT_EQ(IsReinstall(), c.reinstall);
  }
}

}  // namespace

namespace {

TEST(HelpRequest, DashHOrDoubleDashHelpAnywhereAfterTheProgram) {
  struct Case {
    std::vector<std::wstring> args;
    bool help;
  };
  // Only whole arguments after the first count, and each must be exactly --help or -h.
  const Case cases[] = {
      {{L"QuorvasInstaller"}, false},
      {{L"QuorvasInstaller", L"--help"}, true},
      {{L"QuorvasInstaller", L"-h"}, true},
      {{L"QuorvasInstaller", L"--mode=2", L"--help"}, true},
      {{L"QuorvasInstaller", L"--mode", L"2", L"-h", L"--install-action=1"}, true},
      {{L"QuorvasInstaller", L"--app-id", L"--help"}, true},  // even as an option's value
      {{L"--help"}, false},                                     // the program's own name
      {{L"QuorvasInstaller", L"--from-source=--help"}, false},  // part of another argument
      {{L"QuorvasInstaller", L"--helpful", L"-hh", L"-H"}, false},
  };
  for (const Case& c : cases) {
    std::wstring line;
    // line joins the arguments only for the failure message.
    for (const auto& a : c.args) line += a + L" ";
    EXPECT_EQ(HelpRequested(c.args), c.help) << platform::ToUtf8(line);
  }
}

}  // namespace
