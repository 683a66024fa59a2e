// Several processes on one registry: marks seen by a later process, concurrent writers, and the
// quorvas-reg tool reading and writing what the helpers do.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "common/util/win_util.h"
#include "platform/base/text.h"
#include "platform/stores/registry.h"
#include "support/test_root.h"

// Declared for posix_spawn, which takes the environment to pass explicitly.
extern char** environ;

namespace {
namespace reg = platform::reg;
using quorvas_test::RootTest;

// Result of one tool run; exit_code stays -1 when the spawn fails or the child does not exit
// normally.
struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Reads until end of file or a read error, retrying on EINTR, then closes the descriptor, so the
// caller must not close it again.
std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Runs quorvas-reg with the test's environment (so its QUORVAS_ROOT).
ToolRun RunReg(const std::vector<std::string>& args) {
  // The tool is taken from the folder of the test binaries.
  const std::string program = (quorvas_test::BinDir() / "quorvas-reg").string();
  // argv points into program and args, which outlive the spawn; the const_cast only satisfies
  // posix_spawn's char* array, and the trailing nullptr ends it.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int out[2], err[2];
  // Pipes are close-on-exec, so the child keeps only the ends duplicated onto descriptors 1 and 2;
  // a failure here returns a run with exit code -1.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // After the spawn the parent drops its write ends; while they stayed open, the reads below would
  // never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  ToolRun run;
  // On a failed spawn both read ends are closed and exit_code stays -1.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return run;
  }
  // Small outputs: read stdout then stderr.
  run.out = ReadAll(out[0]);
  // stderr is read only after stdout ends, so its output must fit in the pipe buffer or the child
  // would block.
  run.err = ReadAll(err[0]);
  int status = 0;
  // Reaps the child, retrying if interrupted.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal reports -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The key shared by the helpers and the tool in these tests, under HKCU or HKLM as each call
// chooses.
std::wstring Key() { return L"SOFTWARE\\Halcyte\\Quorvas"; }

TEST_F(RootTest, MarkSetInOneProcessIsSeenByAnother) {
  // Set in this process, then read by a separate tool process, which prints the stored value as 1.
  RegistryMark mark(L"zidaz.sdk.desktop_link.mark");
  ASSERT_TRUE(mark.Set());
  ToolRun read = RunReg({"read", "HKCU\\SOFTWARE\\Halcyte\\Quorvas\\Mark", "zidaz.sdk.desktop_link.mark"});
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, "1\n");

  // The other way round: a mark written by another process.
  EXPECT_FALSE(RegistryMark(L"zidaz.sdk.mark").IsSet());
  // The tool finds the key through a lower-case path, so key names match regardless of case, and a
  // qword 1 counts as set.
  ToolRun write = RunReg({"write", "HKCU\\software\\halcyte\\quorvas\\mark", "zidaz.sdk.mark", "qword", "1"});
  ASSERT_EQ(write.exit_code, 0) << write.err;
  EXPECT_TRUE(RegistryMark(L"zidaz.sdk.mark").IsSet());
  // ... and one written by hand as REG_DWORD does not count.
  write = RunReg({"write", "HKCU\\SOFTWARE\\Halcyte\\Quorvas\\Mark", "dword.mark", "dword", "1"});
  ASSERT_EQ(write.exit_code, 0) << write.err;
  EXPECT_FALSE(RegistryMark(L"dword.mark").IsSet());
}

// Four forked children each write 200 qwords to the shared key and 200 strings to a subkey of
// their own, so the shared key must end with 4 × 200 = 800 values and each subkey with 200.
TEST_F(RootTest, ConcurrentWriterProcessesLoseNothing) {
  constexpr int kChildren = 4;
  constexpr int kValues = 200;
  ASSERT_TRUE(win_util::RegWriteString(HKEY_CURRENT_USER, Key(), L"", L""));  // parent has a connection
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child counts failed writes instead of asserting, because gtest results recorded in a
    // forked child never reach the parent.
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kValues; ++i) {
        const std::wstring key = Key() + L"\\Child" + std::to_wstring(c);
        if (!win_util::RegWriteQword(HKEY_CURRENT_USER, Key(), L"v" + std::to_wstring(c) + L"_" + std::to_wstring(i),
                                     static_cast<uint64_t>(c * 1000 + i)) ||
            !win_util::RegWriteString(HKEY_CURRENT_USER, key, L"s" + std::to_wstring(i), std::to_wstring(i))) {
          ++failures;
        }
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    // Only the parent gets here; each child leaves through _exit, which skips the exit handlers it
    // inherited.
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child passes only by exiting normally with 0, meaning no write failed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<reg::Value> values;
  ASSERT_EQ(reg::EnumValues(HKEY_CURRENT_USER, Key(), &values), 0u);
  EXPECT_EQ(values.size(), static_cast<size_t>(kChildren * kValues));
  for (int c = 0; c < kChildren; ++c) {
    // The last value of each child, v<c>_199, holds c × 1000 + 199, for example 2199 for child 2.
    EXPECT_EQ(win_util::RegReadQword(HKEY_CURRENT_USER, Key(), L"v" + std::to_wstring(c) + L"_199", 0),
              static_cast<uint64_t>(c * 1000 + 199));
    std::vector<reg::Value> child_values;
    ASSERT_EQ(reg::EnumValues(HKEY_CURRENT_USER, Key() + L"\\Child" + std::to_wstring(c), &child_values), 0u);
    EXPECT_EQ(child_values.size(), static_cast<size_t>(kValues));
  }
}

