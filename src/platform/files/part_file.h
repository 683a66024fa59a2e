// The temporary file a writer fills beside its target ("<prefix>" and 12 lower-case hex digits)
// and then renames over it (a download, a shell link, the settings, the restored store UI library,
// the firewall store made private), and the sweep of such files their writers left behind when
// they were killed. IsPartName is the one test of "is this name a part of ours": a sweep takes
// only that exact shape, never another name that merely starts with the prefix (a user's
// ".curl-notes.txt" beside a download).
//
// A part file holds a lock (byte 0, an open-file-description lock, platform/files/byte_lock.h) from
// before it has its name until its writer lets the last descriptor of it go, which the kernel does
// for a killed writer too. So a part that can be locked has no live writer, and the sweep removes
// only such parts: never one a running download (of this process or another) is writing.
//
// Safe form: the folder is opened through platform/files/safe_path.h (refused when another user could
// place names in it without the sticky bit; with OwnFolderOptions, when another user can write it
// at all); a part is made new (O_EXCL, never through a link),
// and the sweep opens each candidate with OpenSafeFileAt (never a link, a FIFO, a device or a file
// of another user) and removes only the entry it locked. The sweep looks at a bounded number of
// entries and removes a bounded number. Any thread; no state kept.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files/safe_path.h"

namespace platform {

struct PartFile {
  std::filesystem::path path;  // the part's name (host path)
  UniqueFd fd;                 // open for writing, at offset 0
  UniqueFd lock;               // the same open file: holds the lock until it is closed
  UniqueFd folder;             // the folder it was made in, as the safe walk opened it
};

// How a writer's folder is opened (safe_path.h): by default the plain safe walk. A writer into a
// folder of the user's own choosing (the desktop of a shell link) takes `OwnFolderOptions`.
// `cause` (when given) receives why the folder was refused ("<path>: <why>"). `mode` is the part's
// mode less the umask from its making on (0666: as the target would have it).
struct PartFolder {
  SafeDirOptions walk;
  std::string* cause = nullptr;
  mode_t mode = 0666;
};

// The hex digits after the prefix of every part's name.
constexpr size_t kPartNameDigits = 12;

// Whether `name` has the exact shape CreatePartFile gives a part of `prefix`: the prefix followed
// by kPartNameDigits lower-case hex digits and nothing else. False for an empty prefix.
bool IsPartName(std::string_view name, std::string_view prefix);

// A folder of root's or the user's that no other user can write: links of theirs on the way are
// followed, a group of the user's own may write it, and one others may write is refused also when
// sticky (another user could have placed a name there).
SafeDirOptions OwnFolderOptions();

// Makes a new, empty, locked part file "<prefix><12 hex digits>" in `folder` (`how.mode` less the
// umask, as the target would have it): made without a name and locked, then linked in. False with
// errno set when it cannot be made.
bool CreatePartFile(const std::filesystem::path& folder, std::string_view prefix, PartFile& part,
                    const PartFolder& how = {});

// Gives the written part `part` the name `target` (a rename in its folder, over what stood there;
// in the folder the part was made in, never through a link). 0 on success; else the errno, and
// the part is removed. The lock goes with `part`.
int LandPartFile(PartFile& part, const std::filesystem::path& target);

// Replaces `target` with `bytes` whole: the stale parts "<prefix>..." beside it are swept, a new
// part is written (its mode set to `mode` when given), closed and landed. 0 on success; else the
// errno, nothing left beside the target and the old target as it was.
int WriteWholeThroughPart(const std::filesystem::path& target, std::string_view prefix, std::string_view bytes,
                          std::optional<mode_t> mode = std::nullopt, const PartFolder& how = {});

// Test hook: called by LandPartFile before the rename, on the caller's thread, with the part's and
// the target's names, so a test can stop a writer at the moment its part is written and not yet
// named. An empty function removes it. Per process.
void SetBeforeLandingObserverForTesting(
    std::function<void(const std::filesystem::path& part, const std::filesystem::path& target)> observer);

// The most entries of the folder one sweep looks at, and the most parts it removes.
constexpr size_t kSweepMaxEntries = 4096;
constexpr size_t kSweepMaxRemoved = 16;

// Removes the parts of `prefix` in `folder` (names IsPartName takes) that no writer holds (within
// the bounds above); returns how many went. Any other name is left alone, also one that starts
// with the prefix. A folder that cannot be opened safely is left alone (0).
size_t SweepStaleParts(const std::filesystem::path& folder, std::string_view prefix,
                       const SafeDirOptions& walk = {});

}  // namespace platform
