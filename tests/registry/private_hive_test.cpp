// What of a user is that user's alone in a platform root several local users share (the root
// folder 0755): the user's registry hive with its -wal and -shm files, and the user's profile
// (where AppData and the analytics store live). The machine's hive stays readable by all. The
// other user is a child that dropped to nobody; that part is skipped when not run as root.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/stores/registry.h"
#include "platform/files/root.h"
#include "platform/files/special_folders.h"
#include "support/other_user.h"
#include "support/test_root.h"

namespace {
namespace fs = std::filesystem;
namespace reg = platform::reg;
using quorvas_test::RootTest;

using quorvas_test::AsNobody;
using quorvas_test::kNobody;

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 07777;  // no such mode: the file is missing
  return st.st_mode & 07777;
}

std::vector<uint8_t> Dword(uint8_t value) { return {value, 0, 0, 0}; }

class PrivateFiles : public RootTest {
 protected:
  void SetUp() override { ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0); }  // a shared root

  fs::path Registry() const { return root_.path() / "registry"; }
  fs::path UserHive() const { return Registry() / ("HKCU-" + std::to_string(::geteuid()) + ".db"); }
  // The profile folder on the emulated drive.
  fs::path Profile() const { return platform::HostPath(platform::SpecialFolderPath(platform::Csidl::kProfile, false)); }

  // One write to each hive: both exist, in WAL mode with their -wal and -shm files open.
  void WriteBothHives() {
    ASSERT_EQ(reg::CreateKey(HKEY_CURRENT_USER, L"Software\\Halcyte"), 0u);
    ASSERT_EQ(reg::SetValue(HKEY_CURRENT_USER, L"Software\\Halcyte", L"MachineId", reg::kRegDword, Dword(7)), 0u);
    ASSERT_EQ(reg::CreateKey(HKEY_LOCAL_MACHINE, L"Software\\Halcyte"), 0u);
  }
};

TEST_F(PrivateFiles, FreshRootMakesTheUsersHiveAndProfilePrivate) {
  WriteBothHives();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path file = UserHive();
    file += suffix;
    EXPECT_EQ(ModeOf(file), 0600u) << file;
  }
  EXPECT_EQ(ModeOf(Registry() / "HKLM.db"), 0644u);
  EXPECT_EQ(ModeOf(Registry()), 0755u);

  const fs::path appdata = platform::HostPath(platform::SpecialFolderPath(platform::Csidl::kAppData));
  ASSERT_TRUE(fs::is_directory(appdata));
  EXPECT_EQ(ModeOf(Profile()), 0700u) << Profile();
  EXPECT_EQ(ModeOf(Profile().parent_path()), 0755u) << "C:\\Users stays open to every user";
  EXPECT_EQ(ModeOf(platform::HostPath(platform::SpecialFolderPath(platform::Csidl::kCommonAppData))) & 0755,
            0755u);
  const fs::path events = appdata / "Halcyte" / "vantor";
  fs::create_directories(events);
  std::ofstream(events / "events.db") << "rows";

  if (::geteuid() != 0) GTEST_SKIP() << "the other user's part needs root";
  const fs::path hive = UserHive();
  const fs::path machine = Registry() / "HKLM.db";
  // The fork closes this process's hive connections, and the last one to close removes -wal and
  // -shm (their modes were checked above): the child may find them gone.
  EXPECT_TRUE(AsNobody([&] {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::path file = hive;
      file += suffix;
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 || (errno != EACCES && (errno != ENOENT || *suffix == '\0'))) return false;
    }
    const int events_fd = ::open((events / "events.db").c_str(), O_RDONLY | O_CLOEXEC);
    if (events_fd >= 0 || errno != EACCES) return false;
    const int fd = ::open(machine.c_str(), O_RDONLY | O_CLOEXEC);  // the machine's hive is everyone's
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }));
}

