// The one rule a component archive meets before a step counts it as downloaded or extracts it:
// no larger than the component list's size plus the download's slack (the largest file the
// download step can leave), and with the list's MD5 (hexadecimal text compared ignoring case).
// The download step checks each archive it finds or fetches, the install stage each archive it
// extracts (an install-only run too), so a file another run or another program left is never
// installed unchecked. The file is read through one descriptor (platform::archive::ArchiveFile):
// an extraction of a file that passed reads the bytes that were checked. An archive that fails
// is removed by its caller (Remove), so no later step of this run or of a later run finds it.
//
// The download folder is a place only the running user (or root) may write: it is opened by the
// safe walk (platform/files/safe_path.h) and refused when it, or a folder above it, is a link, owned by
// another user, or open to others' writes (a shared sticky folder such as /tmp too). Archives are
// opened at its descriptor: one that is not a plain file of ours with one name that nobody else
// may write is never read (platform::archive::ArchiveFile::OpenAt) and is removed.
// Any thread; nothing is kept between calls but the count of hash passes (HashPasses).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/data/client_update_info.h"
#include "platform/archive/archive.h"
#include "platform/files/safe_path.h"

namespace archive_check {

// The MD5 text of a file that was not read (it could not be opened or is too large).
inline constexpr std::string_view kNoMd5 = "null";

struct Verdict {
  bool matches = false;
  std::string local_md5;  // the file's MD5 (upper case), or kNoMd5
  std::string cause;      // when it does not match: why, for the log
  // Nothing stands at the path (ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND), else 0.
  uint32_t missing = 0;
};

// The largest archive the download of `component` may leave: its listed size plus the slack the
// downloader allows (saturating).
uint64_t LargestArchiveSize(const data::Component& component);

// Whether two MD5 texts name the same digest (case is ignored).
bool SameMd5(std::string_view a, std::string_view b);

// Checks an opened archive against its component.
Verdict Check(const platform::archive::ArchiveFile& file, const data::Component& component);
// Opens the archive at the Windows path `path` into `file` and checks it. A file that cannot be
// opened (none, a link, not a regular file, unreadable) does not match.
Verdict OpenAndCheck(std::wstring_view path, const data::Component& component, platform::archive::ArchiveFile& file);
// The same when the file is not needed afterwards.
Verdict CheckPath(std::wstring_view path, const data::Component& component);

// Removes what stands at the Windows path `path` (a link itself, never what it leads to). True
// when nothing is left there; else `why` names the cause.
bool Remove(std::wstring_view path, std::string* why);

// The download folder `dir` (a Windows path) opened by the safe walk, made when missing with
// `create` (0755, folders above it too). Refused (cause set, error EACCES) when another user owns
// or may write it; error ENOENT when it is missing and not made.
platform::SafePlace OpenDownloadFolder(std::wstring_view dir, bool create);
// The archive's file name in the download folder: "<component name>.7z".
std::string ArchiveName(const data::Component& component);
// Opens the archive `name` at the download folder `dir_fd` (`shown`: its host path) into `file`
// and checks it. `refused` is set when something stands there that is not taken (a link, a FIFO,
// another user's file, one others may write or with two names).
Verdict OpenAndCheckAt(int dir_fd, const std::string& name, const std::filesystem::path& shown,
                       const data::Component& component, platform::archive::ArchiveFile& file, bool* refused = nullptr);
// Removes whatever stands at `name` in the folder `dir_fd` (never following it). True when nothing
// is left there; else `why` names the cause.
bool RemoveAt(int dir_fd, const std::string& name, std::string* why);

// How many times an archive's bytes were read for their MD5 in this process.
uint64_t HashPasses();

}  // namespace archive_check
