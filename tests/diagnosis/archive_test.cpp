// The diagnosis archive: which files reach it, under which names, and the folder's clean-up.
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/feedback/diagnosis.h"
#include "common/feedback/diagnosis_sources.h"
#include "common/util/product_env.h"
#include "diag_test_util.h"
#include "platform/archive/archive.h"
#include "platform/files/root.h"
#include "platform/files/special_folders.h"
#include "platform/base/text.h"
#include "support/child_run.h"

namespace {
namespace fs = std::filesystem;
using diag_test::Host;
using diag_test::WriteFile;

class ArchiveTest : public diag_test::ProductTest {
 protected:
  // The fixed device id keeps the report repeatable, and the empty OpenGL wait returns at once.
  // The journal script echoes "export" followed by its arguments, so each event-log entry shows
  // which flags the collector passed (the --user, --system and --output=export checks below).
  void SetUp() override {
    ProductTest::SetUp();
    diagnosis::Sources s;
    s.wait_opengl_info = [] {};
    s.device_id = [] { return std::string("0123456789abcdef0123456789abcdef"); };
    diagnosis::SetSources(std::move(s));
    // The journal reader: records its arguments as the export.
    journal_ = dir_.path() / "journal.sh";
    diag_test::WriteScript(journal_, "echo \"export $*\"");
    platform::SetSetting("/event_log/journalctl", platform::ToUtf8(platform::WinPath(journal_)));
    // The archive lies in temp folder 0, beside the work folder that Folder() names.
    archive_ = ProductEnv::GetTempDir(0) + L"QuorvasDiagnosis-1.7z";
  }
  // Empty sources, so no later test sees this fixture's lambdas.
  void TearDown() override { diagnosis::SetSources({}); }

  // Any file of this name will do: NoLibraryFailsAndLeavesNoFolder shows that Collect fails when
  // no such file is found.
  void PlaceLibrary() { WriteFile(Host(ProductEnv::GetComponentVersionDir(1) + L"\\7za.dll"), "7z"); }

  // name -> content of every entry of the archive.
  std::map<std::string, std::string> Entries() {
    quorvas_test::TempDir out;
    // EXPECT rather than ASSERT, so a failed extraction still returns whatever was unpacked,
    // possibly an empty map.
    platform::archive::Result r = platform::archive::Extract(Host(archive_), out.path());
    EXPECT_TRUE(r) << r.message;
    std::map<std::string, std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(out.path())) {
      const std::string name = e.path().lexically_relative(out.path()).string();
      // Folders are marked "<dir>", so any folder inside the archive would show up in the exact
      // comparisons the tests make.
      entries[name] = e.is_regular_file() ? diag_test::ReadFile(e.path()) : "<dir>";
    }
    return entries;
  }
  // The fixed work-folder name. EachCollectionWorksInAFolderOfItsOwn shows that Collect uses a
  // folder of its own, so finding none of this name means nothing was left behind.
  fs::path Folder() const { return Host(ProductEnv::GetTempDir(0) + L"QuorvasDiagnosis"); }

  quorvas_test::TempDir dir_;
  fs::path journal_;
  std::wstring archive_;
};

