#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ipc/ipc.h"
#include "ipc/peer.h"
#include "platform/ipc/ipc_channel.h"
#include "platform/process/logon.h"
#include "platform/ipc/named_mutex.h"
#include "platform/base/clock.h"
#include "platform/files/root.h"
#include "support/line_child.h"
#include "support/other_user.h"
#include "support/source_list.h"
#include "support/test_root.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::IpcChannel;
using quorvas_test::RootTest;

using IpcChannelKit = RootTest;

TEST(IpcChannelNames, Validation) {
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string(".hidden"),
                          std::string("a/b"), std::string("a\\b"), std::string("a\nb"), std::string(129, 'x'),
                          std::string("caf\xc3\xa9")}) {
    EXPECT_FALSE(platform::IsValidIpcChannelName(bad)) << bad;
    IpcChannel c(bad, true);
    EXPECT_FALSE(c.ConnectReceiver());
    EXPECT_FALSE(c.Send("x", 0));
  }
  for (std::string good : {std::string("Installer"), std::string("kAiAssistant"),
                           std::string("test_ipc-8BB429AF-E983-435E-A187-9A1C387B9320"),
                           std::string("Quorvas Setup.exe-1"), std::string(128, 'x')}) {
    EXPECT_TRUE(platform::IsValidIpcChannelName(good)) << good;
  }
}

TEST_F(IpcChannelKit, SendWithoutReceiverIsFalseAndEveryReceiverGetsEachMessage) {
  IpcChannel sender("Installer", true);
  ASSERT_TRUE(sender.ConnectSender());
  EXPECT_FALSE(sender.Send("hello", 0));

  IpcChannel r1("Installer", true), r2("Installer", true), other_scope("Installer", false);
  ASSERT_TRUE(r1.ConnectReceiver());
  ASSERT_TRUE(r2.ConnectReceiver());
  ASSERT_TRUE(other_scope.ConnectReceiver());
  EXPECT_EQ(IpcChannel::CountReceivers("Installer", true), 2u);
  ASSERT_TRUE(sender.Send("hello", 0));
  for (IpcChannel* r : {&r1, &r2}) {
    auto m = r->Receive(2000);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::string(m->data.begin(), m->data.end()), "hello");
    EXPECT_EQ(m->pid, ::getpid());
  }
  EXPECT_FALSE(other_scope.Receive(50));
  r2.Disconnect();
  EXPECT_EQ(IpcChannel::CountReceivers("Installer", true), 1u);
}

// Threads that send to a channel for the first time at once all reach its receivers: none finds
// the fresh listing before its sockets are connected and drops its message.
TEST_F(IpcChannelKit, FirstSendsFromManyThreadsAtOnceAllArrive) {
  constexpr int kThreads = 16;
  for (int round = 0; round < 20; ++round) {
    const std::string name = "FirstSend" + std::to_string(round);
    IpcChannel receiver(name, true);
    ASSERT_TRUE(receiver.ConnectReceiver());
    std::atomic<int> ready{0}, sent{0}, received{0};
    std::thread reader([&] {  // drains as they come: a datagram queue holds only a few
      while (received.load() < kThreads && receiver.Receive(5000)) received.fetch_add(1);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        IpcChannel sender(name, true);
        if (!sender.ConnectSender()) return;
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        if (sender.Send("x", 0)) sent.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    reader.join();
    EXPECT_EQ(sent.load(), kThreads) << "round " << round;
    EXPECT_EQ(received.load(), kThreads) << "round " << round;
  }
}

TEST_F(IpcChannelKit, LargeMessagesArriveWhole) {
  IpcChannel r("Big", true), s("Big", true);
  ASSERT_TRUE(r.ConnectReceiver());
  ASSERT_TRUE(s.ConnectSender());
  for (size_t size : {size_t(1), IpcChannel::kInlineLimit, IpcChannel::kInlineLimit + 1, size_t(1) << 20,
                      size_t(3) << 20}) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + size) % 26);
    ASSERT_TRUE(s.Send(data, 0)) << size;
    auto m = r.Receive(2000);
    ASSERT_TRUE(m) << size;
    EXPECT_EQ(m->data.size(), size);
    EXPECT_TRUE(std::string(m->data.begin(), m->data.end()) == data) << size;
  }
  EXPECT_FALSE(s.Send(std::string(IpcChannel::kMaxMessageSize + 1, 'x'), 0));
}

