// The installer's registry and Windows helpers.

#include <sqlite3.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/util/win_util.h"
#include "platform/stores/registry.h"
#include "platform/files/root.h"
#include "support/test_root.h"

namespace {
namespace reg = platform::reg;
using namespace std::literals;
using quorvas_test::RootTest;

// The key most tests use, in either hive.
const std::wstring kKey = L"SOFTWARE\\Halcyte\\Quorvas";

// Packs UTF-16 code units as little-endian byte pairs; the sv literal keeps embedded NULs, so
// u"abc\0"sv gives 8 bytes.
std::vector<uint8_t> Utf16Bytes(std::u16string_view units) {
  std::vector<uint8_t> out;
  for (char16_t u : units) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

// Writes value as size little-endian bytes, with zeros past the eighth; Le(1, 4) is 01 00 00 00,
// and Le(1, 9) is 01 followed by eight zeros.
std::vector<uint8_t> Le(uint64_t value, size_t size) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < size; ++i) out.push_back(i < 8 ? static_cast<uint8_t>(value >> (8 * i)) : 0);
  return out;
}

class WinUtil : public RootTest {
 protected:
  // Clears denied keys so a denial set in one test never reaches the next.
  void TearDown() override { reg::ClearDeniedKeysForTesting(); }
  // Creates the key, then sets the value; an ASSERT failure here returns only from this helper,
  // and the calling test goes on.
  static void Put(HKEY root, const std::wstring& key, const std::wstring& name, uint32_t type,
                  const std::vector<uint8_t>& data) {
    ASSERT_EQ(reg::CreateKey(root, key), 0u);
    ASSERT_EQ(reg::SetValue(root, key, name, type, data), 0u);
  }
  // A key exists when OpenKey answers 0.
  static bool Exists(HKEY root, const std::wstring& key) { return reg::OpenKey(root, key) == 0; }
};

// --- texts --------------------------------------------------------------------------------------

TEST_F(WinUtil, ReadStringFollowsTheTypeAndSizeRules) {
  // Each case stores one value named v, then reads it back through RegReadString with "DEFAULT" as
  // the fallback.
  struct Case {
    const char* what;
    uint32_t type;
    std::vector<uint8_t> data;
    std::wstring expected;
  };
  const std::wstring def = L"DEFAULT";
  // As the cases fix it: only the string and expand-string types are read; non-empty data must
  // have an even byte count and end in a NUL unit; text stops at the first NUL; expand-string
  // comes back unexpanded; any other type or shape gives the default, so the five-byte "odd size"
  // falls back even though it ends in zero.
  const Case cases[] = {
      {"plain text", reg::kRegSz, Utf16Bytes(u"abc\0"sv), L"abc"},
      {"zero bytes", reg::kRegSz, {}, L""},
      {"only a terminator", reg::kRegSz, Utf16Bytes(u"\0"sv), L""},
      {"one byte", reg::kRegSz, {0x41}, def},
      {"odd size", reg::kRegSz, {0x61, 0, 0x62, 0, 0}, def},
      {"no terminator", reg::kRegSz, Utf16Bytes(u"abc"sv), def},
      {"embedded NUL", reg::kRegSz, Utf16Bytes(u"ab\0cd\0"sv), L"ab"},
      {"expand sz unexpanded", reg::kRegExpandSz, Utf16Bytes(u"%TEMP%\\x\0"sv), L"%TEMP%\\x"},
      {"multi sz", reg::kRegMultiSz, Utf16Bytes(u"a\0b\0\0"sv), def},
      {"binary", reg::kRegBinary, Utf16Bytes(u"abc\0"sv), def},
      {"dword", reg::kRegDword, Le(7, 4), def},
      {"surrogate pair", reg::kRegSz, Utf16Bytes(u"\U0001F600\u00E9\0"sv), L"\U0001F600\u00E9"},
  };
  for (const auto& c : cases) {
    // Put overwrites v each round, so each case reads only its own data.
    Put(HKEY_CURRENT_USER, kKey, L"v", c.type, c.data);
    EXPECT_EQ(win_util::RegReadString(HKEY_CURRENT_USER, kKey, L"v", def), c.expected) << c.what;
  }
  EXPECT_EQ(win_util::RegReadString(HKEY_CURRENT_USER, kKey, L"missing", def), def);
  EXPECT_EQ(win_util::RegReadString(HKEY_CURRENT_USER, L"No\\Such\\Key", L"v", def), def);
  // The value exists only in the user hive, so the machine hive gives the default.
  EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, kKey, L"v", def), def) << "other hive";
}

