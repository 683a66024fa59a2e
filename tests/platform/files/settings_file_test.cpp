// The settings file config/platform.json as the platform reads it: which shapes of the file are
// usable, that reading a setting shares one parsed object instead of copying it, and that the root
// the settings live in is always an absolute path.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/base/bounded_json.h"
#include "platform/files/root.h"
#include "platform/files/settings.h"
#include "platform/base/text.h"
#include "support/test_root.h"

namespace {
namespace fs = std::filesystem;
using quorvas_test::RootTest;

std::string WithNul(const std::string& before, const std::string& after) { return before + '\0' + after; }

// Every shape of the file: usable ones read as their object, unusable ones name the file and the
// cause and read as {}. A link is never followed, also one that points nowhere (it is no missing
// file), and nothing after a NUL byte is silently dropped.
TEST_F(RootTest, SettingsFileShapesAreUsableOrNamedWithTheirCause) {
  const fs::path file = root_.path() / "config" / "platform.json";
  const auto write = [&](const std::string& text) {
    return [&file, text] {
      fs::remove_all(file);
      std::ofstream(file, std::ios::binary) << text;
    };
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string problem;    // after "<file>: "; "" for a usable file
    nlohmann::json config;  // what a usable file reads as
  };
  const Case cases[] = {
      {"missing", [&] { fs::remove_all(file); }, "", nlohmann::json::object()},
      {"valid", write(R"({"proxy": "p"})"), "", {{"proxy", "p"}}},
      {"valid, trailing white space", write("{\"proxy\": \"p\"}\n\t \n"), "", {{"proxy", "p"}}},
      {"a dangling link",
       [&] {
         fs::remove_all(file);
         fs::create_symlink(root_.path() / "nowhere.json", file);
       },
       "a link", nullptr},
      {"a dangling link as the folder",
       [&] {
         fs::remove_all(file.parent_path());
         fs::create_symlink(root_.path() / "nowhere", file.parent_path());
       },
       "", nullptr},  // the cause names the folder, checked below
      {"text after a NUL byte", write(WithNul(R"({"proxy": "p"})", R"({"elevated": true})")),
       "parse error at line 1, column 15: a NUL byte in the text", nullptr},
      {"a NUL byte at the end", write(WithNul("{}\n", "")), "parse error at line 2, column 1: a NUL byte in the text",
       nullptr},
      {"a NUL byte first", write(WithNul("", "{}")), "parse error at line 1, column 1: a NUL byte in the text",
       nullptr},
      {"other trailing text", write(R"({"proxy": "p"} {})"),
       "parse error at line 1, column 16: syntax error while parsing value", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file.parent_path());
    fs::create_directories(file.parent_path());
    c.make();
    const std::string problem = platform::ConfigProblem();
    if (std::string(c.name) == "a dangling link as the folder") {
      EXPECT_EQ(problem, file.parent_path().string() + ": a link");
    } else if (c.problem.empty()) {
      EXPECT_EQ(problem, "");
      EXPECT_EQ(platform::Config(), c.config);
      continue;
    } else {
      const std::string head = file.string() + ": " + c.problem;
      EXPECT_EQ(problem.substr(0, head.size()), head);
    }
    EXPECT_EQ(*platform::SharedConfig(), nlohmann::json::object());
    EXPECT_EQ(platform::Setting("/elevated", "absent"), "absent");
  }
}

// The problem text goes to stderr as it is, and the parser quotes the file's own bytes in it: it
// holds no control character (DEL and C1 among them) and no bad UTF-8, and the quote is cut short
// between characters, with the length of what was cut.
TEST_F(RootTest, SettingsProblemQuotesTheFileEscapedAndBounded) {
  const fs::path file = root_.path() / "config" / "platform.json";
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string text;
    std::string quoted;  // what the problem must hold
  };
  std::string long_string;
  for (int i = 0; i < 2000; ++i) long_string += "\xE5\xAE\x89";  // U+5B89, 3 bytes
  const Case cases[] = {
      {"DEL and C1 in a string before a bad byte", "{\"a\": \"x\x7f\xC2\x9b\xC2\x85y\xff\"}",
       "x\\x7f\\x9b\\x85y" + replacement},
      {"a long string before a bad byte", "{\"a\": \"" + long_string + "\xff\"}", "\xE2\x80\xA6("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
    const std::string problem = platform::ConfigProblem();
    ASSERT_EQ(problem.rfind(file.string() + ": parse error", 0), 0u) << problem;
    EXPECT_NE(problem.find(c.quoted), std::string::npos) << problem;
    EXPECT_TRUE(platform::IsValidUtf8(problem)) << problem;
    const std::wstring wide = platform::FromUtf8(problem);
    for (const wchar_t ch : wide) {
      EXPECT_FALSE(ch < 0x20 || (ch >= 0x7f && ch < 0xa0)) << "control character " << int(ch) << " in " << problem;
    }
    EXPECT_LE(problem.size(), file.string().size() + 2 + 300 + 20) << problem;
  }
}

// The one parse of outside JSON refuses a NUL byte wherever it is: the parser alone takes one
// outside a string for the end of the text and would drop what follows.
TEST(BoundedJson, NulByteAnywhereIsRefusedWithItsPlace) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {WithNul("{}", ""), "parse error at line 1, column 3: a NUL byte in the text"},
      {WithNul("[1]", "[2]"), "parse error at line 1, column 4: a NUL byte in the text"},
      {WithNul("{\"a\":\n\"x", "\"}"), "parse error at line 2, column 3: a NUL byte in the text"},
      {WithNul("", ""), "parse error at line 1, column 1: a NUL byte in the text"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(platform::ParseBoundedJson(c.text, platform::kJsonMaxDepth, platform::kJsonMaxBytes, &error));
    EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(platform::ParseBoundedJson("{\"a\": \"\\u0000\"}")->at("a").get<std::string>(), std::string(1, '\0'));
}

// A setting is read from the one object parsed when the file last changed: every read until the
// next change gets that same object (no copy of the whole settings per read), and a change is seen
// by the next read.
TEST_F(RootTest, SettingReadsShareOneParsedObject) {
  constexpr int kKeys = 200000;
  const fs::path file = root_.path() / "config" / "platform.json";
  // Written compact (some 3 MB), as a large hand-made file would be.
  const auto write = [&](int keys, int wanted) {
    std::string text = "{";
    for (int i = 0; i < keys; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"analytics\":{\"store_max_rows\":" + std::to_string(wanted) + "}}";
    const fs::path tmp = root_.path() / "config" / "next.json";
    std::ofstream(tmp, std::ios::binary) << text;
    fs::rename(tmp, file);
  };
  write(kKeys, 7);

  const std::shared_ptr<const nlohmann::json> first = platform::SharedConfig();
  ASSERT_EQ(platform::ConfigProblem(), "");
  ASSERT_EQ(first->size(), static_cast<size_t>(kKeys + 1));
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(platform::WholeSetting("/analytics/store_max_rows"), 7);
    ASSERT_EQ(platform::Setting("/k" + std::to_string(i * 20)), i * 20);
    ASSERT_EQ(platform::SharedConfig().get(), first.get());
  }
  write(1, 9);
  const std::shared_ptr<const nlohmann::json> second = platform::SharedConfig();
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(platform::WholeSetting("/analytics/store_max_rows"), 9);
  // The object a reader holds is never changed under it.
  EXPECT_EQ(first->at("analytics").at("store_max_rows"), 7);
}

// A relative QUORVAS_ROOT is made absolute against the working folder when first seen, and stays
// that folder when the working folder changes later.
TEST(RootPath, RelativeRootIsMadeAbsoluteOnce) {
  quorvas_test::TempDir dir;
  const char* previous = std::getenv("QUORVAS_ROOT");
  const std::string saved = previous ? previous : "";
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  ::setenv("QUORVAS_ROOT", "machine/./root/", 1);
  const fs::path expected = dir.path() / "machine" / "root";
  const fs::path first = platform::RootPath();
  fs::current_path(cwd);
  EXPECT_EQ(first, expected);
  EXPECT_TRUE(first.is_absolute());
  EXPECT_EQ(platform::RootPath(), expected);
  EXPECT_EQ(platform::Root(), expected);
  EXPECT_EQ(platform::RootProblem(), "");
  EXPECT_TRUE(fs::is_directory(expected));
  EXPECT_EQ(platform::ConfigProblem(), "");
  ASSERT_TRUE(platform::SetSetting("/proxy", "p"));
  EXPECT_TRUE(fs::is_regular_file(expected / "config" / "platform.json"));
  if (previous) {
    ::setenv("QUORVAS_ROOT", saved.c_str(), 1);
  } else {
    ::unsetenv("QUORVAS_ROOT");
  }
}

}  // namespace