TEST_F(ArchiveTest, CollectsTaggedLogsFlatAndDeletesTheFolder) {
  PlaceLibrary();
  const fs::path component = Host(ProductEnv::GetDataRoot() + L"\\Component");
  WriteFile(component / "Foo" / "logs" / "a.log", "a");
  WriteFile(component / "Foo" / "logs" / "a.log.bak", "bak");
  WriteFile(component / "Foo" / "logs" / "sub" / "x.log", "x");
  WriteFile(component / "Foo" / "logs" / "data.log" / "inner.txt", "inner");
  WriteFile(component / "Foo" / "logs" / "data.log" / "y.log", "y");
  WriteFile(component / "Foo" / "logs" / "tombstone_01", "t");
  WriteFile(component / "Foo" / "notes.txt", "n");
  const fs::path app = Host(ProductEnv::GetComponentDir(1));
  WriteFile(app / "5.2.1.100" / "logs" / "app.log", "new");
  WriteFile(app / "5.2.1" / "logs" / "old.log", "old");
  WriteFile(Host(ProductEnv::GetComponentVersionDir(2) + L"\\logs\\box.xlog"), "box");
  WriteFile(Host(ProductEnv::GetDataAppDir() + L"\\logs\\logcatd.1"), "logcat");
  const fs::path temp = Host(ProductEnv::GetTempDir(0));
  WriteFile(temp / "QuorvasAiAssistant.log.bak", "assistant");
  WriteFile(temp / "CEF_QuorvasStore.log", "cef");
  WriteFile(Host(platform::GetTempPathW() + L"gbus_cgsdk\\sdk.log"), "cloud");
  WriteFile(Host(ProductEnv::GetDataRoot() + L"\\zmpf_data\\log\\z.log"), "zmpf");
  WriteFile(Host(ProductEnv::GetAppDataSubDir(9) + L"\\context_menu_state.txt"), "menu");
  WriteFile(dir_.path() / "extra.txt", "extra");

  // A listed extra file that does not exist is skipped, and Collect still succeeds.
  ASSERT_TRUE(diagnosis::Collect(archive_, {platform::WinPath(dir_.path() / "extra.txt"),
                                            platform::WinPath(dir_.path() / "missing.txt")}));
  EXPECT_FALSE(fs::exists(Folder()));

  std::map<std::string, std::string> entries = Entries();
  ASSERT_TRUE(entries.count("diagnosis.log"));
  // rfind with position 0 only matches at the start, so this is a prefix test.
  EXPECT_EQ(entries["diagnosis.log"].rfind("CPU: ", 0), 0u);
  EXPECT_NE(entries["Application.evtx"].find("--user"), std::string::npos);
  EXPECT_NE(entries["System.evtx"].find("--system"), std::string::npos);
  EXPECT_NE(entries["System.evtx"].find("--output=export"), std::string::npos);
  // The three generated entries are removed, so that the rest can be compared exactly.
  entries.erase("diagnosis.log");
  entries.erase("Application.evtx");
  entries.erase("System.evtx");
  const std::map<std::string, std::string> expected = {
      {"[setup-Foo]a.log", "a"},
      {"[setup-Foo]x.log", "x"},
      {"[setup-Foo]y.log", "y"},
      {"[setup-Foo]tombstone_01", "t"},
      {"[quorvas-5.2.1.100]app.log", "new"},
      {"[nexlo]box.xlog", "box"},
      {"[aow]logcatd.1", "logcat"},
      {"[temp-aiassistant]QuorvasAiAssistant.log.bak", "assistant"},
      {"[temp-cef]CEF_QuorvasStore.log", "cef"},
      {"[cloud_sdk]sdk.log", "cloud"},
      {"[zmpf]z.log", "zmpf"},
      {"[context_menu]context_menu_state.txt", "menu"},
      {"extra.txt", "extra"},
  };
  EXPECT_EQ(entries, expected);
}

// The bound is strict: one byte under kMaxExtraFileSize is kept, and exactly kMaxExtraFileSize is
// dropped. The two files are passed in the opposite order to their creation.
TEST_F(ArchiveTest, ExtraFilesMustBeBelowFiftyMebibytes) {
  PlaceLibrary();
  for (const auto& [name, size] : {std::pair{"below.bin", diagnosis::kMaxExtraFileSize - 1},
                                   std::pair{"limit.bin", diagnosis::kMaxExtraFileSize}}) {
    const fs::path file = dir_.path() / name;
    WriteFile(file, "");
    fs::resize_file(file, size);  // sparse: quick to make
  }
  ASSERT_TRUE(diagnosis::Collect(archive_, {platform::WinPath(dir_.path() / "limit.bin"),
                                            platform::WinPath(dir_.path() / "below.bin")}));
  const std::map<std::string, std::string> entries = Entries();
  ASSERT_TRUE(entries.count("below.bin"));
  EXPECT_EQ(entries.at("below.bin").size(), diagnosis::kMaxExtraFileSize - 1);
  EXPECT_FALSE(entries.count("limit.bin"));
}

