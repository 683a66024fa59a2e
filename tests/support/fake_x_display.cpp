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

// Reads the client's setup request and answers a setup of one 1024x768 TrueColor screen.
void AnswerSetup(int fd) {
  uint8_t request[12];
  if (!ReadAll(fd, request, sizeof request) || request[0] != 'l') return;
  uint16_t name_length = 0, data_length = 0;
  std::memcpy(&name_length, request + 6, 2);
  std::memcpy(&data_length, request + 8, 2);
  const size_t rest = ((name_length + 3u) & ~3u) + ((data_length + 3u) & ~3u);
  uint8_t auth[2048];
  if (rest > sizeof auth || !ReadAll(fd, auth, rest)) return;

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
  p[21] = 1;                 // pixmap formats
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
  WriteAll(fd, reply, sizeof reply);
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
    if (behaviour == FakeX::kSetupThenClose) AnswerSetup(fd);
    if (behaviour != FakeX::kSilent) ::close(fd);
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
