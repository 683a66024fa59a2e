/*
 * Checks how cmdline::Parser reads options and how GlobalConfig turns them into settings. A table
 * fixes the accepted syntax and the numeric ranges, and the process-wide parser is checked against
 * the real arguments of the running process. For that check the test binary runs itself again as a
 * child with a chosen command line, and the child judges what it parsed. The ConfigTest cases
 * build a GlobalConfig from explicit arguments, call ParseCmd and then ParseRid, and inspect the
 * fields and the captured log.
 */
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_test_util.h"
#include "global_config.h"
#include "platform/process/cmdline.h"
#include "platform/base/text.h"

namespace {

using config_test::ConfigTest;

// Each case gets a fresh parser with the same three options and their defaults, so no value
// carries over from an earlier case.
cmdline::Parser MakeParser() {
  cmdline::Parser parser;
  parser.Add<int32_t>(L"mode", 0);
  parser.Add<uint64_t>(L"force-channel", 0);
  parser.Add(L"app-id", L"");
  return parser;
}

// An empty optional means the option must not be reported as present after parsing.
struct ParseCase {
  std::vector<std::wstring> args;  // without the program
  std::optional<int32_t> mode;
  std::optional<uint64_t> channel;
  std::optional<std::wstring> app_id;
};

// The table fixes these rules: only the "--name=value" and "--name value" forms count, and names
// match case-sensitively. Leading blanks are accepted but trailing ones are not, and values out of
// range are rejected rather than wrapped. A later valid repeat replaces an earlier value, while an
// invalid repeat keeps it. A string option takes the next argument even when it looks like an
// option, and only the first '=' splits name from value.
TEST(CmdlineParser, OptionTable) {
  const ParseCase cases[] = {
      {{L"--mode=2"}, 2, {}, {}},
      {{L"--mode", L"2"}, 2, {}, {}},
      {{L"--mode=abc"}, {}, {}, {}},
      {{L"--mode=2x"}, {}, {}, {}},
      {{L"--mode=7 "}, {}, {}, {}},
      {{L"--mode=  7"}, 7, {}, {}},
      {{L"--mode=\t-7"}, -7, {}, {}},
      {{L"--mode=+4"}, 4, {}, {}},
      {{L"--mode="}, {}, {}, {}},
      {{L"--mode=-"}, {}, {}, {}},
      {{L"--mode=2147483647"}, 2147483647, {}, {}},
      {{L"--mode=2147483648"}, {}, {}, {}},
      {{L"--mode=-2147483648"}, INT32_MIN, {}, {}},
      {{L"-mode=2"}, {}, {}, {}},
      {{L"-m", L"2"}, {}, {}, {}},
      {{L"mode=2"}, {}, {}, {}},
      {{L"--Mode=2"}, {}, {}, {}},
      {{L"--unknown=1", L"--mode=3"}, 3, {}, {}},
      {{L"--unknown", L"--mode=3"}, 3, {}, {}},
      {{L"--mode"}, {}, {}, {}},
      {{L"--mode=2", L"--mode=x"}, 2, {}, {}},
      {{L"--mode=2", L"--mode=5"}, 5, {}, {}},
      {{L"--force-channel=-1"}, {}, {}, {}},
      {{L"--force-channel= 42"}, {}, 42, {}},
      {{L"--force-channel=18446744073709551615"}, {}, UINT64_MAX, {}},
      {{L"--force-channel=18446744073709551616"}, {}, {}, {}},
      {{L"--force-channel", L"5000"}, {}, 5000, {}},
      {{L"--app-id", L"--mode=3"}, {}, {}, L"--mode=3"},
      {{L"--app-id=a=b"}, {}, {}, L"a=b"},
      {{L"--app-id="}, {}, {}, L""},
      {{L"--app-id", L"com.x y"}, {}, {}, L"com.x y"},
      {{L"--app-id=\u6d4b\u8bd5"}, {}, {}, L"\u6d4b\u8bd5"},
  };
  for (const auto& c : cases) {
    // Parse treats the first element as the program name, so the case arguments follow a dummy
    // one.
    std::vector<std::wstring> args{L"prog"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string label;
    // Printed with each failure so the failing row can be identified.
    for (const auto& a : c.args) label += platform::ToUtf8(a) + " ";
    cmdline::Parser parser = MakeParser();
    parser.Parse(args);
    // Presence must match exactly, so a rejected value has to leave the option absent, not set to
    // its default.
    EXPECT_EQ(parser.Exist(L"mode"), c.mode.has_value()) << label;
    if (c.mode) {
      EXPECT_EQ(parser.Get<int32_t>(L"mode"), *c.mode) << label;
    }
    EXPECT_EQ(parser.Exist(L"force-channel"), c.channel.has_value()) << label;
    if (c.channel) {
      EXPECT_EQ(parser.Get<uint64_t>(L"force-channel"), *c.channel) << label;
    }
    EXPECT_EQ(parser.Exist(L"app-id"), c.app_id.has_value()) << label;
    if (c.app_id) {
      EXPECT_EQ(parser.Get<std::wstring>(L"app-id"), *c.app_id) << label;
    }
  }
}

// An unsigned 32-bit option takes exactly the numbers of its type: nothing wraps.
TEST(CmdlineParser, Unsigned32BitValues) {
  struct Case {
    const wchar_t* text;
    std::optional<uint32_t> value;
  };
  const Case cases[] = {
      {L"0", 0u},          {L" 42", 42u},      {L"+7", 7u},
      {L"4294967295", UINT32_MAX},             {L"4294967296", {}},
      {L"-1", {}},         {L"-0", {}},        {L"18446744073709551615", {}},
      {L"18446744073709551616", {}},           {L"1e3", {}},
  };
  for (const auto& c : cases) {
    // The standalone parser and the option path must agree on every text; "-0" shows that any
    // minus sign is refused for an unsigned type, even on zero.
    EXPECT_EQ(cmdline::ParseUint32(c.text), c.value) << platform::ToUtf8(c.text);
    cmdline::Parser parser;
    parser.Add<uint32_t>(L"channel", 0);
    parser.Parse({L"prog", std::wstring(L"--channel=") + c.text});
    EXPECT_EQ(parser.Exist(L"channel"), c.value.has_value()) << platform::ToUtf8(c.text);
    // A rejected value leaves Get returning the default of 0 given to Add.
    EXPECT_EQ(parser.Get<uint32_t>(L"channel"), c.value.value_or(0)) << platform::ToUtf8(c.text);
    // Each rejected argument adds exactly one entry to Ignored; accepted ones add none.
    EXPECT_EQ(parser.Ignored().size(), c.value ? 0u : 1u) << platform::ToUtf8(c.text);
  }
}

TEST(CmdlineParser, ReportsErrorsAndKeepsDefaultsOfAbsentOptions) {
  cmdline::Parser parser = MakeParser();
  // Parse returns false because force-channel and app-id are absent, yet it still records the
  // program name and keeps the defaults.
  EXPECT_FALSE(parser.Parse({L"prog", L"--mode=1"}));  // required options missing
  EXPECT_EQ(parser.ProgramName(), L"prog");
  EXPECT_EQ(parser.Get<uint64_t>(L"force-channel"), 0u);
  EXPECT_EQ(parser.Get<std::wstring>(L"app-id"), L"");
  // Supplying all three options is what makes Parse succeed.
  EXPECT_TRUE(parser.Parse({L"prog", L"--mode=1", L"--force-channel=2", L"--app-id=x"}));
  // A new parse starts over.
  EXPECT_FALSE(parser.Parse({L"prog"}));
  // The earlier mode=1 is gone: Exist is false and Get falls back to the default 0.
  EXPECT_FALSE(parser.Exist(L"mode"));
  EXPECT_EQ(parser.Get<int32_t>(L"mode"), 0);
}

TEST(CmdlineParser, ProcessArgumentsAreThisProgramsArguments) {
  const std::vector<std::wstring> args = cmdline::ProcessArguments();
  ASSERT_FALSE(args.empty());
  // Only file names are compared, because args[0] may be spelled differently from the resolved
  // link target.
  EXPECT_EQ(std::filesystem::path(args[0]).filename(),
            std::filesystem::read_symlink("/proc/self/exe").filename());
}

TEST(CmdlineParser, ProcessWideConfigurationIsBuiltBeforeMain) {
  ASSERT_NE(g_global_config, nullptr);
  // The global pointer is already set when tests run, and it points at the singleton.
  EXPECT_EQ(g_global_config, &GlobalConfig::Instance());
  EXPECT_EQ(GlobalConfig::Instance().parser.ProgramName(), cmdline::ProcessArguments()[0]);
  // The process-wide parser registers exactly 22 options.
  EXPECT_EQ(GlobalConfig::Instance().parser.Names().size(), 22u);
}

// Run in a child process started by ProcessWideParseSeesTheRealCommandLine.
TEST(CmdlineChild, ChecksItsOwnCommandLine) {
  // Skipped unless the parent test set this variable, so an ordinary run passes it by.
  if (!std::getenv("CONFIG_TEST_CHILD")) GTEST_SKIP() << "runs only as a child";
  const cmdline::Parser& parser = GlobalConfig::Instance().parser;
  EXPECT_TRUE(parser.Exist(L"mode"));
  EXPECT_EQ(parser.Get<int32_t>(L"mode"), 2);
  // The value was passed quoted, with a space and a non-ASCII character, so it must arrive as one
  // argument decoded from UTF-8.
  EXPECT_EQ(parser.Get<std::wstring>(L"app-id"), L"com.child \u5e94");
  // The child got --install-ui=x, which does not parse, so the option must be absent.
  EXPECT_FALSE(parser.Exist(L"install-ui"));
}

TEST(CmdlineParser, ProcessWideParseSeesTheRealCommandLine) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The filter runs only the child test and its output is discarded, so the exit status alone
  // carries the result.
  const std::string command = "CONFIG_TEST_CHILD=1 '" + self +
                              "' --gtest_filter=CmdlineChild.ChecksItsOwnCommandLine"
                              " --mode=2 --app-id 'com.child \xe5\xba\x94' --install-ui=x >/dev/null 2>&1";
  // A zero status means the child's gtest run passed.
  EXPECT_EQ(std::system(command.c_str()), 0);
}

// Every option reaches its field.
TEST_F(ConfigTest, ParseCmdAppliesEveryOption) {
  GlobalConfig config(
      {L"QuorvasInstaller.exe", L"--force-channel=77", L"--mode=2", L"--pullup-type", L"0",
       L"--show-install-tips=1", L"--disable-self-update=3", L"--full-install=1",
       L"--auto-start-market=0", L"--client-type=9", L"--create-desktop-link=0",
       L"--create-start-menu-link=0", L"--show-tray-icon=0", L"--engine-type=4",
       L"--install-action=1", L"--install-ui=1", L"--app-install-mode=6", L"--auto-authorize=1",
       L"--app-id=com.game.one", L"--download-directory=E:\\Down Loads",
       L"--pseudo-protocol=quorvas://open?rid=99", L"--sdk-product=AppKeep",
       L"--window-config={\"w\":1}"},
      L"Z:\\nonexistent\\QuorvasInstaller.exe");
  config.ParseCmd();
  const InstallConfig& c = config.install_config;
  EXPECT_EQ(c.channel_id, 77u);
  EXPECT_EQ(c.install_mode, 2);
  // Uses the space-separated form with a separate value argument.
  EXPECT_EQ(c.pullup_type, 0);
  EXPECT_TRUE(config.show_install_tips);
  EXPECT_TRUE(config.disable_self_update);
  EXPECT_TRUE(config.full_install);
  EXPECT_EQ(c.auto_start_market, 0);
  EXPECT_EQ(c.client_type, 9);
  EXPECT_EQ(c.create_desktop_link, 0);
  EXPECT_EQ(c.create_start_menu_link, 0);
  EXPECT_EQ(c.show_tray_icon, 0);
  EXPECT_EQ(config.engine_type, 4);
  EXPECT_EQ(config.install_action, 1);
  EXPECT_EQ(config.install_ui, 1);
  EXPECT_EQ(c.install_priority, 6);
  // app-install-mode lands in install_priority (6) and leaves app_type at 0.
  EXPECT_EQ(c.app_type, 0);  // "app-install-mode" does not touch a field named after it
  EXPECT_EQ(c.auto_authorize, 1);
  EXPECT_EQ(c.app_id, "com.game.one");
  // The space inside the value survives because the whole argument is a single element.
  EXPECT_EQ(config.download_dir, L"E:\\Down Loads");
  EXPECT_EQ(c.client_pseudo_protocol, "quorvas://open?rid=99");
  EXPECT_EQ(config.sdk_product, "AppKeep");
  EXPECT_EQ(config.window_config, "{\"w\":1}");
  config.ParseRid();
  // ParseRid reads the rid parameter from the query of the pseudo-protocol URL set above.
  EXPECT_EQ(config.rid, "99");

  const auto messages = log_.Messages();
  // Forcing a channel logs the previous default of 2000 next to the forced value.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "[ForceChannel][Origin]:2000 [Force]: 77"),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "[PullupType]: 0 [InstallMode]: 2"),
            messages.end());
}