TEST_F(IpcChannelKit, ReceiveWaitsWithoutSpinningAndInterruptEndsIt) {
  IpcChannel r("Quiet", true), unconnected("Quiet2", true);
  ASSERT_TRUE(r.ConnectReceiver());
  rusage before{}, after{};
  ::getrusage(RUSAGE_THREAD, &before);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(r.Receive(300));
  EXPECT_FALSE(unconnected.Receive(300));  // a failed channel still waits, it never spins
  EXPECT_GE(std::chrono::steady_clock::now() - start, 590ms);
  ::getrusage(RUSAGE_THREAD, &after);
  auto cpu_us = [](const rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000L + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
  };
  EXPECT_LT(cpu_us(after) - cpu_us(before), 100000);

  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    r.Interrupt();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(r.Receive(120000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // a hang guard: far below the 2 min
  t.join();
}

TEST_F(IpcChannelKit, LongRootPathsStillBind) {
  fs::path deep = root_.path();
  for (int i = 0; i < 6; ++i) deep /= std::string(30, static_cast<char>('a' + i));
  fs::create_directories(deep);
  ::setenv("QUORVAS_ROOT", deep.c_str(), 1);
  IpcChannel r("Installer", false), s("Installer", false);
  ASSERT_TRUE(r.ConnectReceiver());
  EXPECT_GT((platform::IpcScopeDir(false) / "Installer").string().size(), 108u);
  ASSERT_TRUE(s.ConnectSender());
  ASSERT_TRUE(s.Send("deep", 0));
  auto m = r.Receive(2000);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(m->data.begin(), m->data.end()), "deep");
  ::setenv("QUORVAS_ROOT", root_.path().c_str(), 1);
}

// The Local scope is the logon session: the kernel's session id, else XDG_SESSION_ID, else the
// "session_id" setting, else one session per logon user.
TEST_F(IpcChannelKit, LocalScopeFollowsTheLogonSession) {
  std::string kernel_session;
  if (std::FILE* f = std::fopen("/proc/self/sessionid", "r")) {
    char buf[32] = {};
    if (std::fgets(buf, sizeof(buf), f)) kernel_session = buf;
    std::fclose(f);
  }
  if (!kernel_session.empty() && kernel_session != "4294967295") {
    EXPECT_EQ(platform::IpcScopeDir(false), root_.path() / "ipc" / ("local-" + kernel_session));
    GTEST_SKIP() << "this process has a kernel session: the other sources are not asked";
  }
  const char* xdg = std::getenv("XDG_SESSION_ID");
  const std::string saved_xdg = xdg ? xdg : "";
  ::unsetenv("XDG_SESSION_ID");
  EXPECT_EQ(platform::IpcScopeDir(false), root_.path() / "ipc" / ("local-u" + std::to_string(platform::LogonUid())));
  ASSERT_TRUE(platform::SetSetting("/session_id", "s7"));
  EXPECT_EQ(platform::IpcScopeDir(false), root_.path() / "ipc" / "local-s7");
  ::setenv("XDG_SESSION_ID", "c4", 1);
  EXPECT_EQ(platform::IpcScopeDir(false), root_.path() / "ipc" / "local-c4");
  ::setenv("XDG_SESSION_ID", "../x", 1);  // not a folder name: the next source counts
  EXPECT_EQ(platform::IpcScopeDir(false), root_.path() / "ipc" / "local-s7");
  if (saved_xdg.empty()) {
    ::unsetenv("XDG_SESSION_ID");
  } else {
    ::setenv("XDG_SESSION_ID", saved_xdg.c_str(), 1);
  }
  ASSERT_TRUE(platform::SetSetting("/session_id", "s7"));
  EXPECT_EQ(platform::IpcScopeDir(true), root_.path() / "ipc" / "global");
  // Channels and presence mutexes of one scope follow it: the channel in the scope folder, the
  // mutex in this user's folder beside it.
  bool existed = false;
  auto mutex = platform::NamedMutex::Create("quorvas_ipc_inited_AppStore", true, &existed);
  ASSERT_TRUE(mutex);
  IpcChannel r("AppStore", false);
  ASSERT_TRUE(r.ConnectReceiver());
  EXPECT_TRUE(fs::is_directory(root_.path() / "ipc" / "local-s7" / "AppStore"));
  EXPECT_EQ(platform::NamedMutexFolder("quorvas_ipc_inited_AppStore", ::geteuid()),
            root_.path() / "ipc" / ("local-s7.u" + std::to_string(::geteuid())) / "quorvas_ipc_inited_AppStore.mutex");
  EXPECT_TRUE(fs::is_directory(platform::NamedMutexFolder("quorvas_ipc_inited_AppStore", ::geteuid())));
}

// A receiver killed with SIGKILL leaves a socket file behind; the next send removes it and is
// false when no other receiver is left.
TEST_F(IpcChannelKit, KilledReceiverLeavesNoStuckChannel) {
  ipc_test::Peer peer({"listen", "Installer", "--scope", "global"});
  ASSERT_TRUE(peer.WaitReady());
  ASSERT_EQ(IpcChannel::CountReceivers("Installer", true), 1u);
  auto packet = std::make_shared<ipc::IpcPacket>(ipc::ClientType::AppStore, ipc::ClientType::Installer, 1, json(1), false);
  ASSERT_TRUE(ipc::Send(packet, true));
  ASSERT_TRUE(peer.ReadLine());
  peer.Signal(SIGKILL);
  ASSERT_EQ(peer.Wait(), 128 + SIGKILL);
  EXPECT_EQ(IpcChannel::CountReceivers("Installer", true), 1u);  // the stale socket
  EXPECT_FALSE(ipc::Send(packet, true));
  EXPECT_EQ(IpcChannel::CountReceivers("Installer", true), 0u);
}

// A process killed while it removed a dead receiver's socket (after moving it aside, before the
// removal) leaves that socket under the slot's aside name. The next receiver's bind removes it once
// nobody answers on it, and leaves it while a receiver still does.
TEST_F(IpcChannelKit, ASocketARetireLeftAsideIsRemovedByTheNextBindOnceItIsDead) {
  {
    IpcChannel first("Installer", true);  // makes the channel folder
    ASSERT_TRUE(first.ConnectReceiver());
  }
  const fs::path aside = IpcChannel::ChannelDir("Installer", true) / ".r0.sock.gone";
  const int held = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(aside.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, aside.c_str());
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  IpcChannel second("Installer", true);
  ASSERT_TRUE(second.ConnectReceiver());
  EXPECT_TRUE(fs::exists(fs::symlink_status(aside))) << "a socket someone answers on was removed";
  ::close(held);  // now nobody answers on it, as after its receiver was killed
  IpcChannel third("Installer", true);
  ASSERT_TRUE(third.ConnectReceiver());
  EXPECT_FALSE(fs::exists(fs::symlink_status(aside)));
  EXPECT_EQ(IpcChannel::CountReceivers("Installer", true), 2u);
}

// A retirer process the test holds at each step of its retire: every step (and every pause of its
// wait for the folder's retire lock) is written to a pipe as one line, and the process goes on
// only when the test writes one byte to another. Its clock stands still, so a wait for the lock
// ends only when the lock is free, never by time.
namespace retire_gate {

int report_fd = -1;
int go_fd = -1;

void Say(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t n = ::write(report_fd, text.data(), text.size());
}

void Await() {
  char c = 0;
  [[maybe_unused]] const ssize_t n = ::read(go_fd, &c, 1);  // 0 when the test is gone: go on
}

void Hook(platform::IpcRetireStep step, const char* entry) {
  const char* name = step == platform::IpcRetireStep::kFoundDead ? "found-dead"
                     : step == platform::IpcRetireStep::kRemoved ? "removed"
                                                                  : "lock-busy";
  Say(std::string(name) + " " + entry);
  Await();
}

class StillClock : public platform::Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::time_point{}; }
  std::chrono::steady_clock::time_point Steady() override { return std::chrono::steady_clock::time_point{}; }
  void Sleep(std::chrono::milliseconds) override {
    Say("wait");
    Await();
  }
};

