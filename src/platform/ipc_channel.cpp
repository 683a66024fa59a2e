#include "platform/ipc_channel.h"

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

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <algorithm>

#include <fmt/format.h>

#include "platform/logon.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/text.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

constexpr char kLargeMagic[8] = {'Q', 'V', 'I', 'P', 'C', 'M', 'F', 'D'};
constexpr size_t kLargeHeader = sizeof(kLargeMagic) + sizeof(uint64_t);
constexpr int kMaxFdsPerMessage = 4;
constexpr int kSocketBuffer = 1024 * 1024;
constexpr std::string_view kSockPrefix = "r";
constexpr std::string_view kSockSuffix = ".sock";

bool IsReceiverEntry(std::string_view name) {
  return name.size() > kSockPrefix.size() + kSockSuffix.size() && name.substr(0, 1) == kSockPrefix &&
         name.substr(name.size() - kSockSuffix.size()) == kSockSuffix;
}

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
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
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
  SafePlace mine = OpenSafeDirAt(ipc.fd.get(), name, ipc_path, own_options);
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

bool IsValidIpcChannelName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c > 0x7e || c == '/' || c == '\\') return false;
  }
  return true;
}

// One folder a sender looks in for the receivers of a channel: the shared channel folder, or the
// channel folder in the own scope folder of one trusted user (`owner`), which both must belong to.
struct ChannelTarget {
  std::string dir;
  std::string scope;
  bool has_owner = false;
  uid_t owner = 0;
};

namespace {

std::vector<ChannelTarget> ChannelTargets(std::string_view name, bool global) {
  const fs::path ipc_path = RootPath() / "ipc";
  std::vector<ChannelTarget> out;
  out.push_back(ChannelTarget{(ipc_path / ScopeName(global) / std::string(name)).string(), ScopeName(global)});
  for (uid_t uid : TrustedUids()) {
    const std::string scope = OwnScopeName(global, uid);
    out.push_back(ChannelTarget{(ipc_path / scope / std::string(name)).string(), scope, true, uid});
  }
  return out;
}

// Whether a folder may hold receivers we send to.
bool TrustedFolder(const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || !IsTrustedPeerUid(st.st_uid)) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// Opens a sender's target folder for reading, element by element from "/": every folder must be
// a trusted peer's (platform/logon.h), and an own scope folder and its channel folder must be its
// owner's. An invalid descriptor when the folder is missing or not trusted.
UniqueFd OpenSendFolder(const ChannelTarget& target) {
  const fs::path dir(target.dir);
  SafeDirOptions options;
  options.owner = IsTrustedPeerUid;
  SafePlace scope = OpenSafeDir(dir.parent_path(), options);
  if (!scope.ok()) return UniqueFd();
  SafePlace channel = OpenSafeDirAt(scope.fd.get(), dir.filename(), dir.parent_path(), options);
  if (!channel.ok()) return UniqueFd();
  struct stat scope_st {}, channel_st {};
  if (::fstat(scope.fd.get(), &scope_st) != 0 || ::fstat(channel.fd.get(), &channel_st) != 0 ||
      !TrustedFolder(channel_st)) {
    return UniqueFd();
  }
  if (target.has_owner && (scope_st.st_uid != target.owner || channel_st.st_uid != target.owner)) return UniqueFd();
  return std::move(channel.fd);
}

bool ReadListing(int dir_fd, std::vector<std::string>* entries) {
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return false;
  }
  entries->clear();
  while (dirent* e = ::readdir(listing)) {
    if (IsReceiverEntry(e->d_name)) entries->emplace_back(e->d_name);
  }
  ::closedir(listing);
  return true;
}

}  // namespace

fs::path IpcChannel::ChannelDir(std::string_view name, bool global) {
  return IpcScopeDir(global) / std::string(name);
}

