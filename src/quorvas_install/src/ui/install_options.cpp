// The custom card's options and the install-folder choice of the main window. Window thread.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/probe/disk_probe.h"
#include "common/util/logger.h"
#include "global_config.h"
#include "platform/desktop/folder_picker.h"
#include "platform/files/root.h"
#include "platform/files/special_folders.h"
#include "platform/base/text.h"
#include "report/report_events.h"
#include "ui/install_window.h"
#include "ui/message_box.h"

namespace {

std::string Letter(wchar_t letter) { return platform::ToUtf8(std::wstring(1, letter)); }

// The box shown for a folder whose name cannot be taken (the picker's answer refused).
constexpr const char* kRefusedFolderText =
    "所选文件夹的名称无法使用，安装位置保持不变。文件夹名称不能含有 \\ \" < > | ? * : 或控制字符（如换行），"
    "不能以点或空格结尾，不能是 CON、NUL、COM1 等设备名，不能超过 255 个字符，且须为 UTF-8 文本。请选择其他文件夹。";

}  // namespace

void InstallWindow::OnOptionClick(ui::Option& option) {
  GlobalConfig& config = GlobalConfig::Instance();
  // The click comes before the option toggles itself.
  const int32_t value = option.IsSelected() ? 0 : 1;
  if (&option == start_menu_option_) {
    config.install_config.create_start_menu_link = value;
  } else if (&option == desktop_link_option_) {
    config.install_config.create_desktop_link = value;
    config.desktop_link_changed = true;
  } else if (&option == auto_start_option_) {
    config.install_config.auto_start_market = value;
  } else {
    return;
  }
  report::Params params{{"setup", value == 1 ? "enable" : "disable"}};
  report::ReportClick(kCustomCard, option.Name(), params);
}

std::optional<platform::FolderPickResult> InstallWindow::PickFolderBlocked(const std::string& title,
                                                                        const std::filesystem::path& shown) {
  // The picker runs on a thread of its own while this window keeps its loop (posts, timers, a
  // close from another thread) and takes no input, as under a modal box. When the window ends
  // first, the picker is ended and reaped before this returns: it never outlives the window.
  struct Pick {
    std::atomic<bool> done{false};
    std::atomic<bool> window_gone{false};
    platform::FolderPickResult result;
  };
  auto pick = std::make_shared<Pick>();
  const uint32_t owner = Id();
  ui::WindowHandle handle = Handle();
  std::thread picker;
  try {
    picker = std::thread([pick, owner, title, shown, handle] {
      pick->result = platform::PickFolder(owner, title, shown, [pick] { return !pick->window_gone.load(); });
      pick->done.store(true);
      (void)handle.PostTask([] {});  // the loop looks at `done` again
    });
  } catch (const std::system_error&) {
    platform::FolderPickResult none;
    none.start_failure = "no thread to run it";
    return none;
  }
  const bool answered = RunBlockedUntil([&pick] { return pick->done.load(); });
  pick->window_gone.store(!answered);
  picker.join();
  if (!answered) return std::nullopt;
  return std::move(pick->result);
}

void InstallWindow::OnClickButtonBrowse() {
  {
    report::Params params;
    report::ReportClick(kCustomCard, "browse_btn", params);
  }
  // The picker carries the window's title (the name its boxes carry when the window has none) and
  // opens at the folder shown.
  const std::string title = display_name_.empty() ? BoxWindowTitle() : display_name_;
  const std::filesystem::path shown =
      install_path_edit_ ? platform::HostPath(install_path_edit_->Text()) : std::filesystem::path();
  const std::optional<platform::FolderPickResult> answered = PickFolderBlocked(title, shown);
  if (!answered) return;  // the window ended meanwhile; so did the picker
  const platform::FolderPickResult& pick = *answered;
  if (pick.ended) {
    QLOG("folder picker \"{}\" ended without an answer: {}", pick.program, *pick.ended);
    return;
  }
  if (pick.start_failure) {
    // No picker on this machine: not a cancel. The folder stays; the user learns why.
    QLOG("folder picker \"{}\" could not start: {}", pick.program, *pick.start_failure);
    const std::string name = std::filesystem::path(pick.program).filename().string();
    const std::string content =
        fmt::format("无法打开选择文件夹的窗口，安装位置保持不变。请安装 {} 后再试。", name.empty() ? "zenity" : name);
    (void)ShowTinyMessageBox(Id(), "folder_picker_tip_card", current_card_, "安装建议", content, GroupCfg(), "确定",
                             "");
    return;
  }
  if (!pick.diagnostics.empty()) QLOG("folder picker \"{}\" wrote: {}", pick.program, pick.diagnostics);
  if (pick.refused) {
    // The user learns that the folder was not taken, and why in general; the log has the cause.
    QLOG("folder picker answer refused: {}", *pick.refused);
    (void)ShowTinyMessageBox(Id(), "folder_picker_tip_card", current_card_, "安装建议", kRefusedFolderText, GroupCfg(),
                             "确定", "");
    return;
  }
  const std::optional<std::filesystem::path>& picked = pick.folder;
  if (!picked || !picked->is_absolute()) return;
  const std::wstring folder = platform::WinPath(*picked);
  if (folder.empty()) return;
  std::wstring new_path = folder;
  if (new_path.back() != L'\\') new_path += L'\\';
  new_path += L"Quorvas";
  const wchar_t letter = folder.front();

  GlobalConfig& config = GlobalConfig::Instance();
  if (sys_info::IsUsbDrive(letter) || !sys_info::IsNtfsOrRefs(letter)) {
    const std::string content = fmt::format(
        "该目录所在的{}盘是移动硬盘或者不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）",
        Letter(letter));
    (void)ShowTinyMessageBox(Id(), "removeable_tip_card", current_card_, "安装建议", content, GroupCfg(), "确定", "");
    return;
  }
  // Made only once the drive is taken, so a refused pick leaves nothing behind; made by the one
  // folder maker, so its mode (and that of each folder made above it) is set whatever the umask and
  // the setups that put the product below it never find it open to the group or others.
  if (!platform::MakeFolders(folder)) {
    QLOG("the picked folder cannot be made or is not safe to use: {}", platform::ToUtf8(folder));
    return;
  }
  if (install_path_edit_) install_path_edit_->SetText(platform::ToUtf8(new_path));

  const wchar_t ssd = config.ssd_drive;
  bool in_ssd_list = false;
  for (wchar_t d : config.ssd_drives) in_ssd_list = in_ssd_list || d == letter;
  if (ssd != 0 && letter != ssd && !in_ssd_list) {
    const std::string content = fmt::format(
        "该目录位于机械硬盘{}盘，可能会导致应用出现卡顿、无响应，建议选择固态硬盘{}盘，以获得更流畅的体验", Letter(letter),
        Letter(ssd));
    (void)ShowTinyMessageBox(Id(), "install_ssd_tip_card", current_card_, "安装建议", content, GroupCfg(), "确定", "");
  }
}
