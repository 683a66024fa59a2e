// The identifier library binding, the Dexil identifier and the identifier channel.
#include <dlfcn.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "child.h"
#include "common/probe/dexil_ordel.h"
#include "common/probe/dexil_sdk.h"
#include "common/probe/machine_id.h"
#include "common/probe/sdk_channel.h"
#include "common/util/logger.h"
#include "platform/process/process.h"
#include "platform/files/root.h"
#include "support/test_root.h"

namespace {
namespace fs = std::filesystem;
using probe_ids_test::ReadFile;
using probe_ids_test::WriteFile;

// Checks the binding to the identifier library and the code built on it: the JSON text for
// parameters, the loader's error codes, refusal of libraries another user could change, one-time
// initialisation with a retry without parameters, and the channel table. Tests named Child.* do
// their work only inside a child started through RunChild, which sets the environment they read
// and collects the text they write to ChildOutput; the parent test then compares that text. Tests
// that need the fixture library skip when FixtureLibrary gives an empty path. The fixture writes a
// line for each call into the file named by DEXIL_FIXTURE_LOG, so the log shows which exports were
// reached and with what arguments.
TEST(DexilJson, EscapeTable) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\tb", "a\\tb"},
      {"\b\f\n\r", "\\b\\f\\n\\r"},
      {"x\x01y", "x\\u0001y"},
      {"\x1f", "\\u001F"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},                 // bytes of 0x80 and above are copied
      {std::string("ab\0\"c", 5), "ab"},             // up to the first zero byte
  };
  for (const Case& c : cases) EXPECT_EQ(dexil_sdk::JsonEscape(c.in), c.out) << c.in;
}

TEST(DexilJson, ParamsText) {
  const std::string digits = "0123456789abcdef0123456789abcdef";
  // A 32-character value and a one-character value are both copied whole into a single-member
  // object.
  EXPECT_EQ(dexil_sdk::ParamsToJson({{"GUID", digits}}), "{\"GUID\":\"" + digits + "\"}");
  EXPECT_EQ(dexil_sdk::ParamsToJson({{"GUID", "d"}}), R"({"GUID":"d"})");
  // Members come out sorted by key with upper case first ("A" before "b"), each value escaped as
  // JsonEscape does, and with no spaces between tokens.
  EXPECT_EQ(dexil_sdk::ParamsToJson({{"b", "t\t"}, {"A", "q\""}}),
            "{\"A\":\"q\\\"\",\"b\":\"t\\t\"}");
}

class DexilTest : public quorvas_test::RootTest {
 protected:
  // Creates the folder and any parents under the test root, so each case gets its own place for a
  // dexil.dll.
  fs::path Folder(const std::string& name) {
    const fs::path folder = root_.path() / name;
    fs::create_directories(folder);
    return folder;
  }
  // Gives the Windows form of a host folder, which is the form LoadDexilDll and InitWithAppKey
  // take.
  static std::wstring Win(const fs::path& host) { return platform::WinPath(host); }
};

TEST_F(DexilTest, LoaderCodesWithoutALibrary) {
  dexil_sdk::DexilLibrary binding;
  // Each failure has its own code: no folder at all, a folder without dexil.dll, and a dexil.dll
  // the loader refuses.
  EXPECT_EQ(binding.LoadDexilDll(nullptr), dexil_sdk::kNoFolder);
  const std::wstring empty = Win(Folder("empty"));
  EXPECT_EQ(binding.LoadDexilDll(empty.c_str()), dexil_sdk::kFileMissing);
  const fs::path broken = Folder("broken");
  WriteFile(broken / "dexil.dll", "not a library");
  EXPECT_EQ(binding.LoadDexilDll(Win(broken).c_str()), dexil_sdk::kLoadFailed);
  // The executable's folder holds no library either.
  EXPECT_EQ(binding.LoadDexilDll(L""), dexil_sdk::kFileMissing);
  // InitWithAppKey passes the loader's code through and stays uninitialised, so GetId gives a
  // buffer whose first byte is zero.
  EXPECT_EQ(binding.InitWithAppKey({{"GUID", "x"}}, 1, empty.c_str()),
            dexil_sdk::kFileMissing);
  EXPECT_FALSE(binding.initialised());
  EXPECT_EQ(binding.GetId()[0], 0);
}

