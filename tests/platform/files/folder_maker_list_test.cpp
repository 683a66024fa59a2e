// Every place the program's source makes a folder itself (create_directories, create_directory,
// mkdir, mkdirat, mkdtemp) is listed here with why it may: a folder a run makes goes through the one
// folder maker (platform/files/safe_path.h OpenSafeDir / OpenSafeDirAt with `create`, and
// platform/files/special_folders.h MakeFolders for a Windows path), which walks without following
// a link and sets the mode of each folder it makes on its descriptor, whatever the umask. A new
// such call fails this test until it is either made through the maker or listed with its reason;
// a listed one that is gone fails it too, so the list stays the truth.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/source_list.h"

namespace {


// Why a call may make a folder itself. The reasons:
constexpr char kTheMaker[] =
    "the one folder maker itself: made 0700, then opened without following a link and its mode set "
    "with fchmod on the descriptor";
constexpr char kExtraction[] =
    "a folder of an archive, below the extraction folder the maker made: made 0700, opened without "
    "following a link, its mode (the archive's, without write for group and others) set with fchmod";
constexpr char kFreshIpc[] =
    "a fresh random name in the ipc/ folder, opened without following a link and its mode set with "
    "fchmod on the descriptor before it is renamed into place";
constexpr char kBelowPrivateScratch[] =
    "below the diagnosis scratch folder, which the maker made private (0700): no other user can "
    "reach what is below it, and it is packed and removed by the same collection";
constexpr char kTool[] =
    "a test or development tool's own state or output folder, named on its own command line (never "
    "part of a run of the product)";

using Allowed = quorvas_test::ListedPlace;

const Allowed kAllowed[] = {
    // ---- src/platform
    {"src/platform/files/safe_path.cpp", "::mkdirat(dir_fd, name.c_str(), 0700)", kTheMaker},
    {"src/platform/archive/archive.cpp", "::mkdirat(fd, name, 0700)", kExtraction},
    {"src/platform/ipc/ipc_channel.cpp", "::mkdirat(ipc_fd, candidate.c_str(), 0700)", kFreshIpc},
    // ---- src/common
    {"src/common/feedback/diagnosis.cpp", "if (!fs::create_directory(target, ec)) return;", kBelowPrivateScratch},
    {"src/common/feedback/diagnosis.cpp", "fs::create_directory(target / relative, ignored);", kBelowPrivateScratch},
    // ---- tools
    {"tools/quorvas-backend/demo.cpp", "fs::create_directories(files_dir, ec)", kTool},
    {"tools/quorvas-backend/upload.cpp", "fs::create_directories(target.parent_path(), ec)", kTool},
    {"tools/quorvas-backend/main.cpp", "::mkdtemp(tmpl.data())", kTool},
    {"tools/quorvas-backend/main.cpp", "fs::create_directories(ctx.state_dir, ec)", kTool},
};

// A call that makes a folder.
const std::regex kFolderMake(R"((^|[^A-Za-z0-9_])(create_directories|create_directory|mkdir|mkdirat|mkdtemp)\s*\()");

TEST(FolderMakerList, EveryFolderMadeOutsideTheMakerIsListedWithItsReasonAndEveryListedOneStands) {
  quorvas_test::ExpectListedEachWay(
      quorvas_test::FindInSource(kFolderMake), kAllowed,
      "makes a folder outside the one folder maker (platform/files/safe_path.h OpenSafeDir with create, or "
      "platform/files/special_folders.h MakeFolders), so its mode follows the umask; list it here only when no other "
      "user can reach the folder");
}

// The pattern finds every form of the calls it stands for, and no name that merely holds one.
TEST(FolderMakerList, ThePatternFindsEveryFormOfTheCalls) {
  for (const char* call : {"fs::create_directories(p, ec);", "std::filesystem::create_directory(p);",
                           "::mkdir(p, 0700)", "mkdir (p, 0755)", "if (::mkdirat(fd, n, 0700) != 0)",
                           "::mkdtemp(tmpl.data())", "x=mkdir(p,0)"}) {
    EXPECT_TRUE(std::regex_search(std::string(call), kFolderMake)) << call;
  }
  for (const char* other : {"MakeFolders(path);", "util::EnsureDirectory(p);", "my_mkdir(p)", "create_directory_symlink(a, b)"}) {
    EXPECT_FALSE(std::regex_search(std::string(other), kFolderMake)) << other;
  }
}

}  // namespace
