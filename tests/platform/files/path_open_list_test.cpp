// Every place the program's source opens or makes a file by a path text (open, fopen, creat,
// openat from the current folder, the file streams, SQLite opening a file by its name) is listed
// here with why it may: a path another user could place something at (a shared folder, a name a
// setting, the environment or the command line gives) goes through the one safe form
// (platform/files/safe_path.h, platform/files/append_file.h), and so lies in none of these calls. A new such
// call fails this test until it is either made through the safe form or listed with its reason;
// a listed one that is gone fails it too, so the list stays the truth.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/source_list.h"

namespace {


// Why a call may open by path. The places named:
constexpr char kProc[] = "a file of /proc, /sys or /dev the kernel owns";
// Machine facts are read through the sys_root prefix, which tests point at fixture trees and which
// is "/" otherwise, so the place read is one of those two.
constexpr char kSysRoot[] = "a machine fact under the sys_root prefix (tests' fixture trees, else \"/\")";
// Used once, for the walk's own first open of "/" in safe_path.cpp.
constexpr char kWalkStart[] = "the start of the safe walk itself";
// Given to the platform's own stores (the registry and service databases, the wmi files, the
// machine id). The ipc/ folders are excluded because they are shared.
constexpr char kPrivateRoot[] =
    "below the platform root, outside its shared ipc/ folders: the root is refused unless it is ours "
    "or root's and writable by no one else, and nothing there is named by a setting";
// Given to files written or read under the temp product folder: line files, the display report,
// the feedback file and the diagnosis log.
constexpr char kPrivateTemp[] =
    "below the temporary folder's product folder, which the safe walk made or found the user's own "
    "and no one else's (GetTempPathW)";
// O_EXCL makes the open fail when anything, a link included, already has the name, and O_NOFOLLOW
// refuses a final link. A planted name therefore ends the open instead of being written through.
constexpr char kExclusiveNoFollow[] =
    "a fresh name made with O_CREAT | O_EXCL | O_NOFOLLOW in a folder the caller opened safely or holds "
    "privately: nothing planted is ever opened";
// Also given to opens of a folder with O_RDONLY | O_DIRECTORY, which read and never write.
constexpr char kReadOnlyChecked[] =
    "read only, of a file the caller checked or named itself (its own module, an archive it made, "
    "a file of the emulated machine); nothing is written through it";
// Every tools/ entry in the list carries this reason except the one in wire.cpp.
constexpr char kTool[] = "a test or development tool's own state folder, named on its own command line";
// The pattern below takes any open( that does not follow a letter, digit, underscore, dot or '>'.
// A call to a local function named open, such as `open(*wrapped)` in wire.cpp, therefore matches
// and must be listed even though it opens nothing.
constexpr char kNotAFile[] = "not a file open: a local function of that name";

using Allowed = quorvas_test::ListedPlace;

// Each entry is a source file, a fragment of the matched call's text, and one of the reasons
// above. A file with several such calls has one entry per call, as machine_id.cpp has four.
// Fragments range from a whole call head to a bare flag list or a quoted file name.
const Allowed kAllowed[] = {
    // ---- src/platform
    {"src/platform/files/safe_path.cpp", "::open(\"/\"", kWalkStart},
    {"src/platform/desktop/ui/skin.cpp", "std::ifstream in(path", kReadOnlyChecked},
    {"src/platform/process/logon.cpp", "::open(path, O_RDONLY", kProc},
    {"src/platform/archive/archive_writer.cpp", "::open(item.source.c_str()", kReadOnlyChecked},
    {"src/platform/files/settings.cpp", "::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK", kReadOnlyChecked},
    {"src/platform/files/sys_root.cpp", "std::ifstream in(SysRootPath", kSysRoot},
    {"src/platform/files/sys_root.cpp", "std::ifstream in(sys_root", kSysRoot},
    {"src/platform/net/teemo/resume_index.cpp", "open(parent.c_str(), O_RDONLY | O_DIRECTORY", kReadOnlyChecked},
    {"src/platform/files/sync_point.cpp", "::open(place.c_str(), O_RDONLY | O_NOFOLLOW", kReadOnlyChecked},
    {"src/platform/process/trusted_library.cpp", "::open(real.c_str(), O_RDONLY", kReadOnlyChecked},
    {"src/platform/desktop/shell_link.cpp", "std::ifstream in(LinkFilePath", kReadOnlyChecked},
    {"src/platform/files/line_file.cpp", "::open(path.c_str(), flags, 0644)", kPrivateTemp},
    {"src/platform/archive/archive.cpp", "::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW", kReadOnlyChecked},
    {"src/platform/process/process.cpp", "::open(path, O_RDONLY", kProc},
    {"src/platform/process/process.cpp", "::open(\"/dev/null\"", kProc},
    {"src/platform/process/process.cpp", "::open(path.c_str(), O_RDONLY", kProc},
    {"src/platform/stores/wmi.cpp", "std::ifstream in(Root()", kPrivateRoot},
    {"src/platform/process/cmdline.cpp", "::open(\"/proc/self/cmdline\"", kProc},
    {"src/platform/ipc/named_mutex.cpp", "::open(\"/proc/self/timens_offsets\"", kProc},
    {"src/platform/stores/registry.cpp", "sqlite3_open_v2(", kPrivateRoot},
    {"src/platform/stores/firewall.cpp", "SQLite::Database db(", kPrivateRoot},
    {"src/platform/stores/services.cpp", "SQLite::Database db(", kPrivateRoot},
    // ---- src/common
    {"src/common/util/http.cpp", "std::ifstream in(platform::HostPath(file_path)", kReadOnlyChecked},
    {"src/common/util/crypto_util.cpp", "::open(platform::HostPath(path).c_str(), O_RDONLY", kReadOnlyChecked},
    {"src/common/util/process_util.cpp", "::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC", kPrivateTemp},
    {"src/common/probe/system_info.cpp", "std::ifstream in(\"/proc/", kProc},
    {"src/common/probe/display_report_writer.cpp", "std::ofstream out(file", kPrivateTemp},
    {"src/common/probe/machine_id.cpp", "std::ifstream in(path", kPrivateRoot},
    {"src/common/probe/machine_id.cpp", "::open(host.c_str(), O_RDWR | O_CLOEXEC)", kPrivateRoot},
    {"src/common/probe/machine_id.cpp", "::open(host.c_str(), O_RDWR | O_CREAT | O_TRUNC", kPrivateRoot},
    {"src/common/probe/machine_id.cpp", "const int again = ::open(", kPrivateRoot},
    {"src/common/probe/virtualization.cpp", "::open(platform::SysRootPath(\"/dev/cpu/0/msr\")", kSysRoot},
    {"src/common/probe/adapter_probe.cpp", "std::ifstream in(path", kSysRoot},
    {"src/common/probe/adapter_probe.cpp", "::open(node.c_str(), O_RDONLY | O_NONBLOCK", kSysRoot},
    {"src/common/probe/disk_probe.cpp", "::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC", kPrivateRoot},
    {"src/common/probe/display_report.cpp", "std::ifstream in(host_path", kPrivateTemp},
    {"src/common/probe/pci_display.cpp", "std::ifstream in(file", kSysRoot},
    {"src/common/probe/pci_display.cpp", "std::ifstream in(platform::SysRootPath(file)", kSysRoot},
    {"src/common/probe/env_info.cpp", "std::ifstream size_file(memory", kSysRoot},
    {"src/common/feedback/feedback.cpp", "::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL", kPrivateTemp},
    {"src/common/feedback/diagnosis.cpp", "::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW", kReadOnlyChecked},
    {"src/common/feedback/diagnosis.cpp", "::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL", kExclusiveNoFollow},
    {"src/common/feedback/diagnosis.cpp", "::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL", kExclusiveNoFollow},
    {"src/common/feedback/diagnosis.cpp", "::open((host_folder / \"diagnosis.log\")", kPrivateTemp},
    {"src/common/feedback/diagnosis_report.cpp", "std::fopen(platform::HostPath(path).c_str(), \"wbex\")",
     kExclusiveNoFollow},
    // ---- src/quorvas_install
    {"src/quorvas_install/src/ui/sdk_app_detail.cpp", "std::ifstream in(path", kReadOnlyChecked},
    {"src/quorvas_install/src/ui/carousel.cpp", "std::ifstream in(file", kPrivateTemp},
    {"src/quorvas_install/src/global_config.cpp", "::open(path.c_str(), O_RDONLY", kReadOnlyChecked},
    {"src/quorvas_install/src/boot/boot_hooks.cpp", "std::ifstream in(platform::HostPath(std::string(\"Z:\\\\proc", kProc},
    {"src/quorvas_install/src/tool/self_update.cpp", "O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW", kExclusiveNoFollow},
    // ---- vantor_sdk
    {"vantor_sdk/src/report/settings_store.cpp", "std::ifstream in(platform::HostPath(file)", kPrivateRoot},
    {"vantor_sdk/src/report/settings_store.cpp", "O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW", kExclusiveNoFollow},
    {"vantor_sdk/src/report/utils/log/log.cpp", "std::ofstream out(path_", kPrivateRoot},
    // ---- tools
    {"tools/quorvas-fake/main.cpp", "std::ifstream in(sidecar)", kTool},
    {"tools/tool_support/whole_file.h", "std::ifstream in(path", kTool},
    {"tools/quorvas-backend/serve.cpp", "\"requests.log\"", kTool},
    {"tools/quorvas-backend/serve.cpp", "std::ifstream in(path", kTool},
    {"tools/quorvas-backend/serve.cpp", "::open(reply.file.c_str()", kTool},
    {"tools/quorvas-backend/serve.cpp", "::open(held.c_str()", kTool},
    {"tools/quorvas-backend/serve.cpp", "std::ifstream in(file", kTool},
    {"tools/quorvas-backend/demo.cpp", "std::ofstream out(tmp", kTool},
    {"tools/quorvas-backend/upload.cpp", "std::ofstream out(target", kTool},
    {"tools/quorvas-backend/certs.cpp", "::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC", kTool},
    {"tools/quorvas-backend/main.cpp", "std::ofstream(tmp)", kTool},
    {"tools/quorvas-stamp/main.cpp", "std::ofstream out(positional[1]", kTool},
    {"tools/quorvas-collector/wire.cpp", "auto key = open(*wrapped)", kNotAFile},
    {"tools/quorvas-collector/main.cpp", "std::ofstream(g_options.log", kTool},
    {"tools/quorvas-collector/main.cpp", "std::ofstream(tmp)", kTool},
    {"tools/quorvas-collector/main.cpp", "std::fopen(g_options.private_key.c_str()", kTool},
    {"tools/quorvas-collector/main.cpp", "std::fopen(tmp.c_str()", kTool},
};

// A call that opens or makes a file by its path text.
const std::regex kPathOpen(
    R"((^|[^A-Za-z0-9_.>])(::)?(open|open64|fopen|fopen64|freopen|creat|mkfifo|mknod)\s*\()"
    R"(|openat\s*\(\s*AT_FDCWD)"
    R"(|std::(i|o)?fstream\b)"
    R"(|sqlite3_open)"
    R"(|SQLite::Database\s+\w+\s*\([^)])");

// FindInSource gathers every match of kPathOpen, and ExpectListedEachWay checks those matches
// against kAllowed both ways. For example, `::open(` and `std::fopen(` match, while `obj.open(`
// and `p->open(` do not because a dot or '>' comes first. openat counts only with AT_FDCWD as its
// folder, and any std::ifstream, std::ofstream or std::fstream counts. SQLite::Database counts
// only when a named variable is built with an argument.
TEST(PathOpenList, EveryOpenByPathIsListedWithItsReasonAndEveryListedOneStands) {
  // This text is shown for each unlisted call. It points to the safe form and says when a listing
  // is allowed.
  quorvas_test::ExpectListedEachWay(quorvas_test::FindInSource(kPathOpen), kAllowed,
                                    "opens a file by its path outside the safe form (platform/files/safe_path.h); "
                                    "list it here only when no other user can reach the place");
}

}  // namespace
