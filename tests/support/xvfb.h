// A private X server for one test: Xvfb on a free display number (Xvfb picks it and reports it
// through -displayfd), 1280x800 at depth 24, no TCP, optionally with openbox as the window
// manager. While the session lives, DISPLAY names its server in this process (children inherit
// it); the destructor stops openbox and Xvfb, reaps both and puts DISPLAY back.
//
//   quorvas_test::XvfbSession x;
//   QUORVAS_START_XVFB_OR_SKIP(x, /*window_manager=*/true);   // skips when Xvfb is missing
//   ... run windows, xdotool, import ...
//
// Start waits until the server accepts connections and, with a window manager, until openbox
// has announced itself on the root window and manages new windows, each within 30 s.
// One session at a time per process (DISPLAY is process-wide); test thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvas_test {

class XvfbSession {
 public:
  XvfbSession() = default;
  ~XvfbSession();
  XvfbSession(const XvfbSession&) = delete;
  XvfbSession& operator=(const XvfbSession&) = delete;

  // True when the Xvfb program (and, when asked for, openbox) is on PATH.
  static bool Installed(bool window_manager = false);

  // Starts the server (and the window manager); false with Error() telling why.
  bool Start(bool window_manager = false);
  const std::string& Display() const { return display_; }  // ":N"
  const std::string& Error() const { return error_; }
  bool HasWindowManager() const { return wm_pid_ > 0; }

 private:
  std::optional<std::string> StartServer();  // the display number Xvfb reported
  void Stop();

  pid_t xvfb_pid_ = -1;
  pid_t wm_pid_ = -1;
  std::string display_;
  std::string error_;
  std::optional<std::string> old_display_;
  bool had_display_ = false;
  std::filesystem::path log_dir_;
};

// The result of a short-lived helper program (xdotool, xwininfo, import).
struct ToolResult {
  int exit_code = -1;  // -1: could not start or did not end within the bound
  std::string output;  // stdout
};
// Runs `argv` (looked up in PATH) with this process's environment, waits for it (at most
// `bound`) and answers its exit code and standard output.
ToolResult RunTool(const std::vector<std::string>& argv,
                   std::chrono::milliseconds bound = std::chrono::seconds(60));

}  // namespace quorvas_test

// Starts `session` (with openbox when `wm`) or skips the test when Xvfb (or openbox) is not
// installed; a failing start fails the test.
#define QUORVAS_START_XVFB_OR_SKIP(session, wm)                                          \
  do {                                                                                   \
    if (!::quorvas_test::XvfbSession::Installed(wm)) {                                   \
      GTEST_SKIP() << ((wm) ? "Xvfb or openbox is not installed" : "Xvfb is not installed"); \
    }                                                                                    \
    ASSERT_TRUE((session).Start(wm)) << (session).Error();                               \
  } while (0)