// A forked process that sends one message on `channel` (Global) and so retires the dead
// receivers' sockets it meets, held at every step.
class Retirer {
 public:
  explicit Retirer(const std::string& channel) {
    int report[2], go[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    if (::pipe2(go, O_CLOEXEC) != 0) {
      ::close(report[0]);
      ::close(report[1]);
      return;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(go[1]);
      report_fd = report[1];
      go_fd = go[0];
      static StillClock clock;
      platform::SetClock(&clock);
      platform::SetIpcRetireHookForTest(&Hook);
      IpcChannel sender(channel, true);
      sender.ConnectSender();
      sender.Send("ping", 0);
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(go[0]);
    report_ = report[0];
    go_ = go[1];
  }
  ~Retirer() {
    if (go_ >= 0) ::close(go_);
    if (report_ >= 0) ::close(report_);
    if (pid_ > 0 && !reaped_) quorvas_test::WaitChildOrKill(pid_, 30s);
  }
  bool started() const { return pid_ > 0; }
  // The next line it wrote, or "" once it has ended (a guard ends a wait that never comes).
  std::string Next() {
    std::string line;
    char c = 0;
    for (;;) {
      pollfd p{report_, POLLIN, 0};
      if (::poll(&p, 1, 60000) != 1 || ::read(report_, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }
  void Go() {
    const char c = 'g';
    EXPECT_EQ(::write(go_, &c, 1), 1);
  }
  // Ends it with SIGKILL where it is held.
  void Kill() {
    ::kill(pid_, SIGKILL);
    reaped_ = true;
    EXPECT_EQ(quorvas_test::WaitChildOrKill(pid_, 30s), 128 + SIGKILL);
  }
  // Lets it run to its end, answering every step; what it said on the way.
  std::vector<std::string> Finish() {
    std::vector<std::string> said;
    Go();
    for (std::string line = Next(); !line.empty(); line = Next()) {
      said.push_back(line);
      Go();
    }
    reaped_ = true;
    EXPECT_EQ(quorvas_test::WaitChildOrKill(pid_, 30s), 0);
    return said;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  int go_ = -1;
  bool reaped_ = false;
};

}  // namespace retire_gate

// Two senders retire one dead receiver's socket while a new receiver binds its slot. The first
// removes it; the second, which met it dead too, gets to act only after the new receiver bound the
// name, and must leave the live socket: the receiver stays reachable and nothing is left beside it.
TEST_F(IpcChannelKit, TwoRetirersAndABinderAtOneSlotLeaveTheLiveReceiverReachable) {
  ASSERT_EQ(ipc_test::RunInChild([] {
              IpcChannel dead("Installer", true);
              CHILD_CHECK(dead.ConnectReceiver());
              ::_exit(0);  // killed, as far as its socket file goes: it stays, and nobody answers
            }),
            0);
  const fs::path dir = IpcChannel::ChannelDir("Installer", true);
  ASSERT_TRUE(fs::is_socket(fs::symlink_status(dir / "r0.sock")));

  retire_gate::Retirer first("Installer");
  ASSERT_TRUE(first.started());
  ASSERT_EQ(first.Next(), "found-dead r0.sock");
  // The second meets the same dead socket and is held at its first step: its wait for the lock
  // the first one holds, or, if nothing kept it out, its own finding.
  retire_gate::Retirer second("Installer");
  ASSERT_TRUE(second.started());
  const std::string held = second.Next();
  EXPECT_TRUE(held == "wait" || held == "found-dead r0.sock") << held;
  EXPECT_EQ(first.Finish(), std::vector<std::string>{"removed r0.sock"});
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "r0.sock")));

  IpcChannel receiver("Installer", true);
  ASSERT_TRUE(receiver.ConnectReceiver());
  ASSERT_TRUE(fs::is_socket(fs::symlink_status(dir / "r0.sock")));
  for (const std::string& said : second.Finish()) {
    EXPECT_EQ(said.find("r0.sock"), std::string::npos) << said << ": the live receiver's socket was taken";
  }

  EXPECT_TRUE(fs::is_socket(fs::symlink_status(dir / "r0.sock")));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"r0.sock"}) << "a file was left beside the receiver's socket";
  ASSERT_EQ(ipc_test::RunInChild([] {
              IpcChannel sender("Installer", true);
              sender.ConnectSender();
              return sender.Send("hello", 0) ? 0 : 1;
            }),
            0);
  auto message = receiver.Receive(30000);
  ASSERT_TRUE(message);
  EXPECT_EQ(std::string(message->data.begin(), message->data.end()), "hello");
}

