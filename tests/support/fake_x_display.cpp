#include "support/fake_x_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "support/other_user.h"

namespace quorvas_test {
namespace {

constexpr int kMaxConnections = 64;

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes within 5 s.
bool ReadAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 5000) != 1) return false;
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }  // little-endian host, 'l' client
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

constexpr int kMaxRequests = 4096;
// How long a fake gone silent holds a connection its client does not close (at most; the fake
// ends at its own cap anyway).
constexpr int kSilentHoldSeconds = 600;
constexpr uint8_t kRandrOpcode = 140;

// Reads the client's setup request and answers a setup of one 1024x768 TrueColor screen (its
// pixmap-format count set to `formats`); false when the client's setup did not come.
bool AnswerSetup(int fd, uint8_t formats = 1) {
  uint8_t request[12];
  if (!ReadAll(fd, request, sizeof request) || request[0] != 'l') return false;
  uint16_t name_length = 0, data_length = 0;
  std::memcpy(&name_length, request + 6, 2);
  std::memcpy(&data_length, request + 8, 2);
  const size_t rest = ((name_length + 3u) & ~3u) + ((data_length + 3u) & ~3u);
  uint8_t auth[2048];
  if (rest > sizeof auth || !ReadAll(fd, auth, rest)) return false;

  uint8_t reply[8 + 32 + 4 + 8 + 40 + 8 + 24] = {};
  uint8_t* p = reply;
  p[0] = 1;  // success
  Put16(p + 2, 11);
  Put16(p + 6, (sizeof reply - 8) / 4);
  p += 8;
  Put32(p + 4, 0x00200000);  // resource id base
  Put32(p + 8, 0x001fffff);  // resource id mask
  Put16(p + 16, 4);          // vendor length
  Put16(p + 18, 0xffff);     // maximum request length
  p[20] = 1;                 // screens
  p[21] = formats;           // pixmap formats (the setup holds one)
  p[24] = 32;                // bitmap scanline unit
  p[25] = 32;                // bitmap scanline pad
  p[26] = 8;                 // min keycode
  p[27] = 255;               // max keycode
  p += 32;
  std::memcpy(p, "Fake", 4);
  p += 4;
  p[0] = 24;  // format: depth, bits per pixel, scanline pad
  p[1] = 32;
  p[2] = 32;
  p += 8;
  Put32(p, 0x100);        // root
  Put32(p + 4, 0x20);     // default colormap
  Put32(p + 8, 0xffffff); // white
  Put16(p + 20, 1024);
  Put16(p + 22, 768);
  Put16(p + 24, 270);
  Put16(p + 26, 203);
  Put16(p + 28, 1);       // min installed maps
  Put16(p + 30, 1);       // max installed maps
  Put32(p + 32, 0x21);    // root visual
  p[38] = 24;             // root depth
  p[39] = 1;              // depths
  p += 40;
  p[0] = 24;              // depth 24 with one visual
  Put16(p + 2, 1);
  p += 8;
  Put32(p, 0x21);         // visual: TrueColor, 8 bits per colour, 256 entries
  p[4] = 4;
  p[5] = 8;
  Put16(p + 6, 256);
  Put32(p + 8, 0xff0000);
  Put32(p + 12, 0xff00);
  Put32(p + 16, 0xff);
  return WriteAll(fd, reply, sizeof reply);
}

// Whether a core request (by its opcode) has a reply.
bool HasReply(uint8_t opcode) {
  switch (opcode) {
    case 3: case 14: case 15: case 16: case 17: case 20: case 21: case 23: case 26: case 31:
    case 38: case 39: case 40: case 43: case 44: case 47: case 48: case 49: case 50: case 52:
    case 73: case 83: case 84: case 85: case 86: case 87: case 91: case 92: case 97: case 98:
    case 99: case 101: case 103: case 106: case 108: case 110: case 116: case 117: case 118:
    case 119:
      return true;
    default:
      return false;
  }
}

