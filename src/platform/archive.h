// Archives of the emulated machine: the 7-Zip library's part, served by libarchive.
//
// Extraction is confined to its folder: an entry whose name is absolute, carries a drive or
// device prefix or has a ".." element, a link that would point out of the folder, and any write
// through a link are refused; the first refused entry ends the whole extraction with an error,
// and nothing is ever written outside the folder. What was extracted before that entry stays.
// Results are Win32 error numbers (0 success) with a message text.
//
//   platform::archive::Result r = platform::archive::ExtractArchive(L"C:\\dl\\app.7z", L"C:\\x");
//   if (r.code != 0) log(r.code, r.message);
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform::archive {

constexpr uint32_t kErrorModNotFound = 126;  // ERROR_MOD_NOT_FOUND: the library is not there

struct Result {
  uint32_t code = 0;  // Win32 error number, 0 on success
  std::string message;
  explicit operator bool() const { return code == 0; }
};

// The 7-Zip library as the installer loads it: the file written out of the program's resources.
// Loading succeeds when a regular file is there (ERROR_MOD_NOT_FOUND otherwise).
Result LoadLibraryFile(std::wstring_view library_path);

// Extracts every entry of the archive (7z, or any format libarchive reads) into `folder`,
// creating the folder when missing. Host-path and Windows-path forms.
Result Extract(const std::filesystem::path& archive, const std::filesystem::path& folder);
Result ExtractArchive(std::wstring_view archive, std::wstring_view folder);

enum class Format { k7z, kTar, kZip };

// One entry written by WriteArchive: a file with its bytes, a folder, or a link. Names are taken
// as they are (also unsafe ones, so tests can build hostile archives).
struct Entry {
  enum class Kind { kFile, kDirectory, kSymlink, kHardlink };
  std::string name;         // path inside the archive, "/" separated
  Kind kind = Kind::kFile;
  std::string data;         // file contents
  std::string link_target;  // symlink text, or the hard link's entry name
  uint32_t mode = 0644;     // permission bits
};

// Writes `entries` as a new archive at the host path `archive` (replacing a file there).
// `options` are libarchive writer options, e.g. "7zip:compression=store".
Result WriteArchive(const std::filesystem::path& archive, const std::vector<Entry>& entries,
                    Format format = Format::k7z, std::string_view options = {});

// One file packed by PackFiles: the host file and its name inside the archive.
struct PackItem {
  std::filesystem::path source;
  std::string name;
};

// Packs regular files into a new .7z archive at the host path `archive`. A source that cannot be
// read fails the whole pack (and the partial archive is removed).
Result PackFiles(const std::filesystem::path& archive, const std::vector<PackItem>& items);

}  // namespace platform::archive
