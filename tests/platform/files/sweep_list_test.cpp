// Every place the program's source lists a folder (readdir, the filesystem library's directory
// iterators, ...) is listed here with what it does with the names it finds. A listing that removes
// entries by their names takes only the exact shape its writer makes: the parts of a writer
// through IsPartName (platform/files/part_file.h: the prefix and its 12 hex digits), the run
// folders through their own exact shape (platform/files/run_folder.h), never any name that merely
// starts with a prefix, which may be a user's file beside them. A new listing fails this test until
// it is listed with its reason; a listed one that is gone fails it too, so the list stays the truth.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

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

struct Allowed {
  const char* file;  // relative to the source tree
  const char* text;  // a piece of the line that holds the listing
  const char* why;
};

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

struct Hit {
  std::string file;
  int line = 0;
  std::string text;
};

std::vector<Hit> Listings(const fs::path& source) {
  std::vector<Hit> hits;
  for (const char* top : {"src", "vantor_sdk", "tools"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(source / top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const fs::path& path = it->path();
      const std::string ext = path.extension().string();
      if (!it->is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c" && ext != ".cc" && ext != ".in")) {
        continue;
      }
      std::ifstream in(path);
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line.compare(first, 2, "//") == 0 || line.compare(first, 1, "*") == 0) {
          continue;
        }
        const std::string code = line.substr(0, line.find("//"));
        if (std::regex_search(code, kListing)) hits.push_back({fs::relative(path, source).generic_string(), number, line});
      }
    }
  }
  return hits;
}

TEST(SweepList, EveryFolderListingIsListedWithWhatItRemoves) {
  const fs::path source = QUORVAS_SOURCE_DIR;
  ASSERT_TRUE(fs::is_directory(source / "src")) << source;
  const std::vector<Hit> hits = Listings(source);
  ASSERT_FALSE(hits.empty());
  std::map<const Allowed*, int> used;
  for (const Hit& hit : hits) {
    const Allowed* match = nullptr;
    for (const Allowed& allowed : kAllowed) {
      if (hit.file == allowed.file && hit.text.find(allowed.text) != std::string::npos) {
        match = &allowed;
        break;
      }
    }
    EXPECT_NE(match, nullptr) << hit.file << ":" << hit.line << " lists a folder; a sweep that removes what it"
                              << " finds takes only its writer's exact shape (platform/files/part_file.h"
                              << " IsPartName); list it here with what it does:\n  " << hit.text;
    if (match) ++used[match];
  }
  for (const Allowed& allowed : kAllowed) {
    EXPECT_GT(used[&allowed], 0) << "listed but no longer found: " << allowed.file << ": " << allowed.text;
  }
}

// Every call that makes or sweeps parts, listed with its writer: each writer's prefix is named
// where it makes its parts and where it sweeps them, and both go through part_file.h, so what it
// makes and what it takes are one shape. A new writer fails this test until it is listed here.
struct PartCall {
  const char* file;
  const char* text;
  const char* writer;
};

const PartCall kPartCalls[] = {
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
  const fs::path source = QUORVAS_SOURCE_DIR;
  const std::regex call(R"((^|[^A-Za-z0-9_])(SweepStaleParts|CreatePartFile|WriteWholeThroughPart)\s*\()");
  std::map<const PartCall*, int> used;
  for (const char* top : {"src", "vantor_sdk", "tools"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(source / top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string ext = it->path().extension().string();
      if (!it->is_regular_file() || (ext != ".cpp" && ext != ".cc" && ext != ".c")) continue;
      const std::string file = fs::relative(it->path(), source).generic_string();
      if (file == "src/platform/files/part_file.cpp") continue;  // their home
      std::ifstream in(it->path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        const std::string code = line.substr(0, line.find("//"));
        if (!std::regex_search(code, call)) continue;
        // The definitions of the downloads' own wrappers.
        if (code.find("bool CreatePartFile(const std::filesystem::path& target") != std::string::npos ||
            code.find("void SweepStaleParts(const std::wstring& file_path)") != std::string::npos) {
          continue;
        }
        const PartCall* match = nullptr;
        for (const PartCall& listed : kPartCalls) {
          if (file == listed.file && code.find(listed.text) != std::string::npos) match = &listed;
        }
        EXPECT_NE(match, nullptr) << file << ":" << number << " writes or sweeps parts; list it here with its writer:\n  "
                                  << line;
        if (match) ++used[match];
      }
    }
  }
  for (const PartCall& listed : kPartCalls) {
    EXPECT_GT(used[&listed], 0) << "listed but no longer found: " << listed.file << ": " << listed.text;
  }
}

}  // namespace
