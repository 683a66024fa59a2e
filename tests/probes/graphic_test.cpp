// The display report, the vendor classes and the graphics detector.
#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "common/probe/display_report.h"
#include "common/probe/graphic_info.h"
#include "common/util/string_util.h"
#include "platform/base/clock.h"
#include "platform/stores/registry.h"
#include "probe_fixture.h"

namespace {
using namespace probe_test;

// Registry key, read from either hive, where the detector caches what it learns; the two keys
// below are each named after the program whose results they hold.
const std::wstring kEnv = L"SOFTWARE\\Halcyte\\Quorvas\\Env\\GraphicInfo\\";
const std::wstring kAssistantKey = kEnv + L"QuorvasAssistant.exe";
const std::wstring kDxdiagKey = kEnv + L"dxdiag.exe";

// The test below expects a card only at each "Driver Date/Size" line between the "Display Devices"
// heading and the next dashed heading, so the card name above the section, the orphan manufacturer
// and the lines under "Sound Devices" yield nothing.
constexpr char kReport[] =
    "------------------\r\n"
    "System Information\r\n"
    "      Card name: ignored before the section\r\n"
    "---------------\r\n"
    "Display Devices\r\n"
    "---------------\r\n"
    "           Card name: NVIDIA GeForce RTX 3060\r\n"
    "        Manufacturer: NVIDIA\r\n"
    "      Driver Version: 31.0.15.3623\r\n"
    "    Driver Date/Size: 3/15/2023 5:00:00 PM, 1234567 bytes\r\n"
    "           Card name: Intel(R) UHD Graphics 770\r\n"
    "      Driver Version: 31.0.101.4255\r\n"
    "    Driver Date/Size: 4/1/2023\r\n"
    "        Manufacturer: orphan line outside a card\r\n"
    "-------------\r\n"
    "Sound Devices\r\n"
    "           Card name: after the end\r\n"
    "    Driver Date/Size: 1/1/2020, 1 bytes\r\n";

TEST(DisplayReport, ParsesCardsKeepingTheWorkingRecord) {
  quorvas_test::TempDir dir;
  const fs::path file = dir.path() / "report.log";
  WriteFile(file, kReport);
  std::vector<DisplayCard> cards;
  // Each value keeps the blank that follows the colon, and the date is cut at the first comma, so
  // "3/15/2023 5:00:00 PM, 1234567 bytes" becomes " 3/15/2023 5:00:00 PM".
  ASSERT_TRUE(display_report::ParseReportFile(file, &cards));
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].cardName, " NVIDIA GeForce RTX 3060");
  EXPECT_EQ(cards[0].manufacturer, " NVIDIA");
  EXPECT_EQ(cards[0].driverVersion, " 31.0.15.3623");
  EXPECT_EQ(cards[0].driverDate, " 3/15/2023 5:00:00 PM");
  // Fields build up in one working record that each date line copies out without clearing, so the
  // Intel card carries the NVIDIA manufacturer from the card before it.
  EXPECT_EQ(cards[1].cardName, " Intel(R) UHD Graphics 770");
  EXPECT_EQ(cards[1].manufacturer, " NVIDIA");  // its own line is missing: the record is kept
  EXPECT_EQ(cards[1].driverDate, " 4/1/2023");
}

