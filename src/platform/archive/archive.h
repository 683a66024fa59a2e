// Archives of the emulated machine: the 7-Zip library's part. 7z archives are read by the 7-Zip
// codec library of the system (7z.so, loaded only from a trusted place) through its archive
// interface; we write every file ourselves. Archives are written with libarchive (the
// diagnosis pack, the demo's and the tests' archives).
//
// Extraction lists and checks every entry before anything is written: an entry whose name is
// absolute, carries a drive or device prefix, has a ".." element or is no valid UTF-16 (a
// surrogate that is not half of a pair), a hard link, a device, FIFO or socket, a deletion or
// alternate-stream entry, and an entry written through a link of the archive are refused, and
// the whole extraction ends with an error. A name made only of "." elements is the folder
// itself; every other name keeps each of its characters. Symbolic links are made last, each only when it leads inside
// the folder. The declared unpacked size must fit in the free space of the folder's disk, and an
// entry that unpacks to more than it declares is stopped. Every write, time and close result is
// checked: a full disk is an error (ERROR_DISK_FULL), never a short file. An entry without a Unix
// mode (an archive packed on Windows) gets 0755 when its name ends in ".exe" (any case), else
// 0644; no extracted folder or file is writable by the group or others. What was extracted before a failure stays. Results are Win32 error numbers (0 success)
// with a message text. Any thread may extract; each call is independent.
//
// The library is used in-process rather than running `7zz x` as a child: bench/extract.cpp
// measured both at the same speed (7-Zip decodes on several threads either way), and only the
// library lets every entry be checked before anything is written and every write be checked.
//
//   platform::archive::Result r = platform::archive::ExtractArchive(L"C:\\dl\\app.7z", L"C:\\x");
//   if (r.code != 0) log(r.code, r.message);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/safe_path.h"

namespace platform::archive {

constexpr uint32_t kErrorModNotFound = 126;  // ERROR_MOD_NOT_FOUND: the library is not there

// The 7-Zip codec library, unless the setting "/archive/codec_library" of platform.json names
// another file.
constexpr const char* kDefaultCodecLibrary = "/usr/lib/p7zip/7z.so";

struct Result {
  uint32_t code = 0;  // Win32 error number, 0 on success
  std::string message;
  explicit operator bool() const { return code == 0; }  // true: success
  bool failed() const { return code != 0; }
};

// The 7-Zip library as the installer loads it: the file written out of the program's resources
// must be a regular file, and the codec library must load (ERROR_MOD_NOT_FOUND otherwise).
Result LoadLibraryFile(std::wstring_view library_path);

// An archive file opened for reading once, so that a check of its bytes and every extraction
// that follows read this one file, whatever its name comes to stand for in between. The folder
// is opened by the safe walk (safe_path.h) and the file at its descriptor: no link is followed,
// and only a plain file of the running user (or root) that nobody else may write and that has
// one name is taken (a FIFO or device there never blocks the caller). The descriptor is
// close-on-exec. Move-only; one thread at a time.
class ArchiveFile {
 public:
  ArchiveFile() = default;
  // Opens the host path: a failed Result (a Win32 error number with the path and cause) when
  // it is missing, a link, no regular file or cannot be read.
  static Result Open(const std::filesystem::path& host_path, ArchiveFile& out);
  // The same for the file `name` of the folder `dir_fd` the caller opened (`shown`: its path).
  static Result OpenAt(int dir_fd, const std::string& name, const std::filesystem::path& shown, ArchiveFile& out);
  // Whether the file is still the one opened, unchanged in size, with one name: `name` in `dir_fd`.
  bool StillAt(int dir_fd, const std::string& name) const;

  bool is_open() const { return fd_.valid(); }
  const std::filesystem::path& path() const { return path_; }
  // The size when it was opened.
  uint64_t size() const { return size_; }
  // Gives the file's bytes from its start to its end, in order, in blocks of at most 64 KiB.
  // Fails (ERROR_FILE_TOO_LARGE) once more than `limit` bytes came, and with the cause of a read
  // that fails; `sink` has then seen only part of the file.
  Result ReadAll(uint64_t limit, const std::function<void(std::string_view block)>& sink) const;
  // The descriptor, for the extraction.
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
  uint64_t size_ = 0;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Extracts every entry of the 7z archive into `folder`, creating the folder when missing: it and
// what is missing above it are made by the safe walk (safe_path.h), 0755 whatever the umask, and
// a link on its way, or a folder there that another user owns or may write, fails the call
// (ERROR_ACCESS_DENIED). Every folder and file of the archive gets the archive's mode without
// write for the group or others, set on its descriptor whatever the umask.
// Host-path and Windows-path forms open the archive as ArchiveFile::Open does; the forms with an
// ArchiveFile read the file it holds.
Result Extract(const std::filesystem::path& archive, const std::filesystem::path& folder);
Result Extract(const ArchiveFile& archive, const std::filesystem::path& folder);
Result ExtractArchive(std::wstring_view archive, std::wstring_view folder);
Result ExtractArchive(const ArchiveFile& archive, std::wstring_view folder);

enum class Format { k7z, kTar, kZip };

// One entry written by WriteArchive: a file with its bytes, a folder, or a link. Names are taken
// as they are (also unsafe ones, so tests can build hostile archives).
struct Entry {
  enum class Kind { kFile, kDirectory, kSymlink, kHardlink, kFifo };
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
// Options for a 7z written quickly: Deflate at its fastest level, for archives of programs of tens
// of MiB that are made again and again (the demo product, and copies of it).
inline constexpr std::string_view kQuick7zOptions = "7zip:compression=deflate,7zip:compression-level=1";

// One file packed by PackFiles: the host file and its name inside the archive.
struct PackItem {
  std::filesystem::path source;
  std::string name;
};

// Packs regular files into a new .7z archive at the host path `archive`. A source that cannot be
// read fails the whole pack (and the partial archive is removed).
Result PackFiles(const std::filesystem::path& archive, const std::vector<PackItem>& items);

}  // namespace platform::archive
