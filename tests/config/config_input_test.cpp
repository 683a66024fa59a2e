// Start-up input from outside the process: the install-config record's length bound, channel ids
// out of the 32-bit range, record text that is not UTF-8, the log lines of ignored command-line
// arguments, and a run without a record.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/util/crypto_util.h"
#include "common/util/win_util.h"
#include "config/config_test_util.h"
#include "global_config.h"
#include "platform/files/root.h"
#include "platform/base/text.h"

namespace {

using config_test::ConfigTest;
using config_test::kGiB;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr uint32_t kRecordLimit = 1u << 20;
const std::wstring kProductKey = L"SOFTWARE\\Halcyte\\Quorvas";

bool Contains(const std::vector<std::string>& messages, const std::string& message) {
  return std::find(messages.begin(), messages.end(), message) != messages.end();
}

bool ContainsPrefix(const std::vector<std::string>& messages, const std::string& prefix) {
  return std::any_of(messages.begin(), messages.end(),
                     [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
}

class ConfigInputTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    SetDrives(json::array({{{"letter", "C"}, {"free_bytes", 100 * kGiB}}}));
  }

  // The record of `module` read with `extra` arguments, then the command line applied.
  std::unique_ptr<GlobalConfig> Load(const std::wstring& module, std::vector<std::wstring> extra = {}) {
    std::vector<std::wstring> args{L"QuorvasInstaller.exe"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto config = std::make_unique<GlobalConfig>(args, module);
    config->InitInstallConfig();
    config->ParseCmd();
    return config;
  }

  // A program file without any trailer.
  std::wstring PlainProgram() {
    const fs::path plain = dir_.path() / "plain-program.exe";
    config_test::WriteFile(plain, std::string(4096, 'x'));
    return platform::WinPath(plain);
  }

  quorvas_test::TempDir dir_;
};

// A trailer whose length field claims `length` bytes, with exactly that many bytes in front of it
// (a hole in the file, so nothing is written to disk), and the MD5 of other bytes.
std::wstring SparseRecordProgram(const fs::path& folder, uint32_t length) {
  const fs::path file = folder / "sparse-installer.exe";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  unsigned char trailer[40] = {};
  trailer[0] = 0xF4;
  trailer[1] = 0x0E;
  for (int i = 0; i < 4; ++i) trailer[2 + i] = static_cast<unsigned char>((length >> (8 * i)) & 0xFF);
  const std::string md5 = crypto_util::Md5Hex("x", 1);
  std::memcpy(trailer + 6, md5.data(), md5.size());
  const off_t at = static_cast<off_t>(60) + static_cast<off_t>(length);
  EXPECT_EQ(::pwrite(fd, "MZ", 2, 0), 2);
  EXPECT_EQ(::pwrite(fd, trailer, sizeof(trailer), at), static_cast<ssize_t>(sizeof(trailer)));
  ::close(fd);
  return platform::WinPath(file);
}

// A length field over the bound is refused before anything of the record is read, whether the
// file holds that many bytes or not; a record of exactly the bound is read.
TEST_F(ConfigInputTest, RecordLengthOverTheBoundIsRefusedUnread) {
  struct Case {
    const char* name;
    uint32_t length;
    bool sparse;  // the file holds `length` bytes before the trailer
  };
  const Case cases[] = {
      {"one byte over, all bytes present", kRecordLimit + 1, true},
      {"1 GiB claimed by a small file", 1u << 30, false},
      {"3 GiB claimed by a small file", 3u << 30, false},
      {"4 GiB - 1 claimed by a small file", 0xFFFFFFFFu, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_test::LogCapture log;
    const std::wstring module =
        c.sparse ? SparseRecordProgram(dir_.path(), c.length)
                 : config_test::StampedInstaller(dir_.path(), R"({"app_id":"com.big"})",
                                                 {"--length", std::to_string(c.length)});
    auto config = Load(module);
    const auto messages = log.Messages();
    EXPECT_TRUE(Contains(messages, "install json too long: " + std::to_string(c.length) +
                                       " bytes, the limit is 1048576"));
    EXPECT_FALSE(Contains(messages, "ReadFile failed."));
    EXPECT_FALSE(Contains(messages, "install json md5 mismatch"));
    EXPECT_FALSE(ContainsPrefix(messages, "parse install json failed: "));
    EXPECT_EQ(config->install_config.app_id, "");
    EXPECT_EQ(config->install_source, "");
  }

  // Exactly at the bound: read and used.
  std::string record = R"({"app_id":"com.edge","report_info":")";
  record += std::string(kRecordLimit - record.size() - 2, 'r');
  record += "\"}";
  ASSERT_EQ(record.size(), kRecordLimit);
  const fs::path json_file = dir_.path() / "edge.json";
  config_test::WriteFile(json_file, record);
  config_test::LogCapture log;
  auto config = Load(config_test::StampedInstaller(dir_.path(), "@" + json_file.string()));
  EXPECT_EQ(config->install_config.app_id, "com.edge");
  EXPECT_FALSE(log.HasPrefix("install json too long"));
}

// Channel ids are 32-bit wherever they are written or compared: a value outside that range, from
// the option or from the record, is ignored with a log line instead of wrapped.
TEST_F(ConfigInputTest, ChannelIdsOutsideThe32BitRangeAreIgnored) {
  struct Case {
    const char* name;
    std::string record;
    std::vector<std::wstring> args;
    uint64_t channel;  // the channel id afterwards
    std::string line;  // the log line that says why (empty: none expected)
  };
  const Case cases[] = {
      {"option 2^32", R"({"channel_id":7})", {L"--force-channel=4294967296"}, 7,
       "ignored option --force-channel: value does not parse: 4294967296"},
      {"option -1", R"({"channel_id":7})", {L"--force-channel=-1"}, 7,
       "ignored option --force-channel: value does not parse: -1"},
      {"option 2^64 - 1", R"({"channel_id":7})", {L"--force-channel", L"18446744073709551615"}, 7,
       "ignored option --force-channel: value does not parse: 18446744073709551615"},
      {"option 2^32 - 1", R"({"channel_id":7})", {L"--force-channel=4294967295"}, 4294967295u,
       "[ForceChannel][Origin]:7 [Force]: 4294967295"},
      {"record -1", R"({"channel_id":-1,"app_id":"com.x"})", {}, 2000,
       R"(install config record dropped: "channel_id" out of range: -1)"},
      {"record 2^32", R"({"channel_id":4294967296,"app_id":"com.x"})", {}, 2000,
       R"(install config record dropped: "channel_id" out of range: 4294967296)"},
      {"record 2^32 as a float", R"({"channel_id":4294967296.5,"app_id":"com.x"})", {}, 2000,
       R"(install config record dropped: "channel_id" out of range: 4294967296.5)"},
      {"record -1 as a float", R"({"channel_id":-1.0,"app_id":"com.x"})", {}, 2000,
       R"(install config record dropped: "channel_id" out of range: -1.0)"},
      {"record 2^32 - 1", R"({"channel_id":4294967295,"app_id":"com.x"})", {}, 4294967295u, ""},
      {"record -0.5 truncates to 0", R"({"channel_id":-0.5})", {}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_test::LogCapture log;
    auto config = Load(config_test::StampedInstaller(dir_.path(), c.record), c.args);
    EXPECT_EQ(config->install_config.channel_id, c.channel);
    const auto messages = log.Messages();
    if (!c.line.empty()) {
      EXPECT_TRUE(Contains(messages, c.line));
    }
    if (c.channel == 2000) {
      EXPECT_TRUE(Contains(messages, "json to struct error"));
      EXPECT_EQ(config->install_config.app_id, "");  // the whole record is dropped
    }
    if (c.channel == 7) {
      EXPECT_FALSE(ContainsPrefix(messages, "[ForceChannel]"));
    }
  }

  // What the first start writes keeps the default for a dropped record, not the wrapped id.
  auto config = std::make_unique<GlobalConfig>(
      std::vector<std::wstring>{L"QuorvasInstaller.exe"},
      config_test::StampedInstaller(dir_.path(), R"({"channel_id":-1})"));
  config->Init();
  config->RecordInstallSource();
  EXPECT_EQ(win_util::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"ChannelId", 0), 2000u);
}

// A record that is not UTF-8 reaches install_source, the log and the registry as valid UTF-8; a
// record that is dropped leaves install_source and "InstallSource" empty.
TEST_F(ConfigInputTest, RecordTextThatIsNotUtf8IsLoggedAsValidUtf8) {
  const std::string record = "{\"app_id\":\"a\xff\xfe\x80z\",\"x\":\"\xc3\"}";
  const std::string replaced = platform::ToUtf8(platform::FromUtf8(record));
  ASSERT_TRUE(platform::IsValidUtf8(replaced));
  ASSERT_NE(replaced.find("a\xef\xbf\xbd"), std::string::npos);
  const std::wstring module = config_test::StampedInstaller(dir_.path(), record);

  // A "from-source" of the wrong type drops the merged record, and its text with it.
  config_test::LogCapture log;
  auto config = std::make_unique<GlobalConfig>(
      std::vector<std::wstring>{L"QuorvasInstaller.exe", LR"(--from-source={"app_id":5})"}, module);
  config->Init();
  config->RecordInstallSource();
  EXPECT_EQ(config->install_source, "");
  EXPECT_EQ(config->install_json, "");
  EXPECT_TRUE(log.HasMessage("install source: " + replaced));
  EXPECT_TRUE(log.HasMessage("install source after merge: "));
  EXPECT_TRUE(log.HasPrefix("parse install json failed: "));
  EXPECT_TRUE(log.HasMessage("json to struct error"));
  const std::string text = log.Text();
  EXPECT_TRUE(platform::IsValidUtf8(text)) << text;
  EXPECT_EQ(text.find("\xff"), std::string::npos);
  EXPECT_EQ(platform::ToUtf8(win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallSource",
                                                     L"<absent>")),
            "");

  // Without "from-source" the unparsable record leaves no source at all.
  config_test::LogCapture plain_log;
  auto plain = Load(module);
  EXPECT_EQ(plain->install_source, "");
  EXPECT_TRUE(plain_log.HasMessage("install source: " + replaced));
  EXPECT_TRUE(platform::IsValidUtf8(plain_log.Text()));
}

// Every argument that is not applied gets one log line naming it; what is shown of a value is
// bounded, valid UTF-8 and on one line.
TEST_F(ConfigInputTest, IgnoredArgumentsAreLoggedOneLineEach) {
  struct Case {
    std::vector<std::wstring> args;
    std::vector<std::string> lines;
  };
  const std::wstring long_value(1000, L'9');
  const Case cases[] = {
      {{L"--unknown=1", L"--mode=2"}, {"ignored unknown option: --unknown"}},
      {{L"--mode=two"}, {"ignored option --mode: value does not parse: two"}},
      {{L"--mode=2147483648"}, {"ignored option --mode: value does not parse: 2147483648"}},
      {{L"--install-ui=1x", L"--show-tray-icon"},
       {"ignored option --install-ui: value does not parse: 1x",
        "ignored option without a value: --show-tray-icon"}},
      {{L"-m", L"2"}, {"ignored option with a single dash: -m", "ignored argument: 2"}},
      {{L"--mode=1\n[0000] fake line"},
       {"ignored option --mode: value does not parse: 1\\x0a[0000] fake line"}},
      {{L"--mode=" + long_value},
       {"ignored option --mode: value does not parse: " + std::string(128, '9') + "... (1000 characters)"}},
      {{L"--\xD800x=1"}, {"ignored unknown option: --\xef\xbf\xbdx"}},
      {{L"--mode=2", L"--app-id=com.x", L"--force-channel=5"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::wstring> args = c.args;
    std::string label;
    for (const auto& a : c.args) label += platform::ToUtf8(a).substr(0, 40) + " ";
    SCOPED_TRACE(label);
    config_test::LogCapture log;
    auto config = Load(PlainProgram(), args);
    const auto messages = log.Messages();
    std::vector<std::string> ignored;
    for (const auto& m : messages) {
      if (m.rfind("ignored ", 0) == 0) ignored.push_back(m);
    }
    EXPECT_EQ(ignored, c.lines);
    EXPECT_TRUE(platform::IsValidUtf8(log.Text()));
  }

  // Many ignored arguments: a bounded number of lines, then the count of the rest.
  std::vector<std::wstring> many;
  for (int i = 0; i < 40; ++i) many.push_back(L"--junk" + std::to_wstring(i) + L"=1");
  config_test::LogCapture log;
  auto config = Load(PlainProgram(), many);
  EXPECT_EQ(log.CountPrefix("ignored unknown option: --junk"), 32);
  EXPECT_TRUE(log.HasMessage("ignored 8 more arguments"));
}

// An installer without a record is the normal case: one plain line, no read failure, no parse
// error, no "null" source; the registry's "InstallSource" is then empty as for an empty source.
TEST_F(ConfigInputTest, RunWithoutARecordReadsAsANormalRun) {
  config_test::LogCapture log;
  auto config = std::make_unique<GlobalConfig>(std::vector<std::wstring>{L"QuorvasInstaller.exe"},
                                               PlainProgram());
  config->Init();
  config->RecordInstallSource();
  const auto messages = log.Messages();
  EXPECT_TRUE(Contains(messages, "no install config record"));
  EXPECT_FALSE(Contains(messages, "compare magic failed."));
  EXPECT_FALSE(ContainsPrefix(messages, "parse install json failed"));
  EXPECT_FALSE(ContainsPrefix(messages, "ignored "));
  EXPECT_TRUE(Contains(messages, "install source after merge: "));
  EXPECT_EQ(config->install_source, "");
  EXPECT_EQ(config->install_json, "");
  EXPECT_EQ(config->install_config.channel_id, 2000u);
  EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallSource", L"<absent>"), L"");
  EXPECT_EQ(win_util::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"ChannelId", 0), 2000u);

  // A trailer with the magic but a length of 0 is broken, and says so.
  config_test::LogCapture broken;
  auto zero = Load(config_test::StampedInstaller(dir_.path(), "{}", {"--zero-length"}));
  EXPECT_TRUE(broken.HasMessage("compare magic failed."));
  EXPECT_FALSE(broken.HasMessage("no install config record"));
  EXPECT_FALSE(broken.HasPrefix("parse install json failed"));
  EXPECT_EQ(zero->install_source, "");
}

}  // namespace
