// The custom card's options and the folder choice: a scripted folder picker and a drive table of
// the machine decide the install folder and which advice box shows.
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "global_config.h"
#include "platform/files/drives.h"
#include "platform/files/root.h"
#include "platform/base/text.h"
#include "support/process_log.h"
#include "ui/message_box.h"
#include "ui_frontend/ui_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace ui_test;
using nlohmann::json;
constexpr const char* kMain = kInstallWindowClass;
// The box shown when the picker's answer is refused.
const std::string kRefusedFolder =
    "所选文件夹的名称无法使用，安装位置保持不变。文件夹名称不能含有 \\ \" < > | ? * : 或控制字符（如换行），"
    "不能以点或空格结尾，不能是 CON、NUL、COM1 等设备名，不能超过 255 个字符，且须为 UTF-8 文本。请选择其他文件夹。";

class OptionsTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    platform::SetSetting("/drives", json::array({
                                        {{"letter", "C"}, {"kind", "fixed"}, {"file_system", "NTFS"}, {"ssd", true}},
                                        {{"letter", "D"}, {"kind", "fixed"}, {"file_system", "NTFS"}, {"ssd", false}},
                                        {{"letter", "E"}, {"kind", "removable"}, {"usb", true}, {"file_system", "FAT32"}},
                                        {{"letter", "F"}, {"kind", "fixed"}, {"file_system", "NTFS"}, {"ssd", true}},
                                        {{"letter", "G"}, {"kind", "fixed"}, {"file_system", "exFAT"}, {"ssd", false}},
                                    }));
    picker_ = root_.path() / "picker.sh";
    ::setenv("QUORVAS_FOLDER_PICKER", picker_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QUORVAS_FOLDER_PICKER");
    UiTest::TearDown();
  }
  // The picker prints `host_path` (with zenity's line end) and exits with `code`.
  void Picks(const fs::path& host_path, int code = 0) {
    WriteScript(picker_, "printf 'Gtk-Message: dialog mapped without a transient parent\\n' >&2\nprintf '%s\\n' '" +
                             host_path.string() + "'\nexit " + std::to_string(code));
  }
  // Waits until the picker the last browse click started has ended and the window has applied
  // everything since (the window runs the picker blocked for input, not on its own thread).
  void SettlePick() {
    EXPECT_TRUE(WaitUntil([this] { return !driver_.Blocked(kMain); }, 10s));
    Settle();
  }
  fs::path picker_;
};