TEST_F(WinUtil, WriteStringStoresUtf16UpToTheFirstNulWithTerminator) {
  struct Case {
    std::wstring value;
    std::vector<uint8_t> stored;
  };
  // RegWriteString stores string type, as UTF-16 up to the first NUL plus a terminator: "1.2.3"
  // becomes 12 bytes and the empty string 2 bytes.
  const Case cases[] = {
      {L"1.2.3", Utf16Bytes(u"1.2.3\0"sv)},
      {L"", Utf16Bytes(u"\0"sv)},
      {L"ab\0cd"s, Utf16Bytes(u"ab\0"sv)},
      {L"\U0001F600", Utf16Bytes(u"\U0001F600\0"sv)},  // two UTF-16 units + terminator: 6 bytes
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, kKey, L"Version", c.value));
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // The value name is read in a different case.
    ASSERT_EQ(reg::QueryValue(HKEY_LOCAL_MACHINE, kKey, L"version", &type, &data), 0u);
    EXPECT_EQ(type, reg::kRegSz);
    EXPECT_EQ(data, c.stored);
    // With no NUL, find returns npos and substr(0, npos) keeps the whole string, so the expected
    // read-back is the text up to the first NUL.
    EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, kKey, L"VERSION", L"x"),
              c.value.substr(0, c.value.find(L'\0')));
  }
}

TEST_F(WinUtil, EmptyNameAndValueOnlyCreateTheKey) {
  const std::wstring key = kKey + L"\\Fresh\\Deep";
  // An empty name together with an empty text makes the missing key path and stores no value.
  ASSERT_TRUE(win_util::RegWriteString(HKEY_CURRENT_USER, key, L"", L""));
  EXPECT_TRUE(Exists(HKEY_CURRENT_USER, key));
  std::vector<reg::Value> values;
  ASSERT_EQ(reg::EnumValues(HKEY_CURRENT_USER, key, &values), 0u);
  EXPECT_TRUE(values.empty());

  // A non-empty text under the empty name stores the key's unnamed value.
  ASSERT_TRUE(win_util::RegWriteString(HKEY_CURRENT_USER, key, L"", L"shown"));
  ASSERT_EQ(reg::EnumValues(HKEY_CURRENT_USER, key, &values), 0u);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, L"");
  EXPECT_EQ(win_util::RegReadString(HKEY_CURRENT_USER, key, L"", L"x"), L"shown");

  // An empty value under a name is a real value.
  ASSERT_TRUE(win_util::RegWriteString(HKEY_CURRENT_USER, key, L"Empty", L""));
  EXPECT_EQ(win_util::RegReadString(HKEY_CURRENT_USER, key, L"Empty", L"x"), L"");
}

TEST_F(WinUtil, WritersFailOnADeniedKey) {
  ASSERT_EQ(reg::CreateKey(HKEY_LOCAL_MACHINE, kKey), 0u);
  reg::SetDeniedKeyForTesting(HKEY_LOCAL_MACHINE, kKey);
  // Both writers answer false on the denied key; writing under a missing child fails as well,
  // since creating that child below the denied key is refused.
  EXPECT_FALSE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, kKey, L"Version", L"1"));
  EXPECT_FALSE(win_util::RegWriteQword(HKEY_LOCAL_MACHINE, kKey, L"ChannelId", 1));
  EXPECT_FALSE(win_util::RegWriteQword(HKEY_LOCAL_MACHINE, kKey + L"\\Missing", L"n", 1));
  // The same write in the user hive is unaffected.
  EXPECT_TRUE(win_util::RegWriteQword(HKEY_CURRENT_USER, kKey, L"ChannelId", 1));
}

