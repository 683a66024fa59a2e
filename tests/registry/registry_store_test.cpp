// The registry stand-in itself: keys, values, case rules, the classes view, denied keys, roots.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/stores/registry.h"
#include "platform/files/root.h"
#include "support/test_root.h"

namespace {
namespace reg = platform::reg;
using quorvas_test::RootTest;

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> bytes) { return std::vector<uint8_t>(bytes); }

class RegistryStore : public RootTest {
 protected:
  void TearDown() override { reg::ClearDeniedKeysForTesting(); }
};

TEST_F(RegistryStore, CreateKeyMakesParentsAndHivesLiveUnderTheRoot) {
  // Before any create the key is absent and OpenKey answers 2; an answer of 0 means success for
  // every call in this file.
  EXPECT_EQ(reg::OpenKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halcyte"), 2u);
  // One CreateKey on a four-level path makes every missing parent, which the three opens below
  // check level by level.
  ASSERT_EQ(reg::CreateKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halcyte\\Quorvas\\Env"), 0u);
  EXPECT_EQ(reg::OpenKey(HKEY_LOCAL_MACHINE, L"SOFTWARE"), 0u);
  EXPECT_EQ(reg::OpenKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halcyte"), 0u);
  EXPECT_EQ(reg::OpenKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halcyte\\Quorvas\\Env"), 0u);
  // The same relative path made in the machine hive is not visible from the user hive.
  EXPECT_EQ(reg::OpenKey(HKEY_CURRENT_USER, L"SOFTWARE\\Halcyte"), 2u) << "hives are separate";
  EXPECT_EQ(reg::OpenKey(HKEY_CURRENT_USER, L""), 0u) << "a hive's root always exists";
  // The machine hive is one SQLite file named HKLM.db in the registry folder of the root.
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "registry" / "HKLM.db"));
  // The user hive file is checked after a write to it; its name embeds the effective user id from
  // geteuid.
  ASSERT_EQ(reg::CreateKey(HKEY_CURRENT_USER, L"X"), 0u);
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "registry" /
                                      ("HKCU-" + std::to_string(::geteuid()) + ".db")));
}

TEST_F(RegistryStore, KeyPathsAreNormalisedAndCaseInsensitive) {
  // Leading, trailing and doubled backslashes are dropped, so this makes three nested keys; each
  // spelling below differs only in case or separators and must open the same key.
  ASSERT_EQ(reg::CreateKey(HKEY_CURRENT_USER, L"\\Software\\\\Halcyte\\Quorvas\\"), 0u);
  for (const wchar_t* spelling : {L"software\\halcyte\\quorvas", L"SOFTWARE\\HALCYTE\\QUORVAS",
                                  L"Software\\Halcyte\\Quorvas\\\\", L"\\\\software\\HalCyte\\quorVAS"}) {
    // Streaming the spelling into the failure message names the case that failed.
    EXPECT_EQ(reg::OpenKey(HKEY_CURRENT_USER, spelling), 0u) << spelling;
  }
  // Enumeration keeps the first spelling; a later create in another case adds nothing.
  ASSERT_EQ(reg::CreateKey(HKEY_CURRENT_USER, L"SOFTWARE\\HALCYTE"), 0u);
  std::vector<std::wstring> names;
  // The parent lookup folds case too: "software" finds the key first made as "Software".
  ASSERT_EQ(reg::EnumSubKeys(HKEY_CURRENT_USER, L"software", &names), 0u);
  EXPECT_EQ(names, std::vector<std::wstring>{L"Halcyte"});
  // Non-ASCII letters fold too.
  ASSERT_EQ(reg::CreateKey(HKEY_CURRENT_USER, L"Software\\Ärger"), 0u);
  // Folding covers letters beyond ASCII, so the lower-case umlaut opens the key made with the
  // capital.
  EXPECT_EQ(reg::OpenKey(HKEY_CURRENT_USER, L"software\\ärger"), 0u);
}

