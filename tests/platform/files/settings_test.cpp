// The project's settings as settings.h reads them: the settings file is checked once when it is
// loaded, a known key that holds a value it does not take is named with that value and what the
// key takes, and no reader ever gets such a value; every value a key takes (its default among
// them) passes; keys no part reads are never refused but named, with the known key a typo most
// likely meant; and a file or folder that a run reads from its start must be there to be read.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "platform/files/drives.h"
#include "platform/files/root.h"
#include "platform/files/settings.h"
#include "platform/files/special_folders.h"
#include "platform/net/tls.h"
#include "support/test_root.h"

namespace {
namespace fs = std::filesystem;
using quorvas_test::RootTest;

class SettingsTest : public RootTest {
 protected:
  fs::path File() const { return root_.path() / "config" / "platform.json"; }
  // Replaces the settings file with `text` as it is (a new file, so the cache reads it again).
  void Write(const std::string& text) {
    const fs::path next = root_.path() / "config" / "next.json";
    std::ofstream(next, std::ios::binary | std::ios::trunc) << text;
    fs::rename(next, File());
  }
};

// Each kind of key with values it does not take, and the line that names them: the key, the value
// as the file has it, what the key takes.
TEST_F(SettingsTest, AValueItsKeyDoesNotTakeIsNamedWithWhatTheKeyTakes) {
  const std::string whole = "is not a whole number from ";
  const std::string rows = whole + "1 to 1000000000";
  const std::string session = R"(is not a session id (a whole number from 0 to 4294967294, or a text without "/", "\" or ".."))";
  const std::string locale = "is not a locale ll_CC (a language of 2 or 3 letters, a country of 2)";
  const std::string user = R"(is not a user name (1 to 256 bytes, without control characters, ":" or "/"))";
  const std::string host = R"(is not a host name or IPv4 address (at most 253 bytes: labels of letters, digits, "-" or "_" joined by dots))";
  const std::string long_label = R"({"analytics": {"collector": {"host": ")" + std::string(64, 'h') + R"(.example"}}})";
  const std::string app_key = R"(is not an app key (1 to 64 letters, digits, "_" or "-"))";
  const std::string session_key = R"(is not "" or a session key of 16 bytes without NUL)";
  const std::string long_key = R"({"report": {"app_key": ")" + std::string(65, 'K') + R"("}})";
  const struct {
    const char* settings;
    std::string says;  // after "<file>: "
  } cases[] = {
      // A relative path is never made absolute against the working folder; "" is no folder.
      {R"({"special_folders": {"temp": "relative/tmp"}})",
       R"(special_folders.temp: "relative/tmp" is not an absolute path)"},
      {R"({"special_folders": {"temp": ""}})", R"(special_folders.temp: "" is not an absolute path)"},
      {R"({"special_folders": {"desktop": "C:Desktop"}})",
       R"(special_folders.desktop: "C:Desktop" is not an absolute path)"},
      {R"({"special_folders": "C:\\Temp"})", R"(special_folders: "C:\Temp" is not an object)"},
      {R"({"ca_bundle": "ca.pem"})", R"(ca_bundle: "ca.pem" is not an absolute path)"},
      {R"({"report": {"log_file": "events.jsonl"}})", R"(report.log_file: "events.jsonl" is not an absolute path)"},
      {R"({"sys_root": "C:\\sys"})", R"(sys_root: "C:\sys" is not an absolute path)"},
      {R"({"archive": {"codec_library": "/usr/lib/p7zip/7z.so\u0000x"}})",
       R"(archive.codec_library: "/usr/lib/p7zip/7z.so\x00x" is not an absolute path)"},
      {R"({"shell": {"url_opener": "bin/open"}})",
       R"(shell.url_opener: "bin/open" is not a program name or an absolute path)"},
      {R"({"event_log": {"journalctl": 1}})", "event_log.journalctl: 1 is not a program name or an absolute path"},
      // A version the probes cannot read would reach the backend as an empty text.
      {R"({"windows_version": 10})", "windows_version: 10 is not a Windows version major.minor.build"},
      {R"({"windows_version": "6.1"})", R"(windows_version: "6.1" is not a Windows version major.minor.build)"},
      {R"({"windows_version": "10.0.22631.1"})",
       R"(windows_version: "10.0.22631.1" is not a Windows version major.minor.build)"},
      {R"({"windows_version": "10.0.4294967296"})",
       R"(windows_version: "10.0.4294967296" is not a Windows version major.minor.build)"},
      {R"({"windows_version": "10.0.x"})", R"(windows_version: "10.0.x" is not a Windows version major.minor.build)"},
      {R"({"analytics": {"store_max_rows": -5}})", "analytics.store_max_rows: -5 " + rows},
      {R"({"analytics": {"store_max_rows": "abc"}})", R"(analytics.store_max_rows: "abc" )" + rows},
      {R"({"analytics": {"store_max_rows": 5.5}})", "analytics.store_max_rows: 5.5 " + rows},
      {R"({"analytics": {"store_max_rows": "10"}})", R"(analytics.store_max_rows: "10" )" + rows},
      {R"({"analytics": {"store_max_rows": 0}})", "analytics.store_max_rows: 0 " + rows},
      {R"({"analytics": {"store_max_rows": 1000000001}})", "analytics.store_max_rows: 1000000001 " + rows},
      {R"({"analytics": {"store_max_bytes": 1048575}})",
       "analytics.store_max_bytes: 1048575 " + whole + "1048576 to 1099511627776"},
      {R"({"analytics": {"upload_deadline_ms": 600001}})", "analytics.upload_deadline_ms: 600001 " + whole + "1 to 600000"},
      {R"({"analytics": {"collector": {"host": "127.0.0.1", "port": 70000}}})",
       "analytics.collector.port: 70000 " + whole + "1 to 65535"},
      {R"({"analytics": {"collector": {"host": 5}}})", "analytics.collector.host: 5 " + host},
      // A host no name resolves with: it must never reach a lookup, a log line or a request line.
      {R"({"analytics": {"collector": {"host": "127.0.0.1\u0000.example"}}})",
       R"(analytics.collector.host: "127.0.0.1\x00.example" )" + host},
      {R"({"analytics": {"collector": {"host": "a b"}}})", R"(analytics.collector.host: "a b" )" + host},
      {R"({"analytics": {"collector": {"host": "a\r\nX: y"}}})", R"(analytics.collector.host: "a\x0d\x0aX: y" )" + host},
      // Blanks and controls beyond ASCII: a C1 control, a line separator, a no-break space.
      {R"({"analytics": {"collector": {"host": "a\u0085b"}}})", R"(analytics.collector.host: "a\x85b" )" + host},
      {R"({"analytics": {"collector": {"host": "a\u2028b"}}})", "analytics.collector.host: \"a\u2028b\" " + host},
      {R"({"analytics": {"collector": {"host": "a\u00a0b"}}})", "analytics.collector.host: \"a\u00a0b\" " + host},
      // A port or a path is no part of a host: the uploader would look the whole text up.
      {R"({"analytics": {"collector": {"host": "h:80"}}})", R"(analytics.collector.host: "h:80" )" + host},
      {R"({"analytics": {"collector": {"host": "h/x"}}})", R"(analytics.collector.host: "h/x" )" + host},
      {R"({"analytics": {"collector": {"host": "::1"}}})", R"(analytics.collector.host: "::1" )" + host},
      // Labels of 1 to 63 bytes, at most 253 bytes in all.
      {R"({"analytics": {"collector": {"host": "a..b"}}})", R"(analytics.collector.host: "a..b" )" + host},
      {R"({"analytics": {"collector": {"host": ".a"}}})", R"(analytics.collector.host: ".a" )" + host},
      {long_label.c_str(), "analytics.collector.host: \"" + std::string(64, 'h') + ".example\" " + host},
      // The app keys name the event store's file and mutex: a key that cannot name one is refused
      // at the start, not met as a store that never opens.
      {R"({"report": {"app_key": "a/b"}})", R"(report.app_key: "a/b" )" + app_key},
      {R"({"report": {"app_key": ".."}})", R"(report.app_key: ".." )" + app_key},
      {R"({"report": {"app_key": "KEY\u0000x"}})", R"(report.app_key: "KEY\x00x" )" + app_key},
      {R"({"report": {"app_key": ""}})", R"(report.app_key: "" )" + app_key},
      {R"({"report": {"app_key": 16}})", "report.app_key: 16 " + app_key},
      {long_key.c_str(),
       R"(report.app_key: ")" + std::string(65, 'K') + R"(" )" + app_key},
      {R"({"report": {"debug_app_key": "a\\b"}})", R"(report.debug_app_key: "a\b" )" + app_key},
      // The session key is an AES-128 key: 16 bytes, or "" for the built-in one.
      {R"({"analytics": {"default_session_key": "3f3ae1185a58875"}})",
       R"(analytics.default_session_key: "3f3ae1185a58875" )" + session_key},
      {R"({"analytics": {"default_session_key": "3f3ae1185a5887512"}})",
       R"(analytics.default_session_key: "3f3ae1185a5887512" )" + session_key},
      {R"({"analytics": {"default_session_key": "3f3ae1185a58875\u0000"}})",
       R"(analytics.default_session_key: "3f3ae1185a58875\x00" )" + session_key},
      {R"({"analytics": {"collector": "127.0.0.1:9"}})", R"(analytics.collector: "127.0.0.1:9" is not an object)"},
      {R"({"analytics": []})", "analytics: [] is not an object"},
      {R"({"http": {"connect_timeout_ms": 0}})", "http.connect_timeout_ms: 0 " + whole + "1 to 9223372036854775807"},
      {R"({"http": {"download_timeout_ms": 18446744073709551615}})",
       "http.download_timeout_ms: 18446744073709551615 " + whole + "1 to 9223372036854775807"},
      {R"({"http": {"winhttp_timeouts": {"receive": 4294967296}}})",
       "http.winhttp_timeouts.receive: 4294967296 " + whole + "-2147483648 to 2147483647"},
      {R"({"download": {"stall_deadline_ms": 1e300}})", "download.stall_deadline_ms: 1e+300 " + whole + "1 to 9223372036854775807"},
      {R"({"backend": {"production": "ftp://127.0.0.1"}})",
       R"(backend.production: "ftp://127.0.0.1" is not an http:// or https:// URL)"},
      {R"({"elevated": "yes"})", R"(elevated: "yes" is not true or false)"},
      {R"({"proxy": 7})", "proxy: 7 is not a text or an object"},
      {R"({"proxy": {"server": "127.0.0.1:3128", "auto_detect": 1}})", "proxy.auto_detect: 1 is not true or false"},
      {R"({"ansi_code_page": "abc"})", R"(ansi_code_page: "abc" is not a code page from 1 to 99999)"},
      {R"({"ansi_code_page": 100000})", "ansi_code_page: 100000 is not a code page from 1 to 99999"},
      {R"({"locale": ["zh_CN"]})", R"(locale: ["zh_CN"] )" + locale},
      {R"({"session_id": "../s"})", R"(session_id: "../s" )" + session},
      // The kernel's "no session" (all ones, -1 as a signed number) and other negative figures.
      {R"({"session_id": -1})", "session_id: -1 " + session},
      {R"({"session_id": 4294967295})", "session_id: 4294967295 " + session},
      // A text that names no locale reached the backend as "DEFAULT_VALUE-DEFAULT_VALUE".
      {R"({"locale": "not a locale"})", R"(locale: "not a locale" )" + locale},
      {R"({"locale": "C"})", R"(locale: "C" )" + locale},
      {R"({"locale": "zh"})", R"(locale: "zh" )" + locale},
      {R"({"locale": "zh_CHN"})", R"(locale: "zh_CHN" )" + locale},
      {R"({"locale": "zh_CN."})", R"(locale: "zh_CN." )" + locale},
      {R"({"process": {"restricted_user": false}})", "process.restricted_user: false " + user},
      {R"({"process": {"restricted_user": ""}})", R"(process.restricted_user: "" )" + user},
      {R"({"process": {"restricted_user": "a:b"}})", R"(process.restricted_user: "a:b" )" + user},
      {R"({"process": {"restricted_user": "no\nbody"}})", R"(process.restricted_user: "no\x0abody" )" + user},
      {R"({"screen": {"width": 1920, "dpi": 100000}})", "screen.dpi: 100000 " + whole + "1 to 10000"},
      {R"({"screen": "1920x1080"})", R"(screen: "1920x1080" is not an object)"},
      {R"({"drives": {"letter": "C"}})", R"(drives: {"letter":"C"} is not a list of drives)"},
      {R"({"drives": [7]})", "drives.0: 7 is not an object"},
      {R"({"drives": [{"kind": "fixed"}]})", R"(drives.0: {"kind":"fixed"} is not a drive with a letter)"},
      {R"({"drives": [{"letter": "1"}]})", R"(drives.0.letter: "1" is not a drive letter ("C", "C:" or "C:\"))"},
      {R"({"drives": [{"letter": "C"}, {"letter": "c:"}]})",
       R"(drives.1.letter: "c:" is not a letter of its own (an earlier drive has it))"},
      {R"({"drives": [{"letter": "C", "kind": "cdrom"}]})", R"(drives.0.kind: "cdrom" is not "fixed" or "removable")"},
      {R"({"drives": [{"letter": "C", "usb": "no"}]})", R"(drives.0.usb: "no" is not true or false)"},
      {R"({"drives": [{"letter": "C", "disk": 4294967296}]})", "drives.0.disk: 4294967296 " + whole + "0 to 4294967295"},
      // A whole number written with a fraction or an exponent: JSON holds it as another kind of
      // number, which a reader of whole numbers would not take.
      {R"({"analytics": {"collector": {"host": "127.0.0.1", "port": 9000.0}}})",
       "analytics.collector.port: 9000.0 " + whole + "1 to 65535 written as digits, without a fraction or exponent"},
      {R"({"analytics": {"collector": {"port": 9e3}}})",
       "analytics.collector.port: 9000.0 " + whole + "1 to 65535 written as digits, without a fraction or exponent"},
      {R"({"screen": {"width": 1.92e3}})",
       "screen.width: 1920.0 " + whole + "1 to 65535 written as digits, without a fraction or exponent"},
      {R"({"http": {"connect_timeout_ms": 2.5}})", "http.connect_timeout_ms: 2.5 " + whole + "1 to 9223372036854775807"},
      {R"({"ansi_code_page": 936.0})",
       "ansi_code_page: 936.0 is not a code page from 1 to 99999 written as digits, without a fraction or exponent"},
      {R"({"drives": [{"letter": "C", "disk": 1e0}]})",
       "drives.0.disk: 1.0 " + whole + "0 to 4294967295 written as digits, without a fraction or exponent"},
      // Of several, the first in the order of the known keys is named.
      {R"({"windows_version": 1, "backend": {"test": 5}})", R"(backend.test: 5 is not an http:// or https:// URL)"},
      // The value is shown as a log line shows text from outside: control characters escaped.
      {R"({"special_folders": {"temp": "\u001b[2J\r\nx\u007f\u0085"}})",
       R"(special_folders.temp: "\x1b[2J\x0d\x0ax\x7f\x85" is not an absolute path)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Write(c.settings);
    EXPECT_EQ(platform::ConfigProblem(), File().string() + ": " + c.says);
  }
  // A host of 254 bytes, each label within its bound, is one byte too long (shown cut).
  Write(R"({"analytics": {"collector": {"host": ")" + std::string(63, 'h') + "." + std::string(63, 'h') + "." +
        std::string(63, 'h') + "." + std::string(62, 'h') + R"("}}})");
  const std::string problem = platform::ConfigProblem();
  const std::string head = File().string() + ": analytics.collector.host: \"hhh";
  EXPECT_EQ(problem.substr(0, head.size()), head) << problem;
  const std::string tail = "\xE2\x80\xA6(256 bytes) " + host;
  ASSERT_GE(problem.size(), tail.size()) << problem;
  EXPECT_EQ(problem.substr(problem.size() - tail.size()), tail) << problem;
}

// A long value is cut, with its full length, so the line stays short.
TEST_F(SettingsTest, ALongRefusedValueIsCutWithItsLength) {
  Write(R"({"windows_version": ")" + std::string(100000, '9') + R"("})");
  const std::string problem = platform::ConfigProblem();
  const std::string head = File().string() + ": windows_version: \"999";
  EXPECT_EQ(problem.substr(0, head.size()), head);
  const std::string tail = "\xE2\x80\xA6(100002 bytes) is not a Windows version major.minor.build";
  ASSERT_GE(problem.size(), tail.size());
  EXPECT_EQ(problem.substr(problem.size() - tail.size()), tail);
  EXPECT_LT(problem.size(), File().string().size() + 300);
}

// A key given twice in one object: a parser keeps the later value and drops the earlier one, so
// the file is refused with the key named, wherever the object lies; the same name in two objects
// is no duplicate.
TEST_F(SettingsTest, AKeyGivenTwiceInOneObjectIsRefusedWithItsName) {
  const std::string twice = ": given twice in one object; each key is given once (the earlier value would be dropped unseen)";
  const struct {
    const char* settings;
    std::string says;  // after "<file>: "; "" for no problem
  } cases[] = {
      {R"({"windows_version": "10.0.1", "windows_version": "10.0.2"})", "windows_version" + twice},
      {R"({"analytics": {"collector": {"port": 1, "host": "a", "port": 2}}})", "analytics.collector.port" + twice},
      {R"({"analytics": {"store_max_rows": 5}, "analytics": {"store_max_bytes": 1048576}})", "analytics" + twice},
      {R"({"drives": [{"letter": "C"}, {"letter": "D", "ssd": true, "ssd": false}]})", "drives.1.ssd" + twice},
      {R"({"unknown": {"x": [1, {"y": 1, "y": 1}]}})", "unknown.x.1.y" + twice},
      {R"({"a\u001b": 1, "a\u001b": 2})", "a\\x1b" + twice},
      {R"({"analytics": {"collector": {"port": 1}}, "collector": {"port": 1}, "port": [1, 1]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Write(c.settings);
    EXPECT_EQ(platform::ConfigProblem(), c.says.empty() ? "" : File().string() + ": " + c.says);
  }
}

// No reader gets a refused value: the key reads as absent (so as its reader's default), the
// others as they are; a write of the key mends the file.
TEST_F(SettingsTest, ARefusedValueReadsAsItsDefaultAndTheFileCanBeMended) {
  Write(R"({"special_folders": {"temp": "relative/tmp"}, "windows_version": 10, "locale": "zh_CN",
            "analytics": {"store_max_rows": "10"}, "http": {"connect_timeout_ms": 0, "total_timeout_ms": 5},
            "elevated": "yes", "drives": [{"letter": "D"}, {"letter": "d"}], "proxy": 7,
            "screen": {"width": 0}})");
  ASSERT_NE(platform::ConfigProblem(), "");
  EXPECT_EQ(platform::TextSetting("/special_folders/temp"), std::nullopt);
  EXPECT_EQ(platform::GetTempPathW(), platform::SpecialFolderPath(platform::Csidl::kLocalAppData, false) + L"\\Temp\\");
  EXPECT_FALSE(fs::exists("relative"));
  EXPECT_EQ(platform::TextSetting("/windows_version"), std::nullopt);
  EXPECT_EQ(platform::WholeSetting("/analytics/store_max_rows"), std::nullopt);
  EXPECT_EQ(platform::GetTransportLimits().connect_timeout_ms, platform::TransportLimits{}.connect_timeout_ms);
  EXPECT_EQ(platform::GetTransportLimits().total_timeout_ms, 5);
  EXPECT_EQ(platform::BooleanSetting("/elevated"), std::nullopt);
  EXPECT_EQ(platform::CheckedSetting("/drives"), nullptr);
  ASSERT_EQ(platform::drives::Table().size(), 1u);
  EXPECT_EQ(platform::drives::Table()[0].letter, L'C');
  EXPECT_EQ(platform::CheckedSetting("/proxy"), nullptr);
  EXPECT_EQ(platform::CheckedSetting("/screen"), nullptr);
  EXPECT_EQ(platform::TextSetting("/locale"), "zh_CN");

  ASSERT_TRUE(platform::SetSetting("/special_folders/temp", (root_.path() / "temp").string()));
  EXPECT_EQ(platform::ConfigProblem(),
            File().string() + ": analytics.store_max_rows: \"10\" is not a whole number from 1 to 1000000000");
  EXPECT_EQ(platform::TextSetting("/special_folders/temp"), (root_.path() / "temp").string());
}

// Every value a key takes passes and reads back as it is: each key's default, the ends of every
// range, the other forms a key takes, null (the key is absent), and keys no part reads.
TEST_F(SettingsTest, EveryValueAKeyTakesPassesAndReadsBack) {
  const nlohmann::json defaults = nlohmann::json::parse(R"json({
    "backend": {"production": "https://api.quorvas.example", "test": "https://test-api.quorvas.example"},
    "ca_bundle": "",
    "analytics": {"collector": {"host": "collector.quorvas.example", "port": 8081}, "upload_deadline_ms": 15000,
                  "store_max_bytes": 16777216, "store_max_rows": 10000, "collector_public_key": "",
                  "default_session_key": "3f3ae1185a588751", "default_wrapped_session_key": ""},
    "proxy": "",
    "elevated": false,
    "drives": [{"letter": "C", "kind": "fixed", "usb": false, "file_system": "NTFS", "ssd": true}],
    "special_folders": {"desktop": "C:\\Users\\u\\Desktop", "programs": "C:\\Users\\u\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs",
                        "start_menu": "C:\\Users\\u\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu",
                        "appdata": "C:\\Users\\u\\AppData\\Roaming", "local_appdata": "C:\\Users\\u\\AppData\\Local",
                        "common_appdata": "C:\\ProgramData", "program_files": "C:\\Program Files",
                        "program_files_x86": "C:\\Program Files (x86)",
                        "common_programs": "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs",
                        "common_desktop": "C:\\Users\\Public\\Desktop", "windows": "C:\\Windows",
                        "system": "C:\\Windows\\System32", "profile": "C:\\Users\\u",
                        "temp": "C:\\Users\\u\\AppData\\Local\\Temp"},
    "windows_version": "10.0.22631",
    "ansi_code_page": 936,
    "locale": "",
    "session_id": "u1000",
    "report": {"log_file": "", "app_key": "HC7QV2R9XK4M8TZA", "debug_app_key": "k"},
    "http": {"connect_timeout_ms": 60000, "low_speed_limit": 1, "low_speed_time_ms": 60000, "total_timeout_ms": 60000,
             "download_timeout_ms": 3600000, "component_list_deadline_ms": 180000,
             "winhttp_timeouts": {"resolve": 0, "connect": 60000, "send": 30000, "receive": 30000}},
    "download": {"stall_deadline_ms": 300000},
    "sys_root": "",
    "archive": {"codec_library": "/usr/lib/p7zip/7z.so"},
    "screen": {"width": 1920, "height": 1080, "dpi": 96, "width_mm": 527, "height_mm": 296},
    "display_report": {"program": "quorvas-dxdiag"},
    "shell": {"folder_picker": "zenity", "url_opener": "xdg-open", "clipboard_writer": "xclip"},
    "event_log": {"journalctl": "journalctl"},
    "process": {"restricted_user": "nobody"},
    "ui": {"trace_file": ""},
    "fake": {"record_file": ""}
  })json");
  const nlohmann::json others = nlohmann::json::parse(R"json({
    "backend": {"production": "HTTP://127.0.0.1:9/", "test": ""},
    "ca_bundle": "/srv/ca.pem",
    "analytics": {"collector": {"host": "", "port": 65535}, "upload_deadline_ms": 600000,
                  "store_max_bytes": 1099511627776, "store_max_rows": 1000000000, "unknown": [1]},
    "proxy": {"server": "127.0.0.1:3128", "bypass": "<local>", "auto_config_url": "", "auto_detect": true},
    "elevated": true,
    "drives": [{"letter": "c:\\", "kind": "removable", "disk": 4294967295, "free_bytes": 9223372036854775807,
                "read_only": true}, {"letter": "D:"}, {"letter": "e", "usb": null}],
    "special_folders": {"desktop": "/srv/desktop", "temp": "\\\\?\\C:\\Temp", "profile": "D:", "unknown": 5},
    "windows_version": "4294967295.0.0",
    "ansi_code_page": "65001",
    "session_id": 4294967294,
    "locale": "sr_RS.UTF-8@latin",
    "process": {"restricted_user": "Domain Users\\x"},
    "http": {"connect_timeout_ms": 9223372036854775807, "low_speed_limit": 1,
             "winhttp_timeouts": {"resolve": -2147483648, "connect": 2147483647}},
    "screen": {"width": 65535, "height": 1, "dpi": 10000, "width_mm": 100000, "height_mm": 1},
    "shell": {"url_opener": "Z:\\usr\\bin\\xdg-open", "folder_picker": "/usr/bin/zenity", "clipboard_writer": ""},
    "display_report": {"program": null},
    "unknown": {"windows_version": 10},
    "test": {"value": "relative/tmp"}
  })json");
  for (const nlohmann::json& settings : {defaults, others}) {
    SCOPED_TRACE(settings.dump());
    Write(settings.dump(2));
    ASSERT_EQ(platform::ConfigProblem(), "");
  }
  // Host names and IPv4 addresses the collector's uploader looks up: the longest label and the
  // longest name pass too.
  const std::string longest_host = std::string(63, 'h') + "." + std::string(63, 'h') + "." + std::string(63, 'h') +
                                   "." + std::string(61, 'h');
  for (const std::string& host : {std::string("localhost"), std::string("127.0.0.1"), std::string("Collector-1.my_lab.example"),
                                 std::string(63, 'h') + ".example", longest_host}) {
    SCOPED_TRACE(host);
    Write(nlohmann::json({{"analytics", {{"collector", {{"host", host}, {"port", 9000}}}}}}).dump());
    EXPECT_EQ(platform::ConfigProblem(), "");
    EXPECT_EQ(platform::CheckedSetting("/analytics/collector")["host"], host);
  }
  Write(defaults.dump());
  EXPECT_EQ(platform::TextSetting("/windows_version"), "10.0.22631");
  EXPECT_EQ(platform::TextSetting("/special_folders/temp"), "C:\\Users\\u\\AppData\\Local\\Temp");
  EXPECT_EQ(platform::TextSetting("/ca_bundle"), "");
  EXPECT_EQ(platform::WholeSetting("/analytics/store_max_rows"), 10000);
  EXPECT_EQ(platform::WholeSetting("/ansi_code_page"), 936);
  EXPECT_EQ(platform::BooleanSetting("/elevated"), false);
  EXPECT_EQ(platform::CheckedSetting("/screen"), defaults["screen"]);
  EXPECT_EQ(platform::CheckedSetting("/drives"), defaults["drives"]);
  Write(others.dump());
  EXPECT_EQ(platform::WholeSetting("/ansi_code_page"), 65001);
  EXPECT_EQ(platform::TextSetting("/session_id"), "4294967294");
  EXPECT_EQ(platform::WholeSetting("/http/low_speed_limit"), 1);
  EXPECT_EQ(platform::WholeSetting("/http/connect_timeout_ms"), INT64_MAX);
  EXPECT_EQ(platform::WholeSetting("/http/winhttp_timeouts/resolve"), INT32_MIN);
  EXPECT_EQ(platform::TextSetting("/display_report/program"), std::nullopt);  // null: absent
  EXPECT_EQ(platform::CheckedSetting("/proxy"), others["proxy"]);
  ASSERT_EQ(platform::drives::Table().size(), 3u);
  EXPECT_EQ(platform::drives::Table()[0].disk, 4294967295u);
  // A reader asks for a known key of its own kind only.
  EXPECT_EQ(platform::TextSetting("/test/value"), std::nullopt);
  EXPECT_EQ(platform::WholeSetting("/windows_version"), std::nullopt);
}