TEST_F(ConfigTest, ParseCmdLeavesFieldsAloneForBadOrMissingValues) {
  GlobalConfig config({L"prog", L"--mode=two", L"--show-install-tips=0", L"--force-channel=-5",
                       L"--from-source={\"app_id\":\"x\"}"},
                      L"Z:\\nonexistent\\x.exe");
  config.download_dir = L"C:\\QuorvasData\\Component";
  config.ParseCmd();
  // The unparsable mode leaves the constructor default of 0.
  EXPECT_EQ(config.install_config.install_mode, 0);
  EXPECT_FALSE(config.show_install_tips);
  // The negative channel is rejected, so the default of 2000 stays.
  EXPECT_EQ(config.install_config.channel_id, 2000u);
  EXPECT_EQ(config.install_config.app_id, "");  // "from-source" is not applied here
  // A field set before ParseCmd is not touched when its option is absent.
  EXPECT_EQ(config.download_dir, L"C:\\QuorvasData\\Component");
  const auto messages = log_.Messages();
  // A rejected force-channel writes no ForceChannel line at all.
  for (const auto& m : messages) EXPECT_EQ(m.find("[ForceChannel]"), std::string::npos) << m;
  // Without --pullup-type the logged pullup type is 1.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "[PullupType]: 1 [InstallMode]: 0"),
            messages.end());
}

TEST_F(ConfigTest, RidComesFromThePseudoProtocolQuery) {
  struct Case {
    std::string url;
    std::string rid;
  };
  // When rid repeats, the last one wins; percent escapes are kept as they are, and a missing rid
  // or an empty URL gives an empty rid.
  const Case cases[] = {
      {"quorvas://open?rid=5&x=&rid=7", "7"},
      {"quorvas://open?app=1", ""},
      {"quorvas://open?x=1&rid=a%20b", "a%20b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    GlobalConfig config({L"prog"}, L"Z:\\nonexistent\\x.exe");
    config.install_config.client_pseudo_protocol = c.url;
    config.ParseRid();
    EXPECT_EQ(config.rid, c.rid) << c.url;
  }
}

}  // namespace