TEST(DisplayReport, AbsentOrMalformedReports) {
  quorvas_test::TempDir dir;
  // The vector starts with one card so the test can see that a failed parse empties it.
  std::vector<DisplayCard> cards{DisplayCard{}};
  EXPECT_FALSE(display_report::ParseReportFile(dir.path() / "missing.log", &cards));
  EXPECT_TRUE(cards.empty());

  // The heading matches in any letter case and plain "\n" line ends work. A date line before any
  // card name yields nothing, which leaves one card in the third case. The same vector is reused,
  // and the counts run 0, 0, 1, 1 rather than adding up, so every parse replaces the earlier
  // result.
  const struct {
    const char* text;
    size_t count;
  } cases[] = {
      {"Card name: a\nDriver Date/Size: 1/1/2020\n", 0},               // no section
      {"DISPLAY devices\nCard name: a\nManufacturer: m\n", 0},          // no date line
      {"display DEVICES\nDriver Date/Size: x\nCard name: a\nDriver Date/Size: d\n", 1},
      {"Display Devices\n\xC9tat\nCard name: Caf\xE9\nDriver Date/Size: d,e\n", 1},
  };
  for (const auto& c : cases) {
    const fs::path file = dir.path() / "r.log";
    WriteFile(file, c.text);
    EXPECT_TRUE(display_report::ParseReportFile(file, &cards));
    EXPECT_EQ(cards.size(), c.count) << c.text;
  }
  // The vector now holds the last case's result, where the comma cuts "d,e" down to " d".
  EXPECT_EQ(cards[0].cardName, " Caf\xC3\xA9");  // single-byte text, stored as UTF-8
  EXPECT_EQ(cards[0].driverDate, " d");
}

TEST(DisplayReport, TextHelpers) {
  EXPECT_TRUE(util::ContainsIgnoreCase("Intel(R) UHD", "intel"));
  // An empty needle is found in any text, and a needle longer than the text never is.
  EXPECT_TRUE(util::ContainsIgnoreCase("abc", ""));
  EXPECT_FALSE(util::ContainsIgnoreCase("ab", "abc"));
  EXPECT_TRUE(util::ContainsIgnoreCaseW(L"DISPLAY devices", L"Display Devices"));
  EXPECT_FALSE(util::ContainsIgnoreCaseW(L"Ä", L"ä"));  // ASCII letters only
  // Replacement runs left to right over non-overlapping matches, so both ".exe" in "a.exe.exe" are
  // replaced, giving "a__".
  EXPECT_EQ(util::ReplaceAllW(L"a.exe.exe", L".exe", L"_"), L"a__");
}

TEST(DisplayReport, ClassifyVendor) {
  const struct {
    const char* vendor;
    const char* renderer;
    const char* expected;
  } cases[] = {
      {"NVIDIA Corporation", "GeForce", "NVIDIA"},
      {"ATI Technologies Inc.", "", "AMD"},
      {"nvidia", "geforce", "UNKNOWN"},
      {"MICROSOFT", "", "Microsoft"},
      {"ADVANCED MICRO DEVICES CORPORATION", "", "AMD"},  // "ATI" in CORPORATION
      {"X", "Radeon Pro", "AMD"},
      {"Intel", "Intel(R) UHD Graphics", "Intel"},
      {"Qualcomm", "Adreno", "Qualcomm"},
      {"Mesa", "llvmpipe", "UNKNOWN"},
  };
  // Lowercase "nvidia" and "geforce" are not recognized, "ATI" is matched anywhere in the vendor
  // text, even inside "CORPORATION", and the renderer alone can decide the class: "Radeon Pro"
  // under vendor "X" gives AMD.
  for (const auto& c : cases) {
    EXPECT_EQ(GraphicInfoDetector::ClassifyVendor(c.vendor, c.renderer), c.expected) << c.vendor;
  }
}