// The links cover a listed temp log, a file link and a folder link inside a listed folder, and an
// extra file, all pointing at secret.log. No entry may carry its content.
TEST_F(ArchiveTest, LinksAreNeverFollowedAndHostNamesStayOneElement) {
  PlaceLibrary();
  const fs::path secret = dir_.path() / "secret.log";
  WriteFile(secret, "foreign");
  // A listed log that is a link, a link inside a listed folder, and an extra file that is a link.
  const fs::path temp = Host(ProductEnv::GetTempDir(0));
  fs::create_directories(temp);
  fs::create_symlink(secret, temp / "launcher.log");
  const fs::path nexlo_logs = Host(ProductEnv::GetComponentVersionDir(2) + L"\\logs");
  WriteFile(nexlo_logs / "own.log", "own");
  fs::create_symlink(secret, nexlo_logs / "linked.log");
  fs::create_symlink(dir_.path(), nexlo_logs / "linked_folder.log");
  fs::create_symlink(secret, dir_.path() / "extra.log");
  // A component folder whose host name holds Windows separators and "..".
  const fs::path component = Host(ProductEnv::GetDataRoot() + L"\\Component");
  // On Linux the backslashes are plain characters, so this is one folder named a\..\..\..\escape,
  // not a path that climbs up.
  WriteFile(component / "a\\..\\..\\..\\escape" / "logs" / "e.log", "e");

  ASSERT_TRUE(diagnosis::Collect(archive_, {platform::WinPath(dir_.path() / "extra.log")}));
  std::map<std::string, std::string> entries = Entries();
  for (const auto& [name, content] : entries) EXPECT_NE(content, "foreign") << name;
  EXPECT_EQ(entries["[nexlo]own.log"], "own");
  // Each backslash in the tag becomes "_" and the dots stay, so the name stays one element.
  EXPECT_EQ(entries["[setup-a_.._.._.._escape]e.log"], "e");
  EXPECT_FALSE(fs::exists(Host(ProductEnv::GetDataRoot()).parent_path() / "escape"));
  EXPECT_FALSE(fs::exists(temp.parent_path() / "escape"));
}

// The log is 20971520 bytes (20 MiB) with "LAST!" as its final five bytes. The archive keeps the
// last 16777216 bytes (16 MiB), so the marker must end the kept copy.
TEST_F(ArchiveTest, EachLogGivesItsNewestPartAndTheReportSaysWhatWasCut) {
  PlaceLibrary();
  const fs::path log = Host(ProductEnv::GetTempDir(0)) / "launcher.log";
  WriteFile(log, "");
  fs::resize_file(log, 20u << 20);  // sparse: quick to make
  {
    // Opened with in|out so that the existing sparse file is not truncated.
    std::ofstream tail(log, std::ios::binary | std::ios::in | std::ios::out);
    tail.seekp(-5, std::ios::end);
    tail << "LAST!";
  }
  ASSERT_TRUE(diagnosis::Collect(archive_, {}));
  std::map<std::string, std::string> entries = Entries();
  const std::string& kept = entries["[temp-launcher]launcher.log"];
  EXPECT_EQ(kept.size(), 16u << 20);
  EXPECT_EQ(kept.substr(kept.size() - 5), "LAST!");
  EXPECT_NE(entries["diagnosis.log"].find(
                "[temp-launcher]launcher.log: kept the newest 16777216 of 20971520 bytes"),
            std::string::npos);
}

