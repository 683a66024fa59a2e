/*
 * Tests how GlobalConfig reads the install record from the trailer of its module file and merges
 * the --from-source option into it. TrailerTest::Load builds a configuration for one module path
 * and runs only InitInstallConfig. That lets the record, install_source, install_json and carousel
 * be checked without folders or the registry. StampedInstaller writes the trailer and takes flags
 * that break it in chosen ways. ExpectDefaults lists the field values left when no record is
 * accepted. Loops create a LogCapture inside each case, so every case checks only the lines logged
 * while its capture lives.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config_test_util.h"
#include "global_config.h"
#include "install_config.h"
#include "platform/files/root.h"
#include "platform/base/text.h"

namespace {

using config_test::ConfigTest;
using nlohmann::json;
namespace fs = std::filesystem;

// Matches a whole message exactly.
bool Contains(const std::vector<std::string>& messages, const std::string& message) {
  return std::find(messages.begin(), messages.end(), message) != messages.end();
}

// rfind at position 0 only tests whether the message starts with prefix.
bool ContainsPrefix(const std::vector<std::string>& messages, const std::string& prefix) {
  return std::any_of(messages.begin(), messages.end(),
                     [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
}

void ExpectDefaults(const InstallConfig& c) {
  EXPECT_EQ(c.channel_id, 2000u);
  EXPECT_EQ(c.build_id, 0u);
  EXPECT_EQ(c.source_trace, "");
  EXPECT_EQ(c.version, "1.0.0.0");
  EXPECT_EQ(c.client_type, -1);
  EXPECT_EQ(c.quorvas_main_version, "1.0.0.0");
  EXPECT_EQ(c.app_type, 0);
  EXPECT_EQ(c.app_id, "");
  EXPECT_EQ(c.display_name, "");
  EXPECT_EQ(c.auto_start_market, 1);
  EXPECT_EQ(c.create_desktop_link, 1);
  EXPECT_EQ(c.create_start_menu_link, 1);
  EXPECT_EQ(c.show_tray_icon, 1);
  EXPECT_EQ(c.auto_authorize, 0);
  EXPECT_EQ(c.client_pseudo_protocol, "");
  // carousel_image_url is present but empty, unlike report_info, which is absent.
  ASSERT_TRUE(c.carousel_image_url.has_value());
  EXPECT_TRUE(c.carousel_image_url->empty());
  EXPECT_EQ(c.install_mode, 0);
  EXPECT_EQ(c.pullup_type, 1);
  EXPECT_EQ(c.app_pullup_type, 0);
  EXPECT_EQ(c.install_priority, 0);
  EXPECT_FALSE(c.report_info.has_value());
}

class TrailerTest : public ConfigTest {
 protected:
  // Reads the record of `module` with the given extra arguments.
  std::unique_ptr<GlobalConfig> Load(const std::wstring& module, std::vector<std::wstring> extra = {}) {
    // The extra arguments follow the program name in order. Only the record is read.
    std::vector<std::wstring> args{L"QuorvasInstaller.exe"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto config = std::make_unique<GlobalConfig>(args, module);
    config->InitInstallConfig();
    return config;
  }
  quorvas_test::TempDir dir_;
};

TEST_F(TrailerTest, ValidTrailerGivesTheRecord) {
  const std::string record =
      R"({"channel_id":3101,"version":"2.3.0.1","app_id":"com.game.one","install_mode":2,)"
      R"("carousel_image_url":["https://a.test/1.png","https://a.test/2.png"]})";
  auto config = Load(config_test::StampedInstaller(dir_.path(), record));
  EXPECT_EQ(config->install_config.channel_id, 3101u);
  EXPECT_EQ(config->install_config.version, "2.3.0.1");
  EXPECT_EQ(config->install_config.install_mode, 2);
  // pullup_type is not in the record, so it keeps its default of 1.
  EXPECT_EQ(config->install_config.pullup_type, 1);
  // install_source is the record serialised again, so its keys come out sorted rather than in the
  // trailer's order.
  EXPECT_EQ(config->install_source, json::parse(record).dump());
  EXPECT_EQ(config->install_json, config->install_source);
  ASSERT_EQ(config->carousel.size(), 2u);
  EXPECT_EQ(config->carousel[1].url, "https://a.test/2.png");
  // Carousel entries start with the URL only: they are not ready and have no local path.
  EXPECT_FALSE(config->carousel[1].ready);
  EXPECT_TRUE(config->carousel[1].local_path.empty());
  const auto messages = log_.Messages();
  EXPECT_TRUE(Contains(messages, "install source: " + record));
  EXPECT_TRUE(Contains(messages, "install source after merge: " + config->install_source));
}

TEST_F(TrailerTest, StampedCopyKeepsTheExecuteBitsOfItsInput) {
  namespace fs = std::filesystem;
  const fs::path input = dir_.path() / "program";
  const fs::path output = dir_.path() / "stamped";
  config_test::WriteFile(input, "#!/bin/sh\nexit 0\n");
  fs::permissions(input, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // RunStamp takes input, output and record; the copy must keep the input's owner and group
  // permission bits.
  ASSERT_EQ(config_test::RunStamp({input.string(), output.string(), "{}"}), 0);
  EXPECT_EQ(fs::status(output).permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Each broken trailer leaves the record out with its own log line and no parse error; a trailer
// without the magic is no record at all (a plain installer), which one plain line says.
TEST_F(TrailerTest, BrokenTrailers) {
  struct Case {
    std::vector<std::string> flags;
    std::string log;  // empty: the record is read
  };
  // --upper-md5 only changes the letter case of the checksum, which is accepted. Every other flag
  // damages one part of the trailer and logs its own line.
  const Case cases[] = {
      {{}, ""},
      {{"--upper-md5"}, ""},
      {{"--wrong-magic"}, "no install config record"},
      {{"--zero-length"}, "compare magic failed."},
      {{"--length-too-big"}, "ReadFile failed."},
      {{"--wrong-md5"}, "install json md5 mismatch"},
      {{"--wrong-md5", "--upper-md5"}, "install json md5 mismatch"},
  };
  const std::string record = R"({"app_id":"com.trailer"})";
  for (const auto& c : cases) {
    std::string label;
    for (const auto& f : c.flags) label += f + " ";
    config_test::LogCapture log;
    auto config = Load(config_test::StampedInstaller(dir_.path(), record, c.flags));
    const auto messages = log.Messages();
    // A read record keeps the trailer's text as install_source. A rejected one leaves app_id and
    // install_source empty, logs an empty install source line and never reaches the JSON parser.
    if (c.log.empty()) {
      EXPECT_EQ(config->install_config.app_id, "com.trailer") << label;
      EXPECT_EQ(config->install_source, record) << label;
    } else {
      EXPECT_TRUE(Contains(messages, c.log)) << label;
      EXPECT_EQ(config->install_config.app_id, "") << label;
      EXPECT_EQ(config->install_source, "") << label;
      EXPECT_FALSE(ContainsPrefix(messages, "parse install json failed: ")) << label;
      EXPECT_TRUE(Contains(messages, "install source: ")) << label;
    }
  }
}

TEST_F(TrailerTest, FileWithoutTrailerRunsWithDefaults) {
  const fs::path plain = dir_.path() / "plain.exe";
  // 4096 bytes of x hold no magic, so only the plain no-record line appears and the magic
  // comparison failure does not.
  config_test::WriteFile(plain, std::string(4096, 'x'));
  auto config = Load(platform::WinPath(plain));
  ExpectDefaults(config->install_config);
  EXPECT_EQ(config->install_source, "");
  EXPECT_EQ(config->install_json, "");
  const auto messages = log_.Messages();
  EXPECT_TRUE(Contains(messages, "no install config record"));
  EXPECT_FALSE(Contains(messages, "compare magic failed."));
  EXPECT_FALSE(ContainsPrefix(messages, "parse install json failed: "));
  EXPECT_TRUE(Contains(messages, "install source after merge: "));
}

TEST_F(TrailerTest, ShortAndMissingFiles) {
  const fs::path tiny = dir_.path() / "tiny.exe";
  // A two-byte file is too short for the magic block, so that read fails and the defaults stay.
  config_test::WriteFile(tiny, "MZ");
  auto config = Load(platform::WinPath(tiny));
  EXPECT_TRUE(log_.HasMessage("ReadFile read magic block failed."));
  ExpectDefaults(config->install_config);

  config_test::LogCapture log;
  // A missing file also gives the defaults and no source; its log lines are not checked.
  auto missing = Load(platform::WinPath(dir_.path() / "missing.exe"));
  ExpectDefaults(missing->install_config);
  EXPECT_EQ(missing->install_source, "");
}

TEST_F(TrailerTest, JsonEndsAtTheFirstNul) {
  const std::string record = R"({"app_id":"com.nul"})";
  // The flags put a NUL after the record and then the text garbage{. Reading stops at the NUL, so
  // the JSON before it parses alone.
  auto config = Load(config_test::StampedInstaller(dir_.path(), record, {"--embed-nul", "garbage{"}));
  EXPECT_EQ(config->install_config.app_id, "com.nul");
  EXPECT_EQ(config->install_source, record);
}

TEST_F(TrailerTest, JsonFromAFileArgument) {
  const fs::path json_file = dir_.path() / "record.json";
  config_test::WriteFile(json_file, R"({"display_name":"Quorvas \u5e94\u7528"})");
  auto config = Load(config_test::StampedInstaller(dir_.path(), "@" + json_file.string()));
  EXPECT_EQ(config->install_config.display_name, "Quorvas \xe5\xba\x94\xe7\x94\xa8");
}

// A wrong type or range anywhere, or a record that is no object, drops the whole record: its text
// is dropped with it (install_source and install_json stay empty).
TEST_F(TrailerTest, WrongTypeDropsTheWholeRecord) {
  // The bad records cover a string, bool or null where a number or string is expected, and a
  // carousel that is mixed or not an array. They also include numbers outside the field's range,
  // such as 1e300, -1 and 2^64, and records that are an array, a string or a number.
  const std::string bad_records[] = {
      R"({"app_id":"com.kept","channel_id":"5"})",
      R"({"app_id":"com.kept","install_mode":true})",
      R"({"app_id":"com.kept","channel_id":false})",
      R"({"app_id":5})",
      R"({"app_id":"com.kept","version":null})",
      R"({"app_id":"com.kept","carousel_image_url":["a",1]})",
      R"({"app_id":"com.kept","carousel_image_url":"a"})",
      R"({"app_id":"com.kept","channel_id":1e300})",
      R"({"app_id":"com.kept","channel_id":-1})",
      R"({"app_id":"com.kept","channel_id":18446744073709551616})",
      R"([{"app_id":"com.kept"}])",
      R"("com.kept")",
      R"(7)",
  };
  for (const auto& record : bad_records) {
    config_test::LogCapture log;
    auto config = Load(config_test::StampedInstaller(dir_.path(), record));
    ExpectDefaults(config->install_config);
    EXPECT_EQ(config->install_source, "") << record;
    EXPECT_EQ(config->install_json, "") << record;
    // The after-merge line still appears, carrying empty text.
    EXPECT_TRUE(log.HasMessage("install source after merge: ")) << record;
    EXPECT_TRUE(config->carousel.empty()) << record;
    EXPECT_TRUE(log.HasMessage("json to struct error")) << record;
  }
}

TEST(InstallConfigFromJson, Conversions) {
  struct Case {
    const char* text;
    int32_t create_desktop_link;
    int32_t install_mode;
    uint64_t build_id;
  };
  // For int fields, a bool becomes 0 or 1 and a fraction is cut toward zero, so 0.9 gives 0, -1.7
  // gives -1 and 2.99 gives 2. Unknown keys are skipped, and absent keys keep their defaults, such
  // as create_desktop_link 1.
  const Case cases[] = {
      {R"({"create_desktop_link":false})", 0, 0, 0},
      {R"({"create_desktop_link":true})", 1, 0, 0},
      {R"({"create_desktop_link":0.9})", 0, 0, 0},
      {R"({"create_desktop_link":-1.7})", -1, 0, 0},
      {R"({"create_desktop_link":7,"install_mode":2.99})", 7, 2, 0},
      {R"({"build_id":12345678901234})", 1, 0, 12345678901234ull},
      {R"({"build_id":1.5})", 1, 0, 1},
      {R"({"unknown_key":[1,2],"build_id":3})", 1, 0, 3},
  };
  for (const auto& c : cases) {
    InstallConfig config;
    from_json(json::parse(c.text), config);
    EXPECT_EQ(config.create_desktop_link, c.create_desktop_link) << c.text;
    EXPECT_EQ(config.install_mode, c.install_mode) << c.text;
    EXPECT_EQ(config.build_id, c.build_id) << c.text;
  }
  // Each of these three switches also turns false into 0.
  for (const char* key : {"auto_start_market", "create_start_menu_link", "show_tray_icon"}) {
    InstallConfig config;
    from_json(json{{key, false}}, config);
    EXPECT_EQ(key == std::string("auto_start_market") ? config.auto_start_market
              : key == std::string("show_tray_icon")  ? config.show_tray_icon
                                                      : config.create_start_menu_link,
              0)
        << key;
  }
  // For these numeric fields a bool is not converted but thrown as InstallConfigTypeError.
  for (const char* key : {"client_type", "app_type", "pullup_type", "app_pullup_type",
                          "install_priority", "install_mode", "build_id", "channel_id"}) {
    InstallConfig config;
    EXPECT_THROW(from_json(json{{key, true}}, config), InstallConfigTypeError) << key;
  }
  InstallConfig any;
  // report_info keeps any JSON value unchanged.
  from_json(json::parse(R"({"report_info":{"k":[1,"x"]}})"), any);
  ASSERT_TRUE(any.report_info.has_value());
  EXPECT_EQ(*any.report_info, json::parse(R"({"k":[1,"x"]})"));
  InstallConfig array_record;
  // from_json on an array throws nothing and leaves every field at its default.
  from_json(json::parse("[1,2]"), array_record);
  ExpectDefaults(array_record);
}

TEST_F(TrailerTest, FromSourceMergesIntoTheRecord) {
  const std::string record =
      R"({"report_info":{"a":1},"app_id":"com.one","channel_id":7,"display_name":"D"})";
  struct Case {
    std::wstring from_source;
    json expected;
  };
  // Objects merge key by key at every depth, so report_info gains b beside a. A value replaces a
  // scalar, null is kept as a value, and a nested object replaces the scalar 1 under a. An object
  // in display_name is a type error that drops the record.
  const Case cases[] = {
      {LR"({"report_info":{"b":2}})",
       json::parse(R"({"report_info":{"a":1,"b":2},"app_id":"com.one","channel_id":7,"display_name":"D"})")},
      {LR"({"app_id":"com.two"})",
       json::parse(R"({"report_info":{"a":1},"app_id":"com.two","channel_id":7,"display_name":"D"})")},
      {LR"({"report_info":null})",
       json::parse(R"({"report_info":null,"app_id":"com.one","channel_id":7,"display_name":"D"})")},
      {LR"({"display_name":{"x":1},"zz":true})", nullptr},  // display_name becomes an object: type error
      {LR"({"report_info":{"a":{"deep":1}}})",
       json::parse(R"({"report_info":{"a":{"deep":1}},"app_id":"com.one","channel_id":7,"display_name":"D"})")},
  };
  // One stamped module serves every case.
  const std::wstring module = config_test::StampedInstaller(dir_.path(), record);
  for (const auto& c : cases) {
    config_test::LogCapture log;
    // Here --from-source is given as a separate argument, with its value in the next one.
    auto config = Load(module, {L"--from-source", c.from_source});
    EXPECT_TRUE(log.HasMessage("from source cmd: " + platform::ToUtf8(c.from_source)));
    if (c.expected.is_null()) {
      EXPECT_TRUE(log.HasMessage("json to struct error"));
      EXPECT_EQ(config->install_source, "");  // dropped with the record
      continue;
    }
    // install_source equals the dump of expected, so its keys are sorted.
    EXPECT_EQ(config->install_source, c.expected.dump()) << platform::ToUtf8(c.from_source);
    EXPECT_EQ(json::parse(config->install_source), c.expected);
  }
}

TEST_F(TrailerTest, FromSourceThatCannotMerge) {
  const std::string record = R"({"app_id":"com.one"})";
  const std::wstring module = config_test::StampedInstaller(dir_.path(), record);
  // Text that is not JSON, an array and truncated JSON each fail the merge, and the trailer record
  // stays as it was.
  for (const std::wstring& bad : {std::wstring(L"not json"), std::wstring(L"[1,2]"), std::wstring(L"{\"a\":")}) {
    config_test::LogCapture log;
    auto config = Load(module, {L"--from-source=" + bad});
    EXPECT_TRUE(log.HasMessage("merge install json failed. raw: " + platform::ToUtf8(bad)));
    EXPECT_EQ(config->install_config.app_id, "com.one");
    EXPECT_EQ(config->install_source, record);
  }
  // Without a trailer: a parsed non-object still turns the null record into {}.
  const fs::path plain = dir_.path() / "plain2.exe";
  config_test::WriteFile(plain, std::string(100, 'y'));
  // With no trailer the record starts as null. The array [1] turns it into {} without merging
  // anything, while nope, which is not JSON, leaves it empty.
  auto from_array = Load(platform::WinPath(plain), {L"--from-source=[1]"});
  EXPECT_EQ(from_array->install_source, "{}");
  auto from_garbage = Load(platform::WinPath(plain), {L"--from-source=nope"});
  EXPECT_EQ(from_garbage->install_source, "");
  // An object source becomes the whole record, serialised with its keys sorted at every depth.
  auto from_object = Load(platform::WinPath(plain), {L"--from-source={\"zeta\":1,\"alpha\":{\"y\":2,\"x\":1}}"});
  EXPECT_EQ(from_object->install_source, R"({"alpha":{"x":1,"y":2},"zeta":1})");
}

TEST_F(TrailerTest, MergeReplacesANonObjectWithAnObject) {
  // The record's report_info is 5, not an object, so the merge replaces it with the given object
  // instead of merging into it.
  const std::wstring module = config_test::StampedInstaller(dir_.path(), R"({"report_info":5})");
  auto config = Load(module, {LR"(--from-source={"report_info":{"a":1}})"});
  EXPECT_EQ(config->install_source, R"({"report_info":{"a":1}})");
}

TEST_F(TrailerTest, DeepNestingIsRefused) {
  // 100000 nested arrays make the record fail to parse, which leaves no source, the defaults and a
  // logged parse failure.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  const fs::path json_file = dir_.path() / "deep.json";
  config_test::WriteFile(json_file, "{\"report_info\":" + deep + "}");
  auto config = Load(config_test::StampedInstaller(dir_.path(), "@" + json_file.string()));
  EXPECT_EQ(config->install_source, "");  // a record that does not parse gives no source
  EXPECT_TRUE(log_.HasPrefix("parse install json failed: "));
  ExpectDefaults(config->install_config);
}

TEST_F(TrailerTest, PseudoProtocolUrlIsLeftOutOfTheStoredRecord) {
  const std::string record =
      R"({"client_pseudo_protocol":"quorvas://open?rid=42&from=sdk","app_id":"com.one","build_id":9})";
  // The URL is blanked in the stored text and in install_json but kept in client_pseudo_protocol,
  // from which ParseRid takes 42.
  auto config = Load(config_test::StampedInstaller(dir_.path(), record));
  EXPECT_EQ(config->install_config.client_pseudo_protocol, "quorvas://open?rid=42&from=sdk");
  EXPECT_EQ(config->install_source, R"({"app_id":"com.one","build_id":9,"client_pseudo_protocol":""})");
  EXPECT_EQ(config->install_json, config->install_source);
  config->ParseRid();
  EXPECT_EQ(config->rid, "42");
}

TEST_F(TrailerTest, PseudoProtocolUrlIsRemovedFromTheRecordNotFromItsText) {
  struct Case {
    const char* name;
    const char* record;
    const char* stored;
  };
  // The URL is emptied in the parsed record, not cut from the text, so another field holding the
  // same text keeps it and escaped forms are cleared as well.
  const Case cases[] = {
      // The URL also stands in another field, which must keep it.
      {"other field", R"({"app_id":"x","client_pseudo_protocol":"x","extra_info":"x"})",
       R"({"app_id":"x","client_pseudo_protocol":"","extra_info":"x"})"},
      // Escaped in the JSON text, the URL does not appear there as it is.
      {"escaped quote", R"({"client_pseudo_protocol":"quorvas://o?n=\"a\"","build_id":1})",
       R"({"build_id":1,"client_pseudo_protocol":""})"},
      {"escaped backslash", R"({"client_pseudo_protocol":"quorvas://o?p=C:\\x"})",
       R"({"client_pseudo_protocol":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Load(config_test::StampedInstaller(dir_.path(), c.record));
    EXPECT_EQ(config->install_source, c.stored);
    EXPECT_EQ(config->install_json, config->install_source);
  }
}

}  // namespace
