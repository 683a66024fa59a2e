// Every place the program's source lists a folder (readdir, the filesystem library's directory
// iterators, ...) is listed here with what it does with the names it finds. A listing that removes
// entries by their names takes only the exact shape its writer makes: the parts of a writer
// through IsPartName (platform/files/part_file.h: the prefix and its 12 hex digits), the run
// folders through their own exact shape (platform/files/run_folder.h), never any name that merely
// starts with a prefix, which may be a user's file beside them. A new listing fails this test until
// it is listed with its reason; a listed one that is gone fails it too, so the list stays the truth.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/source_list.h"

namespace {


// What a listing does with the names it finds:
constexpr char kReadsOnly[] = "reads the names (facts of the machine, /proc, a tree it copies); removes nothing";
constexpr char kPartSweep[] =
    "the sweep of parts: removes only names IsPartName takes for the writer's prefix, each only once "
    "its lock shows no writer holds it";
constexpr char kRunSweep[] =
    "the run folders' sweep: removes only run-<pid>-<16 hex> folders and their .lock files whose lock is "
    "free, a run's own folder's files, and other content of the program's private install-resources "
    "only when no other run lives";
constexpr char kOwnLinks[] =
    "removes only links that lead out of the folder the archive was just extracted into";
constexpr char kOwnWorkFolder[] = "packs the files of the diagnosis's own work folder, which is then removed whole";
constexpr char kSdkTemporaries[] =
    "the SDK settings file's sweep: removes only <file>.<pid>-<count>-<16 hex>.tmp (the exact shape its "
    "writer makes) of writers that have ended";
constexpr char kTool[] = "a test or development tool; removes nothing";

using Allowed = quorvas_test::ListedPlace;

const Allowed kAllowed[] = {
    // ---- src/platform
    {"src/platform/stores/wlan.cpp", "directory_iterator", kReadsOnly},
    {"src/platform/process/process.cpp", "::opendir(\"/proc\")", kReadsOnly},
    {"src/platform/process/process.cpp", "::readdir(dir)", kReadsOnly},
    {"src/platform/files/part_file.cpp", "::fdopendir(", kPartSweep},
    {"src/platform/files/part_file.cpp", "::readdir(listing)", kPartSweep},
    {"src/platform/files/run_folder.cpp", "::fdopendir(fd)", kRunSweep},
    {"src/platform/files/run_folder.cpp", "::readdir(dir)", kRunSweep},
    {"src/platform/archive/archive.cpp", "recursive_directory_iterator", kOwnLinks},
    // ---- src/common
    {"src/common/probe/adapter_probe.cpp", "directory_iterator", kReadsOnly},
    {"src/common/probe/pci_display.cpp", "directory_iterator", kReadsOnly},
    {"src/common/probe/power_status.cpp", "directory_iterator", kReadsOnly},
    {"src/common/probe/env_info.cpp", "directory_iterator", kReadsOnly},
    {"src/common/feedback/diagnosis.cpp", "std::vector<fs::directory_iterator> open", kReadsOnly},
    {"src/common/feedback/diagnosis.cpp", "const fs::directory_iterator end", kReadsOnly},
    {"src/common/feedback/diagnosis.cpp", "fs::directory_iterator below(", kReadsOnly},
    {"src/common/feedback/diagnosis.cpp", "fs::directory_iterator it(host_scan", kReadsOnly},
    {"src/common/feedback/diagnosis.cpp", "fs::directory_iterator it(host_folder", kOwnWorkFolder},
    // ---- vantor_sdk
    {"vantor_sdk/src/report/settings_store.cpp", "::fdopendir(listing)", kSdkTemporaries},
    {"vantor_sdk/src/report/settings_store.cpp", "::readdir(dir)", kSdkTemporaries},
    // ---- tools
    {"tools/quorvas-backend/client_update.cpp", "directory_iterator", kTool},
    {"tools/quorvas-backend/serve.cpp", "::opendir(\"/proc/self/fd\")", kTool},
    {"tools/quorvas-backend/serve.cpp", "::readdir(dir)", kTool},
};

// A call that lists a folder.
const std::regex kListing(
    R"((^|[^A-Za-z0-9_])(readdir|readdir64|opendir|fdopendir|scandir|scandirat|nftw|ftw|fts_open|glob|getdents|getdents64)\s*\()"
    R"(|directory_iterator\b)");

TEST(SweepList, EveryFolderListingIsListedWithWhatItRemoves) {
  quorvas_test::ExpectListedEachWay(quorvas_test::FindInSource(kListing), kAllowed,
                                    "lists a folder; a sweep that removes what it finds takes only its writer's exact "
                                    "shape (platform/files/part_file.h IsPartName); list it here with what it does");
}

// Every call that makes or sweeps parts, listed with its writer: each writer's prefix is named
// where it makes its parts and where it sweeps them, and both go through part_file.h, so what it
// makes and what it takes are one shape. A new writer fails this test until it is listed here.
const quorvas_test::ListedPlace kPartCalls[] = {
    {"src/common/util/http.cpp", "platform::SweepStaleParts(target.parent_path(), prefix)", "a download (.curl-, .winhttp-)"},
    {"src/common/util/http.cpp", "platform::CreatePartFile(target.parent_path(), prefix, made)", "a download"},
    {"src/common/util/http.cpp", "CreatePartFile(target, kCurlPartPrefix", "a download over libcurl"},
    {"src/common/util/http.cpp", "CreatePartFile(target, kWinHttpPartPrefix", "a download over WinHTTP"},
    {"src/common/util/http.cpp", "platform::SweepStaleParts(folder, prefix)", "the sweep beside an archive"},
    {"src/quorvas_install/src/impl/install_download.cpp", "http::SweepStaleParts(archive_path)",
     "the sweep beside an archive (both downloads' prefixes)"},
    {"src/platform/desktop/shell_link.cpp", "WriteWholeThroughPart(file,", "a shell link (.<link>.part-)"},
    {"src/platform/files/root.cpp", "WriteWholeThroughPart(path,", "the settings (.platform.json.part-)"},
    {"src/quorvas_install/src/impl/reinstall.cpp", "platform::SweepStaleParts(folder, StagedPrefix(", "the switch"},
    {"src/quorvas_install/src/impl/reinstall.cpp", "platform::CreatePartFile(folder, StagedPrefix(",
     "the switch's copy (<library>.switch.)"},
    {"src/platform/stores/firewall.cpp", "SweepStaleParts(folder, prefix)", "the firewall store made private"},
    {"src/platform/stores/firewall.cpp", "CreatePartFile(folder, prefix, part, how)",
     "the firewall store made private (.firewall.db.part-)"},
};

TEST(SweepList, EveryPartWriterIsListed) {
  const std::regex call(R"((^|[^A-Za-z0-9_])(SweepStaleParts|CreatePartFile|WriteWholeThroughPart)\s*\()");
  quorvas_test::SourceScan scan;
  scan.extensions = {".cpp", ".cc", ".c"};  // the calls, not their declarations
  std::vector<quorvas_test::SourceLine> found = quorvas_test::FindInSource(call, scan);
  std::erase_if(found, [](const quorvas_test::SourceLine& hit) {
    return hit.file == "src/platform/files/part_file.cpp" ||  // their home
           // The definitions of the downloads' own wrappers.
           hit.text.find("bool CreatePartFile(const std::filesystem::path& target") != std::string::npos ||
           hit.text.find("void SweepStaleParts(const std::wstring& file_path)") != std::string::npos;
  });
  quorvas_test::ExpectListedEachWay(found, kPartCalls, "writes or sweeps parts; list it here with its writer");
}

}  // namespace