TEST_F(DexilTest, LibraryWithoutInitExport) {
  // Any loadable library without "a1" will do: a copy of the maths library.
  Dl_info info{};
  // The static_cast picks the double overload of nextafter, so dladdr can name the maths library
  // file that holds it.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(static_cast<double (*)(double, double)>(&::nextafter)),
                   &info), 0);
  const fs::path folder = Folder("libm");
  fs::copy_file(info.dli_fname, folder / "dexil.dll");
  dexil_sdk::DexilLibrary binding;
  // The file loads but lacks "a1", so InitWithAppKey stops with kNoInitExport rather than
  // kLoadFailed.
  EXPECT_EQ(binding.InitWithAppKey({}, 1, Win(folder).c_str()), dexil_sdk::kNoInitExport);
}

TEST_F(DexilTest, LibraryThatAnotherUserCouldChangeIsNotLoaded) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(static_cast<double (*)(double, double)>(&::nextafter)),
                   &info), 0);
  struct Case {
    const char* name;
    void (*plant)(const fs::path& folder, const fs::path& library);
  };
  // Each case puts a real, loadable library in place in a way another user could alter, and all
  // three must give kLoadFailed, the same code as an unloadable file.
  const Case cases[] = {
      {"file writable by others",
       [](const fs::path& folder, const fs::path& library) {
         fs::copy_file(library, folder / "dexil.dll");
         fs::permissions(folder / "dexil.dll", fs::perms::others_write, fs::perm_options::add);
       }},
      {"folder writable by others",
       [](const fs::path& folder, const fs::path& library) {
         fs::copy_file(library, folder / "dexil.dll");
         fs::permissions(folder, fs::perms::others_write, fs::perm_options::add);
       }},
      {"symbolic link",
       [](const fs::path& folder, const fs::path& library) {
         fs::create_symlink(library, folder / "dexil.dll");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // &c - cases is the index of the case, so the cases use the folders planted-0, planted-1 and
    // planted-2.
    const fs::path folder = Folder(std::string("planted-") + std::to_string(&c - cases));
    c.plant(folder, info.dli_fname);
    dexil_sdk::DexilLibrary binding;
    EXPECT_EQ(binding.InitWithAppKey({}, 1, Win(folder).c_str()), dexil_sdk::kLoadFailed);
  }
}

TEST(Child, DexilMissing) {
  if (!probe_ids_test::InChild()) GTEST_SKIP() << "child mode only";
  // Without a library both identifiers are empty and initialisation fails, which gives
  // "||no-init".
  std::string answers = dexil::GetDexil36() + "|" + dexil_ordel::GetOrdel40OrDexil36() + "|";
  answers += dexil::InitDexilSdk() ? "init" : "no-init";
  // The library appears beside the executable: the next request tries again and succeeds.
  if (const char* library = std::getenv("PROBE_IDS_LIBRARY")) {
    // The copy goes into the running executable's folder, which is where the binding looks when it
    // is given no folder.
    fs::copy_file(library, platform::ExecutablePath().parent_path() / "dexil.dll");
    answers += "|" + dexil::GetDexil36();
  }
  WriteFile(probe_ids_test::ChildOutput(), answers);
}

TEST_F(DexilTest, MissingLibraryGivesTheEmptyIdentifier) {
  // No library sits beside the test program, so the child writes only the three fields of the
  // failing path.
  EXPECT_EQ(probe_ids_test::RunChild("DexilMissing", root_.path() / "out"), "||no-init");
}

// The test program copied into a folder of its own (with the library beside it when given).
fs::path ProgramCopy(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path copy = folder / "probe_ids_copy";
  // Copying the executable lets a test control what lies in the program's own folder, where the
  // binding looks for dexil.dll.
  fs::copy_file(platform::ExecutablePath(), copy);
  return copy;
}

class DexilLibraryTest : public DexilTest {
 protected:
  void SetUp() override {
    library_ = probe_ids_test::FixtureLibrary();
    // Skipping from SetUp runs no test body, so no test works with an empty library_.
    if (library_.empty()) GTEST_SKIP() << "the fixture identifier library is not built";
  }
  fs::path WithLibrary(const std::string& name) {
    const fs::path folder = Folder(name);
    fs::copy_file(library_, folder / "dexil.dll");
    return folder;
  }
  fs::path library_;
};

TEST_F(DexilLibraryTest, InitialisesOnceAndKeepsTheFirstAnswer) {
  const fs::path folder = WithLibrary("lib");
  const fs::path log = root_.path() / "calls.log";
  setenv("DEXIL_FIXTURE_LOG", log.c_str(), 1);
  setenv("DEXIL_FIXTURE_EMPTY_B", "1", 1);
  dexil_sdk::DexilLibrary binding;
  EXPECT_EQ(binding.GetId()[0], 0);  // not initialised: "b" is not asked
  // The "GUID" value carries a quote, which the log below shows escaped in the params text; 0
  // means success.
  EXPECT_EQ(binding.InitWithAppKey({{"GUID", "ab\"c"}}, 1, Win(folder).c_str()), 0);
  EXPECT_EQ(binding.InitWithAppKey({}, 0, Win(folder).c_str()), 0);  // already initialised
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(binding.GetId())), "");  // empty answer
  const std::string key = dexil_sdk::ApplicationKey();
  // With DEXIL_FIXTURE_EMPTY_B set, the fixture's first "b" answer was empty and was not kept, so
  // this call asks "b" again and gets "dx-" plus the key.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(binding.GetId())), "dx-" + key);
  // The log has only two "b" lines, so this third call returns the kept answer without reaching
  // the library.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(binding.GetId())), "dx-" + key);
  unsetenv("DEXIL_FIXTURE_LOG");
  unsetenv("DEXIL_FIXTURE_EMPTY_B");
  // There is only one "a1" line, so the second InitWithAppKey never called the library; flag=1 is
  // the flag of the first call.
  EXPECT_EQ(ReadFile(log), "a1 key=" + key + " zero=0 e1=[] params=[{\"GUID\":\"ab\\\"c\"}] e2=[] flag=1\n"
                           "b key=" + key + " size=70\n"
                           "b key=" + key + " size=70\n");
  // The application key passed to both exports is 16 characters long.
  EXPECT_EQ(key.size(), 16u);
}

