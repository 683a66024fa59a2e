// A platform root shared with another local user: what that user plants in the folders open to
// every user (ipc/) is never followed, adopted or trusted by a root process. The planting runs in
// a child that dropped to nobody; the code under test runs as root. Skipped when not run as root.
#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ipc/ipc_manager.h"
#include "common/ipc/ipc_packet.h"
#include "common/ipc/ipc_send.h"
#include "common/ipc/ipc_stats.h"
#include "platform/files/byte_lock.h"
#include "platform/base/clock.h"
#include "platform/ipc/ipc_channel.h"
#include "platform/ipc/named_mutex.h"
#include "platform/files/root.h"
#include "platform/ipc/shared_slot.h"
#include "platform/files/special_folders.h"
#include "support/process_log.h"
#include "support/other_user.h"
#include "support/test_root.h"

namespace {
namespace fs = std::filesystem;
using platform::IpcChannel;
using quorvas_test::RootTest;

using quorvas_test::AsNobody;
using quorvas_test::kNobody;

enum class Shape { LinkToFile, LinkToFolder, ForeignFolder, ForeignFile, HardLink, Fifo };

const char* ShapeName(Shape s) {
  switch (s) {
    case Shape::LinkToFile: return "link to a file";
    case Shape::LinkToFolder: return "link to a folder";
    case Shape::ForeignFolder: return "foreign folder";
    case Shape::ForeignFile: return "foreign file";
    case Shape::HardLink: return "hard link";
    case Shape::Fifo: return "FIFO";
  }
  return "?";
}

const Shape kShapes[] = {Shape::LinkToFile, Shape::LinkToFolder, Shape::ForeignFolder,
                         Shape::ForeignFile, Shape::HardLink,    Shape::Fifo};

// A root that several users share: the root folder root's and not writable by others, ipc/ open
// to every user and sticky (as the installer makes it), a root-only victim file, and a folder and
// a file of nobody's that links may point at.
class SharedRoot : public RootTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "plants objects as another user: needs root";
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    ASSERT_TRUE(platform::EnsureIpcScopeDir(true));  // <root>/ipc and ipc/global, 01777
    ipc_ = root_.path() / "ipc";
    victim_ = root_.path() / "victim";
    int fd = ::open(victim_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "secret", 6), 6);
    ::close(fd);
    theirs_ = ipc_ / "theirs";
    their_file_ = ipc_ / "their-file";
    ASSERT_TRUE(AsNobody([&] {
      if (::mkdir(theirs_.c_str(), 0777) != 0 || ::chmod(theirs_.c_str(), 0777) != 0) return false;
      int f = ::open(their_file_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      if (f < 0) return false;
      const bool wrote = ::write(f, "theirs", 6) == 6;
      ::fchmod(f, 0666);
      ::close(f);
      return wrote;
    }));
  }

  // Plants `shape` at `place` as nobody.
  void Plant(Shape shape, const fs::path& place) {
    ASSERT_TRUE(AsNobody([&] {
      switch (shape) {
        case Shape::LinkToFile: return ::symlink(victim_.c_str(), place.c_str()) == 0;
        case Shape::LinkToFolder: return ::symlink(theirs_.c_str(), place.c_str()) == 0;
        case Shape::ForeignFolder: return ::mkdir(place.c_str(), 0777) == 0 && ::chmod(place.c_str(), 0777) == 0;
        case Shape::ForeignFile: {
          int f = ::open(place.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
          if (f < 0) return false;
          ::fchmod(f, 0666);
          ::close(f);
          return true;
        }
        case Shape::HardLink: return ::link(their_file_.c_str(), place.c_str()) == 0;
        case Shape::Fifo: return ::mkfifo(place.c_str(), 0666) == 0;
      }
      return false;
    })) << ShapeName(shape) << " at " << place;
  }

  // Nothing of root's was changed or made where nobody reaches it.
  void ExpectNothingOfRootsInTheirs(const fs::path& place, Shape shape) {
    struct stat st {};
    ASSERT_EQ(::stat(victim_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << ShapeName(shape) << ": the victim's mode changed";
    for (const fs::path& folder : {theirs_, place}) {
      struct stat fst {};
      if (::lstat(folder.c_str(), &fst) != 0 || !S_ISDIR(fst.st_mode) || fst.st_uid != kNobody) continue;
      for (const auto& e : fs::directory_iterator(folder)) {
        struct stat est {};
        ASSERT_EQ(::lstat(e.path().c_str(), &est), 0);
        EXPECT_NE(est.st_uid, 0u) << ShapeName(shape) << ": root's " << e.path() << " in nobody's folder";
      }
    }
  }

  fs::path ipc_, victim_, theirs_, their_file_;
};

struct ChannelPlace {
  const char* what;
  const char* relative;  // below ipc/
};

TEST_F(SharedRoot, ASquattedChannelOrScopeIsNeverUsedAndSendsStillArrive) {
  const ChannelPlace places[] = {{"channel folder", "global/Installer"}};
  for (const ChannelPlace& place_case : places) {
    for (Shape shape : kShapes) {
      SCOPED_TRACE(std::string(place_case.what) + ": " + ShapeName(shape));
      const fs::path place = ipc_ / place_case.relative;
      Plant(shape, place);
      {
        IpcChannel receiver("Installer", true);
        ASSERT_TRUE(receiver.ConnectReceiver());
        EXPECT_NE(receiver.place_note().find(place.string()), std::string::npos) << receiver.place_note();
        IpcChannel sender("Installer", true);
        ASSERT_TRUE(sender.ConnectSender());
        ASSERT_TRUE(sender.Send("stop", 1000));
        auto got = receiver.Receive(5000);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(std::string(got->data.begin(), got->data.end()), "stop");
        ExpectNothingOfRootsInTheirs(place, shape);
      }
      std::error_code ec;
      fs::remove_all(place, ec);
      fs::remove_all(ipc_ / "global.u0", ec);
    }
  }
}

// Another user fills the shared channel folder with junk (and takes some receiver names first):
// sends reach every receiver by name and never read the folder, however much lies in it or is
// added between sends. The folder's reads are seen by a watch of the test's own (IN_ACCESS).
TEST_F(SharedRoot, JunkInAChannelFolderIsNeverListedBySends) {
  constexpr int kJunk = 20000;
  const fs::path dir = IpcChannel::ChannelDir("Installer", true);
  IpcChannel first("Installer", true);
  ASSERT_TRUE(first.ConnectReceiver());
  ASSERT_TRUE(first.place_note().empty()) << first.place_note();
  auto make_file = [](const fs::path& p) {
    int f = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    return f >= 0 && ::close(f) == 0;
  };
  ASSERT_TRUE(AsNobody([&] {
    for (int i = 0; i < kJunk; ++i) {
      if (!make_file(dir / ("junk-" + std::to_string(i)))) return false;
    }
    // Receiver names taken first: the next receiver binds at another one.
    return make_file(dir / "r1.sock") && make_file(dir / "r2.sock");
  }));
  IpcChannel second("Installer", true);
  ASSERT_TRUE(second.ConnectReceiver());
  EXPECT_TRUE(second.place_note().empty()) << second.place_note();

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_ACCESS), 0);
  IpcChannel sender("Installer", true);
  ASSERT_TRUE(sender.ConnectSender());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string text = "stop " + std::to_string(round);
    ASSERT_TRUE(sender.Send(text, 1000));
    for (IpcChannel* receiver : {&first, &second}) {
      auto got = receiver->Receive(5000);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(std::string(got->data.begin(), got->data.end()), text);
    }
    // More junk between the sends.
    ASSERT_TRUE(AsNobody([&] { return make_file(dir / ("more-" + std::to_string(round))); }));
  }
  alignas(inotify_event) char buf[4096];
  const ssize_t n = ::read(watch, buf, sizeof(buf));
  EXPECT_LT(n, 0) << "the channel folder was read (listed) by a send";
  ::close(watch);
}

