#include "platform/ipc/ipc_channel.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bitset>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <algorithm>

#include <fmt/format.h>

#include "platform/base/fd_io.h"
#include "platform/process/logon.h"
#include "platform/process/process.h"
#include "platform/files/byte_lock.h"
#include "platform/files/root.h"
#include "platform/base/text.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

constexpr char kLargeMagic[8] = {'Q', 'V', 'I', 'P', 'C', 'M', 'F', 'D'};
constexpr size_t kLargeHeader = sizeof(kLargeMagic) + sizeof(uint64_t);
constexpr int kMaxFdsPerMessage = 4;
constexpr int kSocketBuffer = 1024 * 1024;
constexpr std::string_view kSockPrefix = "r";
constexpr std::string_view kSockSuffix = ".sock";

// The address of `entry` in the folder open as `dir_fd`, reached through /proc/self/fd: the very
// folder that was checked, whatever its path names meanwhile (and sun_path holds only 108 bytes).
bool MakeAddress(int dir_fd, const std::string& entry, sockaddr_un* addr, socklen_t* len) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  const std::string path = fmt::format("/proc/self/fd/{}/{}", dir_fd, entry);
  if (path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

uint64_t RandomU64() {
  uint64_t v = 0;
  if (::getrandom(&v, sizeof(v), GRND_NONBLOCK) != sizeof(v)) {
    static std::atomic<uint64_t> counter{0};
    v = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (counter.fetch_add(1) << 48);
  }
  return v;
}

int64_t RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : left.count();
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A sealed in-memory file with the message, shared by every receiver of one send.
int MakeMemfd(const void* data, size_t size) {
  int fd = ::memfd_create("quorvas-ipc", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (WriteAll(fd, data, size).bytes < size) {
    ::close(fd);
    return -1;
  }
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string IpcLocalSession() { return LogonSession(); }

namespace {

std::string ScopeName(bool global) { return global ? std::string("global") : "local-" + LogonSession(); }

// The folder of `uid`'s own beside the shared scope folder.
std::string OwnScopeName(bool global, uid_t uid) { return fmt::format("{}.u{}", ScopeName(global), uid); }

bool IsSelf(uid_t uid) { return uid == ::geteuid(); }

// Root, this user and the logon user, once each: the users whose receivers a sender reaches.
std::vector<uid_t> TrustedUids() {
  std::vector<uid_t> uids{0, ::geteuid(), LogonUid()};
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

}  // namespace

namespace {

// Whether a failed open of a scope folder says the name holds something other than root's own
// folder (another user's object, a link, a file), as opposed to a failure of the look itself.
bool NotRootsOwn(int error) { return error == EACCES || error == ELOOP || error == ENOTDIR || error == ENOENT; }

// Whether `st` is a folder this (root) process could have made as its own scope folder.
bool OwnScopeFolder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Gets rid of what another user had put where root's folder now stands, moved to `aside` by the
// exchange: a file, link or empty folder is removed (unlinkat never follows a link); a folder
// with something in it is kept under one fixed name beside it, so nothing piles up.
std::string DisposeOfPlanted(int ipc_fd, const fs::path& ipc_path, const std::string& name, const std::string& aside) {
  struct stat st {};
  if (::fstatat(ipc_fd, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "it was gone before it could be removed";
  if (::unlinkat(ipc_fd, aside.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0) return "it was removed";
  const std::string kept = name + ".planted";
  if (::renameat2(ipc_fd, aside.c_str(), ipc_fd, kept.c_str(), RENAME_NOREPLACE) == 0) {
    return fmt::format("it was moved aside to {}", (ipc_path / kept).string());
  }
  return fmt::format("it was moved aside to {}", (ipc_path / aside).string());
}

// Root's own scope folder `name` in the sticky ipc/ folder (`ipc_fd`), in place whatever another
// user does to that name meanwhile. Another user may make the name first and make it again the
// moment it is free, so root never frees it: its folder is made complete under a name nobody can
// guess and put in place by one rename, RENAME_NOREPLACE where the name is free, RENAME_EXCHANGE
// over another user's object (which then stands at the unguessable name and is removed). Once in
// place, nobody but root can move it (sticky folder). `*note` says what was replaced.
SafePlace PlaceRootScope(int ipc_fd, const fs::path& ipc_path, const std::string& name, const SafeDirOptions& options,
                         std::string* note) {
  // Each try that another process makes useless moves the name from one state to another; a
  // loser of many in a row would need an adversary that flips it between two system calls.
  constexpr int kTries = 64;
  SafeDirOptions look = options;
  look.create = false;
  std::string fresh;  // the folder made for the name, while it stands beside it
  UniqueFd fresh_fd;
  struct stat fresh_st {};
  auto drop_fresh = [&] {
    if (!fresh.empty()) ::unlinkat(ipc_fd, fresh.c_str(), AT_REMOVEDIR);
  };
  SafePlace mine;
  bool placed_here = false;  // a folder of this call was put in place
  int err = 0;  // of the rename that failed, when one did
  for (int attempt = 0; attempt < kTries; ++attempt) {
    mine = OpenSafeDirAt(ipc_fd, name, ipc_path, look);
    if (mine.ok() || !NotRootsOwn(mine.error)) {
      drop_fresh();
      if (mine.ok()) mine.created = placed_here;
      return mine;
    }
    if (fresh.empty()) {
      const std::string candidate = fmt::format(".{}.new-{:016x}", name, RandomU64());
      if (::mkdirat(ipc_fd, candidate.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;
        mine = SafePlace{};
        mine.cause = fmt::format("{}: {}", (ipc_path / candidate).string(), std::strerror(errno));
        mine.error = errno;
        return mine;
      }
      fresh = candidate;
      fresh_fd.reset(::openat(ipc_fd, fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fresh_fd.valid() || ::fstat(fresh_fd.get(), &fresh_st) != 0 || !S_ISDIR(fresh_st.st_mode) ||
          ::fchmod(fresh_fd.get(), options.mode) != 0) {
        const int err = errno;
        drop_fresh();
        mine = SafePlace{};
        mine.cause = fmt::format("{}: {}", (ipc_path / fresh).string(), std::strerror(err));
        mine.error = err;
        return mine;
      }
    }
    if (::renameat2(ipc_fd, fresh.c_str(), ipc_fd, name.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EEXIST) {
        err = errno;
        break;
      }
      if (mine.error == ENOENT) continue;  // made meanwhile, maybe by root: look at it again
      // Another user's object stands there: swap it out in one step, the name never free.
      if (::renameat2(ipc_fd, fresh.c_str(), ipc_fd, name.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno == ENOENT) continue;  // removed meanwhile
        err = errno;
        break;
      }
      struct stat out {};
      if (::fstatat(ipc_fd, fresh.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 && OwnScopeFolder(out)) {
        // Another root process put its folder in place since the look: it stays.
        ::renameat2(ipc_fd, fresh.c_str(), ipc_fd, name.c_str(), RENAME_EXCHANGE);
        continue;
      }
      *note = fmt::format("{}; replaced by root's own folder, {}", mine.cause, DisposeOfPlanted(ipc_fd, ipc_path, name, fresh));
    }
    // In place: what is handed out is what the name holds now, opened by it (another root process
    // may have swapped its own folder back in meanwhile), never the descriptor of the fresh one.
    fresh.clear();
    fresh_fd.reset();
    placed_here = true;
    mine = OpenSafeDirAt(ipc_fd, name, ipc_path, look);
    if (mine.ok()) {
      mine.created = true;
      return mine;
    }
    if (!NotRootsOwn(mine.error)) return mine;
  }
  drop_fresh();
  SafePlace failed;
  failed.error = err != 0 ? err : mine.error;
  failed.cause = err != 0 ? fmt::format("{}: cannot be put in place: {}", (ipc_path / name).string(), std::strerror(err))
                          : fmt::format("{}; not replaced after {} tries", mine.cause, kTries);
  return failed;
}

}  // namespace

fs::path IpcScopeDir(bool global) { return RootPath() / "ipc" / ScopeName(global); }

IpcScopePlace OpenIpcScope(bool global, bool create, bool own) {
  IpcScopePlace out;
  const fs::path ipc_path = RootPath() / "ipc";
  if (create) Root();  // a fresh root is made first, private to its user
  // Like the object namespace: every user may add here, nobody may remove what others made.
  SafeDirOptions shared_options;
  shared_options.create = create;
  shared_options.mode = 01777;
  SafePlace ipc = OpenSafeDir(ipc_path, shared_options);
  if (!ipc.ok()) {
    out.note = ipc.cause;
    out.error = ipc.error;
    return out;
  }
  if (!own) {
    SafePlace shared = OpenSafeDirAt(ipc.fd.get(), ScopeName(global), ipc_path, shared_options);
    if (shared.ok() || shared.error == ENOENT) {
      out.fd = std::move(shared.fd);
      out.path = ipc_path / ScopeName(global);
      out.note = shared.cause;
      out.error = shared.error;
      return out;
    }
    out.note = shared.cause;  // held by another user, or a link: not used
  }
  SafeDirOptions own_options;
  own_options.create = create;
  own_options.mode = 0755;
  own_options.owner = IsSelf;
  const std::string name = OwnScopeName(global, ::geteuid());
  std::string taken_back;
  SafePlace mine = create && ::geteuid() == 0 ? PlaceRootScope(ipc.fd.get(), ipc_path, name, own_options, &taken_back)
                                              : OpenSafeDirAt(ipc.fd.get(), name, ipc_path, own_options);
  if (!taken_back.empty()) out.note = out.note.empty() ? taken_back : fmt::format("{}; {}", out.note, taken_back);
  if (!mine.ok()) {
    out.note = out.note.empty() ? mine.cause : fmt::format("{}; {}", out.note, mine.cause);
    out.error = mine.error;
    return out;
  }
  out.fd = std::move(mine.fd);
  out.path = ipc_path / name;
  out.own = true;
  if (!out.note.empty()) out.note += fmt::format("; using {} instead", out.path.string());
  return out;
}

bool EnsureIpcScopeDir(bool global) { return OpenIpcScope(global, true).fd.valid(); }

std::vector<uid_t> IpcTrustedUids() { return TrustedUids(); }

IpcScopePlace OpenIpcUserScope(bool global, uid_t uid) {
  IpcScopePlace out;
  const fs::path ipc_path = RootPath() / "ipc";
  SafeDirOptions options;
  options.mode = 01777;
  SafePlace ipc = OpenSafeDir(ipc_path, options);
  if (!ipc.ok()) {
    out.note = ipc.cause;
    out.error = ipc.error;
    return out;
  }
  const std::string name = OwnScopeName(global, uid);
  options.owner = IsTrustedPeerUid;
  SafePlace place = OpenSafeDirAt(ipc.fd.get(), name, ipc_path, options);
  struct stat st {};
  if (place.ok() && (::fstat(place.fd.get(), &st) != 0 || st.st_uid != uid || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    place.fd.reset();
    place.error = EACCES;
    place.cause = fmt::format("{}: not a folder of uid {} that only it may write", (ipc_path / name).string(), uid);
  }
  out.fd = std::move(place.fd);
  out.path = ipc_path / name;
  out.note = place.cause;
  out.error = place.error;
  out.own = true;
  return out;
}

bool IsValidIpcChannelName(std::string_view name) {
  if (name.empty() || name.size() > kMaxIpcChannelNameSize || name.front() == '.') return false;
  for (unsigned char c : name) {
    if (!IsIpcChannelNameByte(c)) return false;
  }
  return true;
}

// One folder a sender looks in for the receivers of a channel: the shared channel folder, or the
// channel folder in the own scope folder of one trusted user (`owner`), which both must belong to.
struct ChannelTarget {
  fs::path ipc;       // <root>/ipc
  std::string scope;  // a folder in it
  std::string name;   // the channel folder in that
  bool has_owner = false;
  uid_t owner = 0;
};

namespace {

// Receivers bind at fixed names, "r<slot>.sock" for a slot below kReceiverSlots, so a sender finds
// them by trying these names: it never lists a channel folder, and whatever else other users put
// there costs it nothing.
std::string SlotName(size_t slot) { return fmt::format("{}{}{}", kSockPrefix, slot, kSockSuffix); }

// The slot an entry name stands for, or -1.
int SlotOf(std::string_view name) {
  if (name.size() <= kSockPrefix.size() + kSockSuffix.size() || name.size() > kSockPrefix.size() + 3 + kSockSuffix.size() ||
      name.substr(0, kSockPrefix.size()) != kSockPrefix || name.substr(name.size() - kSockSuffix.size()) != kSockSuffix) {
    return -1;
  }
  const std::string_view digits = name.substr(kSockPrefix.size(), name.size() - kSockPrefix.size() - kSockSuffix.size());
  if (digits.size() > 1 && digits.front() == '0') return -1;
  size_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  return value < IpcChannel::kReceiverSlots ? static_cast<int>(value) : -1;
}

std::vector<ChannelTarget> ChannelTargets(std::string_view name, bool global) {
  const fs::path ipc_path = RootPath() / "ipc";
  std::vector<ChannelTarget> out;
  out.push_back(ChannelTarget{ipc_path, ScopeName(global), std::string(name)});
  for (uid_t uid : TrustedUids()) {
    out.push_back(ChannelTarget{ipc_path, OwnScopeName(global, uid), std::string(name), true, uid});
  }
  return out;
}

// Whether a folder may hold receivers we send to.
bool TrustedFolder(const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || !IsTrustedPeerUid(st.st_uid)) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

bool TrustedSocket(int dir_fd, const std::string& entry, struct stat* st) {
  return ::fstatat(dir_fd, entry.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st->st_mode) &&
         IsTrustedPeerUid(st->st_uid);
}

// How long a retire waits for the folder's retire lock. Its holders keep it for a few calls that
// never block, so only a process that holds it on purpose (any user who can read the folder can)
// makes a retire wait this long; the dead socket then stays for a later retire.
constexpr std::chrono::milliseconds kRetireLockWait{200};

std::atomic<void (*)(IpcRetireStep, const char*)> g_retire_hook{nullptr};

void RetireStepReached(IpcRetireStep step, const std::string& entry) {
  if (auto hook = g_retire_hook.load()) hook(step, entry.c_str());
}

// Whether nobody answers on the trusted socket file `entry` (the look is cheap and takes no lock).
bool StaleSocket(int dir_fd, const std::string& entry) {
  struct stat st {};
  sockaddr_un addr;
  socklen_t len = 0;
  if (!TrustedSocket(dir_fd, entry, &st) || !MakeAddress(dir_fd, entry, &addr, &len)) return false;
  UniqueFd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  return probe.valid() && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 && errno == ECONNREFUSED;
}

// Under the folder's retire lock: removes `entry` when it is a trusted socket nobody answers on.
// The file is held open (O_PATH) from the look to the removal, so its inode cannot be freed and its
// number handed to a new socket meanwhile: the probe connects to that very inode (through
// /proc/self/fd), and the name is removed only while it still holds it. Nobody else changes the
// name meanwhile: retirers hold the lock, a bind never takes a name that holds a file, and a
// receiver removes only its own live socket.
void RemoveIfDead(int dir_fd, const std::string& entry) {
  UniqueFd pin(::openat(dir_fd, entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat held {};
  if (!pin.valid() || ::fstat(pin.get(), &held) != 0 || !S_ISSOCK(held.st_mode) || !IsTrustedPeerUid(held.st_uid)) {
    return;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = fmt::format("/proc/self/fd/{}", pin.get());
  if (path.size() >= sizeof(addr.sun_path)) return;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  UniqueFd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid() || ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 || errno != ECONNREFUSED) {
    return;  // its receiver answers (or the probe failed): it stays
  }
  struct stat named {};
  if (::fstatat(dir_fd, entry.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != held.st_dev ||
      named.st_ino != held.st_ino) {
    return;
  }
  RetireStepReached(IpcRetireStep::kFoundDead, entry);
  if (::unlinkat(dir_fd, entry.c_str(), 0) == 0) RetireStepReached(IpcRetireStep::kRemoved, entry);
}

// Removes the socket file `entry` of a receiver that is gone. Nothing is moved or renamed: the
// removal happens under an exclusive lock on the folder (a descriptor of this call's own, so two
// threads of one process exclude each other too) and only while `entry` still holds the dead
// socket (RemoveIfDead). A process killed at any step leaves the dead socket at its name, for the
// next retire, or nothing; its lock goes with it.
void RetireSocket(int dir_fd, const std::string& entry) {
  if (!StaleSocket(dir_fd, entry)) return;
  UniqueFd lock(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock.valid() || !LockWholeWithin(lock.get(), kRetireLockWait)) {
    RetireStepReached(IpcRetireStep::kLockBusy, entry);
    return;
  }
  RemoveIfDead(dir_fd, entry);
}

// Where older builds moved a dead receiver's socket of the slot `entry` before its removal; a
// process killed between the two left it there, so a bind removes it once nobody answers on it (a
// live socket an older build moved there is kept).
std::string OlderRetiredName(const std::string& entry) { return "." + entry + ".gone"; }

// Binds `sock_fd` at the first free slot of the folder `dir_fd`, taking over the slots of receivers
// that are gone; the slot's name, or "" when every slot is held.
std::string BindSlot(int sock_fd, int dir_fd) {
  for (size_t slot = 0; slot < IpcChannel::kReceiverSlots; ++slot) {
    const std::string entry = SlotName(slot);
    RetireSocket(dir_fd, OlderRetiredName(entry));
    sockaddr_un addr;
    socklen_t len = 0;
    if (!MakeAddress(dir_fd, entry, &addr, &len)) return "";
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (::bind(sock_fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return entry;
      if (errno != EADDRINUSE || attempt > 0) break;
      RetireSocket(dir_fd, entry);
    }
  }
  return "";
}

// Why the own scope folders of the trusted users beside the shared one are not used by senders,
// when one of them is something another user placed (a link, a file, another user's folder).
std::string RefusedOwnScopes(bool global) {
  const fs::path ipc_path = RootPath() / "ipc";
  SafeDirOptions options;
  options.owner = IsTrustedPeerUid;
  SafePlace ipc = OpenSafeDir(ipc_path, options);
  if (!ipc.ok()) return "";
  std::string out;
  for (uid_t uid : TrustedUids()) {
    const std::string name = OwnScopeName(global, uid);
    struct stat st {};
    if (::fstatat(ipc.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string why = UnsafeBecause(st, true, IsTrustedPeerUid);
    if (why.empty() && st.st_uid != uid) why = fmt::format("owned by uid {}", st.st_uid);
    if (why.empty()) continue;
    if (!out.empty()) out += "; ";
    out += fmt::format("{}: {}; not used", (ipc_path / name).string(), why);
  }
  return out;
}

}  // namespace

fs::path IpcChannel::ChannelDir(std::string_view name, bool global) {
  return IpcScopeDir(global) / std::string(name);
}

size_t IpcChannel::CountReceivers(std::string_view name, bool global) {
  if (!IsValidIpcChannelName(name)) return 0;
  size_t count = 0;
  for (const ChannelTarget& target : ChannelTargets(name, global)) {
    SafeDirOptions options;
    options.owner = IsTrustedPeerUid;
    SafePlace dir = OpenSafeDir(target.ipc / target.scope / target.name, options);
    if (!dir.ok()) continue;
    for (size_t slot = 0; slot < kReceiverSlots; ++slot) {
      struct stat st {};
      if (::fstatat(dir.fd.get(), SlotName(slot).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode)) {
        ++count;
      }
    }
  }
  return count;
}

IpcChannel::IpcChannel(std::string_view name, bool global)
    : name_(name), global_(global), valid_(IsValidIpcChannelName(name)) {}

IpcChannel::~IpcChannel() {
  Disconnect();
  CloseFd(wake_fd_);
}

bool IpcChannel::ConnectSender() {
  sender_ = valid_;
  return sender_;
}

bool IpcChannel::ConnectReceiver() {
  // The wake-up descriptor exists for every object that was meant to receive, connected or not,
  // so its receives wait without spinning and Interrupt reaches them.
  if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!valid_ || sock_fd_ >= 0) return sock_fd_ >= 0;
  place_note_.clear();
  UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) {
    place_note_ = fmt::format("no socket: {}", std::strerror(errno));
    return false;
  }
  IpcScopePlace scope = OpenIpcScope(global_, true);
  if (!scope.fd.valid()) {
    place_note_ = scope.note;
    return false;
  }
  std::string note = scope.note;
  SafeDirOptions options;
  options.create = true;
  options.mode = scope.own ? 0755 : 01777;
  SafePlace dir = OpenSafeDirAt(scope.fd.get(), name_, scope.path, options);
  std::string entry = dir.ok() ? BindSlot(sock.get(), dir.fd.get()) : "";
  if (dir.ok() && entry.empty()) {
    dir = SafePlace();
    dir.cause = fmt::format("{}: every receiver name (r0.sock to r{}.sock) is taken", (scope.path / name_).string(),
                            kReceiverSlots - 1);
    dir.error = EADDRINUSE;
  }
  if (!dir.ok() && dir.error != ENOENT && !scope.own) {
    // The shared channel folder is held by another user (or is a link, or its names are): never
    // bind there.
    IpcScopePlace own = OpenIpcScope(global_, true, true);
    if (!own.fd.valid()) {
      place_note_ = fmt::format("{}; {}", dir.cause, own.note);
      return false;
    }
    options.mode = 0755;
    SafePlace mine = OpenSafeDirAt(own.fd.get(), name_, own.path, options);
    entry = mine.ok() ? BindSlot(sock.get(), mine.fd.get()) : "";
    note = fmt::format("{}; receiving in {} instead", dir.cause, (own.path / name_).string());
    if (mine.ok() && entry.empty()) {
      mine = SafePlace();
      mine.cause = fmt::format("{}: every receiver name is taken", (own.path / name_).string());
    }
    scope = std::move(own);
    dir = std::move(mine);
  }
  if (!dir.ok()) {
    place_note_ = note.empty() ? dir.cause : fmt::format("{}; {}", note, dir.cause);
    return false;
  }
  // Every user may reach the socket, so an elevated process and its logon user's processes meet;
  // the credential check of every datagram decides what is taken. The folder is root's or ours
  // and sticky (or not writable by others), so the entry is still ours.
  ::fchmodat(dir.fd.get(), entry.c_str(), 0666, 0);
  int on = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  int size = kSocketBuffer;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  struct stat st {};
  if (::fstat(dir.fd.get(), &st) == 0) {
    dir_dev_ = st.st_dev;
    dir_ino_ = st.st_ino;
  }
  // An own scope folder of a trusted user that another user placed first is passed over by every
  // sender: said here, where the caller logs.
  if (const std::string refused = RefusedOwnScopes(global_); !refused.empty()) {
    note = note.empty() ? refused : fmt::format("{}; {}", note, refused);
  }
  place_note_ = note;
  dir_fd_ = dir.fd.release();
  scope_fd_ = scope.fd.release();
  sock_fd_ = sock.release();
  sock_name_ = entry;
  buffer_.resize(kInlineLimit + 1);
  return true;
}

void IpcChannel::Disconnect() {
  if (sock_fd_ >= 0 && dir_fd_ >= 0 && !sock_name_.empty()) ::unlinkat(dir_fd_, sock_name_.c_str(), 0);
  sock_name_.clear();
  CloseFd(sock_fd_);
  CloseFd(dir_fd_);
  CloseFd(scope_fd_);
  sender_ = false;
}

void IpcChannel::DisconnectAndRemoveFolder() {
  const bool was_receiver = sock_fd_ >= 0;
  const int scope_fd = was_receiver ? ::fcntl(scope_fd_, F_DUPFD_CLOEXEC, 0) : -1;
  Disconnect();
  if (scope_fd >= 0) {
    ::unlinkat(scope_fd, name_.c_str(), AT_REMOVEDIR);  // only when empty: other receivers keep it
    ::close(scope_fd);
  }
}

void SetIpcRetireHookForTest(void (*hook)(IpcRetireStep step, const char* entry)) { g_retire_hook.store(hook); }

void IpcChannel::Interrupt() {
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
  }
}

namespace {

// Senders keep, per process, each channel folder they found held open (checked once, element by
// element from "/") and a connected socket for each receiver slot in it, so a send costs one
// non-blocking read of an inotify descriptor and one sendmsg per receiver: no walk, no stat, no
// listing. Inotify tells what changed:
// - a watch on each held channel folder marks a slot to be tried again when an entry of that name
//   comes, goes or changes; entries of other names are passed over, so nothing others add there
//   costs a send more than reading its event; a change of the folder itself (owner, mode, removed,
//   moved) has it opened and checked again;
// - a folder that is missing (or not trusted) is watched in the folder above it, for that one
//   name; only a change of that name has it looked for again.
// The watches are set on the held descriptors (/proc/self/fd), so they watch the very folders
// that were checked. Events are read in a bounded number of reads per send; a flood beyond that
// (or a lost event) starts the cache over. Without inotify every send looks again.
//
// Who receives is checked when a receiver is first connected: the channel folder must be owned by
// a trusted user (root, ours or the logon user, see platform/process/logon.h) and writable by others only
// when sticky, and the socket file must be a socket owned by a trusted user. The check is repeated
// after connect, so a file swapped in between is not used either.
constexpr size_t kMaxCachedChannels = 256;
constexpr int kMaxEventReads = 16;
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ATTRIB | IN_ONLYDIR;

struct SharedFd {
  explicit SharedFd(int f, ino_t i = 0) : fd(f), ino(i) {}
  ~SharedFd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
  ino_t ino;  // of the socket file a connected socket was connected to
};

// One folder a channel's receivers may be in.
struct Folder {
  ChannelTarget target;
  bool checked = false;  // false: open and check it again at the next send
  std::shared_ptr<SharedFd> fd;  // the channel folder, when present and trusted
  dev_t dev = 0;
  ino_t ino = 0;
  int dir_wd = -1;           // the watch on the held channel folder: its slots and itself
  int up_wd = -1;            // the watch on the folder above, for the name `up_name` in it: the
  std::string up_name;       // channel folder, or the first folder that is missing or refused
  std::bitset<IpcChannel::kReceiverSlots> stale;  // slots to try again
  std::array<std::shared_ptr<SharedFd>, IpcChannel::kReceiverSlots> sockets;
};

struct Channel {
  std::vector<std::unique_ptr<Folder>> folders;
};

struct SendCache {
  std::mutex mutex;
  pid_t pid = 0;  // the process that made the inotify descriptor (a forked child makes its own)
  int inotify_fd = -1;
  std::map<std::string, Channel> channels;     // by the shared channel folder's path
  // watch descriptor -> the folders it tells about (true: for a name in it)
  std::map<int, std::vector<std::pair<Folder*, bool>>> watched;
};

SendCache& Cache() {
  static SendCache* cache = new SendCache();  // never destroyed: senders may run during exit
  return *cache;
}

// Starts over with nothing known and a fresh inotify descriptor. Under the lock.
void ResetCache(SendCache& cache) {
  if (cache.inotify_fd >= 0 && cache.pid == static_cast<pid_t>(CurrentProcessId())) ::close(cache.inotify_fd);
  cache.channels.clear();
  cache.watched.clear();
  cache.pid = static_cast<pid_t>(CurrentProcessId());
  cache.inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

void Unwatch(SendCache& cache, Folder& f) {
  for (const bool up : {false, true}) {
    int& wd = up ? f.up_wd : f.dir_wd;
    if (wd < 0) continue;
    auto w = cache.watched.find(wd);
    if (w != cache.watched.end()) {
      std::erase(w->second, std::make_pair(&f, up));
      if (w->second.empty()) {
        ::inotify_rm_watch(cache.inotify_fd, wd);  // its IN_IGNORED finds nothing left
        cache.watched.erase(w);
      }
    }
    wd = -1;
  }
  f.up_name.clear();
}

// Watches the folder held as `dir_fd` for `f`: the name `child` in it, or (empty `child`) the
// held channel folder itself and its slots. False without inotify.
bool Watch(SendCache& cache, Folder& f, int dir_fd, const std::string& child) {
  if (cache.inotify_fd < 0) return false;
  const int wd = ::inotify_add_watch(cache.inotify_fd, fmt::format("/proc/self/fd/{}", dir_fd).c_str(), kWatchMask);
  if (wd < 0) return false;
  const bool up = !child.empty();
  cache.watched[wd].emplace_back(&f, up);
  (up ? f.up_wd : f.dir_wd) = wd;
  if (up) f.up_name = child;
  return true;
}

// Opens and checks a folder of a channel anew (under the lock): every folder from "/" must be a
// trusted peer's (platform/process/logon.h), and an own scope folder and its channel folder must be its
// owner's. Every slot is tried again.
void Resolve(SendCache& cache, Folder& f) {
  Unwatch(cache, f);
  f.fd.reset();
  f.sockets = {};
  f.stale.set();
  f.checked = false;
  const ChannelTarget& t = f.target;
  SafeDirOptions options;
  options.owner = IsTrustedPeerUid;
  SafePlace ipc = OpenSafeDir(t.ipc, options);
  if (!ipc.ok()) return;  // looked for again at every send: no channel of this root is reached
  SafePlace scope = OpenSafeDirAt(ipc.fd.get(), t.scope, t.ipc, options);
  struct stat st {};
  if (!scope.ok() || ::fstat(scope.fd.get(), &st) != 0 || (t.has_owner && st.st_uid != t.owner)) {
    f.checked = Watch(cache, f, ipc.fd.get(), t.scope);
    return;
  }
  SafePlace channel = OpenSafeDirAt(scope.fd.get(), t.name, t.ipc / t.scope, options);
  if (!channel.ok() || ::fstat(channel.fd.get(), &st) != 0 || !TrustedFolder(st) ||
      (t.has_owner && st.st_uid != t.owner)) {
    f.checked = Watch(cache, f, scope.fd.get(), t.name);
    return;
  }
  // The folder above tells when the channel folder is removed or moved: a held folder that is
  // removed tells nothing itself while it is held.
  const bool watched = Watch(cache, f, scope.fd.get(), t.name) && Watch(cache, f, channel.fd.get(), "");
  // Looked at again now the watch is set, so a change in between is not missed.
  struct stat again {};
  if (::fstat(channel.fd.get(), &again) != 0 || again.st_uid != st.st_uid || again.st_mode != st.st_mode) return;
  f.checked = watched;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.fd = std::make_shared<SharedFd>(channel.fd.release());
}

// Reads what changed (under the lock), at most kMaxEventReads reads; beyond that the cache starts
// over.
void DrainEvents(SendCache& cache) {
  if (cache.pid != static_cast<pid_t>(CurrentProcessId())) {
    // After fork the descriptor (if any) is the parent's: the child starts over with its own.
    cache.inotify_fd = -1;
    ResetCache(cache);
  }
  if (cache.inotify_fd < 0) {
    for (auto& [key, ch] : cache.channels) {
      for (auto& f : ch.folders) f->checked = false;
    }
    return;
  }
  alignas(inotify_event) char buf[8192];
  for (int reads = 0;; ++reads) {
    if (reads == kMaxEventReads) {
      ResetCache(cache);
      return;
    }
    const ssize_t n = RetryOnEintr([&] { return ::read(cache.inotify_fd, buf, sizeof(buf)); });
    if (n <= 0) return;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (off > n) break;
      if (ev->mask & IN_Q_OVERFLOW) {
        for (auto& [key, ch] : cache.channels) {
          for (auto& f : ch.folders) f->checked = false;
        }
        continue;
      }
      auto w = cache.watched.find(ev->wd);
      if (w == cache.watched.end()) continue;
      if (ev->mask & IN_IGNORED) {
        for (auto [f, up] : w->second) {
          f->checked = false;
          (up ? f->up_wd : f->dir_wd) = -1;
        }
        cache.watched.erase(w);
        continue;
      }
      const std::string_view name(ev->name, ev->len ? ::strnlen(ev->name, ev->len) : 0);
      for (auto [f, up] : w->second) {
        if (up) {
          if (name.empty() || name == f->up_name) f->checked = false;
        } else if (name.empty()) {
          f->checked = false;  // the channel folder itself changed
        } else if (const int slot = SlotOf(name); slot >= 0) {
          f->stale.set(static_cast<size_t>(slot));
        }
      }
    }
  }
}

// A socket connected to one receiver; nullptr when the receiver is gone (a stale socket file is
// removed), cannot be reached, or is not trusted.
std::shared_ptr<SharedFd> ConnectTo(int dir_fd, const std::string& entry) {
  struct stat before {};
  if (!TrustedSocket(dir_fd, entry, &before)) return nullptr;
  sockaddr_un addr;
  socklen_t len = 0;
  if (!MakeAddress(dir_fd, entry, &addr, &len)) return nullptr;
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return nullptr;
  int bufsize = kSocketBuffer;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof(bufsize));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (errno == ECONNREFUSED) RetireSocket(dir_fd, entry);  // its receiver is gone
    return nullptr;
  }
  struct stat after {};
  if (!TrustedSocket(dir_fd, entry, &after) || after.st_ino != before.st_ino || after.st_dev != before.st_dev) {
    return nullptr;
  }
  return std::make_shared<SharedFd>(fd.release(), before.st_ino);
}

// One receiver a send goes to.
struct Delivery {
  std::string key;  // the channel in the cache
  size_t folder = 0;
  size_t slot = 0;
  std::shared_ptr<SharedFd> dir;
  std::shared_ptr<SharedFd> sock;
  dev_t dev = 0;
  ino_t ino = 0;
};

// The receivers of a channel with a connected socket each.
std::vector<Delivery> Receivers(std::string_view name, bool global) {
  std::vector<Delivery> out;
  std::string key = (IpcScopeDir(global) / std::string(name)).string();
  SendCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  DrainEvents(cache);
  auto found = cache.channels.find(key);
  if (found == cache.channels.end()) {
    if (cache.channels.size() >= kMaxCachedChannels) ResetCache(cache);
    Channel ch;
    for (ChannelTarget& t : ChannelTargets(name, global)) {
      ch.folders.push_back(std::make_unique<Folder>());
      ch.folders.back()->target = std::move(t);
    }
    found = cache.channels.emplace(key, std::move(ch)).first;
  }
  for (size_t i = 0; i < found->second.folders.size(); ++i) {
    Folder& f = *found->second.folders[i];
    if (!f.checked) Resolve(cache, f);
    if (!f.fd) continue;
    for (size_t slot = 0; slot < IpcChannel::kReceiverSlots; ++slot) {
      if (f.stale.test(slot)) {
        f.sockets[slot] = ConnectTo(f.fd->fd, SlotName(slot));
        f.stale.reset(slot);
      }
      if (f.sockets[slot]) out.push_back(Delivery{key, i, slot, f.fd, f.sockets[slot], f.dev, f.ino});
    }
  }
  return out;
}

// Drops the connection of a receiver that is gone.
void Forget(const Delivery& d) {
  SendCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto it = cache.channels.find(d.key);
  if (it == cache.channels.end() || d.folder >= it->second.folders.size()) return;
  Folder& f = *it->second.folders[d.folder];
  if (f.sockets[d.slot] == d.sock) {
    f.sockets[d.slot].reset();
    f.stale.set(d.slot);
  }
}

// Sends one message to one receiver: false when it is gone (its socket file is removed) or its
// queue stayed full.
bool SendOne(const Delivery& d, const void* data, size_t size, int memfd, uint64_t timeout_ms) {
  char header[kLargeHeader];
  iovec iov{};
  msghdr msg{};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (memfd >= 0) {
    uint64_t n = size;
    std::memcpy(header, kLargeMagic, sizeof(kLargeMagic));
    std::memcpy(header + sizeof(kLargeMagic), &n, sizeof(n));
    iov.iov_base = header;
    iov.iov_len = sizeof(header);
    std::memset(control, 0, sizeof(control));
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &memfd, sizeof(int));
  } else {
    iov.iov_base = const_cast<void*>(data);
    iov.iov_len = size;
  }
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  const int fd = d.sock->fd;
  std::chrono::steady_clock::time_point deadline{};
  for (;;) {
    const ssize_t sent = RetryOnEintr([&] { return ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL); });
    if (sent >= 0) return true;
    if (errno == ECONNREFUSED || errno == ENOTCONN) {
      // The receiver died: its socket file goes, and so does the cached connection.
      RetireSocket(d.dir->fd, SlotName(d.slot));
      Forget(d);
      return false;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (deadline == std::chrono::steady_clock::time_point{}) {
      deadline = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(std::max<uint64_t>(timeout_ms, IpcChannel::kFullQueueGraceMs));
    }
    int64_t left = RemainingMs(deadline);
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

}  // namespace

bool IpcChannel::Send(const void* data, size_t size, uint64_t timeout_ms) {
  if (!valid_ || !sender_ || size == 0 || size > kMaxMessageSize) return false;
  // The shared channel folder and the own folders of root, this user and the logon user.
  std::vector<Delivery> receivers = Receivers(name_, global_);
  if (receivers.empty()) return false;
  int memfd = -1;
  if (size > kInlineLimit) {
    memfd = MakeMemfd(data, size);
    if (memfd < 0) return false;
  }
  size_t delivered = 0;
  for (const Delivery& d : receivers) {
    // Never to this object's own receiving socket.
    if (sock_fd_ >= 0 && d.dev == dir_dev_ && d.ino == dir_ino_ && SlotName(d.slot) == sock_name_) continue;
    if (SendOne(d, data, size, memfd, timeout_ms)) ++delivered;
  }
  CloseFd(memfd);
  return delivered > 0;
}

std::optional<IpcChannel::Message> IpcChannel::Receive(uint64_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pollfd fds[2];
    nfds_t n = 0;
    if (wake_fd_ >= 0) fds[n++] = pollfd{wake_fd_, POLLIN, 0};
    const nfds_t sock_index = n;
    if (sock_fd_ >= 0) fds[n++] = pollfd{sock_fd_, POLLIN, 0};
    int rc = 0;
    if (n) {
      // An interrupted wait goes on for what is left of the time.
      rc = RetryOnEintr([&] { return ::poll(fds, n, static_cast<int>(RemainingMs(deadline))); });
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(RemainingMs(deadline)));
    }
    if (rc < 0) return std::nullopt;
    if (wake_fd_ >= 0 && (fds[0].revents & POLLIN)) return std::nullopt;
    if (sock_fd_ >= 0 && sock_index < n && fds[sock_index].revents) {
      if (auto m = ReadOne()) return m;
    }
    if (RemainingMs(deadline) <= 0) return std::nullopt;
  }
}

std::optional<IpcChannel::Message> IpcChannel::ReadOne() {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)];
  iovec iov{buffer_.data(), buffer_.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t got = ::recvmsg(sock_fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (got < 0) return std::nullopt;

  bool have_cred = false;
  ucred cred{};
  std::vector<int> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
      have_cred = true;
    } else if (c->cmsg_type == SCM_RIGHTS) {
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        fds.push_back(fd);
      }
    }
  }
  auto close_all = [&] {
    for (int fd : fds) ::close(fd);
  };
  if (!have_cred || !IsTrustedPeerUid(cred.uid) || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) ||
      got == 0) {
    close_all();
    return std::nullopt;
  }
  Message out;
  out.pid = cred.pid;
  out.uid = cred.uid;
  if (fds.empty()) {
    out.data.assign(buffer_.data(), buffer_.data() + got);
    return out;
  }
  // A large message: exactly one sealed memfd whose size the header states.
  uint64_t declared = 0;
  bool ok = fds.size() == 1 && static_cast<size_t>(got) == kLargeHeader &&
            std::memcmp(buffer_.data(), kLargeMagic, sizeof(kLargeMagic)) == 0;
  if (ok) {
    std::memcpy(&declared, buffer_.data() + sizeof(kLargeMagic), sizeof(declared));
    int seals = ::fcntl(fds[0], F_GET_SEALS);
    struct stat st {};
    const int need = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    ok = seals >= 0 && (seals & need) == need && ::fstat(fds[0], &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<uint64_t>(st.st_size) == declared && declared > 0 && declared <= kMaxMessageSize;
  }
  if (ok) {
    out.data.resize(declared);
    ok = ReadExactlyAt(fds[0], out.data.data(), declared, 0).bytes == declared;
  }
  close_all();
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace platform