TEST_F(OptionsTest, PickedFolderAndItsAdviceFollowTheDrive) {
  struct Case {
    const char* name;
    std::string pick;  // under the drives folder of the root
    int exit_code;
    wchar_t ssd;
    std::vector<wchar_t> ssd_drives;
    std::string edit;         // empty: unchanged
    std::string box_card;     // empty: no box
    std::string box_content;
  };
  const std::string kOld = "C:\\Program Files\\Halcyte\\Quorvas";
  const Case cases[] = {
      {"hdd with a recommended ssd", "D/Games", 0, L'C', {L'C'}, "D:\\Games\\Quorvas", "install_ssd_tip_card",
       "该目录位于机械硬盘D盘，可能会导致应用出现卡顿、无响应，建议选择固态硬盘C盘，以获得更流畅的体验"},
      {"second ssd", "F/Apps", 0, L'C', {L'C', L'F'}, "F:\\Apps\\Quorvas", "", ""},
      {"usb stick", "E/Games", 0, L'C', {L'C'}, "", "removeable_tip_card",
       "该目录所在的E盘是移动硬盘或者不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）"},
      {"not ntfs", "G/Games", 0, L'C', {L'C'}, "", "removeable_tip_card",
       "该目录所在的G盘是移动硬盘或者不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）"},
      {"no ssd at all", "D/Games", 0, 0, {}, "D:\\Games\\Quorvas", "", ""},
      {"cancelled", "D/Games", 1, L'C', {L'C'}, "", "", ""},
      {"uncreatable", "D/plain-file/sub", 0, L'C', {L'C'}, "", "", ""},
      {"name not in utf-8", "D/G\xff\xfe" "ames", 0, L'C', {L'C'}, "", "folder_picker_tip_card", kRefusedFolder},
  };
  fs::create_directories(platform::Root() / "drives" / "D");
  std::ofstream(platform::Root() / "drives" / "D" / "plain-file") << "x";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalConfig& config = GlobalConfig::Instance();
    config.ssd_drive = c.ssd;
    config.ssd_drives = c.ssd_drives;
    Picks(platform::Root() / "drives" / c.pick, c.exit_code);
    StartWindow();
    ASSERT_TRUE(driver_.Click(kMain, "expand_btn"));
    EXPECT_EQ(driver_.Text(kMain, "install_path_edit"), kOld);
    auto click = std::async(std::launch::async, [this] { return driver_.Click(kMain, "browse_btn"); });
    if (!c.box_card.empty()) {
      ASSERT_TRUE(driver_.WaitForWindow(kMessageBoxClass, 5s));
      EXPECT_EQ(driver_.Text(kMessageBoxClass, "title_label"), "安装建议");
      EXPECT_EQ(driver_.Text(kMessageBoxClass, "content_label"), c.box_content);
      EXPECT_FALSE(driver_.Visible(kMessageBoxClass, "cancel_btn"));
      EXPECT_EQ(CountReports("qx_imp", {{"card_id", c.box_card}, {"source_card_id", "custom_install_card"}}), 3);
      ASSERT_TRUE(driver_.Click(kMessageBoxClass, "confirm_btn"));
    }
    EXPECT_TRUE(click.get());
    // The box goes when the browse handler leaves its modal loop; posts made while that loop
    // runs are handled inside it, so wait for the box before settling.
    EXPECT_TRUE(WaitUntil([this] { return !driver_.Exists(kMessageBoxClass); }, 5s));
    SettlePick();
    EXPECT_EQ(driver_.Text(kMain, "install_path_edit"), c.edit.empty() ? kOld : c.edit);
    if (!c.edit.empty()) {
      EXPECT_TRUE(fs::is_directory(platform::Root() / "drives" / c.pick));
    }
    EXPECT_EQ(CountReports("qx_clck", {{"card_id", "custom_install_card"}, {"element_id", "browse_btn"}}), 1);
    EndWindow();
    if (HasFatalFailure()) return;
    fs::remove(platform::Root() / "report.jsonl");
  }
}