// A retirer killed at any step of a removal leaves the dead socket at its name (before the
// removal) or nothing (after it), never a file under another name, and no lock: the next receiver
// takes the slot and is reached.
TEST_F(IpcChannelKit, ARetirerKilledAtAnyStepLeavesNothingForGood) {
  const struct {
    const char* step;    // where the retirer is killed
    bool dead_left;      // the dead socket is still at r0.sock then
  } cases[] = {{"found-dead r0.sock", true}, {"removed r0.sock", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string channel = c.dead_left ? "KilledBefore" : "KilledAfter";
    ASSERT_EQ(ipc_test::RunInChild([&] {
                IpcChannel dead(channel, true);
                CHILD_CHECK(dead.ConnectReceiver());
                ::_exit(0);
              }),
              0);
    const fs::path dir = IpcChannel::ChannelDir(channel, true);
    retire_gate::Retirer retirer(channel);
    ASSERT_TRUE(retirer.started());
    for (std::string said = retirer.Next(); said != c.step; said = retirer.Next()) {
      ASSERT_FALSE(said.empty()) << "ended before " << c.step;
      retirer.Go();
    }
    retirer.Kill();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, c.dead_left ? std::vector<std::string>{"r0.sock"} : std::vector<std::string>{});

    IpcChannel receiver(channel, true);
    ASSERT_TRUE(receiver.ConnectReceiver());
    names.clear();
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"r0.sock"});
    ASSERT_EQ(ipc_test::RunInChild([&] {
                IpcChannel sender(channel, true);
                sender.ConnectSender();
                return sender.Send("hello", 0) ? 0 : 1;
              }),
              0);
    EXPECT_TRUE(receiver.Receive(30000));
  }
}

