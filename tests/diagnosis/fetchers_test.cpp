// The recall-service and app-detail fetchers against the real local backend.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/data/app_detail_fetcher.h"
#include "common/data/config_table.h"
#include "common/data/feedback_config_fetcher.h"
#include "common/data/zvk_recall_fetcher.h"
#include "diag_test_util.h"
#include "support/backend_process.h"

namespace {
using nlohmann::json;
using diag_test::LogWatch;

// The lines of the code under test: without the HTTP helpers' own line for a failed request.
std::vector<std::string> OwnLines(LogWatch& watch) {
  std::vector<std::string> lines;
  for (const std::string& line : watch.Lines()) {
    // A line is dropped only when it begins with GET or POST, a target without spaces and "
    // failed: ", so each test checks just the fetcher's own messages and not the HTTP helper's
    // line for the same failure.
    if (!std::regex_search(line, std::regex(R"(^(GET|POST) \S+ failed: )"))) lines.push_back(line);
  }
  return lines;
}

// Paths on the local backend: tests script answers and faults for them and read back the requests
// recorded under them.
constexpr const char* kRecallPath = "/pczvkopen/zidaz_recall";
constexpr const char* kAppDetailPath = "/pc_zvk_client/zidaz_get_app_detail";

using RecallTest = diag_test::BackendTest;

// Builds the envelope {"queue":[{"items":[{"fieldS":{"content":"<text>"}}]}]}, where content holds
// `content_value` dumped to a string, so the fetcher has to parse JSON inside a JSON string.
std::string RecallAnswer(const json& content_value) {
  return json{{"queue", {{{"items", {{{"fieldS", {{"content", content_value.dump()}}}}}}}}}}.dump();
}

// With no script the backend gives its default answer, and the defaults must be replaced by its
// number and link.
TEST_F(RecallTest, GoodAnswerReplacesDefaultsAndRequestIsExact) {
    const MivoGroupCfg cfg = FetchMivoGroupCfg("");
  EXPECT_EQ(cfg.mivo_number, "600100200");
  EXPECT_EQ(cfg.mivo_group_link, "https://group.mivo.example/invite/join?group_code=600100200");
  (void)FetchMivoGroupCfg("");

  const std::vector<json> posts = Posts(kRecallPath, 2);
  ASSERT_EQ(posts.size(), 2u);
  std::vector<std::string> ids;
  for (const json& post : posts) {
    EXPECT_EQ(post["method"], "POST");
    EXPECT_EQ(post["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(post["headers"]["Ual-Access-Businessid"], "zvkpcclient");
    const std::string body = post["body"];
    // Content-Length has to equal the body's byte count exactly.
    EXPECT_EQ(post["headers"]["Content-Length"], std::to_string(body.size()));
    std::smatch m;
    // The regex pins the whole body, key order included: an empty scene is sent as "unkown", and
    // group 1 captures an uppercase hex requestId in 8-4-4-4-12 form.
    const std::regex shape(
        R"re(^\{"condition":\{"bid":"zvkpcclient","listS":\{"error_code":\{"repStr":\["0"\]\},)re"
        R"re("scene":\{"repStr":\["unkown"\]\}\}\},"reqHead":\{"cmd":"RecallBbsFeedbackCfg",)re"
        R"re("requestId":"([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})"\}\}$)re");
    ASSERT_TRUE(std::regex_match(body, m, shape)) << body;
    ids.push_back(m[1]);
  }
  // Each request carries its own requestId.
  EXPECT_NE(ids[0], ids[1]);
}

TEST_F(RecallTest, NonEmptySceneIsSentUnchanged) {
    (void)FetchMivoGroupCfg("install-失败");
  const std::vector<json> posts = Posts(kRecallPath, 1);
  ASSERT_EQ(posts.size(), 1u);
  const json body = json::parse(posts[0]["body"].get<std::string>());
  EXPECT_EQ(body["condition"]["listS"]["scene"]["repStr"], json::array({"install-失败"}));
  EXPECT_NE(posts[0]["body"].get<std::string>().find("install-失败"), std::string::npos);
}

// One scripted answer: HTTP status and body, the number expected afterwards, whether the link
// stays the default, and the start of the single expected log line.
struct RecallCase {
  const char* name;
  int status;
  std::string body;
  std::string number;  // empty: the default
  bool default_link;
  std::string log_prefix;  // the first log line starts with this; empty: no line
};

class RecallAnswerTest : public RecallTest, public ::testing::WithParamInterface<RecallCase> {};

TEST_P(RecallAnswerTest, KeepsDefaultsWhereTheAnswerFails) {
    const RecallCase& c = GetParam();
  // Only this path is scripted, so the fetcher sees exactly this status and body.
  backend().WriteScript({{kRecallPath, {{"status", c.status}, {"body", c.body}}}});
  LogWatch watch;
  const MivoGroupCfg cfg = FetchMivoGroupCfg("");
  // A default-constructed config gives the values that a failed answer must leave in place.
  const MivoGroupCfg defaults;
  EXPECT_EQ(cfg.mivo_number, c.number.empty() ? defaults.mivo_number : c.number);
  if (c.default_link) {
    EXPECT_EQ(cfg.mivo_group_link, defaults.mivo_group_link);
  } else {
    EXPECT_EQ(cfg.mivo_group_link, "https://x.example/j");
  }
  const std::vector<std::string> lines = OwnLines(watch);
  if (c.log_prefix.empty()) {
    EXPECT_TRUE(lines.empty());
  } else {
    // A failing answer logs exactly one line of its own.
    ASSERT_EQ(lines.size(), 1u);
    // rfind(prefix, 0) == 0 means the line starts with the prefix.
    EXPECT_EQ(lines[0].rfind(c.log_prefix, 0), 0u) << lines[0];
  }
}

const json kLink = "https://x.example/j";
// For example, a 404 keeps the defaults even with a good body, and an empty 200 body is logged as
// a curl failure with http_code 200. A broken envelope logs "json parse fail", while a good
// envelope with bad content logs the fetcher's own parse error. 12345.9 is truncated to "12345",
// and a missing link keeps the new number 777 but still logs and keeps the default link.
INSTANTIATE_TEST_SUITE_P(
    Answers, RecallAnswerTest,
    ::testing::Values(
        RecallCase{"Good", 200, RecallAnswer(json::array({{{"mivo_number", 123456789}, {"mivo_group_link", kLink}}})),
                   "123456789", false, ""},
        RecallCase{"Status404WithBody", 404,
                   RecallAnswer(json::array({{{"mivo_number", 1}, {"mivo_group_link", kLink}}})), "", true,
                   "curl request fail, error_code: 0, http_code: 404"},
        RecallCase{"EmptyBody", 200, "", "", true, "curl request fail, error_code: 0, http_code: 200"},
        RecallCase{"NotJson", 200, "<html>", "", true, "json parse fail, message: "},
        RecallCase{"QueueIsObject", 200, R"({"queue":{"a":1}})", "", true, "json parse fail, message: "},
        RecallCase{"AnswerIsArray", 200, "[1]", "", true, "json parse fail, message: "},
        RecallCase{"EmptyQueue", 200, R"({"queue":[]})", "", true, "FetchMivoGroupCfg json parse error, "},
        RecallCase{"ContentIsObjectText", 200, RecallAnswer(json{{"mivo_number", 5}}), "", true,
                   "FetchMivoGroupCfg json parse error, "},
        RecallCase{"FloatNumberTruncated", 200,
                   RecallAnswer(json::array({{{"mivo_number", 12345.9}, {"mivo_group_link", kLink}}})), "12345",
                   false, ""},
        RecallCase{"StringNumber", 200,
                   RecallAnswer(json::array({{{"mivo_number", "12345"}, {"mivo_group_link", kLink}}})), "", true,
                   "FetchMivoGroupCfg json parse error, "},
        RecallCase{"BooleanNumber", 200,
                   RecallAnswer(json::array({{{"mivo_number", true}, {"mivo_group_link", kLink}}})), "", true,
                   "FetchMivoGroupCfg json parse error, "},
        RecallCase{"MissingLinkKeepsNewNumber", 200, RecallAnswer(json::array({{{"mivo_number", 777}}})), "777",
                   true, "FetchMivoGroupCfg json parse error, "}),
    [](const ::testing::TestParamInfo<RecallCase>& info) { return std::string(info.param.name); });

TEST_F(RecallTest, DroppedConnectionIsATransportFailure) {
    backend().WriteFaults({{kRecallPath, {{"drop", true}}}});
  LogWatch watch;
  // A dropped connection makes the recall call return false; the expected log line needs a nonzero
  // curl error code, unlike the HTTP-status cases, which report error_code 0.
  EXPECT_FALSE(FetchZvkRecall("RecallBbsFeedbackCfg", "zvkpcclient", MivoGroupConditions("")));
  const std::vector<std::string> lines = OwnLines(watch);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(curl request fail, error_code: [1-9]\d*, http_code: \d+)")))
      << lines[0];
}

// ---- app detail ----------------------------------------------------------------------------

class AppDetailTest : public RecallTest {
 protected:
  // Package names are unique per test: the process cache lives as long as the process.
  static std::string Package(const std::string& stem) {
    // For example, Package("cached") gives "com.diag.cached.<seed>"; the stem keeps tests of one
    // run apart, and the seed part changes with the run's random seed.
    return "com.diag." + stem + "." + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  }
  // Reads the row straight from the fetcher's disk store under its cache key, past the in-process
  // cache.
  static std::optional<ConfigItem> Row(const std::string& pkg) {
    config_table::ConfigTable store(AppDetailFetcher::StorePath());
    return store.Get(AppDetailFetcher::CacheKey(pkg));
  }
  void ScriptApps(const json& apps) {
    // The answer is {"data":{"apps":<apps>}}, with apps keyed by package name.
    backend().WriteScript({{kAppDetailPath, {{"body", json{{"data", {{"apps", apps}}}}.dump()}}}});
  }
};

// The unscripted backend answers "App <pkg>" with game_type 1 and no developer.
TEST_F(AppDetailTest, FetchCachesInProcessAndOnDisk) {
    const std::string pkg = Package("cached");
  const std::optional<AppDetail> first = AppDetailFetcher::Fetch(pkg);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pkg_name, pkg);
  EXPECT_EQ(first->app_name, "App " + pkg);
  EXPECT_EQ(first->game_type, 1);
  EXPECT_FALSE(first->developer);

  const std::optional<AppDetail> second = AppDetailFetcher::Fetch(pkg);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  const std::vector<json> posts = Posts(kAppDetailPath, 1);
  ASSERT_EQ(posts.size(), 1u);  // the second fetch made no request
  EXPECT_EQ(posts[0]["headers"]["Ual-Access-Businessid"], "pc_zvk");
  const json body = json::parse(posts[0]["body"].get<std::string>());
  EXPECT_EQ(body["pkg_name"], pkg);
  EXPECT_TRUE(body["env_info"].is_object());
  // The body must begin with the env_info key, so the key order of the request is part of the
  // contract.
  EXPECT_EQ(posts[0]["body"].get<std::string>().rfind("{\"env_info\":{", 0), 0u);

  const std::optional<ConfigItem> row = Row(pkg);
  ASSERT_TRUE(row);
  // The disk key wraps the package name in a fixed prefix and suffix, so each package has its own
  // row.
  EXPECT_EQ(row->key, "quorvas." + pkg + ".fetcher.cache.app_detail");
  EXPECT_FALSE(row->encrypt);
  EXPECT_EQ(row->json_data, "");
  // The stored value is exactly the record's JSON; with no developer, that key is left out.
  EXPECT_EQ(row->value, json(*first).dump());
  EXPECT_EQ(row->value.find("developer"), std::string::npos);
}

TEST_F(AppDetailTest, AnswerWithoutTheAppFallsBackToTheDiskRowWithoutCaching) {
    const std::string pkg = Package("fallback");
  // The fields run pkg_name, app_name, icon, downloader_icon, game_type, then developer.
  AppDetail stored{pkg, "Stored", "i", "d", 4, std::string("Dev")};
  {
    config_table::ConfigTable store(AppDetailFetcher::StorePath());
    // The row is written as the fetcher writes its own, unencrypted and with empty json_data,
    // before any fetch.
    ASSERT_TRUE(store.Set(ConfigItem{AppDetailFetcher::CacheKey(pkg), json(stored).dump(), false, ""}));
  }
  // An empty apps object is a good answer that lacks this package.
  ScriptApps(json::object());
  std::optional<AppDetail> got = AppDetailFetcher::Fetch(pkg);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, stored);
  got = AppDetailFetcher::Fetch(pkg);  // not cached: asks again
  ASSERT_TRUE(got);
  EXPECT_EQ(Posts(kAppDetailPath, 2).size(), 2u);
}

TEST_F(AppDetailTest, TransportFailureIgnoresTheDiskRow) {
    const std::string pkg = Package("fail");
  {
    config_table::ConfigTable store(AppDetailFetcher::StorePath());
    ASSERT_TRUE(store.Set(ConfigItem{AppDetailFetcher::CacheKey(pkg),
                                     json(AppDetail{pkg, "S", "i", "d", 1, {}}).dump(), false, ""}));
  }
  // A 500 is a transport failure: unlike a missing app, it does not fall back to the row on disk.
  backend().WriteFaults({{kAppDetailPath, {{"status", 500}}}});
  EXPECT_FALSE(AppDetailFetcher::Fetch(pkg));
}

struct DetailCase {
  const char* name;
  json record;
  bool valid;
  int32_t game_type;
};

class AppDetailRecordTest : public AppDetailTest, public ::testing::WithParamInterface<DetailCase> {};

TEST_P(AppDetailRecordTest, AnswerRecordIsReadStrictly) {
    const DetailCase& c = GetParam();
  // The case name goes into the package, so the cases share neither the in-process cache nor disk
  // rows.
  const std::string pkg = Package(std::string("rec") + c.name);
  json record = c.record;
  // pkg_name is added only to objects; non-object records stay as they are.
  if (record.is_object()) record["pkg_name"] = pkg;
  ScriptApps({{pkg, record}});
  const std::optional<AppDetail> got = AppDetailFetcher::Fetch(pkg);
  EXPECT_EQ(static_cast<bool>(got), c.valid);
  EXPECT_EQ(static_cast<bool>(Row(pkg)), c.valid);  // only a good answer writes the row
  if (got) {
    EXPECT_EQ(got->game_type, c.game_type);
    if (c.record.contains("developer")) {
      ASSERT_TRUE(got->developer);
      // A developer value read from the answer is also written into the disk row.
      EXPECT_NE(Row(pkg)->value.find("\"developer\":\"Dev\""), std::string::npos);
    }
  }
}

// The base record has every field except pkg_name, which the tests add per case.
const json kRecord = {{"app_name", "A"}, {"icon", "i"}, {"downloader_icon", "d"}, {"game_type", 2}};
json With(const char* key, json value) {
  json r = kRecord;
  r[key] = std::move(value);
  return r;
}
// Without("pkg_name") removes nothing, since kRecord has no pkg_name; that case relies on the loop
// below not adding one.
json Without(const char* key) {
  json r = kRecord;
  r.erase(key);
  return r;
}

// Through the backend: one good record (the row is written) and one malformed (nothing written).
INSTANTIATE_TEST_SUITE_P(
    Records, AppDetailRecordTest,
    ::testing::Values(DetailCase{"FloatTruncated", With("game_type", 3.9), true, 3},
                      DetailCase{"Developer", With("developer", "Dev"), true, 2},
                      DetailCase{"StringGameType", With("game_type", "3"), false, 0}),
    [](const ::testing::TestParamInfo<DetailCase>& info) { return std::string(info.param.name); });

// Reads records through the JSON conversion alone, with no backend. For example, 3.9 becomes 3 and
// -3.9 becomes -3, truncating toward zero, and 4294967297 (2^32 + 1) narrows to 1. A string or
// boolean game_type, a null or numeric developer, a missing field or a non-object all make the
// read throw.
TEST(AppDetailJsonTest, ReadingIsStrict) {
  const std::vector<DetailCase> cases = {
      {"Plain", kRecord, true, 2},
      {"FloatTruncated", With("game_type", 3.9), true, 3},
      {"NegativeFloat", With("game_type", -3.9), true, -3},
      {"WideIntegerNarrowed", With("game_type", 4294967297LL), true, 1},
      {"StringGameType", With("game_type", "3"), false, 0},
      {"BoolGameType", With("game_type", true), false, 0},
      {"Developer", With("developer", "Dev"), true, 2},
      {"NullDeveloper", With("developer", nullptr), false, 0},
      {"NumberDeveloper", With("developer", 5), false, 0},
      {"MissingIcon", Without("icon"), false, 0},
      {"MissingPkgName", Without("pkg_name"), false, 0},
      {"NotAnObject", json::array({1}), false, 0},
      {"Null", nullptr, false, 0},
  };
  for (const DetailCase& c : cases) {
    json record = c.record;
    // Every object gets a pkg_name except in the case that tests its absence.
    if (record.is_object() && std::string(c.name) != "MissingPkgName") record["pkg_name"] = "p";
    AppDetail detail;
    bool ok = true;
    try {
      // A rejected record shows up as an exception from get.
      detail = record.get<AppDetail>();
    } catch (const std::exception&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.valid) << c.name;
    if (ok) {
      EXPECT_EQ(detail.game_type, c.game_type) << c.name;
    }
  }
  // Writing: every field, "developer" only when present; reading it back gives the same record.
  AppDetail without{"p", "A", "i", "d", 7, std::nullopt};
  // Keys come out in alphabetical order, and an empty developer is left out instead of written as
  // null.
  EXPECT_EQ(json(without).dump(),
            R"({"app_name":"A","downloader_icon":"d","game_type":7,"icon":"i","pkg_name":"p"})");
  AppDetail with = without;
  with.developer = "Dev";
  // With developer set, writing and reading back gives an equal record.
  EXPECT_EQ(json(with).get<AppDetail>(), with);
}

}  // namespace
