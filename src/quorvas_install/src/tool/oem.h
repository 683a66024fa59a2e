// OEM channel flags and the machine-wide "OemCounter", the store's links (desktop, marked, and
// start menu) and the installer's single-instance check.
//
//   oem::UpdateOemCounter("zvk");                 // once per process, after the install stage
//   shortcut::CreateStoreLinks({.desktop = true, .start_menu = true});  // a run's link step
//
// The link step runs on the calling thread (main, window or engine thread) and takes no lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/util/process_util.h"
#include "platform/ipc/named_mutex.h"
#include "tool/shell_integration.h"

namespace oem {

// The process-wide flag table: one bit per OEM channel name, and whether the counter was
// already updated in this process.
struct OemChannelFlags {
  std::map<std::string, int64_t> flags;
  bool updated = false;
};

// Made on first call ("zvk" 1, "zod" 2, "zove" 4, "durireru" 8).
OemChannelFlags& GetOemChannelFlags();

// Adds the flag of `name` to the REG_QWORD "OemCounter" (HKLM, product key). Only the first call
// of a process does anything (even with an unknown name); an unchanged value is not written.
// False only when the write failed.
bool UpdateOemCounter(const std::string& name);

}  // namespace oem

namespace shortcut {

// The links one link step asks for.
struct StoreLinks {
  bool desktop = false;     // the desktop link (from 2), then the mark "zidaz.sdk.desktop_link.mark"
  bool start_menu = false;  // the all-users start-menu link (from 4), then the mark "zidaz.sdk.start_menu_link.mark"
};

// The program every store link starts: "QuorvasLauncher.exe" in the application component's folder.
std::wstring StoreLauncherPath();

// The link step of an install, and of the switch back to normal mode: the desktop link with its
// mark, then the start-menu link, as `links` asks. A link is made only to a program that is
// there: it runs whatever the run's outcome (an earlier install's launcher may stand), and when
// StoreLauncherPath is no file it makes no link, sets no mark, leaves "LastLnk" as it is and logs
// one line naming the launcher (none when `links` asks for nothing). A link that cannot be written
// is logged with its cause and leaves its records unwritten (no mark: a later link step makes it);
// the step goes on. False only when one of its records ("LastLnk", the desktop-link mark, the
// start-menu-link mark) could not be written: `*failed_record` (when given, and still empty) then names the first one.
bool CreateStoreLinks(const StoreLinks& links, std::string* failed_record = nullptr);

// The link step of a run, by the run's configuration (GlobalConfig): the desktop link unless the
// desktop-link mark is set ("create-desktop-link" 1), the start-menu link unless its mark is set
// ("create-start-menu-link" 1); a desktop link the user turned off in the window sets the mark
// instead of a link. A mark is set only once its link is there, so a link asked for and never made
// is made by the next run's step, and one the user removed after it was made stays removed. The
// install engine runs it before the product's done mark, so every front end's successful run has
// its links however its window was closed; a front end runs it when its engine did not (also on
// a product installed before: nothing to install, the links still asked for), whatever the run's
// outcome. The result and `failed_record` as for CreateStoreLinks.
bool CreateRunStoreLinks(std::string* failed_record = nullptr);

// The store link's name (without ".lnk") for a client type: "栈果仓：小游戏盒子" for 4, else
// "vu栈果仓-畅玩手机软件游戏".
std::wstring StoreLinkName(int32_t client_type);

// Writes the store link (target StoreLauncherPath, arguments from / launch-proc-name) with
// `writer`, whether the target is there or not (CreateStoreLinks checks that). With from 2 the
// link is named for the client type and, once it is written, "LastLnk" records the name. True
// when the writer reports success and (from 2) "LastLnk" is written; a "LastLnk" that cannot be
// written is named in `*failed_record` (when given, and still empty).
bool CreateStoreDesktopLink(util::ShortcutWriter writer, int32_t from, std::string* failed_record = nullptr);
// The desktop link with from 2, then (only when it was written) the mark
// "zidaz.sdk.desktop_link.mark". False only when "LastLnk" or the mark could not be written
// (named in `*failed_record` as above); a link that is not made sets no mark and logs why.
bool CreateStoreDesktopLinkWithMark(std::string* failed_record = nullptr);

}  // namespace shortcut

// Claims the single-instance mutex of this kind of run: a download-only run (install_action 1)
// uses "QuorvasInstaller.exe-<channel>", "Global\" only when elevated; every other run
// "Global\QuorvasInstaller.exe". kHeld: another installer of the same kind holds it; kFailed: the
// check could not be made (`*failure` names the path and cause), which is no answer either way.
util::MutexClaim CheckInstallerSingleInstance(uint64_t channel_id, int32_t install_action, bool elevated,
                                              platform::NamedMutexFailure* failure = nullptr);