// Fixture that points the report program setting at a shell script, so ParseDxdiag starts the
// script instead of the system tool.
class DxdiagTest : public ProbeTest {
 protected:
  // A fake report program: logs its arguments, writes `report` to the report file and exits with
  // `code`.
  void InstallFakeDxdiag(const std::string& report, int code) {
    // The script logs its arguments, turns its second argument, a C: path with backslashes, into a
    // path under $QUORVAS_ROOT/drives/C, copies this prepared file there and exits with `code`.
    WriteFile(tools_.path() / "report.txt", report);
    // The report path is a Windows path text on drive C: of the machine.
    WriteScript(tools_.path() / "dxdiag",
                "printf '%s\\n' \"$*\" >> '" + (tools_.path() / "args.log").string() + "'\n" +
                    "out=$(printf '%s' \"$2\" | sed -e \"s|^C:|$QUORVAS_ROOT/drives/C|\" -e 's|\\\\|/|g')\n" +
                    "cp '" + (tools_.path() / "report.txt").string() + "' \"$out\"\n" +
                    "exit " + std::to_string(code) + "\n");
    // This setting selects the program that the report code starts.
    ASSERT_TRUE(platform::SetSetting("/display_report/program", (tools_.path() / "dxdiag").string()));
  }
  // The script writes one log line per start.
  size_t Runs() { return CountLines(tools_.path() / "args.log"); }

  quorvas_test::TempDir tools_;
};

TEST_F(DxdiagTest, RunsTheToolWithTheReportPath) {
  InstallFakeDxdiag(kReport, 0);
  // The report file is named after the running program: its exe name with ".exe" turned into "_",
  // followed by "dxdiag.log".
  const std::wstring path = display_report::ReportFilePath();
  EXPECT_EQ(win_util::GetFileNameOfPath(path),
            util::ReplaceAllW(win_util::GetExeFileName(), L".exe", L"_") + L"dxdiag.log");
  std::vector<DisplayCard> cards;
  GraphicInfoDetector::ParseDxdiag(cards);
  EXPECT_EQ(cards.size(), 2u);
  // The tool gets exactly two arguments: "/t" and the report path.
  EXPECT_EQ(ReadFile(tools_.path() / "args.log"),
            "/t " + platform::ToUtf8(path) + "\n");
  EXPECT_TRUE(fs::exists(Host(path)));  // left in place
}

TEST_F(DxdiagTest, AFailingToolGivesNoCards) {
  InstallFakeDxdiag(kReport, 3);
  // The list is seeded with one card so the test can see that a non-zero exit code clears it.
  std::vector<DisplayCard> cards{DisplayCard{}};
  GraphicInfoDetector::ParseDxdiag(cards);
  EXPECT_TRUE(cards.empty());
}

// ---- caches ------------------------------------------------------------------------------------

void WriteSz(HKEY root, const std::wstring& key, const std::wstring& name, const std::wstring& v) {
  // An ASSERT in a void helper ends only the helper, not the calling test.
  ASSERT_TRUE(win_util::RegWriteString(root, key, name, v));
}
void WriteQw(HKEY root, const std::wstring& key, const std::wstring& name, uint64_t v) {
  ASSERT_TRUE(win_util::RegWriteQword(root, key, name, v));
}

// Writes a complete OpenGL cache into one hive. The minor version defaults to 6 because a minor
// version of 0 leaves the cache incomplete.
void WriteOpenglCache(HKEY root, const std::wstring& vendor, const std::wstring& renderer,
                      uint64_t minor = 6) {
  WriteSz(root, kAssistantKey, L"OpenglVendor", vendor);
  WriteSz(root, kAssistantKey, L"OpenglRenderer", renderer);
  WriteSz(root, kAssistantKey, L"OpenglVersion", L"4.6.0 NVIDIA 536.23");
  WriteQw(root, kAssistantKey, L"OpenglMajorVersion", 4);
  WriteQw(root, kAssistantKey, L"OpenglMinorVersion", minor);
}

using GraphicCacheTest = ProbeTest;