TEST_F(RootTest, ToolShowsWhatTheHelpersWrote) {
  // Written through the helpers under HKLM, including a subkey that is also named Quorvas.
  ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, Key(), L"Version", L"2.5.0.1"));
  ASSERT_TRUE(win_util::RegWriteQword(HKEY_LOCAL_MACHINE, Key(), L"ChannelId", 2000));
  ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, Key() + L"\\Quorvas", L"InstallPath",
                                       L"C:\\Program Files\\Halcyte\\Quorvas"));

  // The path is given abbreviated and in lower case; the dump prints full canonical key names,
  // indents the values and recurses into subkeys.
  ToolRun dump = RunReg({"dump", "hklm\\software\\halcyte"});
  ASSERT_EQ(dump.exit_code, 0) << dump.err;
  EXPECT_NE(dump.out.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Halcyte\\Quorvas\n"), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("    Version    REG_SZ    2.5.0.1\n"), std::string::npos) << dump.out;
  // A qword shows in decimal followed by its hexadecimal form: 2000 is 0x7d0.
  EXPECT_NE(dump.out.find("    ChannelId    REG_QWORD    2000 (0x7d0)\n"), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Halcyte\\Quorvas\\Quorvas\n"
                          "    InstallPath    REG_SZ    C:\\Program Files\\Halcyte\\Quorvas\n"),
            std::string::npos)
      << dump.out;

  // JSON dump of the same key: keys holds two entries, the key itself first and then its subkey.
  ToolRun json = RunReg({"dump", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Halcyte\\Quorvas", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // Parsed without exceptions; malformed output gives a discarded value, checked next.
  const auto parsed = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << json.out;
  ASSERT_EQ(parsed["keys"].size(), 2u);
  const auto& values = parsed["keys"][0]["values"];
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["name"], "Version");
  EXPECT_EQ(values[0]["type"], "REG_SZ");
  // data_hex holds the stored bytes in lowercase hex, so a REG_SZ shows its UTF-16 code units and
  // terminator.
  EXPECT_EQ(values[0]["data_hex"], "32002e0035002e0030002e0031000000");
  // A qword also gets a numeric value and its type id.
  EXPECT_EQ(values[1]["value"], 2000);
  EXPECT_EQ(values[1]["type_id"], 11);
}