// A picked name with a line break, or one Windows would refuse, is refused, never read as another
// folder (either line), and a box tells the user; a pick the drive checks refuse leaves no folder
// made. The folder shown stays, and nothing is created.
TEST_F(OptionsTest, APickIsCheckedBeforeItsFolderIsMade) {
  quorvas_test::LogWatch log;
  const fs::path drives = platform::Root() / "drives";
  const struct {
    const char* name;
    std::string pick;       // under the drives folder of the root
    std::string box_card;   // empty: no box
    std::string refused;    // the cause logged; empty: none
    std::vector<fs::path> absent;
  } cases[] = {
      {"line break, then an absolute line", "D/Ga\n" + (drives / "F" / "Apps").string(), "folder_picker_tip_card",
       "the folder's name holds a line break", {drives / "D" / "Ga", drives / "F" / "Apps"}},
      {"line break, then a relative line", "D/Ga\nmes", "folder_picker_tip_card",
       "the folder's name holds a line break", {drives / "D" / "Ga"}},
      {"carriage return", "D/Ga\rmes", "folder_picker_tip_card",
       "the name \"Ga\\x0dmes\" holds a control character", {drives / "D" / "Ga\rmes"}},
      {"quote", "D/Games/a\"b", "folder_picker_tip_card", "the name \"a\"b\" holds '\"'",
       {drives / "D" / "Games"}},
      {"pipe", "D/a|b", "folder_picker_tip_card", "the name \"a|b\" holds '|'", {drives / "D" / "a|b"}},
      {"trailing dot", "D/Games.", "folder_picker_tip_card", "the name \"Games.\" ends with a dot",
       {drives / "D" / "Games."}},
      {"trailing space", "D/Games ", "folder_picker_tip_card", "the name \"Games \" ends with a space",
       {drives / "D" / "Games "}},
      {"device name", "D/nul", "folder_picker_tip_card", "the name \"nul\" is kept by Windows for a device",
       {drives / "D" / "nul"}},
      {"device name with a superscript", "D/COM\u00B9", "folder_picker_tip_card",
       "the name \"COM\u00B9\" is kept by Windows for a device", {drives / "D" / "COM\u00B9"}},
      {"device name with a zero", "D/Games/LPT0", "folder_picker_tip_card",
       "the name \"LPT0\" is kept by Windows for a device", {drives / "D" / "Games"}},
      {"a name too long", "D/" + std::string(256, 'g'), "folder_picker_tip_card",
       "the name \"ggg", {drives / "D" / std::string(256, 'g')}},
      // One folder on the host whose Windows form would name two: never "D:\a\b".
      {"backslash", "D/a\\b", "folder_picker_tip_card", "the folder's name holds '\\'",
       {drives / "D" / "a\\b", drives / "D" / "a"}},
      {"usb stick", "E/Games", "removeable_tip_card", "", {drives / "E"}},
      {"not ntfs", "G/Games", "removeable_tip_card", "", {drives / "G"}},
  };
  const std::string kOld = "C:\\Program Files\\Halcyte\\Quorvas";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Picks(drives / c.pick);
    StartWindow();
    ASSERT_TRUE(driver_.Click(kMain, "expand_btn"));
    auto click = std::async(std::launch::async, [this] { return driver_.Click(kMain, "browse_btn"); });
    if (!c.box_card.empty()) {
      ASSERT_TRUE(driver_.WaitForWindow(kMessageBoxClass, 5s));
      for (const fs::path& p : c.absent) EXPECT_FALSE(fs::exists(p)) << p << " made before the box";
      if (!c.refused.empty()) {
        EXPECT_EQ(driver_.Text(kMessageBoxClass, "content_label"), kRefusedFolder);
        EXPECT_FALSE(driver_.Visible(kMessageBoxClass, "cancel_btn"));
        EXPECT_GE(CountReports("qx_imp", {{"card_id", c.box_card}, {"source_card_id", "custom_install_card"}}), 1);
      }
      ASSERT_TRUE(driver_.Click(kMessageBoxClass, "confirm_btn"));
    }
    EXPECT_TRUE(click.get());
    EXPECT_TRUE(WaitUntil([this] { return !driver_.Exists(kMessageBoxClass); }, 5s));
    SettlePick();
    EXPECT_FALSE(driver_.Exists(kMessageBoxClass));
    EXPECT_EQ(driver_.Text(kMain, "install_path_edit"), kOld);
    for (const fs::path& p : c.absent) EXPECT_FALSE(fs::exists(p)) << p;
    if (!c.refused.empty()) {
      EXPECT_TRUE(log.HasPrefix("folder picker answer refused: " + c.refused)) << log.Text();
    }
    EndWindow();
    if (HasFatalFailure()) return;
    fs::remove(platform::Root() / "report.jsonl");
  }
}

