/*
 * Tests the bounded JSON parser and the bounded integer reader. ParseBoundedJson refuses text that
 * nests too deeply, is too long, or fails to parse; it returns an empty optional and writes the
 * cause through the error pointer. BoundedInteger accepts a parsed value only when it is a whole
 * number within inclusive bounds.
 */
#include "platform/bounded_json.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Nested(3) is "[[[]]]": exactly depth levels of empty arrays.
std::string Nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(BoundedJsonTest, AcceptsNestingUpToTheLimitAndRefusesOneMore) {
  EXPECT_TRUE(platform::ParseBoundedJson(Nested(64)).has_value());
  std::string error;
  EXPECT_FALSE(platform::ParseBoundedJson(Nested(65), 64, platform::kJsonMaxBytes, &error));
  EXPECT_EQ(error, "json nested too deeply");
}

TEST(BoundedJsonTest, AMillionLevelsAreRefusedWithoutCrashing) {
  // The object adds one level to a million arrays, so either limit may refuse the text; only the
  // empty result is checked.
  const std::string text = "{\"code\":" + Nested(1'000'000) + "}";
  EXPECT_FALSE(platform::ParseBoundedJson(text).has_value());
}

TEST(BoundedJsonTest, InvalidAndOversizedTextIsRefused) {
  std::string error;
  EXPECT_FALSE(platform::ParseBoundedJson("{\"a\":", 64, 1024, &error));
  EXPECT_NE(error.find("parse error"), std::string::npos) << error;
  EXPECT_FALSE(platform::ParseBoundedJson(std::string(2048, ' '), 64, 1024, &error));
  EXPECT_EQ(error, "json text too large");
}

// Brackets inside strings (escaped quotes included) are text, not nesting; text that fails to
// parse keeps the parser's own message, whether or not it also holds too many brackets.
TEST(BoundedJsonTest, OnlyBracketsOutsideStringsCountAsNesting) {
  struct Case {
    std::string text;
    bool accepted;
    const char* error;  // part of the message when refused
  };
  // A single string literal of 400 bracket characters; its brackets must not count toward the
  // depth.
  const std::string deep_text = "\"" + std::string(200, '[') + std::string(200, '{') + "\"";
  // The second case's escaped quote keeps "[[[" inside the key, so depth is 63 + 1 = 64 and
  // accepted. In the fourth case, "\\\\" closes the string, so 64 + 1 = 65 levels are refused. In
  // the seventh, depth 101 is reached before "1x".
  const Case cases[] = {
      {"[" + deep_text + "]", true, ""},
      {"{\"k\\\"[[[\":" + Nested(63) + "}", true, ""},
      {"[\"\\\\\"," + Nested(63) + "]", true, ""},
      {"[\"\\\\\"," + Nested(64) + "]", false, "json nested too deeply"},
      {"[\"\\\"" + Nested(100) + "]", false, "parse error"},   // the string never ends
      {"[1x," + Nested(100) + "]", false, "parse error"},         // fails before the depth
      {"[" + Nested(100) + ",1x]", false, "json nested too deeply"},
      {std::string(10, '[') + std::string(3, ']'), false, "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    std::string error;
    const auto doc = platform::ParseBoundedJson(c.text, 64, platform::kJsonMaxBytes, &error);
    EXPECT_EQ(doc.has_value(), c.accepted) << error;
    if (!c.accepted) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  // 400 is the bracket count of deep_text without its quotes.
  EXPECT_EQ(platform::ParseBoundedJson("[" + deep_text + "]")->at(0).get<std::string>().size(), 400u);
}

struct IntegerCase {
  const char* json;
  long long lo, hi;
  bool accepted;
  long long value;
};

TEST(BoundedJsonTest, IntegersOutsideTheirRangeOrWithAFractionAreRefused) {
  // "2.0" passes because its fraction is zero. 9.3e18 lies above 2^63 - 1 (about 9.22e18).
  const IntegerCase cases[] = {
      {"50002", 0, 4294967295LL, true, 50002},
      {"4295017298", 0, 4294967295LL, false, 0},  // 2^32 + 50002
      {"1e27", -2147483648LL, 2147483647LL, false, 0},
      {"2.0", 0, 10, true, 2},
      {"1.5", 0, 10, false, 0},
      {"-3e9", -2147483648LL, 2147483647LL, false, 0},
      {"\"7\"", 0, 10, false, 0},
      {"18446744073709551615", 0, 9223372036854775807LL, false, 0},
      {"9.3e18", 0, 9223372036854775807LL, false, 0},
      {"1e122", 0, 9223372036854775807LL, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto v = platform::BoundedInteger(nlohmann::json::parse(c.json), c.lo, c.hi);
    EXPECT_EQ(v.has_value(), c.accepted);
    if (v) {
      EXPECT_EQ(*v, c.value);
    }
  }
}

}  // namespace