// Each value is read from HKCU first, and HKLM is used when the HKCU value is absent, empty or
// zero.
TEST_F(GraphicCacheTest, ReadsHkcuThenHklm) {
  WriteOpenglCache(HKEY_LOCAL_MACHINE, L"NVIDIA Corporation", L"GeForce RTX 3060");
  WriteSz(HKEY_CURRENT_USER, kAssistantKey, L"OpenglVendor", L"");          // "" falls back
  WriteSz(HKEY_CURRENT_USER, kAssistantKey, L"OpenglRenderer", L"Own GPU");  // HKCU wins
  WriteQw(HKEY_CURRENT_USER, kAssistantKey, L"OpenglMajorVersion", 0);      // 0 falls back
  // A number of another type reads as absent.
  ASSERT_EQ(platform::reg::SetValue(HKEY_LOCAL_MACHINE, kAssistantKey, L"OpenglMinorVersion",
                                    platform::reg::kRegDword, {6, 0, 0, 0}),
            0u);
  // Constructing the detector loads the caches but does not fetch.
  GraphicInfoDetector detector;
  EXPECT_EQ(detector.GetOpenglVendor(), "NVIDIA Corporation");
  EXPECT_EQ(detector.GetOpenglRenderer(), "Own GPU");
  EXPECT_EQ(detector.GetOpenglMajorVersion(), 4);
  // The HKLM minor version is a REG_DWORD, so it reads as 0, and there is no HKCU value to fall
  // back on.
  EXPECT_EQ(detector.GetOpenglMinorVersion(), 0);
  EXPECT_EQ(detector.GetVendorClass(), "NVIDIA");
  EXPECT_FALSE(detector.LoadOpenglCache());  // minor version 0: incomplete
  EXPECT_FALSE(detector.IsFetched());
}

// The count never reads below 1, and only the low 32 bits of the stored value are used, so
// 0x100000002 gives 2.
TEST_F(GraphicCacheTest, CardCountRules) {
  const struct {
    uint64_t stored;
    int32_t expected;
  } cases[] = {{0, 1}, {1, 1}, {3, 3}, {0x100000002ull, 2}};
  for (const auto& c : cases) {
    WriteQw(HKEY_LOCAL_MACHINE, kDxdiagKey, L"GraphicCardCount", c.stored);
    // HKCU holds 0, so the HKLM value decides.
    WriteQw(HKEY_CURRENT_USER, kDxdiagKey, L"GraphicCardCount", 0);
    GraphicInfoDetector detector;
    EXPECT_EQ(detector.GetGraphicCardCount(), c.expected) << c.stored;
  }
}

TEST_F(GraphicCacheTest, SaveSkipsEmptyTextsButAlwaysWritesTheCount) {
  WriteSz(HKEY_LOCAL_MACHINE, kDxdiagKey, L"SecondGCVendor", L"old vendor");
  GraphicInfoDetector detector;
  // A text value alone does not make a cache; HasDxdiagCache looks at the HKLM count, as the last
  // check shows.
  EXPECT_FALSE(detector.HasDxdiagCache());
  ASSERT_EQ(platform::reg::DeleteValue(HKEY_LOCAL_MACHINE, kDxdiagKey, L"SecondGCVendor"), 0u);
  WriteSz(HKEY_CURRENT_USER, kDxdiagKey, L"SecondGCVendor", L"old vendor");
  // Saving writes the count to both hives, here the minimum value of 1.
  detector.SaveDxdiagCache();
  EXPECT_EQ(win_util::RegReadString(HKEY_CURRENT_USER, kDxdiagKey, L"SecondGCVendor", L"-"),
            L"old vendor");
  EXPECT_EQ(win_util::RegReadQword(HKEY_CURRENT_USER, kDxdiagKey, L"GraphicCardCount", 0), 1u);
  EXPECT_EQ(win_util::RegReadQword(HKEY_LOCAL_MACHINE, kDxdiagKey, L"GraphicCardCount", 0), 1u);
  EXPECT_TRUE(detector.HasDxdiagCache());
  // Only a REG_QWORD of HKLM counts.
  ASSERT_EQ(platform::reg::SetValue(HKEY_LOCAL_MACHINE, kDxdiagKey, L"GraphicCardCount",
                                    platform::reg::kRegDword, {2, 0, 0, 0}),
            0u);
  // A REG_DWORD count is not accepted, so the cache reads as absent again.
  EXPECT_FALSE(detector.HasDxdiagCache());
}

