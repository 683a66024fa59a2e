#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/util/process_util.h"
#include "platform/files/byte_lock.h"
#include "platform/base/clock.h"
#include "platform/ipc/ipc_channel.h"
#include "platform/ipc/named_mutex.h"
#include "platform/process/process.h"
#include "platform/files/root.h"
#include "platform/base/win32_error.h"
#include "support/line_child.h"
#include "support/other_user.h"
#include "support/test_root.h"

namespace {

// When started with QUORVAS_TEST_MUTEX_HOLDER set, this test program only creates that mutex,
// says "ready" on its standard output and waits to be killed.
struct MutexHolderMode {
  MutexHolderMode() {
    const char* name = std::getenv("QUORVAS_TEST_MUTEX_HOLDER");
    if (!name) return;
    bool existed = false;
    auto mutex = platform::NamedMutex::Create(name, true, &existed);
    std::printf(mutex ? "ready\n" : "failed\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
} g_mutex_holder_mode;

namespace fs = std::filesystem;

class NamedMutexTest : public quorvas_test::RootTest {};

TEST_F(NamedMutexTest, CreateTwiceThenReleaseInOneProcess) {
  EXPECT_FALSE(util::CreateGlobalMutex("QuorvasInstaller.exe-2000", false));
  EXPECT_TRUE(util::CreateGlobalMutex("QuorvasInstaller.exe-2000", false));
  EXPECT_TRUE(util::ReleaseGlobalMutex("QuorvasInstaller.exe-2000", false));
  EXPECT_FALSE(util::ReleaseGlobalMutex("QuorvasInstaller.exe-2000", false));
  EXPECT_FALSE(platform::NamedMutex::Exists("QuorvasInstaller.exe-2000"));
  EXPECT_FALSE(util::CreateGlobalMutex("QuorvasInstaller.exe-2000", false));
  EXPECT_TRUE(util::ReleaseGlobalMutex("QuorvasInstaller.exe-2000", false));
}

TEST_F(NamedMutexTest, GlobalAndLocalAreDistinctAndLocalPrefixIsTheDefault) {
  EXPECT_FALSE(util::CreateGlobalMutex("one", true));
  EXPECT_TRUE(platform::NamedMutex::Exists("Global\\one"));
  EXPECT_FALSE(platform::NamedMutex::Exists("one"));
  EXPECT_FALSE(util::CreateGlobalMutex("one", false));
  EXPECT_TRUE(platform::NamedMutex::Exists("Local\\one"));
  EXPECT_TRUE(util::ReleaseGlobalMutex("one", true));
  EXPECT_FALSE(platform::NamedMutex::Exists("Global\\one"));
  EXPECT_TRUE(platform::NamedMutex::Exists("one"));
  EXPECT_TRUE(util::ReleaseGlobalMutex("one", false));
  EXPECT_TRUE(std::filesystem::is_directory(platform::NamedMutexFolder("Global\\one", ::geteuid())));
}

TEST_F(NamedMutexTest, LocalScopeFollowsTheSession) {
  platform::SetSetting("/session_id", "7");
  bool existed = true;
  auto held = platform::NamedMutex::Create("Local\\s", false, &existed);
  ASSERT_TRUE(held);
  EXPECT_FALSE(existed);
  EXPECT_EQ(platform::NamedMutexFolder("s", ::geteuid()),
            platform::Root() / "ipc" / ("local-7.u" + std::to_string(::geteuid())) / "s.mutex");
  EXPECT_TRUE(std::filesystem::is_directory(platform::NamedMutexFolder("s", ::geteuid())));
  platform::SetSetting("/session_id", "8");
  EXPECT_FALSE(platform::NamedMutex::Exists("s"));
  platform::SetSetting("/session_id", "7");
  EXPECT_TRUE(platform::NamedMutex::Exists("s"));
}

TEST_F(NamedMutexTest, OpenNeedsALiveHandle) {
  uint32_t error = 0;
  EXPECT_FALSE(platform::NamedMutex::Open("Global\\absent", &error));
  EXPECT_EQ(error, platform::kErrorFileNotFound);
  bool existed = true;
  {
    auto first = platform::NamedMutex::Create("Global\\m", false, &existed);
    ASSERT_TRUE(first);
    EXPECT_FALSE(existed);
    auto second = platform::NamedMutex::Open("Global\\m", &error);
    ASSERT_TRUE(second);
    first.reset();
    EXPECT_TRUE(platform::NamedMutex::Exists("Global\\m"));  // the second handle keeps it
  }
  // The file is left behind, but without holders it is no mutex.
  EXPECT_FALSE(platform::NamedMutex::Open("Global\\m", &error));
  EXPECT_EQ(error, platform::kErrorFileNotFound);
}

TEST_F(NamedMutexTest, OwnershipIsExclusiveAcrossHandles) {
  bool existed = false;
  auto a = platform::NamedMutex::Create("own", true, &existed);
  auto b = platform::NamedMutex::Create("own", true, &existed);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(existed);
  EXPECT_TRUE(a->owned());
  EXPECT_FALSE(b->owned());  // an existing mutex is not taken by CreateMutex
  EXPECT_FALSE(b->TryLock());
  a->Unlock();
  EXPECT_TRUE(b->TryLock());
  EXPECT_FALSE(a->TryLock());
  b.reset();  // closing releases ownership
  EXPECT_TRUE(a->TryLock());
}

TEST_F(NamedMutexTest, BadNamesFail) {
  const std::string long_name(201, 'x');
  for (std::string name : {"", "Global\\", "Local\\", "a/b", "..", "a..b", "Global\\a\\b",
                           "\xff\xfe", long_name.c_str()}) {
    SCOPED_TRACE(name);
    uint32_t error = 0;
    bool existed = false;
    EXPECT_FALSE(platform::NamedMutex::Create(name, true, &existed, &error));
    EXPECT_EQ(error, platform::kErrorInvalidName);
    EXPECT_FALSE(platform::NamedMutex::Open(name, &error));
    EXPECT_EQ(error, platform::kErrorInvalidName);
    EXPECT_FALSE(platform::NamedMutex::Exists(name));
  }
  EXPECT_TRUE(platform::NamedMutex::Create(std::string(200, 'x'), false, nullptr));
  // Opening fails with another error than "not found", so the mutex counts as existing.
  EXPECT_TRUE(util::CreateGlobalMutex("a/b", true));
  EXPECT_FALSE(util::ReleaseGlobalMutex("a/b", true));
}

// Only a mutex that some handle really holds counts as held; a mutex that cannot be opened or
// made is a failure that names the path and the cause, never "another one runs".
TEST_F(NamedMutexTest, ClaimTellsAHeldMutexFromOneThatCannotBeOpened) {
  const fs::path file = platform::NamedMutexFolder("Global\\claimed", ::geteuid());
  struct Case {
    const char* name;
    std::function<void()> plant;  // what stands where the mutex folder goes
    fs::path failed_at;
    std::string cause;
  };
  const Case cases[] = {
      {"a link to a folder", [&] { fs::create_directory_symlink(root_.path(), file); }, file, "a link"},
      {"a file", [&] { std::ofstream(file) << "x"; }, file, "not a folder"},
      {"scope folder is a file", [&] {
         fs::remove_all(root_.path() / "ipc");
         std::ofstream(root_.path() / "ipc") << "x";
       },
       root_.path() / "ipc", "not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_.path() / "ipc");
    std::ofstream(root_.path() / "victim") << "x";
    ASSERT_TRUE(platform::NamedMutex::Create("Global\\warm-up", false, nullptr));  // makes the scope folder
    c.plant();
    platform::NamedMutexFailure failure;
    EXPECT_EQ(util::ClaimGlobalMutex("claimed", true, &failure), util::MutexClaim::kFailed);
    const std::string head = c.failed_at.string() + ": " + c.cause;
    EXPECT_EQ(failure.cause.substr(0, head.size()), head);
    EXPECT_TRUE(util::CreateGlobalMutex("claimed", true));  // the yes/no form never says "mine"
    EXPECT_FALSE(util::ReleaseGlobalMutex("claimed", true));
  }
  fs::remove_all(root_.path() / "ipc");
  EXPECT_EQ(util::ClaimGlobalMutex("claimed", true), util::MutexClaim::kCreated);
  EXPECT_EQ(util::ClaimGlobalMutex("claimed", true), util::MutexClaim::kHeld);
  EXPECT_TRUE(util::ReleaseGlobalMutex("claimed", true));
}

TEST_F(NamedMutexTest, MutexOfAKilledProcessIsFree) {
  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  platform::StartOptions options;
  options.program = platform::WinPath(platform::ExecutablePath());
  options.output_fd = pipefd[1];
  ::setenv("QUORVAS_TEST_MUTEX_HOLDER", "Global\\held-by-child", 1);
  uint32_t error = 0;
  auto child = platform::Process::Start(options, &error);
  ::unsetenv("QUORVAS_TEST_MUTEX_HOLDER");
  ::close(pipefd[1]);
  ASSERT_TRUE(child) << error;
  pollfd p{pipefd[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  char buffer[16] = {};
  ASSERT_GT(::read(pipefd[0], buffer, sizeof(buffer) - 1), 0);
  ::close(pipefd[0]);
  ASSERT_EQ(std::string(buffer), "ready\n");

  EXPECT_TRUE(platform::NamedMutex::Exists("Global\\held-by-child"));
  EXPECT_TRUE(util::CreateGlobalMutex("held-by-child", true));
  bool existed = false;
  auto mine = platform::NamedMutex::Create("Global\\held-by-child", true, &existed);
  ASSERT_TRUE(mine);
  EXPECT_TRUE(existed);
  EXPECT_FALSE(mine->TryLock());  // the child owns it
  mine.reset();

  ASSERT_TRUE(child->Terminate());
  ASSERT_TRUE(child->Wait(platform::kInfinite));
  EXPECT_EQ(child->ExitCode(), 128u + 9u);
  EXPECT_FALSE(platform::NamedMutex::Exists("Global\\held-by-child"));
  EXPECT_FALSE(util::CreateGlobalMutex("held-by-child", true));
  EXPECT_TRUE(util::ReleaseGlobalMutex("held-by-child", true));
}

// A root shared by several users: whatever another user does to the files it can reach under
// ipc/ (lock all it can read, as one process or 70, after opening 9,000 descriptors, or keeping
// them across an exec of the set-uid su waiting at its password prompt), or plants where root's
// own folders go before root makes them, no mutex of root's exists, is held or fails because of
// it, and nothing waits. A handle of our own still counts and names this process.
TEST_F(NamedMutexTest, NothingAnotherUserDoesMakesAMutexExistHeldOrUnusable) {
  if (::geteuid() != 0) GTEST_SKIP() << "acts as another user: needs root";
  struct Case {
    const char* what;
    quorvas_test::HostileOptions options;
  };
  const Case cases[] = {
      {"shared locks on every file it can read", {}},
      {"70 processes", {70, 0, false, {}, {}}},
      {"9000 descriptors first", {1, 9000, false, {}, {}}},
      {"a set-uid su holding the locks", {1, 0, true, {}, {}}},
      {"objects planted where root's folders go",
       {1, 0, false, {"global.u0", "global.u0/QuorvasInstaller.exe.mutex", "global"}, {"global/QuorvasInstaller.exe.mutex",
                                                                                        "global.u0/QuorvasInstaller.exe.mutex/0"}}},
  };
  const std::string name = "Global\\QuorvasInstaller.exe";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.options.through_su && !fs::exists("/bin/su")) {
      ADD_FAILURE() << "/bin/su is missing";
      continue;
    }
    fs::remove_all(root_.path() / "ipc");
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    ASSERT_TRUE(platform::EnsureIpcScopeDir(true));  // <root>/ipc, 01777
    const bool planting = !c.options.plant_folders.empty();
    // What a run before this one left: root's handle files, stale and open to readers, and a
    // live handle of another mutex.
    if (!planting) {
      ASSERT_TRUE(platform::NamedMutex::Create(name, true, nullptr));
    }
    std::unique_ptr<platform::NamedMutex> other;
    if (!planting) {
      other = platform::NamedMutex::Create("Global\\other", true, nullptr);
      ASSERT_TRUE(other);
    }
    quorvas_test::Hostile hostile(root_.path() / "ipc", c.options);
    ASSERT_TRUE(hostile.ready());
    platform::ScopedFakeClock clock;

    platform::NamedMutexFailure seen;
    EXPECT_FALSE(platform::NamedMutex::Exists(name, &seen)) << seen.notes;
    uint32_t error = 0;
    EXPECT_FALSE(platform::NamedMutex::Open(name, &error, &seen));
    EXPECT_EQ(error, platform::kErrorFileNotFound);
    bool existed = true;
    auto mine = platform::NamedMutex::Create(name, true, &existed, &error, &seen);
    ASSERT_TRUE(mine) << seen.cause;
    EXPECT_FALSE(existed) << seen.notes;
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(mine->owned());
    if (planting) {
      EXPECT_NE(seen.notes.find("replaced by root's own folder"), std::string::npos) << seen.notes;
    }
    if (!planting) {
      EXPECT_TRUE(platform::NamedMutex::Exists("Global\\other"));
    }
    EXPECT_LT(clock->TotalSlept(), std::chrono::milliseconds(platform::NamedMutex::kLockWaitMs));

    // A second handle of a trusted process counts, and the note names it.
    platform::NamedMutexFailure second;
    EXPECT_TRUE(platform::NamedMutex::Exists(name));
    auto again = platform::NamedMutex::Create(name, true, &existed, &error, &second);
    ASSERT_TRUE(again) << second.cause;
    EXPECT_TRUE(existed);
    EXPECT_FALSE(again->owned());
    EXPECT_NE(second.notes.find((platform::NamedMutexFolder(name, 0) / "0").string() + ": presence byte held by pid " +
                                std::to_string(::getpid()) + " (uid 0)"),
              std::string::npos)
        << second.notes;
    EXPECT_EQ(util::ClaimGlobalMutex("QuorvasInstaller.exe", true), util::MutexClaim::kHeld);
  }
}

// Reads one byte from `fd` within `timeout`: the byte, or 0 when none came.
char ReadByte(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  char c = 0;
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1 || ::read(fd, &c, 1) != 1) return 0;
  return c;
}

// A creator in a child process of its own (root, or nobody as the logon user): it says 'j' once
// its handle is in place and waits for a byte before it looks for others, then says 'c' (created),
// 'e' (existed) or 'f' (failed) and holds its handle until its pipe closes.
int g_racer_report = -1;
int g_racer_go = -1;

void HoldRacerBeforeItsLook() {
  const char joined = 'j';
  char go = 0;
  if (::write(g_racer_report, &joined, 1) != 1 || ::read(g_racer_go, &go, 1) != 1) ::_exit(3);
}

struct Racer {
  pid_t pid = -1;
  int report = -1;  // what the racer says
  int go = -1;      // a byte lets it look; closing it ends it

  // `in_slot`: held while its handle is in its slot but has no stamp yet, not after its stamp.
  Racer(const std::string& name, bool as_nobody, bool in_slot = false) {
    int report_pipe[2];
    int go_pipe[2];
    if (::pipe2(report_pipe, O_CLOEXEC) != 0 || ::pipe2(go_pipe, O_CLOEXEC) != 0) return;
    pid = quorvas_test::ForkChild(
        [&] {
          ::close(report_pipe[0]);
          ::close(go_pipe[1]);
          g_racer_report = report_pipe[1];
          g_racer_go = go_pipe[0];
          if (in_slot) {
            platform::SetNamedMutexInSlotHookForTest(&HoldRacerBeforeItsLook);
          } else {
            platform::SetNamedMutexJoinHookForTest(&HoldRacerBeforeItsLook);
          }
          bool existed = false;
          auto mutex = platform::NamedMutex::Create(name, true, &existed);
          const char verdict = !mutex ? 'f' : existed ? 'e' : 'c';
          char end = 0;
          return ::write(report_pipe[1], &verdict, 1) == 1 && ::read(go_pipe[0], &end, 1) == 0;
        },
        as_nobody);
    ::close(report_pipe[1]);
    ::close(go_pipe[0]);
    report = report_pipe[0];
    go = go_pipe[1];
  }
  ~Racer() {
    ::close(go);
    if (pid > 0) quorvas_test::WaitChildOrKill(pid, std::chrono::seconds(10));
    ::close(report);
  }
  void Go() const {
    const char go_byte = 'g';
    ASSERT_EQ(::write(go, &go_byte, 1), 1);
  }
};

// Root and its logon user create one mutex at the same moment: both have their handles in place
// before either looks for the other, so each sees the other; exactly one of them creates it, and
// the one that gives way says so, whichever of them is let look first.
TEST_F(NamedMutexTest, OfTwoUsersCreatingAtOnceExactlyOneCreates) {
  if (::geteuid() != 0) GTEST_SKIP() << "acts as another user: needs root";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);  // a root the logon user shares
  ASSERT_TRUE(platform::EnsureIpcScopeDir(true));
  ::setenv("SUDO_UID", std::to_string(quorvas_test::kNobody).c_str(), 1);  // the logon user, as sudo leaves it
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "Global\\race-" + std::to_string(round);
    Racer as_root(name, false);
    Racer as_user(name, true);
    ASSERT_GT(as_root.pid, 0);
    ASSERT_GT(as_user.pid, 0);
    ASSERT_EQ(ReadByte(as_root.report, std::chrono::seconds(10)), 'j');
    ASSERT_EQ(ReadByte(as_user.report, std::chrono::seconds(10)), 'j');
    const Racer& first = round % 2 == 0 ? as_root : as_user;
    const Racer& second = round % 2 == 0 ? as_user : as_root;
    first.Go();
    const char first_says = ReadByte(first.report, std::chrono::seconds(10));
    second.Go();
    const char second_says = ReadByte(second.report, std::chrono::seconds(10));
    EXPECT_TRUE((first_says == 'c' && second_says == 'e') || (first_says == 'e' && second_says == 'c'))
        << "the first said " << first_says << ", the second " << second_says;
    EXPECT_TRUE(platform::NamedMutex::Exists(name));
  }
  ::unsetenv("SUDO_UID");
}

// Whether some process waits for a lock on byte `byte` of the file `ino` (a blocked request in
// /proc/locks: "N: -> OFDLCK ADVISORY READ -1 MAJ:MIN:INO START END").
bool SomeoneWaitsForByte(ino_t ino, int byte) {
  std::ifstream locks("/proc/locks");
  const std::string tail = ":" + std::to_string(ino) + " " + std::to_string(byte) + " " + std::to_string(byte);
  for (std::string line; std::getline(locks, line);) {
    if (line.find(" -> ") != std::string::npos && line.size() >= tail.size() &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
      return true;
    }
  }
  return false;
}

// The logon user's creator stalls with its handle in its slot and no stamp yet; root's creator,
// whose stamp is the earlier one, looks meanwhile. Root waits for the stamp (it neither counts the
// handle as the earlier one nor gives up after a bound), so root creates the mutex and the logon
// user, let go, gives way: exactly one of them creates.
TEST_F(NamedMutexTest, ACreatorStalledBeforeItsStampIsWaitedForAndExactlyOneCreates) {
  if (::geteuid() != 0) GTEST_SKIP() << "acts as another user: needs root";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  ASSERT_TRUE(platform::EnsureIpcScopeDir(true));
  ::setenv("SUDO_UID", std::to_string(quorvas_test::kNobody).c_str(), 1);
  const std::string name = "Global\\stalled";
  Racer stalled(name, true, /*in_slot=*/true);
  ASSERT_GT(stalled.pid, 0);
  ASSERT_EQ(ReadByte(stalled.report, std::chrono::seconds(10)), 'j');
  struct stat st {};
  ASSERT_EQ(::stat((platform::NamedMutexFolder(name, quorvas_test::kNobody) / "0").c_str(), &st), 0);
  Racer looking(name, false);
  ASSERT_GT(looking.pid, 0);
  ASSERT_EQ(ReadByte(looking.report, std::chrono::seconds(10)), 'j');
  looking.Go();
  // Root either waits for the stalled join or (wrongly) answers at once.
  char looking_says = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (looking_says == 0 && !SomeoneWaitsForByte(st.st_ino, 2) && std::chrono::steady_clock::now() < until) {
    looking_says = ReadByte(looking.report, std::chrono::milliseconds(5));
  }
  EXPECT_EQ(looking_says, 0) << "root answered while the other join was still in progress";
  stalled.Go();
  const char stalled_says = ReadByte(stalled.report, std::chrono::seconds(10));
  if (looking_says == 0) looking_says = ReadByte(looking.report, std::chrono::seconds(10));
  EXPECT_EQ(looking_says, 'c');
  EXPECT_EQ(stalled_says, 'e');
  EXPECT_TRUE(platform::NamedMutex::Exists(name));
  ::unsetenv("SUDO_UID");
}

// Another user that makes root's own scope folders again the moment their names are free never
// keeps root from making its mutexes: in each fresh shared root its folders stand under the names
// at once, made by root, with one object of the other user's kept aside at most.
TEST_F(NamedMutexTest, AnotherUserRacingForRootsFoldersNeverWins) {
  if (::geteuid() != 0) GTEST_SKIP() << "acts as another user: needs root";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  const fs::path ipc = root_.path() / "ipc";
  const std::string global_name = platform::IpcScopeDir(true).filename().string() + ".u0";
  const std::string local_name = platform::IpcScopeDir(false).filename().string() + ".u0";
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(ipc);
    ASSERT_TRUE(platform::EnsureIpcScopeDir(true));
    int stop_pipe[2];
    int made_pipe[2];
    ASSERT_EQ(::pipe2(stop_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(made_pipe, O_CLOEXEC), 0);
    // Makes both names again whenever they are missing, on a core of its own, until told to stop
    // (60 s at most); says 'm' once both stood.
    const pid_t racer = quorvas_test::ForkChild(
        [&] {
          ::close(stop_pipe[1]);
          ::close(made_pipe[0]);
          const int dir = ::open(ipc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          bool said = false;
          for (long i = 0; std::chrono::steady_clock::now() < until; ++i) {
            const bool a = ::mkdirat(dir, global_name.c_str(), 0777) == 0 || errno == EEXIST;
            const bool b = ::mkdirat(dir, local_name.c_str(), 0777) == 0 || errno == EEXIST;
            if (!said && a && b) {
              said = ::write(made_pipe[1], "m", 1) == 1;
            }
            if (i % 256 == 0) {
              pollfd p{stop_pipe[0], POLLIN, 0};
              if (::poll(&p, 1, 0) != 0) break;
            }
          }
          return true;
        },
        true);
    ::close(made_pipe[1]);
    ::close(stop_pipe[0]);
    ASSERT_GT(racer, 0);
    EXPECT_EQ(ReadByte(made_pipe[0], std::chrono::seconds(10)), 'm');

    bool existed = true;
    uint32_t error = 0;
    platform::NamedMutexFailure global_failure;
    platform::NamedMutexFailure local_failure;
    auto global = platform::NamedMutex::Create("Global\\QuorvasInstaller.exe", true, &existed, &error, &global_failure);
    EXPECT_TRUE(global) << global_failure.cause;
    EXPECT_FALSE(existed);
    auto local = platform::NamedMutex::Create("QuorvasInstaller.exe", true, &existed, &error, &local_failure);
    EXPECT_TRUE(local) << local_failure.cause;
    EXPECT_FALSE(existed);
    ::close(stop_pipe[1]);
    const std::optional<int> racer_end = quorvas_test::WaitChild(racer, std::chrono::seconds(10));
    if (!racer_end) {
      ::kill(racer, SIGKILL);
      quorvas_test::WaitChild(racer, std::chrono::seconds(10));
    }
    EXPECT_EQ(racer_end, std::optional<int>(0));
    ::close(made_pipe[0]);

    for (const std::string& name : {global_name, local_name}) {
      struct stat st {};
      ASSERT_EQ(::lstat((ipc / name).c_str(), &st), 0) << name;
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u) << name;
      int aside = 0;
      for (const auto& entry : fs::directory_iterator(ipc)) {
        const std::string entry_name = entry.path().filename().string();
        if (entry_name != name && entry_name.find(name) != std::string::npos) ++aside;
      }
      EXPECT_LE(aside, 1) << name;
    }
    EXPECT_TRUE(platform::NamedMutex::Exists("Global\\QuorvasInstaller.exe"));
  }
}

// A handle's file is open to every reader; a shared lock another user takes on its owner byte
// does not keep the handle from taking ownership later.
TEST_F(NamedMutexTest, AReadersLockOnAHandlesOwnerByteDoesNotKeepItFromOwnership) {
  if (::geteuid() != 0) GTEST_SKIP() << "acts as another user: needs root";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  bool existed = true;
  auto first = platform::NamedMutex::Create("Global\\owned-later", false, &existed);
  ASSERT_TRUE(first);
  EXPECT_FALSE(existed);
  EXPECT_FALSE(first->owned());
  quorvas_test::HostileOptions owner_byte;
  owner_byte.first = 1;
  owner_byte.length = 1;
  quorvas_test::Hostile hostile(root_.path() / "ipc", owner_byte);
  ASSERT_TRUE(hostile.ready());
  EXPECT_TRUE(first->TryLock());
  EXPECT_TRUE(platform::NamedMutex::Exists("Global\\owned-later"));
  auto second = platform::NamedMutex::Create("Global\\owned-later", true, &existed);
  ASSERT_TRUE(second);
  EXPECT_TRUE(existed);
  EXPECT_FALSE(second->TryLock());
}

// A creator in a child process whose time namespace sets its monotonic clock `offset` seconds from
// the machine's (0: the test's own namespace). It says 'c' (created), 'e' (existed), 'f' (failed)
// or 'n' (no such namespace could be made here) and holds its handle until its pipe closes.
struct NamespacedCreator {
  pid_t pid = -1;
  int report = -1;
  int hold = -1;