// Answers the requests on `fd` after the setup, as `behaviour` says, until the client closes or
// the request cap.
void AnswerRequests(int fd, FakeX behaviour) {
  uint16_t sequence = 0;
  for (int n = 0; n < kMaxRequests; ++n) {
    uint8_t head[4];
    if (!ReadAll(fd, head, sizeof head)) return;
    uint16_t words = 0;
    std::memcpy(&words, head + 2, 2);
    size_t body = words >= 1 ? (words - 1u) * 4u : 0;
    if (words == 0) {  // a big request: the length follows
      uint32_t big = 0;
      if (!ReadAll(fd, &big, 4) || big < 2 || big > (1u << 22)) return;
      body = (big - 2u) * 4u;
    }
    static uint8_t data[1 << 16];
    while (body > 0) {
      const size_t part = body < sizeof data ? body : sizeof data;
      if (!ReadAll(fd, data, part)) return;
      body -= part;
    }
    ++sequence;
    const uint8_t opcode = head[0];
    if (behaviour == FakeX::kSilentAfterOpen && opcode == 16) {
      // Silent from here on: read what comes until the client gives up (its end of the
      // connection closes), for at most kSilentHoldSeconds reads or idle seconds.
      for (int second = 0; second < kSilentHoldSeconds; ++second) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 1000) != 1) continue;
        if (::read(fd, data, sizeof data) <= 0) break;
      }
      return;
    }
    const bool randr = behaviour == FakeX::kRandrCountPastReply && opcode == kRandrOpcode;
    if (!HasReply(opcode) && !randr) continue;
    uint8_t reply[32] = {};
    reply[0] = 1;
    Put16(reply + 2, sequence);
    if (opcode == 98 && behaviour == FakeX::kRandrCountPastReply &&
        std::memcmp(data + 4, "RANDR", 5) == 0) {
      reply[8] = 1;  // present
      reply[9] = kRandrOpcode;
    } else if (opcode == 20 && behaviour == FakeX::kPropertyPastReply) {
      reply[1] = 8;               // format
      Put32(reply + 8, 31);       // type STRING
      Put32(reply + 16, 0x7ffffff0);  // value length, in a reply that holds none
    } else if (randr && head[1] == 0) {
      Put32(reply + 8, 1);  // QueryVersion: 1.5
      Put32(reply + 12, 5);
    } else if (randr && head[1] == 25) {
      Put16(reply + 18, 1000);  // GetScreenResourcesCurrent: 1000 outputs, none sent
    }
    if (!WriteAll(fd, reply, sizeof reply)) return;
  }
}

// After the setup: events numbered far past any request, then a reply head that announces 16 GiB.
void SendGarbage(int fd) {
  uint8_t packet[32];
  for (int i = 0; i < 8; ++i) {
    std::memset(packet, 0xa5, sizeof packet);
    packet[0] = static_cast<uint8_t>(2 + i);  // core event types
    Put16(packet + 2, static_cast<uint16_t>(0x7000 + i));
    if (!WriteAll(fd, packet, sizeof packet)) return;
  }
  std::memset(packet, 0, sizeof packet);
  packet[0] = 1;
  Put16(packet + 2, 0x7100);
  Put32(packet + 4, 0xffffffffu);
  WriteAll(fd, packet, sizeof packet);
}

// One connection, served to its end.
void ServeConnection(int fd, FakeX behaviour) {
  switch (behaviour) {
    case FakeX::kSilent:
    case FakeX::kCloseAtOnce:
      return;
    case FakeX::kSetupThenClose:
      AnswerSetup(fd);
      return;
    case FakeX::kGarbageAfterSetup:
      if (AnswerSetup(fd)) SendGarbage(fd);
      return;
    case FakeX::kSetupCountPastReply:
      if (AnswerSetup(fd, 255)) AnswerRequests(fd, behaviour);
      return;
    case FakeX::kPropertyPastReply:
    case FakeX::kRandrCountPastReply:
    case FakeX::kSilentAfterOpen:
      if (AnswerSetup(fd)) AnswerRequests(fd, behaviour);
      return;
  }
}

int ListenOnFreeDisplay(int* number) {
  const int start = 6000 + static_cast<int>(::getpid() % 1000) * 3;
  for (int n = start; n < start + 300; ++n) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int length = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "/tmp/.X11-unix/X%d", n);
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(fd, 16) == 0) {
      *number = n;
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

bool Serve(FakeX behaviour, int cap_seconds, int report) {
  int number = -1;
  const int listener = ListenOnFreeDisplay(&number);
  if (listener < 0) return false;
  if (::write(report, &number, sizeof number) != sizeof number) return false;
  int accepted = 0;  // a silent fake keeps every connection open until it ends
  const time_t end = ::time(nullptr) + cap_seconds;
  while (::time(nullptr) < end && accepted < kMaxConnections) {
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, 200) != 1) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted;
    const char event = 'c';
    (void)::write(report, &event, 1);
    if (behaviour == FakeX::kSilent) continue;
    // Each connection is served by a child of its own, so a client that waits on one connection
    // never holds up the next.
    const pid_t server = ::fork();
    if (server == 0) {
      ::close(listener);
      ::alarm(static_cast<unsigned>(cap_seconds));
      ServeConnection(fd, behaviour);
      ::close(fd);
      ::_exit(0);
    }
    ::close(fd);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  while (::time(nullptr) < end) ::usleep(200 * 1000);
  return true;
}

}  // namespace

