// A fake X display for the tests of the X readers: a child process (dropped to nobody when the
// test runs as root, as another local user who took a display's name would be) that listens on
// the abstract socket of a free display number and misbehaves on every connection. DISPLAY=name()
// then reaches it through libxcb and Xlib as a real ":N" display would.
//
// Guarantee: the child ends by itself after its time cap (60 s unless set), takes at most 64
// connections and answers at most 4096 requests on each, so a reader that never gives up fails its test instead of holding the machine.
// The destructor ends and reaps the child. Test thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace quorvas_test {

enum class FakeX {
  kSilent,          // accepts and never answers
  kSetupThenClose,  // reads the client's setup, answers a valid one-screen setup, then closes
  kCloseAtOnce,     // accepts and closes
  // The valid setup, then every request that has a reply is answered (extensions absent, an empty
  // property, zeroed fixed replies), except:
  kPropertyPastReply,   // a RESOURCE_MANAGER value whose length says 0x7ffffff0 bytes in a 32-byte reply
  kRandrCountPastReply, // RandR 1.5 present; its screen resources count 1000 outputs in a 32-byte reply
  kSetupCountPastReply, // the setup's pixmap formats count 255 where it holds one
  kSilentAfterOpen,     // answers until the first InternAtom, then never again (the socket stays open)
  kGarbageAfterSetup,   // after the setup: events numbered past any request, a reply that says
                        // 16 GiB, then the connection closes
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

// A relay between X clients and a real X display (":N", reached through its socket in
// /tmp/.X11-unix): it listens on a free display number of its own, connects every client it
// accepts to the real display and copies both ways on a thread of its own. Cut() closes every
// relayed connection, as a lost session or a killed server would. Caps: 16 connections and 1 GiB
// relayed in all (past either, it cuts); the destructor stops the thread. Test thread only.
class XRelay {
 public:
  explicit XRelay(const std::string& display);
  ~XRelay();
  XRelay(const XRelay&) = delete;
  XRelay& operator=(const XRelay&) = delete;

  bool ok() const { return number_ >= 0; }
  std::string name() const { return ":" + std::to_string(number_); }
  void Cut();

 private:
  void Serve();

  int number_ = -1;
  int listener_ = -1;
  int control_[2] = {-1, -1};  // 'c': cut, 'q': quit
  std::string target_;
  std::thread thread_;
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