size_t IpcChannel::CountReceivers(std::string_view name, bool global) {
  if (!IsValidIpcChannelName(name)) return 0;
  size_t count = 0;
  for (const ChannelTarget& target : ChannelTargets(name, global)) {
    UniqueFd dir = OpenSendFolder(target);
    std::vector<std::string> entries;
    if (dir.valid() && ReadListing(dir.get(), &entries)) count += entries.size();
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
  if (!dir.ok() && dir.error != ENOENT && !scope.own) {
    // The shared channel folder is held by another user (or is a link): never bind there.
    IpcScopePlace own = OpenIpcScope(global_, true, true);
    if (!own.fd.valid()) {
      place_note_ = fmt::format("{}; {}", dir.cause, own.note);
      return false;
    }
    options.mode = 0755;
    SafePlace mine = OpenSafeDirAt(own.fd.get(), name_, own.path, options);
    note = fmt::format("{}; receiving in {} instead", dir.cause, (own.path / name_).string());
    scope = std::move(own);
    dir = std::move(mine);
  }
  if (!dir.ok()) {
    place_note_ = note.empty() ? dir.cause : fmt::format("{}; {}", note, dir.cause);
    return false;
  }
  place_note_ = note;
  dir_fd_ = dir.fd.release();
  scope_fd_ = scope.fd.release();
  sock_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock_fd_ < 0) {
    CloseFd(dir_fd_);
    CloseFd(scope_fd_);
    return false;
  }
  int on = 1;
  ::setsockopt(sock_fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  int size = kSocketBuffer;
  ::setsockopt(sock_fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string entry = fmt::format("{}{}-{:016x}{}", kSockPrefix, ::getpid(), RandomU64(), kSockSuffix);
    sockaddr_un addr;
    socklen_t len = 0;
    if (!MakeAddress(dir_fd_, entry, &addr, &len)) break;
    if (::bind(sock_fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      // Every user may reach the socket, so an elevated process and its logon user's processes
      // meet; the credential check of every datagram decides what is taken. The folder is
      // root's or ours and sticky (or not writable by others), so the entry is still ours.
      ::fchmodat(dir_fd_, entry.c_str(), 0666, 0);
      sock_name_ = entry;
      buffer_.resize(kInlineLimit + 1);
      return true;
    }
    if (errno != EADDRINUSE) break;
  }
  CloseFd(sock_fd_);
  CloseFd(dir_fd_);
  CloseFd(scope_fd_);
  return false;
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

void IpcChannel::Interrupt() {
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
  }
}

namespace {

// Senders keep, per process, the receivers of each channel folder with one connected socket each,
// so a send costs one non-blocking read of an inotify descriptor and one sendmsg per receiver: no
// stat, no folder listing. An inotify watch on each known folder marks its listing stale when a
// socket file comes or goes (the kernel queues the event before bind or unlink returns, so a
// receiver that has bound is seen by every later send); a failed send or connect also drops the
// entry. Without inotify every send lists the folder again.
//
// Who receives is checked when a receiver is first connected: the channel folder must be owned by
// a trusted user (root, ours or the logon user, see platform/logon.h) and writable by others only
// when sticky, and the socket file must be a socket owned by a trusted user. The check is repeated
// after connect, so a file swapped in between is not used either.
constexpr size_t kMaxCachedChannels = 256;

struct SharedFd {
  explicit SharedFd(int f) : fd(f) {}
  ~SharedFd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

struct ChannelListing {
  int wd = -1;
  bool stale = true;
  std::vector<std::string> entries;
  std::map<std::string, std::shared_ptr<SharedFd>> sockets;
};

struct SendCache {
  std::mutex mutex;
  pid_t pid = 0;  // the process that made the inotify descriptor (a forked child makes its own)
  int inotify_fd = -1;
  std::map<std::string, ChannelListing> channels;
  std::map<int, std::string> watched;  // watch descriptor -> folder
};

SendCache& Cache() {
  static SendCache* cache = new SendCache();  // never destroyed: senders may run during exit
  return *cache;
}

void ResetCache(SendCache& cache) {
  if (cache.inotify_fd >= 0 && cache.pid == static_cast<pid_t>(CurrentProcessId())) {
    ::close(cache.inotify_fd);
  }
  cache.inotify_fd = -1;
  cache.channels.clear();
  cache.watched.clear();
}

// Marks the folders whose contents changed; drops the folders that went away. Under the lock.
void DrainEvents(SendCache& cache) {
  if (cache.pid != static_cast<pid_t>(CurrentProcessId())) {
    // After fork the descriptor (if any) is the parent's: the child starts over with its own.
    if (cache.inotify_fd >= 0) ::close(cache.inotify_fd);
    cache.inotify_fd = -1;
    cache.channels.clear();
    cache.watched.clear();
    cache.pid = static_cast<pid_t>(CurrentProcessId());
    cache.inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  }
  if (cache.inotify_fd < 0) {
    for (auto& [dir, ch] : cache.channels) ch.stale = true;
    return;
  }
  alignas(inotify_event) char buf[8192];
  for (;;) {
    ssize_t n = ::read(cache.inotify_fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        for (auto& [dir, ch] : cache.channels) ch.stale = true;
        continue;
      }
      auto w = cache.watched.find(ev->wd);
      if (w == cache.watched.end()) continue;
      if (ev->mask & IN_IGNORED) {
        cache.channels.erase(w->second);
        cache.watched.erase(w);
        continue;
      }
      auto ch = cache.channels.find(w->second);
      if (ch != cache.channels.end()) ch->second.stale = true;
    }
  }
}

bool TrustedSocket(int dir_fd, const std::string& entry, struct stat* st) {
  return ::fstatat(dir_fd, entry.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st->st_mode) &&
         IsTrustedPeerUid(st->st_uid);
}

// A socket connected to one receiver; nullptr when the receiver is gone (a stale socket file is
// removed), cannot be reached, or is not trusted.
std::shared_ptr<SharedFd> ConnectTo(int dir_fd, const std::string& entry) {
  struct stat before {};
  if (!TrustedSocket(dir_fd, entry, &before)) return nullptr;
  sockaddr_un addr;
  socklen_t len = 0;
  if (!MakeAddress(dir_fd, entry, &addr, &len)) return nullptr;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  int bufsize = kSocketBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof(bufsize));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (errno == ECONNREFUSED) ::unlinkat(dir_fd, entry.c_str(), 0);  // its receiver is gone
    ::close(fd);
    return nullptr;
  }
  struct stat after {};
  if (!TrustedSocket(dir_fd, entry, &after) || after.st_ino != before.st_ino || after.st_dev != before.st_dev) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<SharedFd>(fd);
}

void Forget(const std::string& dir, const std::string& entry) {
  SendCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto it = cache.channels.find(dir);
  if (it == cache.channels.end()) return;
  it->second.sockets.erase(entry);
  it->second.stale = true;  // read the folder again next time
}

// Lists a folder anew (under the lock): the watch first, so no change after the listing is
// missed. False when the folder is missing or not trusted.
bool Refresh(SendCache& cache, const ChannelTarget& target, ChannelListing& ch) {
  const std::string& dir = target.dir;
  if (ch.wd < 0 && cache.inotify_fd >= 0) {
    const int wd = ::inotify_add_watch(cache.inotify_fd, dir.c_str(),
                                       IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                           IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR);
    if (wd < 0) return false;
    auto other = cache.watched.find(wd);
    if (other != cache.watched.end() && other->second != dir) cache.channels.erase(other->second);
    cache.watched[wd] = dir;
    ch.wd = wd;
  }
  UniqueFd dir_fd = OpenSendFolder(target);
  std::vector<std::string> entries;
  if (!dir_fd.valid() || !ReadListing(dir_fd.get(), &entries)) return false;
  ch.entries = std::move(entries);
  ch.stale = cache.inotify_fd < 0;
  // Every receiver is checked and connected again: a change of owner or mode counts as well.
  ch.sockets.clear();
  return true;
}

// The receivers of a channel folder with a connected socket each.
std::vector<std::pair<std::string, std::shared_ptr<SharedFd>>> Receivers(const ChannelTarget& target) {
  const std::string& dir = target.dir;
  std::vector<std::pair<std::string, std::shared_ptr<SharedFd>>> out;
  SendCache& cache = Cache();
  std::unique_lock<std::mutex> lock(cache.mutex);
  DrainEvents(cache);
  auto found = cache.channels.find(dir);
  if (found == cache.channels.end()) {
    if (cache.channels.size() >= kMaxCachedChannels) {
      ResetCache(cache);
      cache.pid = static_cast<pid_t>(CurrentProcessId());
      cache.inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    found = cache.channels.emplace(dir, ChannelListing{}).first;
  }
  ChannelListing& ch = found->second;
  if (ch.stale) {
    if (!Refresh(cache, target, ch)) {
      if (ch.wd >= 0) {
        ::inotify_rm_watch(cache.inotify_fd, ch.wd);  // its IN_IGNORED finds nothing left
        cache.watched.erase(ch.wd);
      }
      cache.channels.erase(found);
      return out;
    }
  }
  // Entries still without a socket are connected by this sender, outside the lock. Another thread
  // may be connecting them at the same time: both send, and the first socket stays in the cache.
  std::vector<std::string> missing;
  for (const std::string& e : ch.entries) {
    auto s = ch.sockets.find(e);
    if (s != ch.sockets.end()) {
      out.emplace_back(e, s->second);
    } else {
      missing.push_back(e);
    }
  }
  lock.unlock();
  if (missing.empty()) return out;
  UniqueFd dir_fd = OpenSendFolder(target);
  if (!dir_fd.valid()) return out;
  for (const std::string& e : missing) {
    auto fd = ConnectTo(dir_fd.get(), e);
    if (!fd) {
      Forget(dir, e);
      continue;
    }
    out.emplace_back(e, fd);
    std::lock_guard<std::mutex> relock(cache.mutex);
    auto it = cache.channels.find(dir);
    if (it != cache.channels.end()) it->second.sockets.emplace(e, fd);
  }
  return out;
}

}  // namespace

bool IpcChannel::Send(const void* data, size_t size, uint64_t timeout_ms) {
  if (!valid_ || !sender_ || size == 0 || size > kMaxMessageSize) return false;
  // The shared channel folder and the own folders of root, this user and the logon user.
  std::vector<std::pair<const ChannelTarget*, std::vector<std::pair<std::string, std::shared_ptr<SharedFd>>>>> found;
  const std::vector<ChannelTarget> targets = ChannelTargets(name_, global_);
  for (const ChannelTarget& target : targets) {
    auto receivers = Receivers(target);
    if (!receivers.empty()) found.emplace_back(&target, std::move(receivers));
  }
  if (found.empty()) return false;
  int memfd = -1;
  if (size > kInlineLimit) {
    memfd = MakeMemfd(data, size);
    if (memfd < 0) return false;
  }
  size_t delivered = 0;
  for (const auto& [target, receivers] : found) {
    for (const auto& [entry, fd] : receivers) {
      if (entry == sock_name_) continue;  // never to this object's own receiving socket
      if (SendTo(*target, entry, fd->fd, data, size, memfd, timeout_ms)) ++delivered;
    }
  }
  CloseFd(memfd);
  return delivered > 0;
}

bool IpcChannel::SendTo(const ChannelTarget& target, const std::string& entry, int fd, const void* data, size_t size,
                        int memfd, uint64_t timeout_ms) {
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
  std::chrono::steady_clock::time_point deadline{};
  for (;;) {
    if (::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == ECONNREFUSED || errno == ENOTCONN) {
      // The receiver died: its socket file goes, and so does the cached connection.
      if (UniqueFd dir_fd = OpenSendFolder(target); dir_fd.valid()) {
        struct stat st {};
        if (::fstatat(dir_fd.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode)) {
          ::unlinkat(dir_fd.get(), entry.c_str(), 0);
        }
      }
      Forget(target.dir, entry);
      return false;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (deadline == std::chrono::steady_clock::time_point{}) {
      deadline = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(std::max<uint64_t>(timeout_ms, kFullQueueGraceMs));
    }
    int64_t left = RemainingMs(deadline);
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

std::optional<IpcChannel::Message> IpcChannel::Receive(uint64_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pollfd fds[2];
    nfds_t n = 0;
    if (wake_fd_ >= 0) fds[n++] = pollfd{wake_fd_, POLLIN, 0};
    const nfds_t sock_index = n;
    if (sock_fd_ >= 0) fds[n++] = pollfd{sock_fd_, POLLIN, 0};
    int64_t left = RemainingMs(deadline);
    int rc = 0;
    if (n) {
      rc = ::poll(fds, n, static_cast<int>(left));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(left));
    }
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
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
    size_t done = 0;
    while (done < declared) {
      ssize_t r = ::pread(fds[0], out.data.data() + done, declared - done, static_cast<off_t>(done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ok = false;
        break;
      }
      done += static_cast<size_t>(r);
    }
  }
  close_all();
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace platform