// ---- matching adapters -------------------------------------------------------------------------

DisplayCard Card(const char* name, const char* maker, const char* version, const char* date) {
  // Fields are given in aggregate order: card name, manufacturer, driver version, driver date,
  // each with the leading blank the parser keeps.
  return DisplayCard{name, maker, version, date};
}

// The driver version comes from the card that matches the OpenGL vendor class, and another card
// supplies the second renderer. With three cards and no match, the driver version stays empty, the
// first card becomes the second renderer and the count is still 2.
TEST_F(GraphicCacheTest, ApplyCardsCases) {
  const DisplayCard nvidia = Card(" NVIDIA GeForce RTX 3060", " NVIDIA", " 31.0.15", " 3/15/2023");
  const DisplayCard intel = Card(" Intel(R) UHD Graphics 770", " Intel Corporation", " 31.0.101", " 4/1/2023");
  const DisplayCard basic = Card(" Basic Display", " (Standard display types)", " 10.0", " 6/21/2006");
  struct Case {
    const char* name;
    std::wstring vendor, renderer;
    std::vector<DisplayCard> cards;
    std::string driver_version, second_renderer;
    uint64_t count;
  };
  const Case cases[] = {
      {"one matching card", L"NVIDIA Corporation", L"GeForce", {nvidia}, " 31.0.15", "", 1},
      {"OpenGL card listed second", L"NVIDIA Corporation", L"GeForce", {intel, nvidia}, " 31.0.15",
       " Intel(R) UHD Graphics 770", 2},
      {"three cards, none matching", L"Qualcomm", L"Adreno", {intel, basic, nvidia}, "",
       " Intel(R) UHD Graphics 770", 2},
      {"Intel keyword after NVIDIA", L"Intel", L"Intel(R) UHD Graphics", {nvidia, intel}, " 31.0.101",
       " NVIDIA GeForce RTX 3060", 2},
  };
  for (const Case& c : cases) {
    // A fresh root for each case keeps one case's saved cache from being read by the next.
    quorvas_test::TempRoot fresh;
    MultiInst::Init(L"Quorvas");
    WriteOpenglCache(HKEY_CURRENT_USER, c.vendor, c.renderer);
    GraphicInfoDetector detector;
    detector.ApplyCards(c.cards);
    EXPECT_EQ(detector.GetOpenglDriverVersion(), c.driver_version) << c.name;
    EXPECT_EQ(detector.GetSecondGCRenderer(), c.second_renderer) << c.name;
    EXPECT_EQ(detector.GetGraphicCardCount(), static_cast<int32_t>(c.count)) << c.name;
    // The count is stored in HKLM and the second renderer in HKCU as wide text.
    EXPECT_EQ(win_util::RegReadQword(HKEY_LOCAL_MACHINE, kDxdiagKey, L"GraphicCardCount", 0), c.count)
        << c.name;
    EXPECT_EQ(win_util::RegReadString(HKEY_CURRENT_USER, kDxdiagKey, L"SecondGCRenderer", L""),
              platform::FromUtf8(c.second_renderer))
        << c.name;
  }
}

// With vendor class UNKNOWN no card can match, and an empty list gives nothing to apply, so
// neither call saves a cache.
TEST_F(GraphicCacheTest, NoKeywordOrNoCardsChangesNothing) {
  WriteOpenglCache(HKEY_CURRENT_USER, L"Mesa", L"llvmpipe");
  GraphicInfoDetector detector;
  detector.ApplyCards({Card(" A", " B", " 1", " 2"), Card(" C", " D", " 3", " 4")});
  detector.ApplyCards({});
  EXPECT_EQ(detector.GetSecondGCRenderer(), "");
  EXPECT_FALSE(detector.HasDxdiagCache());
}

