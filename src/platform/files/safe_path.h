// The one home for opening places under the platform root that other local users may reach (a
// shared root, its ipc/ folders open to every user, /tmp). Nothing here follows a link another
// user could have made or adopts a place another user made:
// - a walk starts at "/" (or at a folder the caller already holds) and opens one element at a
//   time with openat(O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC); a link there is refused, except one
//   of root's or the user's on the way to the platform root (or anywhere when asked), whose target
//   is then walked the same way;
// - every element is fstat-ed on its descriptor: it must be a real folder (or, at the end, a
//   plain file with one name), owned by an accepted owner (by default root or the effective
//   user), and a folder writable by others only when sticky;
// - what is missing is made with mkdirat / openat(O_CREAT | O_EXCL | O_NOFOLLOW) and its mode
//   set with fchmod on the descriptor, never by path.
// A refusal carries its cause: the path and why ("owned by uid 65534", "a link", "writable by
// others", ...), for the caller's log. Any thread; the calls keep no state.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// A descriptor that is closed with its holder.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Whose places are accepted. The default: root or the effective user.
using OwnerCheck = bool (*)(uid_t uid);
bool IsRootOrSelf(uid_t uid);
// Whether no user but the effective one is in the group `gid`: its members (if any) are that user
// alone and no other user has it as their own group. Reads the user and group databases (bounded).
bool IsOwnGroup(gid_t gid);

// The outcome of opening a place: an open descriptor, or none and why.
struct SafePlace {
  UniqueFd fd;
  std::string cause;     // empty on success; else "<path>: <why>"
  bool created = false;  // this call made the last element
  int error = 0;         // on failure: ENOENT when an element is missing, EACCES when refused, else the
                         // errno of a failure that says nothing of the place (EMFILE, ENOMEM, ...)
  bool ok() const { return fd.valid(); }
};

struct SafeDirOptions {
  bool create = false;          // make missing elements
  mode_t mode = 0700;           // mode of the last element when this call makes it
  mode_t parent_mode = 0700;    // mode of the folders above it that this call makes
  OwnerCheck owner = IsRootOrSelf;
  // The last element must be writable by its owner only: a folder open to others is refused also
  // when sticky (a place where another user may put names of their own, as /tmp).
  bool owner_only = false;
  // For a walk below a folder of the effective user's alone (a private profile): an existing
  // folder of that user that others may write (made by an earlier run under a looser umask) has
  // the write bits of its group and others dropped on its descriptor instead of being refused.
  bool tighten_own = false;
  // A folder of root's or the effective user's that its group may write is taken when that group
  // is the user's own (IsOwnGroup: the default of umask 002 with a private group); a refusal then
  // names the group.
  bool own_group = false;
  // A link on the way that root or the effective user owns, in a folder the walk took (so no one
  // else could have placed it), is followed: its target is walked element by element as the rest.
  // At most 40 links a walk. Without it, only the links on the way to the platform root (Root())
  // are followed so; any other link is refused.
  bool follow_own_links = false;
};

struct SafeFileOptions {
  int access = O_RDWR;           // O_RDONLY, O_WRONLY or O_RDWR
  bool create = false;           // make it when missing (O_CREAT | O_EXCL), mode set by fchmod
  mode_t mode = 0600;
  OwnerCheck owner = IsRootOrSelf;
  // An existing file writable by its group or others is refused too.
  bool owner_only = false;
};

// Opens the folder `path` (made absolute and normal) from "/", element by element; with
// `create`, missing elements are made. A link of root's or the user's on the way to the platform
// root (RootPath) is followed, as are such links anywhere with `follow_own_links`. The descriptor is opened for reading (O_RDONLY), so it
// serves openat, fchmod and listing.
SafePlace OpenSafeDir(const std::filesystem::path& path, const SafeDirOptions& options = {});

// The same below the folder `dir_fd` the caller holds: `relative` is one or more elements (no
// "..", not absolute); `shown` is the held folder's path, for causes.
SafePlace OpenSafeDirAt(int dir_fd, const std::filesystem::path& relative, const std::filesystem::path& shown,
                        const SafeDirOptions& options = {});

// Opens the plain file `name` (one element) in the folder `dir_fd`: never a link, a FIFO, a
// device or a file with more than one name (a hard link). O_NONBLOCK is set on the descriptor.
SafePlace OpenSafeFileAt(int dir_fd, std::string_view name, const std::filesystem::path& shown,
                         const SafeFileOptions& options = {});

// Why the object `st` (a folder when `folder`) is not acceptable, or "" when it is. With
// `owner_only`, one writable by its group or others is not acceptable either (sticky or not).
// With `own_group`, a folder's group write bit counts only when the group is not the user's own.
std::string UnsafeBecause(const struct stat& st, bool folder, OwnerCheck owner = IsRootOrSelf,
                          bool owner_only = false, bool own_group = false);

// Removes the entry `name` of the folder `dir_fd` whatever it is (a link itself, never what it
// leads to; a folder of any depth is not removed). 0 when nothing stands there afterwards, else
// the errno.
int RemoveEntryAt(int dir_fd, std::string_view name);

// ---- Private files -----------------------------------------------------------------------------
// A file no other user can have open (a lock whose holders must all be trusted): opened as
// OpenSafeFileAt does with `create`, for `access`; an existing entry that is not a plain file of
// the effective user alone (another owner, a mode that lets group or others in, a link, a FIFO,
// more than one name) is never used: it is removed and the file made anew with `mode` (bits for
// group and others are dropped). `*replaced` (when given) is why an entry was removed, "" when
// none was. A folder at the name is refused, not removed.
SafePlace OpenPrivateFileAt(int dir_fd, std::string_view name, const std::filesystem::path& shown, int access,
                            mode_t mode = 0600, std::string* replaced = nullptr);

}  // namespace platform