FakeXDisplay::FakeXDisplay(FakeX behaviour, std::chrono::seconds cap) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const int cap_seconds = static_cast<int>(cap.count());
  pid_ = ForkChild([behaviour, cap_seconds, fds] {
    ::close(fds[0]);
    return Serve(behaviour, cap_seconds, fds[1]);
  }, ::geteuid() == 0);
  ::close(fds[1]);
  events_ = fds[0];
  if (pid_ < 0) return;
  pollfd waiting{events_, POLLIN, 0};
  int number = -1;
  if (::poll(&waiting, 1, 10000) == 1 && ::read(events_, &number, sizeof number) == sizeof number) {
    number_ = number;
  }
}

FakeXDisplay::~FakeXDisplay() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (events_ >= 0) ::close(events_);
}

int FakeXDisplay::Connections() {
  char buffer[64];
  pollfd waiting{events_, POLLIN, 0};
  while (events_ >= 0 && ::poll(&waiting, 1, 0) == 1) {
    const ssize_t n = ::read(events_, buffer, sizeof buffer);
    if (n <= 0) break;
    connections_ += static_cast<int>(n);
  }
  return connections_;
}

namespace {

constexpr int kMaxRelayed = 16;
constexpr uint64_t kMaxRelayedBytes = uint64_t{1} << 30;

int ConnectTo(const std::string& display) {
  if (display.size() < 2 || display[0] != ':') return -1;
  const std::string number = display.substr(1, display.find('.') == std::string::npos
                                                    ? std::string::npos
                                                    : display.find('.') - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%s", number.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

XRelay::XRelay(const std::string& display) : target_(display) {
  if (::pipe2(control_, O_CLOEXEC) != 0) return;
  int number = -1;
  listener_ = ListenOnFreeDisplay(&number);
  if (listener_ < 0) return;
  number_ = number;
  thread_ = std::thread([this] { Serve(); });
}

XRelay::~XRelay() {
  if (thread_.joinable()) {
    const char quit = 'q';
    (void)::write(control_[1], &quit, 1);
    thread_.join();
  }
  for (int fd : {listener_, control_[0], control_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void XRelay::Cut() {
  const char cut = 'c';
  (void)::write(control_[1], &cut, 1);
}

void XRelay::Serve() {
  struct Pair {
    int client, server;
  };
  std::vector<Pair> pairs;
  int accepted = 0;
  uint64_t relayed = 0;
  auto cut_all = [&pairs] {
    for (const Pair& p : pairs) {
      ::shutdown(p.client, SHUT_RDWR);
      ::close(p.client);
      ::close(p.server);
    }
    pairs.clear();
  };
  char buffer[1 << 16];
  for (;;) {
    std::vector<pollfd> fds{{control_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const Pair& p : pairs) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.server, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      char c = 0;
      if (::read(control_[0], &c, 1) != 1 || c == 'q') break;
      cut_all();
      continue;
    }
    if ((fds[1].revents & POLLIN) && accepted < kMaxRelayed) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        ++accepted;
        const int server = ConnectTo(target_);
        if (server < 0) {
          ::close(client);
        } else {
          pairs.push_back({client, server});
        }
      }
      continue;
    }
    bool broken = false;
    for (size_t i = 0; i < pairs.size() && !broken; ++i) {
      for (int side = 0; side < 2 && !broken; ++side) {
        const pollfd& f = fds[2 + 2 * i + side];
        if (!(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int from = side == 0 ? pairs[i].client : pairs[i].server;
        const int to = side == 0 ? pairs[i].server : pairs[i].client;
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n <= 0 || !WriteAll(to, buffer, static_cast<size_t>(n))) {
          ::close(pairs[i].client);
          ::close(pairs[i].server);
          pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
          broken = true;  // the poll table no longer matches: poll again
          break;
        }
        relayed += static_cast<uint64_t>(n);
      }
    }
    if (relayed > kMaxRelayedBytes) cut_all();
  }
  cut_all();
}

DisplayNamed::DisplayNamed(const std::string& name) {
  if (const char* old = std::getenv("DISPLAY")) old_ = old;
  ::setenv("DISPLAY", name.c_str(), 1);
}

DisplayNamed::~DisplayNamed() {
  if (old_) {
    ::setenv("DISPLAY", old_->c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

}  // namespace quorvas_test