// Each entry is "__CURSOR=i", "MESSAGE=" with 90 zero digits, and a blank line, about 114 bytes.
// 170000 of them come to about 18 MiB per event log, so each log is cut to at most 16 MiB. The
// report must name the cut, and the whole collection must stay within kMaxCollected.
TEST_F(ArchiveTest, EventLogsKeepTheirNewestEntriesAndCountAgainstTheCollection) {
  PlaceLibrary();
  // About 18 MiB of export entries from each journal reader, the last one numbered 169999.
  diag_test::WriteScript(journal_,
                         "awk 'BEGIN { for (i = 0; i < 170000; i++) "
                         "printf \"__CURSOR=%d\\nMESSAGE=%090d\\n\\n\", i, 0 }'");
  // Seven logs of 16 MiB: with both event logs counted, the collection is full before the last.
  const fs::path temp = Host(ProductEnv::GetTempDir(0));
  const char* const kLogs[] = {"uninstall.log",      "launcher.log",       "quorvas_install.log",
                               "PC_ZVK_SDK.log",     "QuorvasVfs.exe.log", "silent_process.log",
                               "CEF_Quorvas.log"};
  for (const char* name : kLogs) {
    WriteFile(temp / name, "");
    fs::resize_file(temp / name, 16u << 20);  // sparse: quick to make
  }
  ASSERT_TRUE(diagnosis::Collect(archive_, {}));
  std::map<std::string, std::string> entries = Entries();
  for (const char* name : {"Application.evtx", "System.evtx"}) {
    const std::string& kept = entries[name];
    // Between 15 and 16 MiB: the kept part is cut at an entry boundary just under the 16 MiB
    // bound.
    EXPECT_LE(kept.size(), 16u << 20) << name;
    EXPECT_GT(kept.size(), 15u << 20) << name;
    EXPECT_EQ(kept.rfind("__CURSOR=", 0), 0u) << name;  // whole entries only
    // The newest entry, number 169999, survives the cut.
    EXPECT_NE(kept.find("__CURSOR=169999\n"), std::string::npos) << name;
  }
  const std::string report = entries["diagnosis.log"];
  EXPECT_NE(report.find("Application.evtx: kept the newest"), std::string::npos) << report;
  // The last log gets what the event logs left of the collection: a few bytes at most.
  EXPECT_NE(report.find("[temp-cef]CEF_Quorvas.log: "), std::string::npos) << report;
  // The last of the seven 16 MiB logs finds the collection almost full and keeps under 4096 bytes.
  EXPECT_LT(entries["[temp-cef]CEF_Quorvas.log"].size(), 4096u);
  // Every entry except the report counts toward kMaxCollected.
  uintmax_t collected = 0;
  for (const auto& [name, content] : entries) {
    if (name != "diagnosis.log") collected += content.size();
  }
  EXPECT_LE(collected, diagnosis::kMaxCollected);
}

// Drops the permission overrides of root, so that a folder of mode 000 cannot be read here either.
bool DropFileOverrides() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // With version 3 the capability sets span two 32-bit words. Both bits are below 32, so only word
  // 0 of the effective set changes. The raw syscalls act on the calling thread, so the tests call
  // this inside a child and the parent keeps its rights.
  data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Forty readable folders surround one folder of mode 000. Collection runs in a child without the
// root overrides, so the locked folder truly cannot be read there.
TEST_F(ArchiveTest, AFolderThatCannotBeReadSkipsOnlyItselfAndIsNoted) {
  PlaceLibrary();
  const fs::path logs = Host(ProductEnv::GetComponentVersionDir(2) + L"\\logs");
  for (int i = 0; i < 40; ++i) WriteFile(logs / fmt::format("d{}", i) / fmt::format("f{}.log", i), "f");
  WriteFile(logs / "locked" / "hidden.log", "h");
  ::chmod((logs / "locked").c_str(), 0);
  // The returned string names the step that failed, or "collected".
  const std::optional<std::string> result = quorvas_test::RunInChild({}, [&] {
    if (!DropFileOverrides()) return std::string("capabilities not dropped");
    if (!diagnosis::Collect(archive_, {})) return std::string("no archive");
    return std::string("collected");
  });
  ::chmod((logs / "locked").c_str(), 0755);
  // The mode is restored before any ASSERT can end the test.
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(*result, "collected");
  const std::map<std::string, std::string> entries = Entries();
  // Every folder beside the locked one was walked, whatever the order of the walk.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(entries.count(fmt::format("[nexlo]f{}.log", i)), 1u) << i;
  EXPECT_EQ(entries.count("[nexlo]hidden.log"), 0u);
  const std::string report = entries.at("diagnosis.log");
  // The note is the folder's host path followed by the error text.
  EXPECT_NE(report.find((logs / "locked").string() + ": not read (Permission denied)"),
            std::string::npos)
      << report;
}

