// A run's own folder below the shared temporary folder: another run's sweep, at any moment of its
// making, never takes its lock file or its folder for an ended run's.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files/run_folder.h"
#include "support/line_child.h"
#include "support/test_root.h"

namespace {

namespace fs = std::filesystem;

// Another run's sweep, in a process of its own (so the folder is not its own): forked before
// this process makes its folder, it sweeps `parent` once per byte it reads and answers with
// "<removed> <live>\n". It ends when its pipe closes.
class SweepingRun {
 public:
  explicit SweepingRun(const fs::path& parent) {
    int ask[2];
    int answer[2];
    if (::pipe(ask) != 0) return;
    if (::pipe(answer) != 0) {
      ::close(ask[0]);
      ::close(ask[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ask[1]);
      ::close(answer[0]);
      char byte = 0;
      while (::read(ask[0], &byte, 1) == 1) {
        const platform::SweepResult swept = platform::SweepRunFolders(parent);
        char line[64];
        const int n = std::snprintf(line, sizeof(line), "%d %d\n", swept.removed, swept.live);
        if (n <= 0 || ::write(answer[1], line, static_cast<size_t>(n)) != n) ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(ask[0]);
    ::close(answer[1]);
    ask_ = ask[1];
    answer_ = answer[0];
    if (pid_ < 0) {
      ::close(ask_);
      ::close(answer_);
      ask_ = answer_ = -1;
    }
  }
  ~SweepingRun() {
    if (ask_ >= 0) ::close(ask_);
    if (answer_ >= 0) ::close(answer_);
    if (pid_ > 0 && !quorvas_test::WaitChild(pid_, std::chrono::seconds(30))) {
      ::kill(pid_, SIGKILL);
      (void)quorvas_test::WaitChild(pid_, std::chrono::seconds(30));
    }
  }
  bool started() const { return pid_ > 0; }
  // One sweep: what it removed and how many live folders it kept, or "" when it did not answer.
  std::string Sweep() {
    if (ask_ < 0 || ::write(ask_, "s", 1) != 1) return "";
    std::string line;
    char c = 0;
    while (line.size() < 64 && ::read(answer_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

 private:
  pid_t pid_ = -1;
  int ask_ = -1;
  int answer_ = -1;
};

class RunFolderTest : public quorvas_test::RootTest {
 protected:
  void TearDown() override { platform::SetRunFolderLockSeamForTesting(nullptr); }
  quorvas_test::TempDir shared_;
};

TEST_F(RunFolderTest, ASweepBetweenMakingAndLockingTheLockFileLeavesTheLiveRunsFolder) {
  const fs::path parent = shared_.path() / "install-resources";
  SweepingRun other(parent);
  ASSERT_TRUE(other.started());
  std::string at_seam;
  platform::SetRunFolderLockSeamForTesting([&] { at_seam = other.Sweep(); });

  fs::path own;
  std::string cause;
  ASSERT_TRUE(platform::OwnRunFolder(parent, &own, &cause)) << cause;
  platform::SetRunFolderLockSeamForTesting(nullptr);
  EXPECT_EQ(at_seam, "0 0");
  std::ofstream(own / "7za.dll") << "library";

  // A later sweep of another run finds the folder live and keeps it with its lock file.
  EXPECT_EQ(other.Sweep(), "0 1");
  EXPECT_TRUE(fs::is_regular_file(own / "7za.dll"));
  EXPECT_TRUE(fs::is_regular_file(fs::path(own.string() + ".lock")));

  // At its end the run removes its own folder and lock file.
  platform::RemoveOwnRunFolder();
  EXPECT_FALSE(fs::exists(own));
  EXPECT_FALSE(fs::exists(fs::path(own.string() + ".lock")));
}

// A sweep takes only the folders and lock files of the exact shape a run gives them,
// "run-<pid>-<16 lower-case hex digits>" and ".lock" after it: entries that merely start with
// "run-" are no run's, and while another run lives they stay (as all other content does).
TEST_F(RunFolderTest, ASweepTakesOnlyTheExactShapeOfARunsFolderAndLockFile) {
  const fs::path parent = shared_.path() / "install-resources";
  fs::create_directories(parent);
  fs::permissions(parent, fs::perms::owner_all, fs::perm_options::replace);
  const auto make_run = [&](const std::string& name) {
    fs::create_directories(parent / name);
    std::ofstream(parent / name / "7za.dll") << "library";
    std::ofstream(parent / (name + ".lock")).flush();
  };
  // Another run that lives: its lock file is held here.
  const std::string live = "run-4242-0123456789abcdef";
  make_run(live);
  const int held = ::open((parent / (live + ".lock")).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct flock first {};
  first.l_type = F_WRLCK;
  first.l_whence = SEEK_SET;
  first.l_len = 1;
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &first), 0);
  // A run that ended: its lock is free.
  const std::string ended = "run-77-fedcba9876543210";
  make_run(ended);
  // The user's, each beside a free ".lock" of its name: none has a run's shape.
  const std::vector<std::string> users = {"run-notes",         "run-1-0123456789abcdef0", "run-1-0123456789abcde",
                                          "run-1-0123456789ABCDEF", "run--0123456789abcdef", "run-01-0123456789abcdef",
                                          "run-x1-0123456789abcdef", "run-12345678901-0123456789abcdef"};
  for (const std::string& user : users) make_run(user);

  const platform::SweepResult swept = platform::SweepRunFolders(parent);
  EXPECT_GE(swept.removed, 1);  // the ended run (its folder and its lock file may count apart)
  EXPECT_EQ(swept.live, 1);
  EXPECT_FALSE(swept.loose_removed);
  EXPECT_FALSE(fs::exists(parent / ended));
  EXPECT_FALSE(fs::exists(parent / (ended + ".lock")));
  EXPECT_TRUE(fs::is_regular_file(parent / live / "7za.dll"));
  for (const std::string& user : users) {
    EXPECT_TRUE(fs::is_regular_file(parent / user / "7za.dll")) << user << " was taken";
    EXPECT_TRUE(fs::is_regular_file(parent / (user + ".lock"))) << user << ".lock was taken";
  }
  ::close(held);
}

}  // namespace
