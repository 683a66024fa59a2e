// A fake X display for the tests of the X readers: a child process (dropped to nobody when the
// test runs as root, as another local user who took a display's name would be) that listens on
// the abstract socket of a free display number and misbehaves on every connection. DISPLAY=name()
// then reaches it through libxcb and Xlib as a real ":N" display would.
//
// Guarantee: the child ends by itself after its time cap (60 s unless set) and takes at most 64
// connections, so a reader that never gives up fails its test instead of holding the machine.
// The destructor ends and reaps the child. Test thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace quorvas_test {

enum class FakeX {
  kSilent,          // accepts and never answers
  kSetupThenClose,  // reads the client's setup, answers a valid one-screen setup, then closes
  kCloseAtOnce,     // accepts and closes
};

class FakeXDisplay {
 public:
  explicit FakeXDisplay(FakeX behaviour, std::chrono::seconds cap = std::chrono::seconds(60));
  ~FakeXDisplay();
  FakeXDisplay(const FakeXDisplay&) = delete;
  FakeXDisplay& operator=(const FakeXDisplay&) = delete;

  bool ok() const { return number_ >= 0; }
  // ":N".
  std::string name() const { return ":" + std::to_string(number_); }
  // Connections accepted so far.
  int Connections();

 private:
  pid_t pid_ = -1;
  int events_ = -1;  // one byte per accepted connection
  int number_ = -1;
  int connections_ = 0;
};

// DISPLAY set to `name` in this process (children inherit it) while the object lives.
class DisplayNamed {
 public:
  explicit DisplayNamed(const std::string& name);
  ~DisplayNamed();
  DisplayNamed(const DisplayNamed&) = delete;
  DisplayNamed& operator=(const DisplayNamed&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace quorvas_test