// A user hive an older run left open to others is made private on the next open; its contents
// stay. A link in place of a hive file is never opened through.
TEST_F(PrivateFiles, OlderRunsOpenHiveIsMadePrivateAndLinksAreRefused) {
  const auto with = [](const fs::path& hive, const char* suffix) {
    fs::path file = hive;
    file += suffix;
    return file;
  };
  const auto open_file = [](const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << file;
    ASSERT_EQ(::fchmod(fd, 0644), 0);
    ::close(fd);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& hive, const fs::path& victim)> make;
    bool usable;
  };
  const Case cases[] = {
      {"hive, -wal and -shm 0644",
       [&](const fs::path& hive, const fs::path&) {
         for (const char* suffix : {"", "-wal", "-shm"}) open_file(with(hive, suffix));
       },
       true},
      {"a link as the hive", [&](const fs::path& hive, const fs::path& victim) { fs::create_symlink(victim, hive); },
       false},
      {"a link as the -wal",
       [&](const fs::path& hive, const fs::path& victim) {
         open_file(hive);
         fs::create_symlink(victim, with(hive, "-wal"));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A root of its own per case, so the hive is opened anew.
    quorvas_test::TempRoot root;
    const fs::path registry = root.path() / "registry";
    const fs::path hive = registry / ("HKCU-" + std::to_string(::geteuid()) + ".db");
    const fs::path victim = root.path() / "victim";
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    fs::create_directories(registry);
    ASSERT_EQ(::chmod(registry.c_str(), 0755), 0);
    open_file(victim);
    c.make(hive, victim);
    const uint32_t rc = reg::CreateKey(HKEY_CURRENT_USER, L"Software\\Halcyte");
    if (!c.usable) {
      EXPECT_NE(rc, 0u);
      EXPECT_EQ(fs::file_size(victim), 0u);
      EXPECT_EQ(ModeOf(victim), 0644u);
      continue;
    }
    ASSERT_EQ(rc, 0u);
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(ModeOf(with(hive, suffix)), 0600u) << suffix;
    EXPECT_EQ(reg::OpenKey(HKEY_CURRENT_USER, L"Software\\Halcyte"), 0u);
  }
}

// A hive that cannot be used tells why, once: the refused file (the hive or its -wal, the registry
// folder) and the cause, however many calls fail on it. Another cause is told on its own.
TEST(HiveFailures, ARefusedHiveIsNamedOnceWithItsCause) {
  while (!reg::TakeHiveFailure().empty()) {
  }  // what earlier tests of this program left untold
  const std::string uid = std::to_string(::geteuid());
  struct Case {
    const char* label;
    std::function<void(const fs::path& registry, const fs::path& victim)> make;
    std::function<std::string(const fs::path& registry)> cause;
  };
  const Case cases[] = {
      {"a link as the user's hive",
       [&](const fs::path& registry, const fs::path& victim) {
         fs::create_directories(registry);
         fs::create_symlink(victim, registry / ("HKCU-" + uid + ".db"));
       },
       [&](const fs::path& registry) { return (registry / ("HKCU-" + uid + ".db")).string() + ": a link, not used"; }},
      {"a link as the -wal",
       [&](const fs::path& registry, const fs::path& victim) {
         fs::create_directories(registry);
         std::ofstream(registry / ("HKCU-" + uid + ".db")).close();
         fs::create_symlink(victim, registry / ("HKCU-" + uid + ".db-wal"));
       },
       [&](const fs::path& registry) {
         return (registry / ("HKCU-" + uid + ".db-wal")).string() + ": a link, not used";
       }},
      {"a link as the registry folder",
       [&](const fs::path& registry, const fs::path& victim) {
         fs::create_directories(victim.parent_path() / "elsewhere");
         fs::create_directory_symlink(victim.parent_path() / "elsewhere", registry);
       },
       [&](const fs::path& registry) { return registry.string() + ": a link, not used"; }},
      {"a hive that is no database",
       [&](const fs::path& registry, const fs::path&) {
         fs::create_directories(registry);
         std::ofstream(registry / ("HKCU-" + uid + ".db")) << std::string(4096, 'x');
       },
       [&](const fs::path& registry) {
         return (registry / ("HKCU-" + uid + ".db")).string() + ": file is not a database, not used";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    quorvas_test::TempRoot root;
    const fs::path victim = root.path() / "victim";
    std::ofstream(victim).close();
    c.make(root.path() / "registry", victim);
    EXPECT_EQ(reg::TakeHiveFailure(), "");  // nothing failed yet
    for (int call = 0; call < 3; ++call) {
      EXPECT_EQ(reg::CreateKey(HKEY_CURRENT_USER, L"Software\\Halcyte"), 1016u);
    }
    EXPECT_EQ(reg::TakeHiveFailure(), c.cause(root.path() / "registry"));
    EXPECT_EQ(reg::OpenKey(HKEY_CURRENT_USER, L"Software\\Halcyte"), 1016u);
    EXPECT_EQ(reg::TakeHiveFailure(), "");  // told once
    EXPECT_EQ(fs::file_size(victim), 0u);
  }
}

// A profile an older run made open to others (0755) is made private when the user's folders are
// looked up again.
TEST_F(PrivateFiles, OlderRunsOpenProfileIsMadePrivate) {
  platform::SpecialFolderPath(platform::Csidl::kAppData);
  ASSERT_EQ(::chmod(Profile().c_str(), 0755), 0);
  platform::SpecialFolderPath(platform::Csidl::kLocalAppData);
  EXPECT_EQ(ModeOf(Profile()), 0700u);
}

}  // namespace