// Any user who can read a channel folder can take its retire lock and keep it. A receiver then
// still binds, at the next free name, after a bounded wait, and is reached; the dead socket stays
// until the lock is free, and the next sender then removes it.
TEST_F(IpcChannelKit, ARetireLockAnotherUserHoldsHoldsUpNoReceiver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  ASSERT_EQ(ipc_test::RunInChild([] {
              IpcChannel dead("Installer", true);
              CHILD_CHECK(dead.ConnectReceiver());
              ::_exit(0);
            }),
            0);
  const fs::path dir = IpcChannel::ChannelDir("Installer", true);
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  int locked[2], release[2];
  ASSERT_EQ(::pipe2(locked, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t holder = quorvas_test::ForkChild(
      [&] {
        ::close(release[1]);  // so the test's close of its own ends the wait
        ::close(locked[0]);
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
        if (::write(locked[1], "l", 1) != 1) return false;
        pollfd p{release[0], POLLIN, 0};
        ::poll(&p, 1, 60000);  // the test's end, or a cap
        return true;
      },
      true);
  ::close(locked[1]);
  ::close(release[0]);
  ASSERT_GT(holder, 0);
  char c = 0;
  ASSERT_EQ(::read(locked[0], &c, 1), 1) << "the other user could not lock the channel folder";
  ::close(locked[0]);

  platform::ScopedFakeClock clock;  // the wait for the lock passes at once, and is counted
  IpcChannel receiver("Installer", true);
  ASSERT_TRUE(receiver.ConnectReceiver());
  EXPECT_FALSE(clock->Sleeps().empty());
  EXPECT_LE(clock->TotalSlept(), 250ms);
  EXPECT_EQ(names(), (std::vector<std::string>{"r0.sock", "r1.sock"}));
  auto send = [] {
    return ipc_test::RunInChild([] {
      IpcChannel sender("Installer", true);
      sender.ConnectSender();
      return sender.Send("hello", 0) ? 0 : 1;
    });
  };
  ASSERT_EQ(send(), 0);
  EXPECT_TRUE(receiver.Receive(30000));

  ::close(release[1]);
  EXPECT_EQ(quorvas_test::WaitChildOrKill(holder, 30s), 0);
  ASSERT_EQ(send(), 0);
  EXPECT_TRUE(receiver.Receive(30000));
  EXPECT_EQ(names(), std::vector<std::string>{"r1.sock"});
}

// Every call that removes or renames a name in the IPC folders (<root>/ipc and below, where every
// user may add names) is listed here with why it takes only what is its own or known dead, never
// an object that another process still uses. A new such call fails this test until it is listed
// with its reason; a listed one that is gone fails it too, so the list stays the truth.
namespace ipc_removals {

constexpr char kDeadUnderLock[] =
    "a receiver's socket, under the channel folder's retire lock, only while the name holds the very "
    "socket (held open) that nobody answers on";
constexpr char kOwnSocket[] = "this receiver's own live socket, removed before it is closed";
constexpr char kEmptyFolder[] = "a channel folder, only when empty (rmdir)";
constexpr char kOwnFresh[] = "a folder or file this call made under a name of its own, before it is put in place";
constexpr char kPlaced[] =
    "root's own scope folder put in place by one rename that never frees the name (no replace, or an exchange)";
constexpr char kPlanted[] = "what another user planted at root's own scope folder name, after it was swapped out";
constexpr char kOwnFolderUnderGuard[] =
    "a handle file in the user's own mutex folder that nobody else may write, under its guard lock";

const quorvas_test::ListedPlace kAllowed[] = {
    {"src/platform/ipc/ipc_channel.cpp", "::unlinkat(dir_fd, entry.c_str(), 0)", kDeadUnderLock},
    {"src/platform/ipc/ipc_channel.cpp", "::unlinkat(dir_fd_, sock_name_.c_str(), 0)", kOwnSocket},
    {"src/platform/ipc/ipc_channel.cpp", "::unlinkat(scope_fd, name_.c_str(), AT_REMOVEDIR)", kEmptyFolder},
    {"src/platform/ipc/ipc_channel.cpp", "::unlinkat(ipc_fd, fresh.c_str(), AT_REMOVEDIR)", kOwnFresh},
    {"src/platform/ipc/ipc_channel.cpp", "::renameat2(ipc_fd, fresh.c_str(), ipc_fd, name.c_str(), RENAME_NOREPLACE)",
     kPlaced},
    {"src/platform/ipc/ipc_channel.cpp", "::renameat2(ipc_fd, fresh.c_str(), ipc_fd, name.c_str(), RENAME_EXCHANGE)",
     kPlaced},
    {"src/platform/ipc/ipc_channel.cpp", "::unlinkat(ipc_fd, aside.c_str(), S_ISDIR", kPlanted},
    {"src/platform/ipc/ipc_channel.cpp", "::renameat2(ipc_fd, aside.c_str(), ipc_fd, kept.c_str(), RENAME_NOREPLACE)",
     kPlanted},
    {"src/platform/ipc/named_mutex.cpp", "::unlinkat(folder.fd.get(), kFreshName, 0)", kOwnFolderUnderGuard},
    {"src/platform/ipc/named_mutex.cpp", "::renameat(folder.fd.get(), kFreshName, folder.fd.get(), SlotName(slot)",
     kOwnFolderUnderGuard},
};

const std::regex kRemoval(R"((^|[^A-Za-z0-9_.>])(::)?(unlink|unlinkat|rename|renameat|renameat2|rmdir|remove|remove_all)\s*\()");

}  // namespace ipc_removals

TEST(IpcFolderRemovals, EveryRemovalOrRenameIsListedWithItsReasonAndEveryListedOneStands) {
  quorvas_test::SourceScan scan;
  scan.folders = {"src/platform/ipc"};
  scan.extensions = {".cpp", ".h"};
  quorvas_test::ExpectListedEachWay(
      quorvas_test::FindInSource(ipc_removals::kRemoval, scan), ipc_removals::kAllowed,
      "removes or renames a name in the IPC folders; list it here only when it can take nothing another process "
      "still uses");
}

TEST_F(IpcChannelKit, EveryReceiverProcessGetsABroadcastPacket) {
  std::vector<std::unique_ptr<ipc_test::Peer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<ipc_test::Peer>(
        std::vector<std::string>{"listen", "VuzodAde", "--scope", "local", "--count", "1"}));
  }
  for (auto& p : peers) ASSERT_TRUE(p->WaitReady());
  ipc_test::RunResult sent = ipc_test::RunTool({"send", "--to", "VuzodAde", "--msg-id", "80005", "--from",
                                                "Installer", "--scope", "local", "--data", "\"{\\\"state\\\":1}\""});
  ASSERT_EQ(sent.code, 0);
  for (auto& p : peers) {
    auto line = p->ReadLine();
    ASSERT_TRUE(line);
    json j = json::parse(*line);
    EXPECT_EQ(j["msg_id"], 80005);
    EXPECT_EQ(j["from"], 10008);
    EXPECT_EQ(j["data"], "{\"state\":1}");
    EXPECT_EQ(p->Wait(), 0);
  }
}