TEST_F(GraphicCacheTest, MatchCardsAppliesOncePerDetector) {
  WriteOpenglCache(HKEY_CURRENT_USER, L"NVIDIA Corporation", L"GeForce");
  GraphicInfoDetector detector;
  // Only the first MatchCards call on a detector is applied; the second one, with version 2.0, is
  // ignored.
  detector.MatchCards({Card(" NVIDIA X", " NVIDIA", " 1.0", " d1")});
  detector.MatchCards({Card(" NVIDIA Y", " NVIDIA", " 2.0", " d2")});
  EXPECT_EQ(detector.GetOpenglDriverVersion(), " 1.0");
}

// ---- fetching ----------------------------------------------------------------------------------

TEST_F(GraphicCacheTest, WithoutAnAssistantNothingRuns) {
  // This fixture has no assistant exe, so the HKLM cache is all the detector has.
  WriteOpenglCache(HKEY_LOCAL_MACHINE, L"Intel", L"Intel(R) UHD Graphics");
  GraphicInfoDetector detector;
  detector.WaitOpenglInfo();
  EXPECT_FALSE(detector.IsFetched());  // returns at once
  // With no assistant found the checker returns 1000, whereas a run passes on the assistant's own
  // exit code (7 in the test further down).
  EXPECT_EQ(detector.RunOpenglChecker(), 1000);
  // FetchOpenglInfo still marks the detector fetched and keeps the cached values.
  detector.FetchOpenglInfo();
  EXPECT_TRUE(detector.IsFetched());
  EXPECT_EQ(detector.GetOpenglRenderer(), "Intel(R) UHD Graphics");
  // No GPU preference is written when there is no assistant path.
  EXPECT_EQ(win_util::RegReadString(HKEY_CURRENT_USER,
                                    L"Software\\Microsoft\\DirectX\\UserGpuPreferences",
                                    GraphicInfoDetector::FindAssistantExe(), L"-"),
            L"-");
}

// Fixture that puts a fake assistant in the version folder. The fake logs its arguments and writes
// a complete OpenGL cache, with minor version 6, into HKCU through the registry tool.
class AssistantTest : public ProbeTest {
 protected:
  void SetUp() override {
    ProbeTest::SetUp();
    assistant_ = VersionDir() + L"\\QuorvasAssistant.exe";
    const std::string reg = RegTool();
    const std::string key = "HKCU\\SOFTWARE\\Halcyte\\Quorvas\\Env\\GraphicInfo\\QuorvasAssistant.exe";
    WriteScript(Host(assistant_),
                "echo \"$@\" >> '" + log_.string() + "'\n" +
                "R='" + reg + "'\nK='" + key + "'\n"
                "\"$R\" write \"$K\" OpenglVendor sz 'NVIDIA Corporation' >/dev/null\n"
                "\"$R\" write \"$K\" OpenglRenderer sz 'NVIDIA GeForce RTX 3060/PCIe/SSE2' >/dev/null\n"
                "\"$R\" write \"$K\" OpenglVersion sz '4.6.0 NVIDIA 536.23' >/dev/null\n"
                "\"$R\" write \"$K\" OpenglMajorVersion qword 4 >/dev/null\n"
                "\"$R\" write \"$K\" OpenglMinorVersion qword 6 >/dev/null\n"
                "exit 0\n");
  }
  // Stores the last check time in milliseconds since the epoch, `age` before now; a negative age
  // dates the check in the future.
  void SetCheckTime(std::chrono::hours age) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    WriteQw(HKEY_CURRENT_USER, L"SOFTWARE\\Halcyte\\Quorvas\\Duration",
            L"FetchOpenglInfoQuorvasAssistant.exe", static_cast<uint64_t>((now - age).count()));
  }
  size_t Runs() { return CountLines(log_); }

  quorvas_test::TempDir dir_;
  fs::path log_ = dir_.path() / "assistant.log";
  std::wstring assistant_;
};

TEST_F(AssistantTest, FindsTheAssistantInTheVersionFolder) {
  EXPECT_EQ(GraphicInfoDetector::FindAssistantExe(), assistant_);
}