// Keys no part reads are named, each once, with the known key a typo most likely meant: at the
// same place first, else anywhere by its last name; a key inside an unknown key is not looked at.
TEST_F(SettingsTest, EveryKeyTheTableDoesNotKnowIsNamedWithTheNearestKnownOne) {
  const struct {
    const char* settings;
    std::vector<std::string> named;  // after "<file>: "
  } cases[] = {
      {R"({"ca_bundle": "", "backend": {"test": ""}, "drives": [{"letter": "C"}], "screen": {"width": 1}})", {}},
      {R"({"ca_bundel": "/srv/ca.pem"})", {"ca_bundel: no such setting, not read (did you mean ca_bundle?)"}},
      {R"({"analytics": {"store_max_row": 5}})",
       {"analytics.store_max_row: no such setting, not read (did you mean analytics.store_max_rows?)"}},
      {R"({"http": {"conect_timeout_ms": 5}})",
       {"http.conect_timeout_ms: no such setting, not read (did you mean http.connect_timeout_ms?)"}},
      // Letter case aside; a known key's place taken for another.
      {R"({"Locale": "zh_CN", "connect_timeout_ms": 5})",
       {"Locale: no such setting, not read (did you mean locale?)",
        "connect_timeout_ms: no such setting, not read (did you mean http.connect_timeout_ms?)"}},
      {R"({"http": {"winhttp_timeouts": {"recieve": 1}}, "analytics": {"collector": {"hots": "x"}}})",
       {"analytics.collector.hots: no such setting, not read (did you mean analytics.collector.host?)",
        "http.winhttp_timeouts.recieve: no such setting, not read (did you mean http.winhttp_timeouts.receive?)"}},
      {R"({"proxy": {"sever": "x"}, "drives": [{"letter": "C"}, {"letter": "D", "readonly": true}]})",
       {"proxy.sever: no such setting, not read (did you mean proxy.server?)",
        "drives.1.readonly: no such setting, not read (did you mean drives.1.read_only?)"}},
      // Nothing near: the key alone; what lies inside it is not looked at.
      {R"({"colour": {"ca_bundel": 1}, "special_folders": {"x": "C:\\x"}})",
       {"colour: no such setting, not read", "special_folders.x: no such setting, not read"}},
      // A known key's dotted name used as one name: the line says how the file nests it.
      {R"({"http.connect_timeout_ms": 5, "analytics": {"collector.port": 9000}})",
       {R"(http.connect_timeout_ms: no such setting, not read (http.connect_timeout_ms is written nested: {"http": {"connect_timeout_ms": ...}}))",
        R"(analytics.collector.port: no such setting, not read (analytics.collector.port is written nested: {"collector": {"port": ...}}))"}},
      {R"({"http..connect_timeout_ms": 5})", {"http..connect_timeout_ms: no such setting, not read"}},
      // A name with a "/" is no path into the table.
      {R"({"analytics/collector": {"host": "x"}})", {"analytics/collector: no such setting, not read"}},
      // The file's name is made safe and cut.
      {R"({"\u001b[2J\r\nca_bundle": 1})", {R"(\x1b[2J\x0d\x0aca_bundle: no such setting, not read)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Write(c.settings);
    ASSERT_EQ(platform::ConfigProblem(), "");
    std::vector<std::string> expected;
    for (const std::string& line : c.named) expected.push_back(File().string() + ": " + line);
    EXPECT_EQ(platform::ConfigUnknownKeys(), expected);
  }
  // A file of a thousand unknown keys, each a long name: twenty lines, each short, and a count.
  nlohmann::json many = nlohmann::json::object();
  for (int i = 0; i < 1000; ++i) many[std::to_string(1000 + i) + std::string(2000, 'k')] = i;
  Write(many.dump());
  const std::vector<std::string> lines = platform::ConfigUnknownKeys();
  ASSERT_EQ(lines.size(), 21u);
  for (const std::string& line : lines) EXPECT_LT(line.size(), File().string().size() + 200) << line;
  EXPECT_EQ(lines.back(), File().string() + ": 980 more keys: no such setting, not read");
  // A file that cannot be used names no key (its problem is named instead).
  Write(R"({"ca_bundel": 1, "windows_version": 10})");
  EXPECT_NE(platform::ConfigProblem(), "");
  EXPECT_TRUE(platform::ConfigUnknownKeys().empty());
}

// A file or folder that a run reads from the start and that cannot be read is named with its key,
// its path and the cause; one that can, or "" (none), passes. Nothing waits on a FIFO.
TEST_F(SettingsTest, AFileARunReadsThatCannotBeReadIsNamedWithItsCause) {
  const fs::path dir = root_.path() / "files";
  fs::create_directories(dir / "tree");
  std::ofstream(dir / "ca.pem") << "-----BEGIN CERTIFICATE-----\n";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string d = dir.string();
  const struct {
    nlohmann::json settings;
    std::string says;  // after "<file>: "; "" when it passes
  } cases[] = {
      {{{"ca_bundle", d + "/ca.pem"}, {"sys_root", d + "/tree"}, {"archive", {{"codec_library", d + "/ca.pem"}}}}, ""},
      {{{"ca_bundle", ""}, {"sys_root", ""}, {"archive", {{"codec_library", ""}}}}, ""},
      {{{"ca_bundle", d + "/nowhere.pem"}},
       "ca_bundle: \"" + d + "/nowhere.pem\" cannot be read: No such file or directory"},
      {{{"ca_bundle", d + "/ca.pem/x"}}, "ca_bundle: \"" + d + "/ca.pem/x\" cannot be read: Not a directory"},
      {{{"ca_bundle", d + "/tree"}}, "ca_bundle: \"" + d + "/tree\" cannot be read: a folder, not a file"},
      {{{"ca_bundle", d + "/fifo"}}, "ca_bundle: \"" + d + "/fifo\" cannot be read: not a plain file"},
      {{{"archive", {{"codec_library", d + "/7z.so"}}}},
       "archive.codec_library: \"" + d + "/7z.so\" cannot be read: No such file or directory"},
      {{{"sys_root", d + "/sys"}}, "sys_root: \"" + d + "/sys\" cannot be read: No such file or directory"},
      {{{"sys_root", d + "/ca.pem"}}, "sys_root: \"" + d + "/ca.pem\" cannot be read: not a folder"},
      // Files the run writes (made when needed) are not read at the start.
      {{{"report", {{"log_file", d + "/none/events.jsonl"}}}, {"ui", {{"trace_file", d + "/none/t"}}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    Write(c.settings.dump());
    ASSERT_EQ(platform::ConfigProblem(), "");
    EXPECT_EQ(platform::ConfigReadProblem(), c.says.empty() ? "" : File().string() + ": " + c.says);
  }
  // Only root reads a file without read permission.
  if (::geteuid() != 0) {
    fs::permissions(dir / "ca.pem", fs::perms::none);
    Write(nlohmann::json{{"ca_bundle", d + "/ca.pem"}}.dump());
    EXPECT_EQ(platform::ConfigReadProblem(),
              File().string() + ": ca_bundle: \"" + d + "/ca.pem\" cannot be read: Permission denied");
  }
}

// The collector's key is an RSA public key of any size from 1024 to 16384 bits: each is taken and
// read back as it is; a key of another size or kind is refused with its size, so a collector key
// the uploads could not use stops the installer at its start instead of losing its events.
TEST_F(SettingsTest, TheCollectorKeyIsAnRsaPublicKeyOfATakenSize) {
  const auto pem = [](EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return text;
  };
  const std::string rsa2048 = pem(EVP_RSA_gen(2048));
  const std::string rsa512 = pem(EVP_RSA_gen(512));
  const std::string ec = pem(EVP_EC_gen("P-256"));
  ASSERT_FALSE(rsa2048.empty());
  const std::string takes = "is not an RSA public key (PEM) of 1024 to 16384 bits";
  const struct {
    std::string key;
    std::string says;  // the line's end; "" when taken
  } cases[] = {
      {"", ""},
      {rsa2048, ""},
      {rsa512, takes + " (this one has 512)"},
      {ec, takes},
      {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", takes},
      {std::string(20000, 'k'), takes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    Write(nlohmann::json{{"analytics", {{"collector_public_key", c.key}}}}.dump());
    const std::string problem = platform::ConfigProblem();
    if (c.says.empty()) {
      EXPECT_EQ(problem, "");
      EXPECT_EQ(platform::TextSetting("/analytics/collector_public_key"), c.key);
    } else {
      ASSERT_GE(problem.size(), c.says.size());
      EXPECT_EQ(problem.substr(problem.size() - c.says.size()), c.says);
      EXPECT_EQ(problem.rfind(File().string() + ": analytics.collector_public_key: \"", 0), 0u) << problem;
      EXPECT_EQ(platform::TextSetting("/analytics/collector_public_key"), std::nullopt);
    }
  }
}

}  // namespace