// Kernel credentials: a datagram from another (unprivileged) user is dropped; the same datagram
// from this user arrives.
TEST_F(IpcChannelKit, PacketFromAnotherUserIsDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  IpcChannel r("Installer", true);
  ASSERT_TRUE(r.ConnectReceiver());
  fs::path dir = IpcChannel::ChannelDir("Installer", true);
  std::string sock;
  for (auto& e : fs::directory_iterator(dir)) sock = e.path().string();
  ASSERT_FALSE(sock.empty());
  const std::string text = R"({"data":"hi","from":10001,"msg_id":50001,"to":10008})";

  auto send_as = [&](uid_t uid) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // Connected while still root, so only the credentials of the datagram differ.
      int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(3);
      if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(4);
      ::_exit(::send(fd, text.c_str(), text.size() + 1, 0) > 0 ? 0 : 5);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  ASSERT_EQ(send_as(65534), 0);  // the kernel took it ...
  EXPECT_FALSE(r.Receive(300));  // ... and the receiver dropped it
  ASSERT_EQ(send_as(0), 0);
  auto m = r.Receive(2000);
  ASSERT_TRUE(m);
  EXPECT_EQ(ipc::MessageText(m->data.data(), m->data.size()), text);
  EXPECT_EQ(m->uid, 0u);
}