// A check 14 days old still counts as fresh, so the wait starts no run and the detector is fetched
// at once.
TEST_F(AssistantTest, ACheckFourteenDaysOldIsNotRepeated) {
  SetCheckTime(std::chrono::hours(24 * 14));
  GraphicInfoDetector detector;
  detector.WaitOpenglInfo();
  EXPECT_TRUE(detector.IsFetched());
  EXPECT_EQ(Runs(), 0u);
}

// A check dated ahead of the clock (the wall clock was stepped back since it ran) runs again: a
// date ahead says nothing of the check's age, and waiting for the clock could take years.
TEST_F(AssistantTest, AStaleOrMissingCheckRunsTheAssistant) {
  const struct {
    const char* name;
    std::optional<std::chrono::hours> age;
  } kCases[] = {
      {"sixteen days old", std::chrono::hours(24 * 16)},
      {"missing", std::nullopt},
      {"dated an hour ahead", std::chrono::hours(-1)},
      {"dated a year ahead", std::chrono::hours(-24 * 365)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    quorvas_test::TempRoot fresh;
    // The fresh root takes the assistant script away with it, so SetUp writes it again.
    SetUp();
    if (c.age) SetCheckTime(*c.age);
    GraphicInfoDetector detector;
    // Before the wait the cache is empty, so the renderer can only come from the assistant run.
    EXPECT_EQ(detector.GetOpenglRenderer(), "");
    detector.WaitOpenglInfo();
    EXPECT_TRUE(detector.IsFetched());
    EXPECT_GE(Runs(), 1u);
    EXPECT_EQ(detector.GetOpenglRenderer(), "NVIDIA GeForce RTX 3060/PCIe/SSE2");
    EXPECT_EQ(detector.GetVendorClass(), "NVIDIA");
    EXPECT_EQ(detector.GetOpenglMinorVersion(), 6);
    // A run also records "GpuPreference=2;" as the GPU preference for the assistant path.
    EXPECT_EQ(win_util::RegReadString(HKEY_CURRENT_USER,
                                      L"Software\\Microsoft\\DirectX\\UserGpuPreferences",
                                      assistant_, L""),
              L"GpuPreference=2;");
    const std::string args = ReadFile(log_);
    // The first logged line holds the checker flag followed by this program's exe name.
    EXPECT_EQ(args.substr(0, args.find('\n')),
              "--check-opengl-process " + platform::ToUtf8(win_util::GetExeFileName()));
    // The log lives outside the registry root, so it is removed by hand to keep Runs() counting
    // per case.
    fs::remove(log_);
  }
}

TEST_F(AssistantTest, AnIncompleteFirstRunGetsASecondStart) {
  // The run leaves the minor version 0: the first run never counts as complete.
  std::string script = ReadFile(Host(assistant_));
  script.replace(script.find("qword 6"), 7, "qword 0");
  script.replace(script.find("exit 0"), 6, "exit 7");
  WriteScript(Host(assistant_), script.substr(script.find('\n') + 1));
  GraphicInfoDetector detector;
  // RunOpenglChecker passes on the assistant's exit code, here 7.
  EXPECT_EQ(detector.RunOpenglChecker(), 7);
  EXPECT_GE(Runs(), 1u);
  // Because the minor version is still 0 after the runs, the cache stays incomplete.
  EXPECT_FALSE(detector.LoadOpenglCache());
}

TEST_F(DxdiagTest, TheDelayedReportWaitsSixtySecondsThenApplies) {
  WriteOpenglCache(HKEY_CURRENT_USER, L"NVIDIA Corporation", L"GeForce");
  InstallFakeDxdiag(kReport, 0);
  platform::ScopedFakeClock clock;
  {
    GraphicInfoDetector detector;
    // The second call starts nothing, so the report tool runs only once.
    detector.DelayGetSecondGraphicCardInfo();
    detector.DelayGetSecondGraphicCardInfo();  // once
    // The fake clock's sleeps end at once.
    EXPECT_TRUE(WaitFor([&] { return detector.GetGraphicCardCount() == 2; }));
  }
  // The fake clock saw at least 60 sleeps before the report ran, one for each second of the delay.
  EXPECT_GE(clock->Sleeps().size(), 60u);
  EXPECT_EQ(Runs(), 1u);
  // The applied result lands in HKLM for the second renderer and in HKCU for the count.
  EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, kDxdiagKey, L"SecondGCRenderer", L""),
            L" Intel(R) UHD Graphics 770");
  EXPECT_EQ(win_util::RegReadQword(HKEY_CURRENT_USER, kDxdiagKey, L"GraphicCardCount", 0), 2u);
}