TEST_F(WinUtil, ClassesRootWritesTheUsersClasses) {
  // The write through the classes view lands under Software\Classes in the user hive.
  ASSERT_TRUE(win_util::RegWriteString(HKEY_CLASSES_ROOT, L"quorvas\\shell\\open\\command", L"", L"\"x\" \"%1\""));
  EXPECT_EQ(win_util::RegReadString(HKEY_CURRENT_USER, L"Software\\Classes\\quorvas\\shell\\open\\command", L"",
                                    L"none"),
            L"\"x\" \"%1\"");
  Put(HKEY_LOCAL_MACHINE, L"Software\\Classes\\quorvas", L"URL Protocol", reg::kRegSz, Utf16Bytes(u"\0"sv));
  // The machine-only value reads through the classes view with key and name in another case; data
  // holding only a terminator reads as empty text, not the default.
  EXPECT_EQ(win_util::RegReadString(HKEY_CLASSES_ROOT, L"Quorvas", L"url protocol", L"none"), L"");
}

// --- numbers ------------------------------------------------------------------------------------

TEST_F(WinUtil, QwordReadsOnlyAnEightByteQword) {
  struct Case {
    const char* what;
    uint32_t type;
    std::vector<uint8_t> data;
    uint64_t expected;
    bool has_qword;
  };
  // RegReadQword returns the number only for the qword type with exactly eight bytes, and 42
  // otherwise; the two existence checks accept a qword of up to eight bytes, so the four-byte one
  // counts as present though it reads as the default.
  const Case cases[] = {
      {"qword", reg::kRegQword, Le(0x1122334455667788ull, 8), 0x1122334455667788ull, true},
      {"qword zero", reg::kRegQword, Le(0, 8), 0, true},
      {"dword", reg::kRegDword, Le(1, 4), 42, false},
      {"short qword", reg::kRegQword, Le(1, 4), 42, true},
      {"long qword", reg::kRegQword, Le(1, 9), 42, false},
      {"binary of 8", reg::kRegBinary, Le(1, 8), 42, false},
      {"text", reg::kRegSz, Utf16Bytes(u"1\0"sv), 42, false},
  };
  for (const auto& c : cases) {
    Put(HKEY_LOCAL_MACHINE, kKey, L"n", c.type, c.data);
    EXPECT_EQ(win_util::RegReadQword(HKEY_LOCAL_MACHINE, kKey, L"n", 42), c.expected) << c.what;
    // The name is spelled "N" to show the existence check folds case.
    EXPECT_EQ(win_util::RegHasQwordHklm(kKey, L"N"), c.has_qword) << c.what;
    EXPECT_EQ(win_util::HklmQwordExists(kKey, L"n"), c.has_qword) << c.what;
  }
  EXPECT_EQ(win_util::RegReadQword(HKEY_LOCAL_MACHINE, kKey, L"missing", 42), 42u);
  EXPECT_FALSE(win_util::RegHasQwordHklm(kKey, L"missing"));
  ASSERT_TRUE(win_util::RegWriteQword(HKEY_CURRENT_USER, kKey, L"OnlyUser", 5));
  EXPECT_FALSE(win_util::RegHasQwordHklm(kKey, L"OnlyUser")) << "always the machine hive";
}

TEST_F(WinUtil, QwordWriteStoresEightLittleEndianBytes) {
  // The write creates the missing New key; a value just below 2^64 shows that all eight bytes are
  // kept.
  ASSERT_TRUE(win_util::RegWriteQword(HKEY_CURRENT_USER, kKey + L"\\New", L"ChannelId", 0xFFFFFFFFFFFFFFFEull));
  uint32_t type = 0;
  std::vector<uint8_t> data;
  ASSERT_EQ(reg::QueryValue(HKEY_CURRENT_USER, kKey + L"\\New", L"ChannelId", &type, &data), 0u);
  EXPECT_EQ(type, reg::kRegQword);
  EXPECT_EQ(data, Le(0xFFFFFFFFFFFFFFFEull, 8));
  // Read back with key and name both in lower case.
  EXPECT_EQ(win_util::RegReadQword(HKEY_CURRENT_USER, kKey + L"\\new", L"channelid", 0), 0xFFFFFFFFFFFFFFFEull);
}

// --- key trees ----------------------------------------------------------------------------------

TEST_F(WinUtil, DeleteTreeOfAMissingKeyCountsAsDeleted) {
  EXPECT_TRUE(win_util::RegDeleteTree(HKEY_CURRENT_USER, L"Software\\Nothing\\Here"));
}

