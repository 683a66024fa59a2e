// Screen facts: the X display's (a private Xvfb of known size and dpi), else the "screen"
// setting, else the defaults of the analytics parameters.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/report/report_params.h"
#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "platform/files/root.h"
#include "platform/desktop/screen.h"
#include "probe_fixture.h"
#include "support/fake_x_display.h"
#include "xvfb_screen.h"

// Last: Xlib's macros (None, Bool, Status) must not meet the test framework's names.
#include <X11/Xlib.h>

namespace {
using namespace probe_test;

size_t OpenFds() {
  size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir)) ++n;
    ::closedir(dir);
  }
  return n;
}

struct ScreenParams {
  std::string dpi, inch, resolution;
};

ScreenParams Params() {
  param::ParamGetters getters;
  param::InitVolatileParams(getters);
  return {getters["dpi"](), getters["screen_inch"](), getters["resolution"]()};
}

using ScreenTest = ProbeTest;

TEST_F(ScreenTest, FactsOfARealXDisplay) {
  if (!XvfbScreen::Program()) GTEST_SKIP() << "Xvfb is not installed";
  XvfbScreen x;
  ASSERT_TRUE(x.Start("1600x900x24", 120));
  // The setting does not count while an X display answers.
  ASSERT_TRUE(platform::SetSetting("/screen", {{"width", 1920}, {"height", 1080}, {"dpi", 96}}));

  const size_t fds = OpenFds();
  const auto display = platform::screen::QueryDisplay();
  EXPECT_EQ(OpenFds(), fds);  // the connection is closed again
  ASSERT_TRUE(display);
  EXPECT_EQ(display->width, 1600);
  EXPECT_EQ(display->height, 900);
  EXPECT_EQ(display->depth, 24);
  EXPECT_EQ(display->dpi, 120);
  EXPECT_NEAR(display->width_mm, 339, 1);   // 1600 px at 120 dpi
  EXPECT_NEAR(display->height_mm, 191, 1);  // 900 px at 120 dpi

  const auto facts = platform::screen::PrimaryScreen();
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->width, 1600);
  EXPECT_EQ(facts->height, 900);
  EXPECT_EQ(facts->dpi, 120);
  EXPECT_NEAR(facts->width_mm, 339, 1);
  EXPECT_NEAR(facts->height_mm, 191, 1);

  const ScreenParams params = Params();
  EXPECT_EQ(params.dpi, "1.25");
  EXPECT_EQ(params.inch, param::detail::ScreenInch(facts->width_mm, facts->height_mm));
  EXPECT_EQ(params.inch.substr(0, 3), "15.");  // a 15.3-inch screen
  EXPECT_EQ(params.resolution, "1600x900");
  // A recorded dpi text still wins.
  ASSERT_TRUE(win_util::RegWriteString(HKEY_CURRENT_USER, MultiInst::GetRegKey(1), L"CurrentDpi", L"1.5"));
  EXPECT_EQ(Params().dpi, "1.5");
}

// The pid of the Xvfb that this process started (one at a time), else -1.
pid_t OwnXServer() {
  pid_t found = -1;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string pid = entry->d_name;
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat("/proc/" + pid + "/stat");
      std::string line;
      std::getline(stat, line);
      const size_t open = line.find('(');
      const size_t close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      char state = 0;
      long parent = 0;
      std::istringstream(line.substr(close + 1)) >> state >> parent;
      if (parent == ::getpid() && line.substr(open + 1, close - open - 1) == "Xvfb") found = std::stoi(pid);
    }
    ::closedir(dir);
  }
  return found;
}

bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