// A log that cannot be opened is left out and named at the end of the report, as a folder is; the
// rest is collected.
TEST_F(ArchiveTest, ALogThatCannotBeReadIsNoted) {
  PlaceLibrary();
  const fs::path logs = Host(ProductEnv::GetComponentVersionDir(2) + L"\\logs");
  WriteFile(logs / "open.log", "o");
  WriteFile(logs / "locked.log", "secret");
  const fs::path temp_log = Host(ProductEnv::GetTempDir(0)) / "launcher.log";
  WriteFile(temp_log, "secret too");
  ::chmod((logs / "locked.log").c_str(), 0);
  ::chmod(temp_log.c_str(), 0);
  // Two files are locked: one inside a listed folder and one named temp log, which covers both
  // ways a log is found.
  const std::optional<std::string> result = quorvas_test::RunInChild({}, [&] {
    if (!DropFileOverrides()) return std::string("capabilities not dropped");
    if (!diagnosis::Collect(archive_, {})) return std::string("no archive");
    return std::string("collected");
  });
  ::chmod((logs / "locked.log").c_str(), 0644);
  ::chmod(temp_log.c_str(), 0644);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(*result, "collected");
  const std::map<std::string, std::string> entries = Entries();
  EXPECT_EQ(entries.count("[nexlo]open.log"), 1u);
  EXPECT_EQ(entries.count("[nexlo]locked.log"), 0u);
  EXPECT_EQ(entries.count("[temp-launcher]launcher.log"), 0u);
  const std::string report = entries.at("diagnosis.log");
  for (const fs::path& p : {logs / "locked.log", temp_log}) {
    EXPECT_NE(report.find(p.string() + ": not read (Permission denied)"), std::string::npos) << report;
  }
}

// One entry bound holds for the whole collection, whatever the number of folders it walks: four
// sources of 30 logs each, with a bound of 50, give at most 50 copies and one note.
TEST_F(ArchiveTest, TheEntryBoundHoldsForTheWholeCollection) {
  PlaceLibrary();
  const std::wstring user_temp = platform::GetTempPathW();
  const fs::path sources[] = {
      Host(ProductEnv::GetComponentVersionDir(2) + L"\\logs"),
      Host(ProductEnv::GetDataAppDir() + L"\\logs"),
      Host(platform::JoinWinPath(user_temp, L"AndroidEmulator")),
      Host(platform::JoinWinPath(user_temp, L"gbus_cgsdk")),
  };
  for (const fs::path& source : sources) {
    for (int i = 0; i < 30; ++i) WriteFile(source / fmt::format("f{}.log", i), "f");
  }
  // The bound is reset to 0 before the ASSERT, so a failed collection cannot leave it set for
  // later tests.
  diagnosis::SetEntryBound(50);
  const bool collected = diagnosis::Collect(archive_, {});
  diagnosis::SetEntryBound(0);
  ASSERT_TRUE(collected);
  const std::map<std::string, std::string> entries = Entries();
  size_t copies = 0;
  // The bool adds 1 for each name ending in ".log", the report included.
  for (const auto& [name, content] : entries) copies += name.size() > 4 && name.substr(name.size() - 4) == ".log";
  EXPECT_LE(copies, 50u + 1u);  // and diagnosis.log
  EXPECT_GE(copies, 30u);
  const std::string report = entries.at("diagnosis.log");
  const std::string note = "walk stopped, the collection looked at 50 entries";
  EXPECT_NE(report.find(note), std::string::npos) << report;
  // The first and last matches are at the same offset, so the note appears only once.
  EXPECT_EQ(report.find(note), report.rfind(note)) << report;
}