TEST_F(WinUtil, DeleteTreeRemovesNestedKeysAndValues) {
  Put(HKEY_CURRENT_USER, L"T\\Keep", L"v", reg::kRegDword, Le(1, 4));
  Put(HKEY_CURRENT_USER, L"T\\Tree", L"v", reg::kRegDword, Le(1, 4));
  Put(HKEY_CURRENT_USER, L"T\\Tree\\A\\B\\C", L"v", reg::kRegDword, Le(1, 4));
  Put(HKEY_CURRENT_USER, L"T\\Tree\\A\\D", L"v", reg::kRegDword, Le(1, 4));
  Put(HKEY_CURRENT_USER, L"T\\Tree\\E", L"", reg::kRegSz, Utf16Bytes(u"x\0"sv));
  Put(HKEY_CURRENT_USER, L"T\\TreeSibling", L"v", reg::kRegDword, Le(1, 4));
  // The lower-case spelling with a trailing backslash still names T\Tree; TreeSibling shares the
  // prefix and must survive.
  EXPECT_TRUE(win_util::RegDeleteTree(HKEY_CURRENT_USER, L"t\\tree\\"));
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, L"T\\Tree"));
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, L"T\\Tree\\A\\B\\C"));
  EXPECT_TRUE(Exists(HKEY_CURRENT_USER, L"T\\Keep"));
  EXPECT_TRUE(Exists(HKEY_CURRENT_USER, L"T\\TreeSibling"));
  // A leaf goes on the first try.
  EXPECT_TRUE(win_util::RegDeleteTree(HKEY_CURRENT_USER, L"T\\Keep"));
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, L"T\\Keep"));
}

TEST_F(WinUtil, DeleteTreeStopsAtASubKeyThatCannotBeDeleted) {
  for (const wchar_t* key : {L"T\\A\\A1", L"T\\B\\C", L"T\\B\\Locked\\Inner", L"T\\Z"}) {
    ASSERT_EQ(reg::CreateKey(HKEY_LOCAL_MACHINE, key), 0u);
  }
  // The denial makes deleting Inner fail, which stops the walk partway.
  reg::SetDeniedKeyForTesting(HKEY_LOCAL_MACHINE, L"T\\B\\Locked");
  EXPECT_FALSE(win_util::RegDeleteTree(HKEY_LOCAL_MACHINE, L"T"));
  // Depth first in name order: A and B\C went before B\Locked failed; the rest stays.
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, L"T\\A"));
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, L"T\\B\\C"));
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, L"T\\B\\Locked\\Inner"));
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, L"T\\B"));
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, L"T"));
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, L"T\\Z"));
  reg::ClearDeniedKeysForTesting();
  // With the denial cleared, the same call removes what is left.
  EXPECT_TRUE(win_util::RegDeleteTree(HKEY_LOCAL_MACHINE, L"T"));
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, L"T"));
}

// --- records ------------------------------------------------------------------------------------

TEST_F(WinUtil, RegistryMarkIsAQwordOfTheCurrentUser) {
  // RegistryMark maps a name to a qword under a fixed key in the user hive; Set stores 1 there.
  RegistryMark mark(L"zidaz.sdk.mark");
  EXPECT_EQ(mark.key, L"SOFTWARE\\Halcyte\\Quorvas\\Mark");
  EXPECT_FALSE(mark.IsSet());
  ASSERT_TRUE(mark.Set());
  EXPECT_TRUE(mark.IsSet());
  // The mark name folds case when it is looked up.
  EXPECT_TRUE(RegistryMark(L"ZIDAZ.SDK.MARK").IsSet());
  EXPECT_EQ(win_util::RegReadQword(HKEY_CURRENT_USER, mark.key, mark.name, 0), 1u);
  // Nothing is written to the machine hive.
  EXPECT_EQ(win_util::RegReadQword(HKEY_LOCAL_MACHINE, mark.key, mark.name, 0), 0u);

  // Written by hand as REG_DWORD 1: not set. A QWORD 0: not set.
  Put(HKEY_CURRENT_USER, mark.key, L"zidaz.sdk.desktop_link.mark", reg::kRegDword, Le(1, 4));
  EXPECT_FALSE(RegistryMark(L"zidaz.sdk.desktop_link.mark").IsSet());
  Put(HKEY_CURRENT_USER, mark.key, L"zero", reg::kRegQword, Le(0, 8));
  EXPECT_FALSE(RegistryMark(L"zero").IsSet());
}