// A picker that never answers: the window goes on taking no input meanwhile, as under a box,
// until the picker's bound (10 minutes on the injectable clock) ends the picker; then the window
// takes clicks again and the folder stays. A picker still open when its window ends is ended with
// it, before the window's loop returns: it never outlives the installer.
TEST_F(OptionsTest, APickerThatNeverAnswersIsEndedAtItsBoundOrWithItsWindow) {
  quorvas_test::LogWatch log;
  const fs::path pid_file = root_.path() / "picker.pid";
  WriteScript(picker_, "echo $$ > '" + pid_file.string() + ".part'\nmv '" + pid_file.string() + ".part' '" +
                           pid_file.string() + "'\nexec sleep 600");
  const auto picker_pid = [&]() -> pid_t {
    std::ifstream in(pid_file);
    long pid = 0;
    return in >> pid ? static_cast<pid_t>(pid) : 0;
  };
  // Whatever fails below, no picker is left running.
  struct EndPicker {
    std::function<pid_t()> pid;
    ~EndPicker() {
      const pid_t p = pid();
      if (p <= 0) return;
      // Only the picker's own "sleep 600", never a process that took its number later.
      std::ifstream in("/proc/" + std::to_string(p) + "/cmdline");
      const std::string command((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (command == std::string("sleep\0" "600\0", 10)) ::kill(p, SIGKILL);
    }
  } end_picker{picker_pid};
  const auto gone = [](pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; };
  for (const bool window_ends : {false, true}) {
    SCOPED_TRACE(window_ends ? "the window ends" : "the bound passes");
    fs::remove(pid_file);
    StartWindow();
    ASSERT_TRUE(driver_.Click(kMain, "expand_btn"));
    auto click = std::async(std::launch::async, [this] { return driver_.Click(kMain, "browse_btn"); });
    ASSERT_TRUE(WaitUntil([&] { return picker_pid() > 0; }, 10s));
    EXPECT_TRUE(click.get());
    const pid_t pid = picker_pid();
    EXPECT_FALSE(driver_.Click(kMain, "expand_btn")) << "the window took a click while its picker was open";
    if (window_ends) {
      window_->Stop();
      ASSERT_TRUE(WaitExecEnd(10s)) << "the window did not end while its picker was open";
      EXPECT_TRUE(gone(pid)) << "the picker outlived its window";
      EndWindow();
      continue;
    }
    driver_.Advance(std::chrono::minutes(10) - 1s);
    Settle();
    EXPECT_FALSE(gone(pid));
    driver_.Advance(2s);
    ASSERT_TRUE(WaitUntil([&] { return gone(pid); }, 10s)) << "the picker was not ended at its bound";
    EXPECT_TRUE(WaitUntil([&] { return driver_.Click(kMain, "expand_btn"); }, 10s));
    EXPECT_EQ(driver_.Text(kMain, "install_path_edit"), "C:\\Program Files\\Halcyte\\Quorvas");
    EXPECT_TRUE(log.HasPrefix("folder picker \"" + picker_.string() +
                              "\" ended without an answer: it gave no answer within 10 minutes"))
        << log.Text();
    EndWindow();
  }
}

// The picker is done when it exits, also when it left a process running that keeps its output
// and error pipes open (a helper it started, a D-Bus service): the window takes the answer at once
// and takes input again, without the picker's 10-minute bound (the clock stands still here).
TEST_F(OptionsTest, APickerIsDoneWhenItExitsThoughItsChildKeepsItsPipes) {
  const fs::path pid_file = root_.path() / "picker-child.pid";
  WriteScript(picker_, "sleep 600 &\necho $! > '" + pid_file.string() + ".part'\nmv '" + pid_file.string() + ".part' '" +
                           pid_file.string() + "'\nprintf '%s\\n' '" +
                           (platform::Root() / "drives" / "D" / "Games").string() + "'\nexit 0");
  // Whatever fails below, the child the picker left is ended: only its "sleep 600", never a process
  // that took its number later.
  struct EndChild {
    fs::path pid_file;
    ~EndChild() {
      std::ifstream in(pid_file);
      long pid = 0;
      if (!(in >> pid) || pid <= 0) return;
      std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
      const std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      if (command == std::string("sleep\0" "600\0", 10)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  } end_child{pid_file};
  StartWindow();
  ASSERT_TRUE(driver_.Click(kMain, "expand_btn"));
  ASSERT_TRUE(driver_.Click(kMain, "browse_btn"));
  EXPECT_TRUE(WaitUntil([this] { return !driver_.Blocked(kMain); }, 10s)) << "the window waited for the picker's child";
  Settle();
  EXPECT_TRUE(fs::exists(pid_file));
  EXPECT_EQ(driver_.Text(kMain, "install_path_edit"), "D:\\Games\\Quorvas");
  EXPECT_TRUE(driver_.Click(kMain, "expand_btn"));
  EndWindow();
}

// The picker's answer is its standard output alone: what it writes to its standard error (GTK
// and D-Bus warnings, before or after the answer, even lines that look like paths) goes to the log,
// bounded and escaped, and the folder is taken.
TEST_F(OptionsTest, ThePickersStandardErrorIsNoPartOfItsAnswer) {
  const fs::path drives = platform::Root() / "drives";
  const struct {
    const char* name;
    std::string stderr_script;
    std::string logged;  // the start of the log line's text after the program
  } cases[] = {
      {"a warning after the answer",
       "printf '(zenity:77): Gtk-WARNING **: no session bus\\n/usr/share/dbus-1/x: missing\\n' >&2",
       "(zenity:77): Gtk-WARNING **: no session bus\\x0a/usr/share/dbus-1/x: missing"},
      {"a megabyte of warnings", "head -c 1048576 /dev/zero | tr '\\0' 'w' >&2", "wwww"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorvas_test::LogWatch log;
    WriteScript(picker_, "printf '%s\\n' '" + (drives / "D" / "Games").string() + "'\n" + c.stderr_script + "\nexit 0");
    StartWindow();
    ASSERT_TRUE(driver_.Click(kMain, "expand_btn"));
    ASSERT_TRUE(driver_.Click(kMain, "browse_btn"));
    SettlePick();
    EXPECT_FALSE(driver_.Exists(kMessageBoxClass));
    EXPECT_EQ(driver_.Text(kMain, "install_path_edit"), "D:\\Games\\Quorvas");
    const std::string prefix = "folder picker \"" + picker_.string() + "\" wrote: ";
    EXPECT_TRUE(log.HasPrefix(prefix + c.logged)) << log.Text();
    EXPECT_FALSE(log.HasPrefix("folder picker answer refused")) << log.Text();
    EXPECT_LT(log.Text().size(), 8192u);
    EndWindow();
    if (HasFatalFailure()) return;
  }
}

// A picker that cannot start (zenity not installed, a program that is not executable) is not a
// cancel: the log names it and its cause, and a one-button box tells the user; the folder stays.
TEST_F(OptionsTest, APickerThatCannotStartIsLoggedAndTold) {
  quorvas_test::LogWatch log;
  const fs::path not_executable = root_.path() / "picker-not-executable";
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  const struct {
    fs::path program;
    std::string name;
  } cases[] = {{root_.path() / "no-such-picker", "no-such-picker"},
               {not_executable, "picker-not-executable"}};
  const std::string kOld = "C:\\Program Files\\Halcyte\\Quorvas";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("QUORVAS_FOLDER_PICKER", c.program.c_str(), 1);
    StartWindow();
    ASSERT_TRUE(driver_.Click(kMain, "expand_btn"));
    auto click = std::async(std::launch::async, [this] { return driver_.Click(kMain, "browse_btn"); });
    ASSERT_TRUE(driver_.WaitForWindow(kMessageBoxClass, 5s));
    EXPECT_EQ(driver_.Text(kMessageBoxClass, "title_label"), "安装建议");
    EXPECT_EQ(driver_.Text(kMessageBoxClass, "content_label"),
              "无法打开选择文件夹的窗口，安装位置保持不变。请安装 " + c.name + " 后再试。");
    EXPECT_FALSE(driver_.Visible(kMessageBoxClass, "cancel_btn"));
    EXPECT_TRUE(driver_.Visible(kMessageBoxClass, "confirm_btn"));
    EXPECT_GE(CountReports("qx_imp", {{"card_id", "folder_picker_tip_card"}, {"source_card_id", "custom_install_card"}}),
              1);
    ASSERT_TRUE(driver_.Click(kMessageBoxClass, "confirm_btn"));
    EXPECT_TRUE(click.get());
    EXPECT_TRUE(WaitUntil([this] { return !driver_.Exists(kMessageBoxClass); }, 5s));
    SettlePick();
    EXPECT_EQ(driver_.Text(kMain, "install_path_edit"), kOld);
    EndWindow();
    if (HasFatalFailure()) break;
  }
  for (const auto& c : cases) {
    EXPECT_TRUE(log.HasPrefix("folder picker \"" + c.program.string() + "\" could not start: ")) << log.Text();
  }
}

// The picker carries the window's title (the boxes' name when the window has none) and opens at
// the folder shown, or at its nearest existing parent while that folder is not made yet.
TEST_F(OptionsTest, PickerGetsTheTitleAndStartsAtTheFolderShown) {
  const fs::path argv_file = root_.path() / "picker-argv.txt";
  WriteScript(picker_, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + argv_file.string() + "'\nexit 1");
  const fs::path drives = platform::Root() / "drives";
  fs::create_directories(drives / "D" / "Games" / "Quorvas");
  fs::create_directories(drives / "D" / "New");
  const struct {
    const char* name;
    std::string display_name;  // of the install config; the boxes' name
    std::wstring shown;
    std::string title;
    fs::path start;
  } cases[] = {
      {"existing folder", "星河应用", L"D:\\Games\\Quorvas", "星河应用", drives / "D" / "Games" / "Quorvas"},
      {"folder not made yet", "", L"D:\\New\\Deeper\\Quorvas", "vu栈果仓", drives / "D" / "New"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalConfig& config = GlobalConfig::Instance();
    config.install_config.display_name = c.display_name;
    config.install_dir = c.shown;
    fs::remove(argv_file);
    StartWindow();
    ASSERT_TRUE(driver_.Click(kMain, "expand_btn"));
    ASSERT_TRUE(driver_.Click(kMain, "browse_btn"));
    SettlePick();
    std::vector<std::string> argv;
    std::ifstream in(argv_file);
    for (std::string line; std::getline(in, line);) argv.push_back(line);
    ASSERT_GE(argv.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 4),
              (std::vector<std::string>{"--file-selection", "--directory", "--title=" + c.title,
                                        "--filename=" + c.start.lexically_normal().string() + "/"}));
    for (size_t i = 4; i < argv.size(); ++i) EXPECT_EQ(argv[i].rfind("--attach=", 0), 0u) << argv[i];
    // A cancel keeps the folder shown.
    EXPECT_EQ(driver_.Text(kMain, "install_path_edit"), platform::ToUtf8(c.shown));
    EndWindow();
    if (HasFatalFailure()) return;
  }
}

TEST_F(OptionsTest, OptionsWriteTheConfigurationAtOnceAndAgainAtInstall) {
  GlobalConfig& config = GlobalConfig::Instance();
  config.install_config.create_desktop_link = 1;
  config.install_config.create_start_menu_link = 0;
  config.install_config.auto_start_market = 1;
  StartWindow();
  ASSERT_TRUE(driver_.Click(kMain, "expand_btn"));
  EXPECT_TRUE(driver_.Selected(kMain, "desktop_link_option"));
  EXPECT_FALSE(driver_.Selected(kMain, "start_menu_option"));
  EXPECT_TRUE(driver_.Selected(kMain, "auto_start_option"));

  ASSERT_TRUE(driver_.Click(kMain, "desktop_link_option"));
  EXPECT_EQ(config.install_config.create_desktop_link, 0);
  ASSERT_TRUE(driver_.Click(kMain, "desktop_link_option"));
  EXPECT_EQ(config.install_config.create_desktop_link, 1);
  EXPECT_TRUE(config.desktop_link_changed);
  ASSERT_TRUE(driver_.Click(kMain, "start_menu_option"));
  EXPECT_EQ(config.install_config.create_start_menu_link, 1);
  ASSERT_TRUE(driver_.Click(kMain, "auto_start_option"));
  EXPECT_EQ(config.install_config.auto_start_market, 0);
  EXPECT_EQ(CountReports("qx_clck", {{"card_id", "custom_install_card"},
                                     {"element_id", "desktop_link_option"},
                                     {"setup", "disable"}}),
            1);
  EXPECT_EQ(CountReports("qx_clck", {{"card_id", "custom_install_card"},
                                     {"element_id", "desktop_link_option"},
                                     {"setup", "enable"}}),
            1);

  // The install reads the options again from the controls, from the custom card.
  ASSERT_TRUE(driver_.Click(kMain, "authorize_option"));
  ASSERT_TRUE(driver_.Click(kMain, "install_btn"));
  EXPECT_EQ(driver_.ClientSize(kMain), (ui::Rect{0, 0, 664, 480}));
  EXPECT_FALSE(driver_.Visible(kMain, "custom_install_card"));
  EXPECT_EQ(config.install_dir, L"C:\\Program Files\\Halcyte\\Quorvas");
  EXPECT_EQ(config.install_config.create_start_menu_link, 1);
  EXPECT_EQ(config.install_config.auto_start_market, 0);
  EXPECT_EQ(CountReports("qx_imp_end", {{"card_id", "custom_install_card"}, {"element_id", "browse_btn"}}), 1);
}

}  // namespace
