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

// The address of `entry` in the folder open as `dir_fd`: the plain path when it fits sun_path,
// else the same entry reached through /proc/self/fd (sun_path holds only 108 bytes).
bool MakeAddress(int dir_fd, const std::string& dir_path, const std::string& entry, sockaddr_un* addr,
                 socklen_t* len) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  std::string path = dir_path + "/" + entry;
  if (path.size() >= sizeof(addr->sun_path)) {
    path = fmt::format("/proc/self/fd/{}/{}", dir_fd, entry);
    if (path.size() >= sizeof(addr->sun_path)) return false;
  }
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

fs::path IpcScopeDir(bool global) {
  return RootPath() / "ipc" / (global ? std::string("global") : "local-" + LogonSession());
}

bool EnsureIpcScopeDir(bool global) {
  Root();  // a fresh root is made first, private to its user
  const fs::path scope_dir = IpcScopeDir(global);
  std::error_code ec;
  if (fs::is_directory(scope_dir, ec)) return true;
  // Like the object namespace: every user may add here, nobody may remove what others made.
  for (const fs::path& d : {scope_dir.parent_path(), scope_dir}) {
    if (fs::is_directory(d, ec)) continue;
    if (::mkdir(d.c_str(), 0700) == 0) ::chmod(d.c_str(), 01777);
  }
  return fs::is_directory(scope_dir, ec);
}

bool IsValidIpcChannelName(std::string_view name) {
  if (name.empty() || name.size() > kMaxIpcChannelNameSize || name.front() == '.') return false;
  for (unsigned char c : name) {
    if (!IsIpcChannelNameByte(c)) return false;
  }
  return true;
}

fs::path IpcChannel::ChannelDir(std::string_view name, bool global) {
  return IpcScopeDir(global) / std::string(name);
}

size_t IpcChannel::CountReceivers(std::string_view name, bool global) {
  if (!IsValidIpcChannelName(name)) return 0;
  size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(ChannelDir(name, global), ec), end; !ec && it != end; it.increment(ec)) {
    if (IsReceiverEntry(it->path().filename().string())) ++count;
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
  const fs::path dir = ChannelDir(name_, global_);
  std::error_code ec;
  if (!EnsureIpcScopeDir(global_)) return false;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    ::chmod(dir.c_str(), 01777);
  }
  dir_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) return false;
  sock_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock_fd_ < 0) {
    CloseFd(dir_fd_);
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
    if (!MakeAddress(dir_fd_, dir.string(), entry, &addr, &len)) break;
    if (::bind(sock_fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      // Every user may reach the socket, so an elevated process and its logon user's processes
      // meet; the credential check of every datagram decides what is taken.
      ::fchmodat(dir_fd_, entry.c_str(), 0666, 0);
      sock_name_ = entry;
      buffer_.resize(kInlineLimit + 1);
      return true;
    }
    if (errno != EADDRINUSE) break;
  }
  CloseFd(sock_fd_);
  CloseFd(dir_fd_);
  return false;
}

void IpcChannel::Disconnect() {
  if (sock_fd_ >= 0 && dir_fd_ >= 0 && !sock_name_.empty()) ::unlinkat(dir_fd_, sock_name_.c_str(), 0);
  sock_name_.clear();
  CloseFd(sock_fd_);
  CloseFd(dir_fd_);
  sender_ = false;
}

void IpcChannel::DisconnectAndRemoveFolder() {
  const bool was_receiver = sock_fd_ >= 0;
  Disconnect();
  if (was_receiver) {
    std::error_code ec;
    fs::remove(ChannelDir(name_, global_), ec);  // only when empty: other receivers keep it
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

// Whether a folder may hold receivers we send to.
bool TrustedFolder(const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || !IsTrustedPeerUid(st.st_uid)) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

bool TrustedSocket(int dir_fd, const std::string& entry, struct stat* st) {
  return ::fstatat(dir_fd, entry.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st->st_mode) &&
         IsTrustedPeerUid(st->st_uid);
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

// A socket connected to one receiver; nullptr when the receiver is gone (a stale socket file is
// removed), cannot be reached, or is not trusted.
std::shared_ptr<SharedFd> ConnectTo(const std::string& dir, int dir_fd, const std::string& entry) {
  struct stat before {};
  if (!TrustedSocket(dir_fd, entry, &before)) return nullptr;
  sockaddr_un addr;
  socklen_t len = 0;
  if (!MakeAddress(dir_fd, dir, entry, &addr, &len)) return nullptr;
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
bool Refresh(SendCache& cache, const std::string& dir, ChannelListing& ch) {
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
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return false;
  struct stat st {};
  std::vector<std::string> entries;
  const bool ok = ::fstat(dir_fd, &st) == 0 && TrustedFolder(st) && ReadListing(dir_fd, &entries);
  ::close(dir_fd);
  if (!ok) return false;
  ch.entries = std::move(entries);
  ch.stale = cache.inotify_fd < 0;
  // Every receiver is checked and connected again: a change of owner or mode counts as well.
  ch.sockets.clear();
  return true;
}

// The receivers of a channel folder with a connected socket each.
std::vector<std::pair<std::string, std::shared_ptr<SharedFd>>> Receivers(const std::string& dir) {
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
    if (!Refresh(cache, dir, ch)) {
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
  int dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return out;
  for (const std::string& e : missing) {
    auto fd = ConnectTo(dir, dir_fd, e);
    if (!fd) {
      Forget(dir, e);
      continue;
    }
    out.emplace_back(e, fd);
    std::lock_guard<std::mutex> relock(cache.mutex);
    auto it = cache.channels.find(dir);
    if (it != cache.channels.end()) it->second.sockets.emplace(e, fd);
  }
  ::close(dir_fd);
  return out;
}

}  // namespace

bool IpcChannel::Send(const void* data, size_t size, uint64_t timeout_ms) {
  if (!valid_ || !sender_ || size == 0 || size > kMaxMessageSize) return false;
  const std::string dir = ChannelDir(name_, global_).string();
  auto receivers = Receivers(dir);
  if (receivers.empty()) return false;
  int memfd = -1;
  if (size > kInlineLimit) {
    memfd = MakeMemfd(data, size);
    if (memfd < 0) return false;
  }
  size_t delivered = 0;
  for (const auto& [entry, fd] : receivers) {
    if (entry == sock_name_) continue;  // never to this object's own receiving socket
    if (SendTo(dir, entry, fd->fd, data, size, memfd, timeout_ms)) ++delivered;
  }
  CloseFd(memfd);
  return delivered > 0;
}

bool IpcChannel::SendTo(const std::string& dir, const std::string& entry, int fd, const void* data, size_t size,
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
      ::unlink((dir + "/" + entry).c_str());
      Forget(dir, entry);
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
