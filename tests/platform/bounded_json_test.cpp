#include "platform/bounded_json.h"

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