// A child that starts a session of its own (as every started process does) still shares the
// Local scope of its parent.
TEST_F(IpcChannelKit, LocalScopeIsSharedByAChildInANewSession) {
  IpcChannel r("Installer", false);
  ASSERT_TRUE(r.ConnectReceiver());
  int rc = ipc_test::RunInChild([] {
    CHILD_CHECK(::setsid() == ::getpid());
    IpcChannel s("Installer", false);
    CHILD_CHECK(s.ConnectSender());
    CHILD_CHECK(s.Send("from a new session", 0));
    return 0;
  });
  ASSERT_EQ(rc, 0);
  auto m = r.Receive(5000);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(m->data.begin(), m->data.end()), "from a new session");
}

// A sender sends only to sockets owned by root, its own user or its logon user, in a folder owned
// by one of them (writable by others only when sticky): another user's receiver never gets it.
TEST_F(IpcChannelKit, ReceiversOfAnotherUserAreNotSentTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  ASSERT_NE(platform::LogonUid(), 65534u);
  IpcChannel r("Installer", true), s("Installer", true);
  ASSERT_TRUE(r.ConnectReceiver());
  ASSERT_TRUE(s.ConnectSender());
  const fs::path dir = IpcChannel::ChannelDir("Installer", true);
  fs::path sock;
  for (auto& e : fs::directory_iterator(dir)) sock = e.path();
  ASSERT_FALSE(sock.empty());
  struct Case {
    const char* what;
    uid_t sock_owner, dir_owner;
    mode_t dir_mode;
    bool sent;
  } cases[] = {
      {"ours", 0, 0, 01777, true},
      {"socket of another user", 65534, 0, 01777, false},
      {"folder of another user", 0, 65534, 01777, false},
      {"folder writable by all, not sticky", 0, 0, 0777, false},
      {"ours again", 0, 0, 01777, true},
      {"private folder", 0, 0, 0755, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::lchown(sock.c_str(), c.sock_owner, 0), 0);
    ASSERT_EQ(::chown(dir.c_str(), c.dir_owner, 0), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
    EXPECT_EQ(s.Send(c.what, 0), c.sent);
    if (c.sent) {
      auto m = r.Receive(5000);
      ASSERT_TRUE(m);
      EXPECT_EQ(std::string(m->data.begin(), m->data.end()), c.what);
    }
  }
  // Nothing refused was queued: the next message read is the next one sent.
  ASSERT_TRUE(s.Send("last", 0));
  auto m = r.Receive(5000);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(m->data.begin(), m->data.end()), "last");
}

// Names in the shared scope folder are no mutexes of ours: links planted there are never
// followed, so the file they name is neither locked nor opened to everyone, and the mutexes of
// those names are made where their handles belong.
TEST_F(IpcChannelKit, MutexFilePlantedAsALinkIsRefused) {
  ASSERT_TRUE(platform::EnsureIpcScopeDir(true));
  const fs::path target = root_.path() / "private.txt";
  std::FILE* f = std::fopen(target.c_str(), "w");
  ASSERT_TRUE(f);
  std::fclose(f);
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  const fs::path scope = platform::IpcScopeDir(true);
  ASSERT_EQ(::link(target.c_str(), (scope / "hard.mutex").c_str()), 0);
  fs::create_symlink(target, scope / "soft.mutex");
  for (const char* name : {"Global\\hard", "Global\\soft"}) {
    SCOPED_TRACE(name);
    uint32_t error = 0;
    EXPECT_FALSE(platform::NamedMutex::Exists(name));
    EXPECT_FALSE(platform::NamedMutex::Open(name, &error));
    bool existed = true;
    EXPECT_TRUE(platform::NamedMutex::Create(name, true, &existed, &error));
    EXPECT_FALSE(existed);
  }
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
