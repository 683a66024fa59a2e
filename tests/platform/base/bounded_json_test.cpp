#include "platform/base/bounded_json.h"

#include <string>

#include <gtest/gtest.h>

namespace {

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
  const std::string deep_text = "\"" + std::string(200, '[') + std::string(200, '{') + "\"";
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
  EXPECT_EQ(platform::ParseBoundedJson("[" + deep_text + "]")->at(0).get<std::string>().size(), 400u);
}

std::string EmptyObjects(std::size_t n) {
  std::string text = "[";
  for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "{}" : ",{}";
  return text + "]";
}

// What a parse builds is bounded, not only its text: many small values in little text (an empty
// object takes three bytes of text and about a hundred of memory) are refused before anything is
// built, under a small bound and under the default one; text within the bound parses as before.
TEST(BoundedJsonTest, TooManyValuesAreRefusedBeforeTheDocumentIsBuilt) {
  struct Case {
    std::string text;
    std::size_t max_values;
    bool accepted;
  } cases[] = {
      {EmptyObjects(10), 21, true},   // 1 array, 10 objects, 9 commas
      {EmptyObjects(10), 20, false},
      {"{\"a\":[1,2,3],\"b\":\"x,y,[z]\"}", 7, true},  // commas and brackets in strings are text
      {"{\"a\":[1,2,3],\"b\":\"x,y,[z]\"}", 5, false},
      {"[" + std::string(30, '[') + std::string(30, ']') + "]", 40, true},
      {EmptyObjects(600'000), platform::kJsonMaxValues, false},  // 1.8 MB of text
      {EmptyObjects(1000), platform::kJsonMaxValues, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60) + " bound " + std::to_string(c.max_values));
    std::string error;
    const auto doc = platform::ParseBoundedJson(c.text, platform::kJsonMaxDepth, platform::kJsonMaxBytes, &error,
                                                c.max_values);
    EXPECT_EQ(doc.has_value(), c.accepted) << error;
    if (!c.accepted) {
      EXPECT_EQ(error, "json has too many values");
    }
  }
  // The default bound holds for the exception form too.
  EXPECT_THROW(platform::ParseOutsideJson(EmptyObjects(600'000)), nlohmann::json::parse_error);
  EXPECT_EQ(platform::ParseOutsideJson(EmptyObjects(3)).size(), 3u);
}

struct IntegerCase {
  const char* json;
  long long lo, hi;
  bool accepted;
  long long value;
};

TEST(BoundedJsonTest, IntegersOutsideTheirRangeOrWithAFractionAreRefused) {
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