TEST_F(WinUtil, RegistryDurationSaysWhereAStampLives) {
  // RegistryDuration holds only where a stamp lives: its name, a fixed key, value 0 and the user
  // hive.
  const RegistryDuration duration(L"install_time");
  EXPECT_EQ(duration.name, L"install_time");
  EXPECT_EQ(duration.key, L"SOFTWARE\\Halcyte\\Quorvas\\Duration");
  EXPECT_EQ(duration.value, 0u);
  EXPECT_EQ(duration.root, HKEY_CURRENT_USER);
  // MakeDurationRecord with an empty name gives a record whose key is empty.
  EXPECT_EQ(win_util::MakeDurationRecord(L"").key, L"");
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, duration.key)) << "the record reads and writes nothing";
}

// --- process, system and text helpers ----------------------------------------------------------

TEST(WinUtilText, UrlEncodeTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  // UrlEncode keeps ASCII letters, digits and ~ - . _; every other byte, including NUL and bytes
  // above 0x7F, becomes % and two upper-case hex digits, and a space becomes %20, not +.
  const Case cases[] = {
      {"", ""},
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"~-._", "~-._"},
      {"AZaz09", "AZaz09"},
      {"\xC3\xA9", "%C3%A9"},
      {"\n", "%0A"},
      {std::string("\0", 1), "%00"},
      {"+&=?%", "%2B%26%3D%3F%25"},
      {"\xFF", "%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(win_util::UrlEncode(c.in), c.out) << c.in;
}

TEST(WinUtilText, FileNameOfPathTable) {
  struct Case {
    std::wstring path;
    std::wstring name;
  };
  // The name is what follows the last slash or backslash, so mixed separators work; after a bare
  // drive colon the rest is the name; a trailing separator, a bare drive or a bare server name
  // gives an empty string.
  const Case cases[] = {
      {L"C:\\Program Files\\x\\setup.exe", L"setup.exe"},
      {L"C:/Program Files/x/setup.exe", L"setup.exe"},
      {L"C:\\mixed/sep\\Setup.EXE", L"Setup.EXE"},
      {L"Z:\\usr\\bin\\tool", L"tool"},
      {L"C:\\dir\\", L""},
      {L"C:\\", L""},
      {L"C:", L""},
      {L"C:setup.exe", L"setup.exe"},
      {L"\\\\server\\share\\a.exe", L"a.exe"},
      {L"\\\\server", L""},
      {L"setup.exe", L"setup.exe"},
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(win_util::GetFileNameOfPath(c.path), c.name) << c.path;
}

TEST(WinUtilProcess, ModulePathAndExeNameNameThisProgram) {
  // The module path is a Windows-style path on drive Z:, and HostPath maps it back to the
  // /proc/self/exe target.
  const std::wstring path = win_util::GetModuleFilePath();
  ASSERT_GE(path.size(), 3u);
  EXPECT_EQ(path.substr(0, 3), L"Z:\\");
  EXPECT_EQ(platform::HostPath(path), std::filesystem::read_symlink("/proc/self/exe"));
  // Both exe-name helpers give test_registry, a file name without an extension.
  EXPECT_EQ(win_util::GetExeName(), L"test_registry");
  EXPECT_EQ(win_util::GetExeFileName(), L"test_registry");
}

TEST(WinUtilProcess, NewGuidStringIsUpperCaseRandomAndUnique) {
  // Upper-case hex in 8-4-4-4-12 groups, with 4 leading the third group and 8, 9, A or B leading
  // the fourth: the random (version 4) UUID layout. The set checks that 200 draws are all
  // distinct.
  const std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string guid = win_util::NewGuidString();
    ASSERT_EQ(guid.size(), 36u);
    EXPECT_TRUE(std::regex_match(guid, form)) << guid;
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(WinUtilProcess, NullDaclRecordIsBuiltOnceForAllThreads) {
  std::vector<win_util::SECURITY_ATTRIBUTES*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Eight threads call NullDaclSecurityAttributes at once; each gets the same pointer as a later
    // call, so one record is built and shared.
    threads.emplace_back([&seen, i] { seen[i] = win_util::NullDaclSecurityAttributes(); });
  }
  for (auto& t : threads) t.join();
  auto* attributes = win_util::NullDaclSecurityAttributes();
  ASSERT_NE(attributes, nullptr);
  for (auto* p : seen) EXPECT_EQ(p, attributes);
  EXPECT_EQ(attributes->nLength, 24u);
  EXPECT_EQ(attributes->bInheritHandle, 0);
  auto* descriptor = static_cast<win_util::SECURITY_DESCRIPTOR*>(attributes->lpSecurityDescriptor);
  ASSERT_NE(descriptor, nullptr);
  EXPECT_EQ(descriptor->Revision, 1);
  // The descriptor marks a DACL as present but leaves the pointer null, and the handle is not
  // inheritable.
  EXPECT_TRUE(descriptor->DaclPresent);
  EXPECT_EQ(descriptor->Dacl, nullptr);
  EXPECT_FALSE(descriptor->DaclDefaulted);
}

TEST_F(WinUtil, ElevationAndWindowsVersionComeFromTheMachine) {
  // IsElevated first follows the effective user id, with root counting as elevated, and then
  // follows the /elevated setting once it is written.
  EXPECT_EQ(win_util::IsElevated(), ::geteuid() == 0);
  ASSERT_TRUE(platform::SetSetting("/elevated", false));
  EXPECT_FALSE(win_util::IsElevated());
  ASSERT_TRUE(platform::SetSetting("/elevated", true));
  EXPECT_TRUE(win_util::IsElevated());
  win_util::SetPrivilege(true, L"SeDebugPrivilege");  // no token privileges here: nothing changes
  win_util::DisablePrivilege(L"SeDebugPrivilege");
  EXPECT_TRUE(win_util::IsElevated());

  EXPECT_FALSE(win_util::IsWindows7()) << "default 10.0.22631";
  struct Case {
    const char* version;
    bool seven;
  };
  // "junk" (no major.minor.build) is refused when the file is loaded and reads as the default.
  for (const Case& c : {Case{"6.1.7601", true}, Case{"6.1.0", true}, Case{"6.2.9200", false},
                        Case{"6.10.0", false}, Case{"10.0.19045", false}, Case{"junk", false}}) {
    // IsWindows7 is true for major 6, minor 1 and any build; 6.10 is not 6.1, so the minor is
    // compared as a number.
    ASSERT_TRUE(platform::SetSetting("/windows_version", c.version));
    EXPECT_EQ(win_util::IsWindows7(), c.seven) << c.version;
  }
}

// Builds a services table straight into the file, with a case-insensitive name key and state 4 on
// each row; names are spliced into the SQL, so they must not contain quotes.
void MakeServices(const std::filesystem::path& path, std::initializer_list<const char*> names) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE services(name TEXT PRIMARY KEY COLLATE NOCASE, state INTEGER NOT NULL);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (const char* name : names) {
    const std::string sql = std::string("INSERT INTO services VALUES('") + name + "', 4);";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  sqlite3_close(db);
}

// Opens its own connection on each call, so it sees what DeleteVtService committed; errors are not
// checked.
int CountServices(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM services;", -1, &stmt, nullptr);
  sqlite3_step(stmt);
  const int n = sqlite3_column_int(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return n;
}

TEST_F(WinUtil, DeleteVtServiceRemovesTheDriverServiceWhenItExists) {
  ASSERT_TRUE(platform::SetSetting("/elevated", true));  // removing a service needs the rights
  // With no services.db under the root, the call fails and does not create the file.
  EXPECT_FALSE(win_util::DeleteVtService()) << "no service table";
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "services.db"));
  const auto db = root_.path() / "services.db";
  MakeServices(db, {"GET_VT", "Other"});
  // With GET_VT present, exactly that row is removed and Other stays.
  EXPECT_TRUE(win_util::DeleteVtService());
  EXPECT_EQ(CountServices(db), 1);
  EXPECT_FALSE(win_util::DeleteServiceByName()) << "already gone";
}

}  // namespace