// Every receiver name of the shared channel folder taken by another user: the receiver binds in a
// folder of its own, says why, and sends still arrive.
TEST_F(SharedRoot, ReceiverNamesAllTakenByAnotherUserArePassedOver) {
  const fs::path dir = IpcChannel::ChannelDir("Installer", true);
  ASSERT_EQ(::mkdir(dir.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  ASSERT_TRUE(AsNobody([&] {
    for (size_t slot = 0; slot < IpcChannel::kReceiverSlots; ++slot) {
      const fs::path p = dir / ("r" + std::to_string(slot) + ".sock");
      if (slot % 2 == 0) {
        int f = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (f < 0 || ::close(f) != 0) return false;
      } else if (::symlink("/proc/self/fd/0", p.c_str()) != 0) {
        return false;
      }
    }
    return true;
  }));
  IpcChannel receiver("Installer", true);
  ASSERT_TRUE(receiver.ConnectReceiver());
  EXPECT_NE(receiver.place_note().find(dir.string()), std::string::npos) << receiver.place_note();
  IpcChannel sender("Installer", true);
  ASSERT_TRUE(sender.ConnectSender());
  ASSERT_TRUE(sender.Send("pause", 1000));
  auto got = receiver.Receive(5000);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(got->data.begin(), got->data.end()), "pause");
}

// What another user placed where root's own Local scope folder belongs (ipc/local-<session>.u0),
// which senders look in, is passed over, and the receiver's note (the line the IPC manager logs for
// its channel) says where and why.
TEST_F(SharedRoot, APlantedOwnScopeFolderIsNamedForTheLog) {
  const fs::path place = ipc_ / (platform::IpcScopeDir(false).filename().string() + ".u0");
  for (Shape shape : {Shape::ForeignFolder, Shape::LinkToFolder, Shape::LinkToFile, Shape::ForeignFile}) {
    SCOPED_TRACE(ShapeName(shape));
    Plant(shape, place);
    {
      ipc::ChannelHolder holder("Installer", false, true);
      ASSERT_TRUE(holder.connected());
      const std::string note = holder.channel()->place_note();
      EXPECT_NE(note.find(place.string() + ": "), std::string::npos) << note;
      IpcChannel sender("Installer", false);
      ASSERT_TRUE(sender.ConnectSender());
      ASSERT_TRUE(sender.Send("pause", 1000));
      ASSERT_TRUE(holder.channel()->Receive(5000).has_value());
    }
    ExpectNothingOfRootsInTheirs(place, shape);
    std::error_code ec;
    fs::remove_all(place, ec);
  }
}

TEST_F(SharedRoot, AScopeFolderOfAnotherUserIsPassedOverForOneOfOurOwn) {
  const fs::path local = platform::IpcScopeDir(false);
  for (Shape shape : {Shape::ForeignFolder, Shape::LinkToFolder, Shape::LinkToFile}) {
    SCOPED_TRACE(ShapeName(shape));
    Plant(shape, local);
    {
      IpcChannel receiver("Installer", false);
      ASSERT_TRUE(receiver.ConnectReceiver());
      EXPECT_NE(receiver.place_note().find(local.string()), std::string::npos) << receiver.place_note();
      IpcChannel sender("Installer", false);
      ASSERT_TRUE(sender.ConnectSender());
      ASSERT_TRUE(sender.Send("pause", 1000));
      ASSERT_TRUE(receiver.Receive(5000).has_value());
      bool existed = false;
      auto mutex = platform::NamedMutex::Create("Local\\quorvas_shared_root_test", true, &existed);
      ExpectNothingOfRootsInTheirs(local, shape);
    }
    std::error_code ec;
    fs::remove_all(local, ec);
  }
}

TEST_F(SharedRoot, APlantedMutexFileIsNeitherChangedNorLocked) {
  const fs::path place = ipc_ / "global" / "quorvas_shared_root_test.mutex";
  for (Shape shape : kShapes) {
    SCOPED_TRACE(ShapeName(shape));
    Plant(shape, place);
    struct stat before {};
    ASSERT_EQ(::lstat(place.c_str(), &before), 0);
    bool existed = false;
    uint32_t error = 0;
    auto mutex = platform::NamedMutex::Create("Global\\quorvas_shared_root_test", true, &existed, &error);
    ExpectNothingOfRootsInTheirs(place, shape);
    struct stat after {};
    ASSERT_EQ(::lstat(place.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, kNobody);
    // Root holds no lock on a file of nobody's: its bytes stay free for a fresh descriptor.
    if (shape == Shape::ForeignFile || shape == Shape::HardLink) {
      int fd = ::open(place.c_str(), O_RDONLY | O_NOFOLLOW);
      ASSERT_GE(fd, 0);
      EXPECT_FALSE(platform::OthersHoldByte(fd, 0));
      EXPECT_FALSE(platform::OthersHoldByte(fd, 1));
      ::close(fd);
    }
    mutex.reset();
    std::error_code ec;
    fs::remove_all(place, ec);
  }
}

// A peer's presence is never taken from what another user placed at its presence mutex, and the
// log says once why the peer is not taken as there, however often senders ask.
TEST_F(SharedRoot, AnObjectPlantedAtAPeersPresenceMutexIsRefusedWithOneLogLine) {
  const std::string name = ipc::InitedMutexName(ipc::ClientType::AppStore, true);
  // Where root keeps its handles of every Global mutex.
  const fs::path place = ipc_ / "global.u0";
  for (Shape shape : {Shape::LinkToFile, Shape::ForeignFolder, Shape::Fifo}) {
    SCOPED_TRACE(ShapeName(shape));
    quorvas_test::LogWatch log;
    Plant(shape, place);
    EXPECT_FALSE(ipc::IsClientIpcInited(ipc::ClientType::AppStore, true));
    EXPECT_FALSE(ipc::IsClientIpcInited(ipc::ClientType::AppStore, true));
    EXPECT_EQ(log.CountPrefix("ipc presence mutex " + name + ": "), 1) << log.Text();
    ExpectNothingOfRootsInTheirs(place, shape);
    std::error_code ec;
    fs::remove_all(place, ec);
  }
}

TEST_F(SharedRoot, TheMachineIdSlotIsNeverOneAnotherUserMade) {
  const fs::path slot = platform::SharedSlot::PathFor("shared-root-test");
  const fs::path folder = slot.parent_path();
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"foreign slot folder with a file", [&] {
         Plant(Shape::ForeignFolder, folder);
         ASSERT_TRUE(AsNobody([&] {
           int f = ::open(slot.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
           return f >= 0 && ::ftruncate(f, 32) == 0 && ::close(f) == 0;
         }));
       }},
      {"link for the slot folder", [&] { Plant(Shape::LinkToFolder, folder); }},
      {"foreign slot file", [&] {
         ASSERT_EQ(::mkdir(folder.c_str(), 01777), 0);
         ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
         Plant(Shape::ForeignFile, slot);
       }},
      {"link for the slot file", [&] {
         ASSERT_EQ(::mkdir(folder.c_str(), 01777), 0);
         ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
         Plant(Shape::LinkToFile, slot);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    {
      platform::SharedSlot mine(slot, 32);
      if (mine.ok()) {
        // A slot that opened must be root's own file in a folder that is root's.
        struct stat st {};
        ASSERT_EQ(::lstat(slot.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_TRUE(S_ISREG(st.st_mode));
      } else {
        EXPECT_NE(mine.cause().find(folder.string()), std::string::npos) << mine.cause();
      }
      for (const char* p : {"theirs", "their-file"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((ipc_ / p).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kNobody);
      }
      struct stat victim {};
      ASSERT_EQ(::stat(victim_.c_str(), &victim), 0);
      EXPECT_EQ(victim.st_size, 6);
      EXPECT_EQ(victim.st_mode & 07777, 0600u);
      ExpectNothingOfRootsInTheirs(folder, Shape::ForeignFolder);
    }
    std::error_code ec;
    fs::remove(slot, ec);
    fs::remove_all(folder, ec);
  }
}

TEST_F(SharedRoot, AnotherUserCannotHoldUpTheStatisticsMerge) {
  // Nobody takes and keeps the statistics lock as it was shared by every user of the machine.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(done[1]);
    ::close(ready[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(2);
    }
    bool existed = false;
    auto held = platform::NamedMutex::Create("Global\\quorvas_ipc_stats", true, &existed);
    char c = held ? 'y' : 'n';
    [[maybe_unused]] ssize_t w = ::write(ready[1], &c, 1);
    [[maybe_unused]] ssize_t r = ::read(done[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  {
    platform::ScopedFakeClock clock;
    ipc::IpcQualityMonitor monitor;
    monitor.SaveSendStats();
    EXPECT_LT(clock->TotalSlept(), std::chrono::milliseconds(1000));
  }
  ::close(done[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(ready[0]);
  // The lock is root's alone: a file only root may open, in root's own folder.
  const fs::path lock = ipc_ / "global.u0" / ipc::kStatsLockFile;
  struct stat st {};
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  ASSERT_EQ(::lstat(lock.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0022, 0u);
}

// The temporary folder may be mapped to a host folder other users reach: one they placed there
// first is passed over for the user's own, and nothing of root's lands in it or through it.
TEST_F(SharedRoot, ATemporaryFolderAnotherUserPlacedIsPassedOver) {
  const std::wstring own = platform::SpecialFolderPath(platform::Csidl::kLocalAppData, false) + L"\\Temp\\";
  const Shape shapes[] = {Shape::LinkToFile, Shape::LinkToFolder, Shape::ForeignFolder, Shape::ForeignFile};
  int n = 0;
  for (Shape shape : shapes) {
    const fs::path place = ipc_ / ("tmp-" + std::to_string(n++));
    Plant(shape, place);
    ASSERT_TRUE(platform::SetSetting("/special_folders/temp", place.string()));
    EXPECT_EQ(platform::GetTempPathW(), own) << ShapeName(shape);
    ExpectNothingOfRootsInTheirs(place, shape);
  }
  // A place nobody held is made private and used.
  const fs::path fresh = ipc_ / "tmp-fresh";
  ASSERT_TRUE(platform::SetSetting("/special_folders/temp", fresh.string()));
  EXPECT_EQ(platform::GetTempPathW(), platform::WinPath(fresh) + L"\\");
  struct stat st {};
  ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(SharedRoot, ALinkInPlaceOfTheRootFolderIsNotFollowed) {
  // A root under a folder open to every user (sticky), where nobody planted a link first.
  const fs::path open_folder = root_.path() / "open";
  ASSERT_EQ(::mkdir(open_folder.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(open_folder.c_str(), 01777), 0);
  const fs::path planted = open_folder / "machine";
  Plant(Shape::LinkToFile, planted);
  const char* previous = std::getenv("QUORVAS_ROOT");
  const std::string saved = previous ? previous : "";
  ::setenv("QUORVAS_ROOT", planted.c_str(), 1);
  platform::Root();
  ::setenv("QUORVAS_ROOT", saved.c_str(), 1);
  struct stat st {};
  ASSERT_EQ(::stat(victim_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