TEST_F(RegistryStore, ValuesKeepTypeAndRawBytesAndIgnoreNameCase) {
  const std::wstring key = L"Software\\T";
  // SetValue does not create its key: on a missing key it answers 2 and stores nothing.
  EXPECT_EQ(reg::SetValue(HKEY_CURRENT_USER, key, L"v", reg::kRegBinary, Bytes({1})), 2u)
      << "a value needs an existing key";
  ASSERT_EQ(reg::CreateKey(HKEY_CURRENT_USER, key), 0u);
  struct Case {
    std::wstring name;
    uint32_t type;
    std::vector<uint8_t> data;
  };
  // Cases cover an empty payload, an odd byte count, the unnamed value (empty name) and a type
  // number outside the named constants; each must come back with the same type and bytes.
  const Case cases[] = {
      {L"Empty", reg::kRegSz, {}},
      {L"Odd", reg::kRegSz, Bytes({0x41, 0x00, 0x42})},
      {L"", reg::kRegDword, Bytes({1, 0, 0, 0})},
      {L"Strange", 0x1234, Bytes({0, 0xFF, 0, 0x80})},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(reg::SetValue(HKEY_CURRENT_USER, key, c.name, c.type, c.data), 0u);
  }
  for (const auto& c : cases) {
    uint32_t type = 0;
    // The buffer starts non-empty, so the check proves QueryValue replaces its contents rather
    // than appending to them.
    std::vector<uint8_t> data{9, 9};
    // The key path is spelled in a different case here, while value names are passed as stored.
    ASSERT_EQ(reg::QueryValue(HKEY_CURRENT_USER, L"SOFTWARE\\t", c.name, &type, &data), 0u);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(data, c.data);
  }
  // Overwrite in another case: one value, first spelling, new type and bytes.
  ASSERT_EQ(reg::SetValue(HKEY_CURRENT_USER, key, L"STRANGE", reg::kRegQword, Bytes({1, 2, 3, 4, 5, 6, 7, 8})), 0u);
  std::vector<reg::Value> values;
  ASSERT_EQ(reg::EnumValues(HKEY_CURRENT_USER, key, &values), 0u);
  // Still four values: the upper-case overwrite matched "Strange", which stays at index 3 under
  // its first spelling.
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[3].name, L"Strange");
  EXPECT_EQ(values[3].type, reg::kRegQword);

  // Both out pointers may be null when the caller only asks whether the value exists.
  EXPECT_EQ(reg::QueryValue(HKEY_CURRENT_USER, key, L"missing", nullptr, nullptr), 2u);
  // Value names fold case on delete; a second delete answers 2, and the original spelling no
  // longer reads.
  EXPECT_EQ(reg::DeleteValue(HKEY_CURRENT_USER, key, L"odd"), 0u);
  EXPECT_EQ(reg::DeleteValue(HKEY_CURRENT_USER, key, L"odd"), 2u);
  EXPECT_EQ(reg::QueryValue(HKEY_CURRENT_USER, key, L"Odd", nullptr, nullptr), 2u);
}

TEST_F(RegistryStore, DeleteKeyRefusesSubKeysAndTakesItsValues) {
  ASSERT_EQ(reg::CreateKey(HKEY_LOCAL_MACHINE, L"A\\B"), 0u);
  ASSERT_EQ(reg::SetValue(HKEY_LOCAL_MACHINE, L"A", L"v", reg::kRegDword, Bytes({1, 0, 0, 0})), 0u);
  // A key that still has a subkey is not deleted: the answer is 5, not 2, so DeleteKey never
  // recurses.
  EXPECT_EQ(reg::DeleteKey(HKEY_LOCAL_MACHINE, L"A"), 5u);
  EXPECT_EQ(reg::DeleteKey(HKEY_LOCAL_MACHINE, L"A\\Missing"), 2u);
  // The hive root itself also refuses deletion with 5.
  EXPECT_EQ(reg::DeleteKey(HKEY_LOCAL_MACHINE, L""), 5u);
  // The child is deleted first, spelled in lower case; A then goes, and its values go with it, as
  // the re-create below shows.
  EXPECT_EQ(reg::DeleteKey(HKEY_LOCAL_MACHINE, L"a\\b"), 0u);
  EXPECT_EQ(reg::DeleteKey(HKEY_LOCAL_MACHINE, L"A"), 0u);
  ASSERT_EQ(reg::CreateKey(HKEY_LOCAL_MACHINE, L"A"), 0u);
  std::vector<reg::Value> values;
  ASSERT_EQ(reg::EnumValues(HKEY_LOCAL_MACHINE, L"A", &values), 0u);
  EXPECT_TRUE(values.empty()) << "a re-created key starts without the old values";
  EXPECT_EQ(reg::EnumValues(HKEY_LOCAL_MACHINE, L"Nope", &values), 2u);
}