  NamespacedCreator(const std::string& name, int64_t offset) {
    int report_pipe[2];
    int hold_pipe[2];
    if (::pipe2(report_pipe, O_CLOEXEC) != 0 || ::pipe2(hold_pipe, O_CLOEXEC) != 0) return;
    pid = quorvas_test::ForkChild(
        [&] {
          ::close(report_pipe[0]);
          ::close(hold_pipe[1]);
          if (offset != 0) {
            // The namespace is its children's: the creator is forked into it.
            const std::string line = fmt::format("monotonic {} 0\n", offset);
            const int fd = ::unshare(CLONE_NEWTIME) == 0 ? ::open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC) : -1;
            const bool set = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
            if (fd >= 0) ::close(fd);
            if (!set) {
              const char verdict = 'n';
              return ::write(report_pipe[1], &verdict, 1) == 1;
            }
          }
          const pid_t creator = ::fork();
          if (creator == 0) {
            bool existed = false;
            auto mutex = platform::NamedMutex::Create(name, true, &existed);
            const char verdict = !mutex ? 'f' : existed ? 'e' : 'c';
            char end = 0;
            ::_exit(::write(report_pipe[1], &verdict, 1) == 1 && ::read(hold_pipe[0], &end, 1) == 0 ? 0 : 1);
          }
          int status = 0;
          return creator > 0 && ::waitpid(creator, &status, 0) == creator && WIFEXITED(status) &&
                 WEXITSTATUS(status) == 0;
        },
        false);
    ::close(report_pipe[1]);
    ::close(hold_pipe[0]);
    report = report_pipe[0];
    hold = hold_pipe[1];
  }
  ~NamespacedCreator() {
    ::close(hold);
    if (pid > 0) quorvas_test::WaitChildOrKill(pid, std::chrono::seconds(10));
    ::close(report);
  }
};

