// The one rule a component archive meets before a step counts it as downloaded or extracts it:
// no larger than the component list's size plus the download's slack (the largest file the
// download step can leave), and with the list's MD5 (hexadecimal text compared ignoring case).
// The download step checks each archive it finds or fetches, the install stage each archive it
// extracts (an install-only run too), so a file another run or another program left is never
// installed unchecked. The file is read through one descriptor (platform::archive::ArchiveFile):
// an extraction of a file that passed reads the bytes that were checked. An archive that fails
// is removed by its caller (Remove), so no later step of this run or of a later run finds it.
// Any thread; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/data/client_update_info.h"
#include "platform/archive.h"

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

}  // namespace archive_check