TEST_F(RootTest, ToolWritesEveryTypeTheHelpersThenRead) {
  const std::string key = "HKCU\\SOFTWARE\\Halcyte\\Quorvas";
  struct Case {
    std::vector<std::string> args;
    uint32_t type;
    std::vector<uint8_t> data;
  };
  // Each write is checked against the exact bytes stored: text goes in as UTF-16LE with a zero
  // terminator, the UTF-8 é of the first case included; a dword is parsed from hex and stored
  // little-endian; multi_sz ends each string and then the list with a zero unit; raw:1 stores the
  // given hex bytes as type 1 with nothing added, even when there are none.
  const Case cases[] = {
      {{"write", key, "s", "sz", "h\xC3\xA9"}, reg::kRegSz, {'h', 0, 0xE9, 0, 0, 0}},
      {{"write", key, "e", "expand_sz", "%TEMP%"}, reg::kRegExpandSz, {'%', 0, 'T', 0, 'E', 0, 'M', 0, 'P', 0, '%', 0, 0, 0}},
      {{"write", key, "d", "dword", "0x01020304"}, reg::kRegDword, {4, 3, 2, 1}},
      {{"write", key, "q", "qword", "5"}, reg::kRegQword, {5, 0, 0, 0, 0, 0, 0, 0}},
      {{"write", key, "b", "binary", "00ff10"}, reg::kRegBinary, {0, 0xFF, 0x10}},
      {{"write", key, "m", "multi_sz", "a", "b"}, reg::kRegMultiSz, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
      {{"write", key, "r", "raw:1", "4100"}, reg::kRegSz, {0x41, 0}},
      {{"write", key, "z", "raw:1", ""}, reg::kRegSz, {}},
  };
  for (const auto& c : cases) {
    ToolRun run = RunReg(c.args);
    ASSERT_EQ(run.exit_code, 0) << c.args[2] << ": " << run.err;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // The lower-case path still finds the key the tool wrote.
    ASSERT_EQ(reg::QueryValue(HKEY_CURRENT_USER, L"software\\halcyte\\quorvas", platform::FromUtf8(c.args[2]), &type,
                              &data),
              0u);
    EXPECT_EQ(type, c.type) << c.args[2];
    EXPECT_EQ(data, c.data) << c.args[2];
  }
  const std::wstring k = L"SOFTWARE\\Halcyte\\Quorvas";
  EXPECT_EQ(win_util::RegReadString(HKEY_CURRENT_USER, k, L"s", L"x"), L"h\u00E9");
  EXPECT_EQ(win_util::RegReadString(HKEY_CURRENT_USER, k, L"e", L"x"), L"%TEMP%");
  EXPECT_EQ(win_util::RegReadString(HKEY_CURRENT_USER, k, L"r", L"x"), L"x") << "no terminator";
  EXPECT_EQ(win_util::RegReadString(HKEY_CURRENT_USER, k, L"z", L"x"), L"") << "zero bytes";
  // A multi_sz read through the string helper, like a dword read through the qword helper, gives
  // the default, so each helper accepts only its own type.
  EXPECT_EQ(win_util::RegReadString(HKEY_CURRENT_USER, k, L"m", L"x"), L"x");
  EXPECT_EQ(win_util::RegReadQword(HKEY_CURRENT_USER, k, L"d", 9), 9u);
  EXPECT_EQ(win_util::RegReadQword(HKEY_CURRENT_USER, k, L"q", 9), 5u);

  // For bytes that are not well-formed text, the JSON read gives data_hex and a null value.
  ToolRun read = RunReg({"read", key, "r", "--json"});
  ASSERT_EQ(read.exit_code, 0);
  const auto parsed = nlohmann::json::parse(read.out, nullptr, false);
  EXPECT_EQ(parsed["data_hex"], "4100");
  EXPECT_TRUE(parsed["value"].is_null()) << "not a well-formed text";
}

TEST_F(RootTest, ToolDeletesAndReportsErrors) {
  ASSERT_TRUE(win_util::RegWriteQword(HKEY_CURRENT_USER, L"Software\\Tree\\A\\B", L"n", 1));
  ASSERT_TRUE(win_util::RegWriteQword(HKEY_CURRENT_USER, L"Software\\Tree", L"n", 1));
  // Value names match regardless of case: deleting N removes n, and deleting it again fails with
  // exit code 1.
  EXPECT_EQ(RunReg({"delete-value", "HKCU\\Software\\Tree", "N"}).exit_code, 0);
  EXPECT_EQ(win_util::RegReadQword(HKEY_CURRENT_USER, L"Software\\Tree", L"n", 7), 7u);
  EXPECT_EQ(RunReg({"delete-value", "HKCU\\Software\\Tree", "n"}).exit_code, 1);
  // delete-tree removes the key together with its A\B subkeys; OpenKey answers nonzero for a
  // missing key.
  EXPECT_EQ(RunReg({"delete-tree", "HKEY_CURRENT_USER\\Software\\Tree"}).exit_code, 0);
  EXPECT_NE(reg::OpenKey(HKEY_CURRENT_USER, L"Software\\Tree"), 0u);
  // HKCR maps to HKCU\Software\Classes.
  EXPECT_EQ(RunReg({"create-key", "HKCR\\.qvpkg"}).exit_code, 0);
  EXPECT_EQ(reg::OpenKey(HKEY_CURRENT_USER, L"Software\\Classes\\.qvpkg"), 0u);

  // A missing key or value is exit code 1, while each bad invocation below is exit code 2: no
  // command, an unknown command or root, a dword beyond 32 bits or negative, hex of odd length, an
  // unknown type, or deleting a whole root.
  EXPECT_EQ(RunReg({"read", "HKCU\\Software\\Nothing", "x"}).exit_code, 1);
  EXPECT_EQ(RunReg({"dump", "HKLM\\Nothing"}).exit_code, 1);
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {},
           {"frobnicate"},
           {"read", "HKXX\\Software", "x"},
           {"write", "HKCU\\X", "n", "dword", "4294967296"},
           {"write", "HKCU\\X", "n", "dword", "-1"},
           {"write", "HKCU\\X", "n", "binary", "abc"},
           {"write", "HKCU\\X", "n", "float", "1"},
           {"delete-tree", "HKCU"},
       }) {
    ToolRun run = RunReg(bad);
    EXPECT_EQ(run.exit_code, 2) << (bad.empty() ? "" : bad[0]) << " " << run.err;
  }
  EXPECT_NE(reg::OpenKey(HKEY_CURRENT_USER, L"X"), 0u) << "a rejected write changes nothing";
  // --help succeeds and prints the usage to stdout.
  ToolRun help = RunReg({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Usage: quorvas-reg"), std::string::npos);
}

}  // namespace