// HKEY_CLASSES_ROOT is a merged view of Software\Classes: reads look in the user hive first and
// fall back to the machine hive, and writes land in the user hive.
TEST_F(RegistryStore, ClassesRootReadsUserThenMachineAndWritesUser) {
  // The vector starts with a stale entry to show that EnumSubKeys clears its output before filling
  // it.
  std::vector<std::wstring> none{L"stale"};
  EXPECT_EQ(reg::OpenKey(HKEY_CLASSES_ROOT, L""), 0u) << "the root exists on a fresh machine";
  EXPECT_EQ(reg::EnumSubKeys(HKEY_CLASSES_ROOT, L"", &none), 0u);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(reg::OpenKey(HKEY_CLASSES_ROOT, L"quorvas"), 2u);
  const std::wstring user = L"Software\\Classes\\quorvas";
  ASSERT_EQ(reg::CreateKey(HKEY_LOCAL_MACHINE, user), 0u);
  ASSERT_EQ(reg::CreateKey(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.qvpkg"), 0u);
  // The machine gets a default value and "Only"; the user gets a different default value and a
  // shell subkey, so the merge can be seen value by value.
  ASSERT_EQ(reg::SetValue(HKEY_LOCAL_MACHINE, user, L"", reg::kRegSz, Bytes({0x4D, 0, 0, 0})), 0u);
  ASSERT_EQ(reg::SetValue(HKEY_LOCAL_MACHINE, user, L"Only", reg::kRegSz, Bytes({0x4D, 0, 0, 0})), 0u);
  ASSERT_EQ(reg::CreateKey(HKEY_CURRENT_USER, user + L"\\shell"), 0u);
  ASSERT_EQ(reg::SetValue(HKEY_CURRENT_USER, user, L"", reg::kRegSz, Bytes({0x55, 0, 0, 0})), 0u);

  std::vector<uint8_t> data;
  ASSERT_EQ(reg::QueryValue(HKEY_CLASSES_ROOT, L"QUORVAS", L"", nullptr, &data), 0u);
  EXPECT_EQ(data, Bytes({0x55, 0, 0, 0})) << "the user's value wins";
  ASSERT_EQ(reg::QueryValue(HKEY_CLASSES_ROOT, L"quorvas", L"only", nullptr, &data), 0u);
  EXPECT_EQ(data, Bytes({0x4D, 0, 0, 0})) << "the machine's value fills in";
  std::vector<std::wstring> names;
  ASSERT_EQ(reg::EnumSubKeys(HKEY_CLASSES_ROOT, L"", &names), 0u);
  // Subkeys of both hives appear once each; .qvpkg exists only on the machine.
  EXPECT_EQ(names, (std::vector<std::wstring>{L".qvpkg", L"quorvas"}));
  std::vector<reg::Value> values;
  ASSERT_EQ(reg::EnumValues(HKEY_CLASSES_ROOT, L"quorvas", &values), 0u);
  // Two values: the default appears once, from the user, and Only comes from the machine.
  EXPECT_EQ(values.size(), 2u);

  // Writes go to the user's classes, also for a class only the machine has.
  ASSERT_EQ(reg::SetValue(HKEY_CLASSES_ROOT, L".qvpkg", L"", reg::kRegSz, Bytes({0x58, 0, 0, 0})), 0u);
  ASSERT_EQ(reg::QueryValue(HKEY_CURRENT_USER, L"Software\\Classes\\.qvpkg", L"", nullptr, &data), 0u);
  // The machine copy was left alone, so it still has no default value and answers 2.
  EXPECT_EQ(reg::QueryValue(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.qvpkg", L"", nullptr, &data), 2u);
  // A CreateKey through the classes view makes the key and its parent only in the user hive.
  ASSERT_EQ(reg::CreateKey(HKEY_CLASSES_ROOT, L"qvnew\\DefaultIcon"), 0u);
  EXPECT_EQ(reg::OpenKey(HKEY_CURRENT_USER, L"Software\\Classes\\qvnew\\DefaultIcon"), 0u);
  EXPECT_EQ(reg::OpenKey(HKEY_LOCAL_MACHINE, L"Software\\Classes\\qvnew"), 2u);
}

TEST_F(RegistryStore, DeniedKeyRefusesWritesBelowItButReads) {
  ASSERT_EQ(reg::CreateKey(HKEY_LOCAL_MACHINE, L"P\\Locked\\Inner"), 0u);
  ASSERT_EQ(reg::SetValue(HKEY_LOCAL_MACHINE, L"P\\Locked", L"v", reg::kRegDword, Bytes({1, 0, 0, 0})), 0u);
  // The denied path is given in lower case; matching folds case like every other key lookup.
  reg::SetDeniedKeyForTesting(HKEY_LOCAL_MACHINE, L"p\\locked");
  // While the key is denied, every write below it answers 5: setting or deleting a value, and
  // deleting or creating a subkey.
  EXPECT_EQ(reg::SetValue(HKEY_LOCAL_MACHINE, L"P\\Locked", L"v", reg::kRegDword, Bytes({2, 0, 0, 0})), 5u);
  EXPECT_EQ(reg::DeleteValue(HKEY_LOCAL_MACHINE, L"P\\Locked", L"v"), 5u);
  EXPECT_EQ(reg::DeleteKey(HKEY_LOCAL_MACHINE, L"P\\Locked\\Inner"), 5u);
  EXPECT_EQ(reg::CreateKey(HKEY_LOCAL_MACHINE, L"P\\Locked\\New"), 5u);
  // Reads under the denied key still succeed.
  EXPECT_EQ(reg::QueryValue(HKEY_LOCAL_MACHINE, L"P\\Locked", L"v", nullptr, nullptr), 0u);
  EXPECT_EQ(reg::CreateKey(HKEY_LOCAL_MACHINE, L"P\\LockedNot"), 0u) << "a sibling with a longer name is free";
  EXPECT_EQ(reg::CreateKey(HKEY_CURRENT_USER, L"P\\Locked\\New"), 0u) << "the other hive is free";
  reg::ClearDeniedKeysForTesting();
  // Once the denial is cleared, the same delete succeeds.
  EXPECT_EQ(reg::DeleteKey(HKEY_LOCAL_MACHINE, L"P\\Locked\\Inner"), 0u);
}

// A write the hive does not take (here refused by a trigger another process could have left,
// as a lock held past the busy time-out or a full disk would) answers 1016 and is told with its
// cause, once; the hive stays usable.
TEST_F(RegistryStore, ADroppedWriteIsToldWithItsCause) {
  ASSERT_EQ(reg::CreateKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halcyte"), 0u);
  // Drains failure messages left by earlier work, since TakeHiveFailure hands each message out
  // once and returns an empty string when none is left.
  while (!reg::TakeHiveFailure().empty()) {
  }
  // The test opens the current root's machine hive through a second, raw SQLite connection.
  const std::filesystem::path hive = platform::Root() / "registry" / "HKLM.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // The busy time-out makes the raw connection wait rather than fail while the store holds the
  // file.
  sqlite3_busy_timeout(db, 5000);
  // The trigger rejects inserts into vals whose lname column is 'held', which the value named
  // "Held" below matches, so that one write is dropped.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER test_refuse BEFORE INSERT ON vals WHEN NEW.lname = 'held' "
                         "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(reg::SetValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halcyte", L"Held", reg::kRegDword, Bytes({1, 0, 0, 0})),
            1016u);
  // The message joins the hive file path, SQLite's error text and a fixed tail.
  EXPECT_EQ(reg::TakeHiveFailure(), hive.string() + ": refused by the test, a write dropped");
  EXPECT_EQ(reg::TakeHiveFailure(), "");
  // A different name passes the trigger and succeeds, so the hive connection keeps working after
  // the failure.
  EXPECT_EQ(reg::SetValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halcyte", L"Other", reg::kRegDword, Bytes({1, 0, 0, 0})),
            0u);
  // The trigger is dropped and the raw connection closed, so the hive file is left as it was.
  sqlite3_exec(db, "DROP TRIGGER test_refuse;", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db);
}

TEST_F(RegistryStore, OverlongKeyNameIsRejected) {
  // 255 characters is the longest key name accepted; one more answers 87.
  EXPECT_EQ(reg::CreateKey(HKEY_CURRENT_USER, std::wstring(255, L'k')), 0u);
  EXPECT_EQ(reg::CreateKey(HKEY_CURRENT_USER, std::wstring(256, L'k')), 87u);
}

// Plain TEST without the fixture: while a TempRoot lives the store works in its root, and when it
// is destroyed the earlier root's hive is seen again, as the last two checks show.
TEST(RegistryRoots, EachRootIsItsOwnMachine) {
  quorvas_test::TempRoot first;
  ASSERT_EQ(reg::CreateKey(HKEY_LOCAL_MACHINE, L"OnlyInFirst"), 0u);
  {
    quorvas_test::TempRoot second;
    EXPECT_EQ(reg::OpenKey(HKEY_LOCAL_MACHINE, L"OnlyInFirst"), 2u);
    ASSERT_EQ(reg::CreateKey(HKEY_LOCAL_MACHINE, L"OnlyInSecond"), 0u);
  }
  EXPECT_EQ(reg::OpenKey(HKEY_LOCAL_MACHINE, L"OnlyInFirst"), 0u);
  EXPECT_EQ(reg::OpenKey(HKEY_LOCAL_MACHINE, L"OnlyInSecond"), 2u);
}

TEST(RegistryRoots, AHiveRemovedUnderneathStartsEmpty) {
  quorvas_test::TempRoot root;
  ASSERT_EQ(reg::CreateKey(HKEY_LOCAL_MACHINE, L"Old"), 0u);
  // The registry folder is deleted behind the store's back; the old key must not be seen, and the
  // next write recreates the hive.
  std::filesystem::remove_all(root.path() / "registry");
  EXPECT_EQ(reg::OpenKey(HKEY_LOCAL_MACHINE, L"Old"), 2u);
  ASSERT_EQ(reg::CreateKey(HKEY_LOCAL_MACHINE, L"New"), 0u);
  EXPECT_EQ(reg::OpenKey(HKEY_LOCAL_MACHINE, L"New"), 0u);
}

// Four threads each write 50 distinct names into one key; the count of 200 afterwards is the only
// check, since the return codes inside the threads are not tested.
TEST_F(RegistryStore, ThreadsWritingAtOnceLoseNothing) {
  ASSERT_EQ(reg::CreateKey(HKEY_CURRENT_USER, L"Threads"), 0u);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        reg::SetValue(HKEY_CURRENT_USER, L"Threads", L"t" + std::to_wstring(t) + L"_" + std::to_wstring(i),
                      reg::kRegDword, Bytes({static_cast<uint8_t>(i), 0, 0, 0}));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<reg::Value> values;
  ASSERT_EQ(reg::EnumValues(HKEY_CURRENT_USER, L"Threads", &values), 0u);
  EXPECT_EQ(values.size(), 200u);
}

}  // namespace

namespace {

// Lists this process's descriptors whose /proc/self/fd link target contains "/registry/HK"; a link
// that cannot be read, such as a descriptor closed meanwhile, is skipped through the error_code.
std::vector<int> HiveFds() {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().find("/registry/HK") != std::string::npos) {
      // The descriptor number is the name of the directory entry.
      fds.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return fds;
}

TEST(RegistryRoots, HiveFilesAreCloseOnExecAndClosedWithTheirRoot) {
  // Ten roots in turn, each opening both hives, so descriptors from finished roots would pile up
  // if they were kept.
  for (int i = 0; i < 10; ++i) {
    quorvas_test::TempRoot root;
    ASSERT_EQ(reg::CreateKey(HKEY_LOCAL_MACHINE, L"K"), 0u);
    ASSERT_EQ(reg::CreateKey(HKEY_CURRENT_USER, L"K"), 0u);
    const auto fds = HiveFds();
    ASSERT_FALSE(fds.empty());
    // FD_CLOEXEC on every hive descriptor means a program started through exec does not inherit
    // them.
    for (int fd : fds) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
  // Connections of removed roots are dropped when another hive is opened.
  quorvas_test::TempRoot last;
  ASSERT_EQ(reg::CreateKey(HKEY_LOCAL_MACHINE, L"K"), 0u);
  EXPECT_LE(HiveFds().size(), 6u) << "at most the WAL trio of each hive of the current root";
}

}  // namespace