// Analytics events read the screen on several threads while the window thread uses Xlib: every
// reading gives the display's facts, and reading costs no X connection once the display was read
// (after the server is gone, the facts still come).
TEST_F(ScreenTest, EveryThreadReadsTheSameFactsWithoutAConnectionPerReading) {
  if (!XvfbScreen::Program()) GTEST_SKIP() << "Xvfb is not installed";
  XvfbScreen x;
  ASSERT_TRUE(x.Start("1600x900x24", 120));
  const pid_t server = OwnXServer();
  ASSERT_GT(server, 0);

  auto read_from_threads = [] {
    std::vector<std::string> seen(16 * 25);
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([t, &seen] {
        for (int i = 0; i < 25; ++i) {
          const ScreenParams p = Params();
          seen[static_cast<size_t>(t * 25 + i)] = p.resolution + " " + p.dpi;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    return seen;
  };

  // A thread busy with Xlib on a connection of its own, as the window thread is.
  std::atomic<bool> stop{false};
  std::thread window_thread([&stop] {
    ::Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    while (!stop.load()) {
      XWindowAttributes attributes{};
      XGetWindowAttributes(display, DefaultRootWindow(display), &attributes);
      XSync(display, False);
    }
    XCloseDisplay(display);
  });
  const auto during = read_from_threads();
  stop = true;
  window_thread.join();
  for (const std::string& s : during) EXPECT_EQ(s, "1600x900 1.25");

  // The server goes away: the facts read before still answer, on every thread.
  ASSERT_EQ(::kill(server, SIGTERM), 0);
  for (int i = 0; i < 1000 && !Ended(server); ++i) ::usleep(10000);  // a hang guard of 10 s
  ASSERT_TRUE(Ended(server));
  for (const std::string& s : read_from_threads()) EXPECT_EQ(s, "1600x900 1.25");
}

// A display socket that another user holds: one that accepts and never answers, one that answers
// the setup and then closes (mid-read), one that closes at once. Each gives no facts, within the
// read's limit (the fake holds its sockets for a minute), without ending the process, and the
// analytics values fall back to their defaults.
TEST_F(ScreenTest, ADisplayThatNeverAnswersOrBreaksGivesNoFactsWithinTheLimit) {
  using quorvas_test::FakeX;
  const struct {
    FakeX behaviour;
    const char* name;
  } cases[] = {{FakeX::kSilent, "silent"}, {FakeX::kSetupThenClose, "setup then close"},
               {FakeX::kCloseAtOnce, "close at once"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorvas_test::FakeXDisplay fake(c.behaviour);
    ASSERT_TRUE(fake.ok());
    quorvas_test::DisplayNamed display(fake.name());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::screen::QueryDisplay());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_GE(fake.Connections(), 1);  // the fake was reached
    const ScreenParams params = Params();
    EXPECT_EQ(params.resolution, "0x0");
    EXPECT_EQ(params.dpi, "0.00");
  }
}

// A display whose replies disagree with their own lengths: a RESOURCE_MANAGER value longer than its
// reply, RandR screen resources that count outputs the reply does not hold, a setup that counts
// pixmap formats it does not hold. Each gives no facts, soon, without ending the process (each fake
// lives to the end, so every case reads a display name of its own).
TEST_F(ScreenTest, ADisplayWhoseRepliesOverrunTheirLengthsGivesNoFacts) {
  using quorvas_test::FakeX;
  const struct {
    FakeX behaviour;
    const char* name;
  } cases[] = {{FakeX::kPropertyPastReply, "property past its reply"},
               {FakeX::kRandrCountPastReply, "RandR outputs past the reply"},
               {FakeX::kSetupCountPastReply, "setup formats past the setup"}};
  std::vector<std::unique_ptr<quorvas_test::FakeXDisplay>> fakes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.push_back(std::make_unique<quorvas_test::FakeXDisplay>(c.behaviour));
    quorvas_test::FakeXDisplay& fake = *fakes.back();
    ASSERT_TRUE(fake.ok());
    quorvas_test::DisplayNamed display(fake.name());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::screen::QueryDisplay());
    // A lie is seen at once; only a silent display waits for the read's limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_GE(fake.Connections(), 1);
  }
}

TEST_F(ScreenTest, WithoutAnXDisplayTheSettingThenTheDefaults) {
  NoDisplay no_display;
  EXPECT_FALSE(platform::screen::PrimaryScreen());
  const struct {
    const char* setting;  // JSON text; nullptr: no "screen" setting
    ScreenParams expected;
  } cases[] = {
      {nullptr, {"0.00", "-1", "0x0"}},
      {R"({"width":1920,"height":1080,"dpi":96,"width_mm":527,"height_mm":296})",
       {"1.00", "23.8", "1920x1080"}},
      {R"({"width":2560,"height":1440,"dpi":144})", {"1.50", "-1", "2560x1440"}},
      {R"({"width_mm":527,"height_mm":296})", {"0.00", "23.8", "0x0"}},
      // Values out of range or of another type count as unknown.
      {R"({"width":-1920,"height":1080.5,"dpi":"96","width_mm":527,"height_mm":0})",
       {"0.00", "-1", "0x0"}},
      {R"({"width":70000,"height":1080,"dpi":100000})", {"0.00", "-1", "0x0"}},
      {R"("1920x1080")", {"0.00", "-1", "0x0"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::SetSetting("/screen", c.setting ? nlohmann::json::parse(c.setting)
                                                          : nlohmann::json()));
    const ScreenParams params = Params();
    EXPECT_EQ(params.dpi, c.expected.dpi) << (c.setting ? c.setting : "none");
    EXPECT_EQ(params.inch, c.expected.inch) << (c.setting ? c.setting : "none");
    EXPECT_EQ(params.resolution, c.expected.resolution) << (c.setting ? c.setting : "none");
  }
}

TEST(ScreenFacts, PrimaryMonitorAndLogicalDpi) {
  platform::screen::DisplayInfo display;
  display.width = 3840;
  display.height = 1080;
  display.width_mm = 1016;
  display.height_mm = 286;
  display.dpi = 96;
  auto facts = platform::screen::PrimaryOf(display);  // no monitors: the whole screen
  EXPECT_EQ(facts.width, 3840);
  EXPECT_EQ(facts.width_mm, 1016);
  platform::screen::Monitor only;
  only.width = 3840;
  only.height = 1080;
  display.monitors = {only};  // one monitor that does not know its size: the screen's size
  facts = platform::screen::PrimaryOf(display);
  EXPECT_EQ(facts.width_mm, 1016);
  EXPECT_EQ(facts.height_mm, 286);
  platform::screen::Monitor primary;
  primary.width = 1920;
  primary.height = 1080;
  primary.width_mm = 527;
  primary.height_mm = 296;
  display.monitors = {primary, only};
  facts = platform::screen::PrimaryOf(display);
  EXPECT_EQ(facts.width, 1920);
  EXPECT_EQ(facts.height, 1080);
  EXPECT_EQ(facts.width_mm, 527);
  EXPECT_EQ(facts.dpi, 96);

  const struct {
    const char* resources;
    int dpi;
  } cases[] = {{"Xft.dpi:\t120\n", 120},
               {"Xcursor.size:\t24\nXft.dpi:\t144.4\nXft.antialias:\t1\n", 144},
               {"Xft.dpi:\tlots\n", 0},
               {"Xft.dpi:\t0\n", 0},
               {"Xft.dpi:\t1e9\n", 0},
               {"Xft.dpix:\t120\n", 0},
               {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(platform::screen::XftDpi(c.resources), c.dpi) << c.resources;
}

}  // namespace
