#include "platform/ipc_channel.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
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

// The same rule as the named mutexes of the Local scope, so channels and mutexes share a folder.
bool IsSessionText(std::string_view s) {
  if (s.empty() || s.size() > 200) return false;
  if (s == "." || s.find("..") != std::string_view::npos) return false;
  if (s.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  return IsValidUtf8(s);
}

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

std::string IpcLocalSession() {
  nlohmann::json s = Setting("/session_id");
  if (s.is_string() && IsSessionText(s.get<std::string>())) return s.get<std::string>();
  if (s.is_number_integer()) return std::to_string(s.get<int64_t>());
  return std::to_string(static_cast<long>(::getsid(0)));
}

fs::path IpcScopeDir(bool global) {
  return Root() / "ipc" / (global ? std::string("global") : "local-" + IpcLocalSession());
}

bool IsValidIpcChannelName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c > 0x7e || c == '/' || c == '\\') return false;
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
  const fs::path scope_dir = IpcScopeDir(global_);
  if (!fs::is_directory(scope_dir, ec)) {
    fs::create_directories(scope_dir, ec);
    // Like the object namespace (and the named mutexes beside): every user may add here.
    ::chmod(scope_dir.c_str(), 01777);
  }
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
  euid_ = ::geteuid();
  int size = kSocketBuffer;
  ::setsockopt(sock_fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string entry = fmt::format("{}{}-{:016x}{}", kSockPrefix, ::getpid(), RandomU64(), kSockSuffix);
    sockaddr_un addr;
    socklen_t len = 0;
    if (!MakeAddress(dir_fd_, dir.string(), entry, &addr, &len)) break;
    if (::bind(sock_fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      // Only the owner (and root) may reach the socket; the credential check is the real guard.
      ::fchmodat(dir_fd_, entry.c_str(), 0600, 0);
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

void IpcChannel::Interrupt() {
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
  }
}

namespace {

// Senders keep, per process, the listing of each channel folder and one connected socket per
// receiver, so a send costs a stat of the folder and one sendmsg per receiver. The listing is
// trusted only while the folder's mtime is unchanged and older than the listing by more than the
// file system's time-stamp granularity; otherwise the folder is read again.
constexpr int64_t kListingMarginNs = 50'000'000;

struct SharedFd {
  explicit SharedFd(int f) : fd(f) {}
  ~SharedFd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

struct ChannelListing {
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  int64_t listed_at_ns = 0;  // CLOCK_REALTIME, the clock of mtime
  std::vector<std::string> entries;
  std::map<std::string, std::shared_ptr<SharedFd>> sockets;
};

struct SendCache {
  std::mutex mutex;
  std::map<std::string, ChannelListing> channels;
};

SendCache& Cache() {
  static SendCache* cache = new SendCache();  // never destroyed: senders may run during exit
  return *cache;
}

int64_t ToNs(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

int64_t RealNowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return ToNs(t);
}

bool ReadListing(const std::string& dir, std::vector<std::string>* entries) {
  DIR* listing = ::opendir(dir.c_str());  // glibc opens it close-on-exec
  if (!listing) return false;
  entries->clear();
  while (dirent* e = ::readdir(listing)) {
    if (IsReceiverEntry(e->d_name)) entries->emplace_back(e->d_name);
  }
  ::closedir(listing);
  return true;
}

// A socket connected to one receiver; nullptr when the receiver is gone (its file is removed)
// or cannot be reached.
std::shared_ptr<SharedFd> ConnectTo(const std::string& dir, const std::string& entry) {
  int dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return nullptr;
  sockaddr_un addr;
  socklen_t len = 0;
  std::shared_ptr<SharedFd> out;
  if (MakeAddress(dir_fd, dir, entry, &addr, &len)) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0) {
      int bufsize = kSocketBuffer;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof(bufsize));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
        out = std::make_shared<SharedFd>(fd);
      } else {
        if (errno == ECONNREFUSED) ::unlinkat(dir_fd, entry.c_str(), 0);  // its receiver is gone
        ::close(fd);
      }
    }
  }
  ::close(dir_fd);
  return out;
}

void Forget(const std::string& dir, const std::string& entry) {
  SendCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto it = cache.channels.find(dir);
  if (it == cache.channels.end()) return;
  it->second.sockets.erase(entry);
  it->second.listed_at_ns = 0;  // read the folder again next time
}

// The receivers of a channel folder with a connected socket each.
std::vector<std::pair<std::string, std::shared_ptr<SharedFd>>> Receivers(const std::string& dir) {
  std::vector<std::pair<std::string, std::shared_ptr<SharedFd>>> out;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
  SendCache& cache = Cache();
  std::unique_lock<std::mutex> lock(cache.mutex);
  if (cache.channels.size() > 256 && !cache.channels.count(dir)) cache.channels.clear();
  ChannelListing& ch = cache.channels[dir];
  const bool fresh = ch.dev == st.st_dev && ch.ino == st.st_ino && ToNs(ch.mtime) == ToNs(st.st_mtim) &&
                     ch.listed_at_ns - ToNs(st.st_mtim) > kListingMarginNs;
  if (!fresh) {
    const int64_t now = RealNowNs();
    std::vector<std::string> entries;
    if (!ReadListing(dir, &entries)) {
      cache.channels.erase(dir);
      return out;
    }
    ch.dev = st.st_dev;
    ch.ino = st.st_ino;
    ch.mtime = st.st_mtim;
    ch.listed_at_ns = now;
    ch.entries = std::move(entries);
    for (auto it = ch.sockets.begin(); it != ch.sockets.end();) {
      bool listed = std::find(ch.entries.begin(), ch.entries.end(), it->first) != ch.entries.end();
      it = listed ? std::next(it) : ch.sockets.erase(it);
    }
  }
  std::vector<std::string> missing;
  for (const std::string& e : ch.entries) {
    auto it = ch.sockets.find(e);
    if (it != ch.sockets.end()) {
      out.emplace_back(e, it->second);
    } else {
      missing.push_back(e);
    }
  }
  lock.unlock();
  for (const std::string& e : missing) {
    auto fd = ConnectTo(dir, e);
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
  const uid_t me = euid_;
  if (!have_cred || (cred.uid != me && cred.uid != 0) || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) ||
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