TEST_F(DxdiagTest, DestroyingTheDetectorStopsTheDelayedReport) {
  WriteOpenglCache(HKEY_CURRENT_USER, L"NVIDIA Corporation", L"GeForce");
  InstallFakeDxdiag(kReport, 0);
  // This test uses the real clock, and the 30-second bound is half the delay.
  const auto start = std::chrono::steady_clock::now();
  {
    GraphicInfoDetector detector;
    detector.DelayGetSecondGraphicCardInfo();
  }  // the task stops within its current one-second wait
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The tool never ran, because the detector was destroyed during the delay.
  EXPECT_EQ(Runs(), 0u);
}

// In a process that is not the store, a stale check never starts a display report.
TEST_F(DxdiagTest, NoReportOutsideTheStore) {
  InstallFakeDxdiag(kReport, 0);
  // The assistant exits without writing anything, and there is no check time, so the check counts
  // as stale.
  WriteScript(Host(VersionDir() + L"\\QuorvasAssistant.exe"), "exit 0\n");
  GraphicInfoDetector detector;
  detector.FetchOpenglInfo();
  ::usleep(300000);
  EXPECT_EQ(Runs(), 0u);
}

TEST_F(DxdiagTest, TheStoreRunsOneReportPerProcess) {
  InstallFakeDxdiag(kReport, 0);
  WriteOpenglCache(HKEY_LOCAL_MACHINE, L"NVIDIA Corporation", L"GeForce");
  WriteScript(Host(VersionDir() + L"\\QuorvasAssistant.exe"), "exit 0\n");
  ::setenv("FAKE_DXDIAG_ARGS", (tools_.path() / "args.log").string().c_str(), 1);
  // Runs the StoreReportOnce child under the exe name QuorvasStore.exe, so that it acts as the
  // store.
  EXPECT_EQ(RunChild("StoreReportOnce", "QuorvasStore.exe", tools_.path()), 0u);
  ::unsetenv("FAKE_DXDIAG_ARGS");
  EXPECT_EQ(Runs(), 1u);
  EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, kDxdiagKey, L"SecondGCRenderer", L""),
            L" Intel(R) UHD Graphics 770");
}

TEST(ProbeChild, StoreReportOnce) {
  if (!InChild()) GTEST_SKIP() << "runs in a child process";
  MultiInst::Init(L"Quorvas");
  GraphicInfoDetector& detector = GraphicInfoDetector::Instance();
  detector.FetchOpenglInfo();  // no check time: runs the assistant and the immediate report
  const fs::path args = std::getenv("FAKE_DXDIAG_ARGS");
  // Waits for the single report start, then for its cards to be applied.
  ASSERT_TRUE(WaitFor([&] { return CountLines(args) == 1; }));
  ASSERT_TRUE(WaitFor([&] { return detector.GetGraphicCardCount() == 2; }));
  detector.DelayGetSecondGraphicCardInfo();  // the report of this process has run already
  detector.StopDelayedTask();
  // Even after the delayed call and the stop, there is still only one start.
  EXPECT_EQ(CountLines(args), 1u);
}

}  // namespace