// A folder with the fixed name already holds a file. Collect must neither touch that file nor
// archive it.
TEST_F(ArchiveTest, EachCollectionWorksInAFolderOfItsOwn) {
  PlaceLibrary();
  // A folder of the old fixed name, as another program's collection would be using it.
  const fs::path other = Folder();
  WriteFile(other / "theirs.log", "theirs");
  ASSERT_TRUE(diagnosis::Collect(archive_, {}));
  EXPECT_EQ(diag_test::ReadFile(other / "theirs.log"), "theirs");
  EXPECT_FALSE(Entries().count("theirs.log"));
  // Nothing of this collection's own folder is left beside the archive.
  size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(Host(archive_).parent_path())) {
    // The archive itself also starts with "QuorvasDiagnosis", so only folders are counted. The
    // single one left is the pre-existing folder.
    folders += entry.is_directory() && entry.path().filename().string().rfind("QuorvasDiagnosis", 0) == 0;
  }
  EXPECT_EQ(folders, 1u);
}

TEST_F(ArchiveTest, LibraryInTheInstallResourcesFolderIsUsedToo) {
  // Only temp folder 2 holds the library here.
  WriteFile(Host(ProductEnv::GetTempDir(2) + L"\\7za.dll"), "7z");
  EXPECT_TRUE(diagnosis::Collect(archive_, {}));
  EXPECT_TRUE(fs::exists(Host(archive_)));
}

TEST_F(ArchiveTest, NoLibraryFailsAndLeavesNoFolder) {
  // This older archive must be gone even though the collection fails.
  WriteFile(Host(archive_), "an older archive");
  EXPECT_FALSE(diagnosis::Collect(archive_, {}));
  EXPECT_FALSE(fs::exists(Folder()));
  EXPECT_FALSE(fs::exists(Host(archive_)));  // the older one was deleted first
}

TEST_F(ArchiveTest, FailedEventLogExportIsLeftOutWithAMessage) {
  PlaceLibrary();
  // The script fails with exit code 3. Each of the two event logs logs one message, the report is
  // still archived, and neither export is.
  diag_test::WriteScript(journal_, "echo broken; exit 3");
  // Created before Collect, so Lines() sees only this collection's messages.
  diag_test::LogWatch watch;
  ASSERT_TRUE(diagnosis::Collect(archive_, {}));
  const std::vector<std::string> lines = watch.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "EvtExportLog failed for initial export with 3."),
            2);
  const std::map<std::string, std::string> entries = Entries();
  EXPECT_TRUE(entries.count("diagnosis.log"));
  EXPECT_FALSE(entries.count("Application.evtx"));
  EXPECT_FALSE(entries.count("System.evtx"));
}

// A version name has exactly four numeric parts. The name filter is case-sensitive: it passes a
// ".log" or ".xlog" suffix (".log" alone included), names starting with "logcatd" or "tombstone_",
// and "context_menu.dat".
TEST(DiagnosisNamesTest, VersionNamesAndNameFilter) {
  EXPECT_TRUE(diagnosis::IsVersionName("5.2.1.100"));
  EXPECT_FALSE(diagnosis::IsVersionName("5.2.1"));
  EXPECT_FALSE(diagnosis::IsVersionName("5.2.1.100.1"));
  EXPECT_FALSE(diagnosis::IsVersionName("v5.2.1.100"));
  EXPECT_FALSE(diagnosis::IsVersionName("5.2.1.x"));
  for (const char* name : {"a.log", ".log", "b.xlog", "logcatd", "logcatd.2", "tombstone_00", "context_menu.dat"}) {
    EXPECT_TRUE(diagnosis::PassesNameFilter(name)) << name;
  }
  for (const char* name : {"a.log.bak", "a.LOG", "Tombstone", "xlogcatd", "a.txt", "log"}) {
    EXPECT_FALSE(diagnosis::PassesNameFilter(name)) << name;
  }
}

}  // namespace