// Two creators of one user, one after the other, one of them in a time namespace whose monotonic
// clock differs from the machine's (ahead by a day, or behind): the second finds the first's
// handle and gives way, whichever of them runs in the namespace. Stamps from the namespace's own
// clock would put the one ahead last, and both would create: two installers at once.
TEST_F(NamedMutexTest, ACreatorInAnotherTimeNamespaceIsOrderedByTheMachinesClock) {
  if (::geteuid() != 0) GTEST_SKIP() << "makes time namespaces: needs root";
  timespec now {};
  ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &now), 0);
  const int64_t behind = -(static_cast<int64_t>(now.tv_sec) / 2);  // the namespace's clock stays positive
  const struct {
    const char* name;
    int64_t first;
    int64_t second;
  } kCases[] = {
      {"the first a day ahead", 86400, 0},
      {"the second behind", 0, behind},
      {"both in namespaces, the first ahead", 86400, behind},
  };
  int round = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = "Global\\namespaced-" + std::to_string(round++);
    NamespacedCreator first(name, c.first);
    ASSERT_GT(first.pid, 0);
    const char first_says = ReadByte(first.report, std::chrono::seconds(10));
    if (first_says == 'n') GTEST_SKIP() << "no time namespace can be made here";
    ASSERT_EQ(first_says, 'c');
    NamespacedCreator second(name, c.second);
    ASSERT_GT(second.pid, 0);
    const char second_says = ReadByte(second.report, std::chrono::seconds(10));
    if (second_says == 'n') GTEST_SKIP() << "no time namespace can be made here";
    EXPECT_EQ(second_says, 'e') << "both creators made the mutex";
    // The handle files keep their form: the pid line, then the stamp line.
    std::ifstream handle(platform::NamedMutexFolder(name, 0) / "0");
    std::string pid_line;
    std::string stamp_line;
    EXPECT_TRUE(std::getline(handle, pid_line) && std::getline(handle, stamp_line));
    EXPECT_TRUE(!stamp_line.empty() && stamp_line.find_first_not_of("0123456789") == std::string::npos) << stamp_line;
  }
}

}  // namespace