TEST_F(DexilLibraryTest, EmptyParametersGiveAnEmptyText) {
  const fs::path folder = WithLibrary("lib");
  const fs::path log = root_.path() / "calls.log";
  setenv("DEXIL_FIXTURE_LOG", log.c_str(), 1);
  dexil_sdk::DexilLibrary binding;
  // An empty parameter map gives an empty params text rather than "{}", and flag 0 is passed
  // through unchanged.
  EXPECT_EQ(binding.InitWithAppKey({}, 0, Win(folder).c_str()), 0);
  unsetenv("DEXIL_FIXTURE_LOG");
  EXPECT_NE(ReadFile(log).find("params=[] e2=[] flag=0"), std::string::npos);
}

TEST(Child, DexilProcess) {
  if (!probe_ids_test::InChild()) GTEST_SKIP() << "child mode only";
  const std::string first = dexil::GetDexil36();
  const std::string second = dexil::GetDexil36();
  // Two GetDexil36 calls in one process, followed by the device id, which the parent needs in
  // order to check the GUID sent by the first attempt.
  WriteFile(probe_ids_test::ChildOutput(), first + "|" + second + "|" + ZJMacID::DeviceIdText());
}

TEST_F(DexilLibraryTest, SecondAttemptWithoutParametersFromTheExecutableFolder) {
  const fs::path folder = WithLibrary("program");
  const fs::path program = ProgramCopy(folder);
  const fs::path log = root_.path() / "calls.log";
  // The program copy sits beside dexil.dll, and DEXIL_FIXTURE_REFUSE_FLAG1 makes the fixture
  // refuse the "a1" call made with flag 1.
  const std::string out = probe_ids_test::RunChild(
      "DexilProcess", root_.path() / "out",
      {{"DEXIL_FIXTURE_LOG", log.string()}, {"DEXIL_FIXTURE_REFUSE_FLAG1", "1"}}, program);
  const std::string key = dexil_sdk::ApplicationKey();
  // The device id is the last field, after the final '|'.
  const std::string device_id = out.substr(out.rfind('|') + 1);
  ASSERT_EQ(device_id.size(), 32u);
  EXPECT_EQ(out, "dx-" + key + "|dx-" + key + "|" + device_id);
  // The first "a1" sends the device id as "GUID" with flag 1 and is refused. The second sends no
  // parameters with flag 0 and succeeds. A single "b" then serves both GetDexil36 calls.
  EXPECT_EQ(ReadFile(log),
            "a1 key=" + key + " zero=0 e1=[] params=[{\"GUID\":\"" + device_id +
                "\"}] e2=[] flag=1\n"
                "a1 key=" + key + " zero=0 e1=[] params=[] e2=[] flag=0\n"
                "b key=" + key + " size=70\n");
}

TEST_F(DexilLibraryTest, EveryRequestRetriesWhileTheLibraryIsMissing) {
  const fs::path program = ProgramCopy(Folder("program"));
  const std::string out = probe_ids_test::RunChild("DexilMissing", root_.path() / "out",
                                                   {{"PROBE_IDS_LIBRARY", library_.string()}},
                                                   program);
  // The two empty answers given before the copy were not cached: the request after the library
  // appears loads it and answers.
  EXPECT_EQ(out, "||no-init|dx-" + dexil_sdk::ApplicationKey());
}

// ---- channel and Ordel mode ----

TEST(SdkChannel, FactoryTable) {
  using sdk_channel::OrdelChannelInterface;
  // The "360" channel has kind 0 and keeps its id.
  const auto three60 = OrdelChannelInterface::createInterfaceFromId("360");
  ASSERT_TRUE(three60);
  EXPECT_EQ(three60->GetInfo().kind, 0);
  EXPECT_EQ(three60->GetId(), "360");
  // Halcyte matches regardless of case, and GetId gives the spelling "Halcyte" for each of these
  // inputs.
  for (const char* id : {"Halcyte", "halcyte", "HALCYTE", "hAlCyTe"}) {
    const auto maker = OrdelChannelInterface::createInterfaceFromId(id);
    ASSERT_TRUE(maker) << id;
    EXPECT_EQ(maker->GetInfo().kind, 1);
    EXPECT_EQ(maker->GetInfo().app_key, "");
    EXPECT_EQ(maker->GetId(), "Halcyte");
  }
  // A prefix of the name and the empty id both match nothing and give a null channel.
  EXPECT_FALSE(OrdelChannelInterface::createInterfaceFromId("Halcyt"));
  EXPECT_FALSE(OrdelChannelInterface::createInterfaceFromId(""));
  // A new channel every time; the current one stays.
  EXPECT_NE(OrdelChannelInterface::createInterfaceFromId("360"), three60);
  // GetCurrentChannel gives the same object on each call; in this test program it is the Halcyte
  // channel, and the process is not in Ordel mode.
  EXPECT_EQ(sdk_channel::GetCurrentChannel(), sdk_channel::GetCurrentChannel());
  EXPECT_EQ(sdk_channel::GetCurrentChannel()->GetId(), "Halcyte");
  EXPECT_FALSE(dexil_ordel::DexilOrdel::isOrdel());
}

TEST(Child, OrdelLog) {
  if (!probe_ids_test::InChild()) GTEST_SKIP() << "child mode only";
  // Truncating starts a fresh log, so the parent counts only this child's lines.
  Logger::Instance().Init("probe_ids", std::ios::trunc);
  // Outside Ordel mode this falls back to the 32-character device id; the second call checks that
  // the value stays stable.
  const std::string guid = dexil_ordel::GetOrdel32OrDeviceId();
  const std::string again = dexil_ordel::GetOrdel32OrDeviceId();
  // This is empty, since no identifier library sits beside the test program.
  const std::string dexil = dexil_ordel::GetOrdel40OrDexil36();
  const std::string report_guid = dexil_ordel::GetDeviceId();
  Logger::Instance().End();
  WriteFile(probe_ids_test::ChildOutput(),
            guid + "|" + again + "|" + dexil + "|" + report_guid + "\n" +
                platform::HostPath(Logger::Instance().path()).string());
}

TEST_F(DexilTest, OrdelModeIsLoggedOncePerProcess) {
  const std::string out = probe_ids_test::RunChild("OrdelLog", root_.path() / "out");
  // Splits the child's text at the first line break: the answers come before it and the log path
  // after it.
  const std::string answers = out.substr(0, out.find('\n'));
  const std::string log = ReadFile(out.substr(out.find('\n') + 1));
  const std::string guid = answers.substr(0, 32);
  // Three equal device ids around the empty Dexil field, in the shape guid|guid||guid.
  EXPECT_EQ(answers, guid + "|" + guid + "||" + guid);
  // The log line names the process by a Windows path on drive Z ending in probe_ids, followed by
  // the mode and sdk_channel 1.
  const std::regex line(
      R"(\[operator \(\)\]: \[dexil_ordel::DexilOrdel::isOrdel\]process "Z:\\[^"]*probe_ids" )"
      R"(isOrdel: false, sdk_channel: 1)");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(log, match, line)) << log;
  // A second "isOrdel:" anywhere in the log would mean that a later call logged the mode again.
  EXPECT_EQ(log.find("isOrdel:", log.find("isOrdel:") + 1), std::string::npos) << log;
}

}  // namespace
