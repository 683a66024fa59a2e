/*
 * Checks process-side helpers: a retry loop, URL query splitting, a throttled CPU-usage sampler,
 * locale naming from a setting and the environment, and embedded-resource lookup and extraction. A
 * platform::ScopedFakeClock records sleeps and supplies the sampler's ticks instead of real time,
 * so intervals can be checked exactly. The locale and resource tests run under a
 * quorvas_test::RootTest fixture, where Windows-style paths such as C:\... are reached on the host
 * through platform::HostPath.
 */
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/util/process_util.h"
#include "platform/base/clock.h"
#include "platform/desktop/resources.h"
#include "platform/files/root.h"
#include "platform/base/win32_error.h"
#include "support/files.h"
#include "support/test_root.h"

namespace {
namespace fs = std::filesystem;

TEST(RetryWithInterval, SleepsAfterEveryFailureTheLastIncluded) {
  platform::ScopedFakeClock clock;
  int calls = 0;
  // Fifteen failing attempts at 2000 ms give fifteen recorded sleeps, one after each failure
  // including the last: 15 × 2000 = 30000 ms.
  EXPECT_FALSE(RetryWithInterval([&] { ++calls; return false; }, 15, 2000));
  EXPECT_EQ(calls, 15);
  EXPECT_EQ(clock->Sleeps(), std::vector<std::chrono::milliseconds>(15, std::chrono::milliseconds(2000)));
  EXPECT_EQ(clock->TotalSlept(), std::chrono::milliseconds(30000));
}

TEST(RetryWithInterval, StopsAtTheFirstSuccessAndHandlesEdges) {
  platform::ScopedFakeClock clock;
  int calls = 0;
  // Succeeds on the third call, so only the two failures before it sleep, 2 × 1000 = 2000 ms, and
  // no sleep follows the success.
  EXPECT_TRUE(RetryWithInterval([&] { return ++calls == 3; }, 10, 1000));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(clock->TotalSlept(), std::chrono::milliseconds(2000));
  calls = 0;
  // A zero or negative attempt count returns false without calling the operation, even one that
  // would succeed.
  EXPECT_FALSE(RetryWithInterval([&] { ++calls; return true; }, 0, 500));
  EXPECT_FALSE(RetryWithInterval([&] { ++calls; return true; }, -1, 500));
  EXPECT_EQ(calls, 0);
  // A zero interval still runs every attempt but adds nothing to the total, which stays at the
  // 2000 ms from the first call because the fake clock lives for the whole test.
  EXPECT_FALSE(RetryWithInterval([&] { ++calls; return false; }, 3, 0));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(clock->TotalSlept(), std::chrono::milliseconds(2000));
}

// RetryWithInterval takes the operation by value and destroys it before returning: the lambda's
// capture holds the only owner of token, so the weak_ptr must already be expired right after the
// call.
TEST(RetryWithInterval, TheOperationIsGoneWhenItReturns) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  bool alive_at_return = true;
  {
    auto op = [t = std::move(token)] { return false; };
    platform::ScopedFakeClock clock;
    RetryWithInterval(std::move(op), 1, 0);
    // Checked inside the block, before the clock and the moved-from op go out of scope.
    alive_at_return = !watch.expired();
  }
  EXPECT_FALSE(alive_at_return);
}

TEST(ParseUrlQuery, SplitsBaseAndPairs) {
  // The repeated rid keeps its last value, 7, and x= gives an empty value instead of being
  // dropped.
  auto q = util::ParseUrlQuery("quorvas://open?rid=5&x=&rid=7");
  EXPECT_EQ(q.base, "quorvas://open");
  EXPECT_EQ(q.params.size(), 2u);
  EXPECT_EQ(q.params["rid"], "7");
  EXPECT_EQ(q.params["x"], "");

  // Without a "?" there is no base, and the pair splits at its last "=", so the key is "a=b".
  q = util::ParseUrlQuery("a=b=c");
  EXPECT_EQ(q.base, "");
  EXPECT_EQ(q.params.size(), 1u);
  EXPECT_EQ(q.params["a=b"], "c");

  // The base runs up to the last "?", yet the x=1 inside it is still read as a pair; a part
  // without "=" such as flag is skipped, and values are not percent-decoded.
  q = util::ParseUrlQuery("http://h/p?x=1?y=%20&flag&z=2");
  EXPECT_EQ(q.base, "http://h/p?x=1");  // before the last "?"
  EXPECT_EQ(q.params["x"], "1");
  EXPECT_EQ(q.params["y"], "%20");
  EXPECT_EQ(q.params["z"], "2");
  EXPECT_EQ(q.params.count("flag"), 0u);

  // Text with neither "?" nor "=" yields nothing.
  q = util::ParseUrlQuery("plain text");
  EXPECT_TRUE(q.base.empty());
  EXPECT_TRUE(q.params.empty());
  EXPECT_TRUE(util::ParseUrlQuery("?a=1").base.empty());  // the base needs one character
}

TEST(ParseUrlQuery, VeryLongOutsideTextIsParsedWithoutDeepRecursion) {
  // Long pseudo-protocol URLs come from the command line and the install-config record.
  std::string url = "quorvas://open?rid=" + std::string(30000, '7');
  // A 30000-character value comes back whole.
  auto q = util::ParseUrlQuery(url);
  EXPECT_EQ(q.base, "quorvas://open");
  EXPECT_EQ(q.params["rid"].size(), 30000u);

  // A megabyte of query text with no "=" still yields the base and no pairs.
  url = "quorvas://x?" + std::string(1 << 20, 'a');
  q = util::ParseUrlQuery(url);
  EXPECT_EQ(q.base, "quorvas://x");
  EXPECT_TRUE(q.params.empty());

  // The base is taken only from the line holding the "?", not from text before a newline.
  q = util::ParseUrlQuery("first line\nsecond?k=v");
  EXPECT_EQ(q.base, "second");
  EXPECT_EQ(q.params["k"], "v");
}

TEST(CpuUsage, FirstCallPrimesThenAShareOfAllProcessors) {
  platform::ScopedFakeClock clock;
  util::CpuUsageSampler sampler(static_cast<uint32_t>(::getpid()));
  // The first call only records the starting tick and counters and answers 0xFFFF, having no
  // earlier sample to compare with.
  EXPECT_EQ(util::GetProcessCpuUsage(sampler), 0xFFFF);
  EXPECT_NE(sampler.last_tick, 0u);
  const uint64_t primed_tick = sampler.last_tick;

  // Burn real processor time until both the process and the system counters have moved.
  uint64_t k0 = 0, u0 = 0, sk0 = 0, su0 = 0, k = 0, u = 0, sk = 0, su = 0;
  platform::GetProcessTimes(sampler.pid, &k0, &u0);
  platform::GetSystemTimes(nullptr, &sk0, &su0);
  // volatile keeps the compiler from dropping the busy loop.
  volatile uint64_t sink = 0;
  do {
    for (int i = 0; i < 1000000; ++i) sink = sink + static_cast<uint64_t>(i);
    platform::GetProcessTimes(sampler.pid, &k, &u);
    platform::GetSystemTimes(nullptr, &sk, &su);
  } while (k + u == k0 + u0 || sk + su == sk0 + su0);

  clock->Advance(std::chrono::milliseconds(250));  // not more than 250 ms: no new sample
  // Exactly 250 ms after priming, the call still answers 0xFFFF and leaves last_tick alone.
  EXPECT_EQ(util::GetProcessCpuUsage(sampler), 0xFFFF);
  EXPECT_EQ(sampler.last_tick, primed_tick);

  // At 251 ms a new sample is taken from the fake clock's tick and the real counters.
  clock->Advance(std::chrono::milliseconds(1));
  const uint16_t usage = util::GetProcessCpuUsage(sampler);
  EXPECT_LE(usage, 100);  // also: a value was stored (not 0xFFFF)
  EXPECT_GT(sampler.last_tick, primed_tick);
}

TEST(CpuUsage, ABusySamplerAnswersWithoutSampling) {
  platform::ScopedFakeClock clock;
  util::CpuUsageSampler sampler(static_cast<uint32_t>(::getpid()));
  sampler.busy = 1;  // another caller is inside
  sampler.usage = 42;
  // While busy is nonzero the stored usage is returned as it is, no tick is taken, and the flag is
  // left to the caller that set it.
  EXPECT_EQ(util::GetProcessCpuUsage(sampler), 42);
  EXPECT_EQ(sampler.last_tick, 0u);
  EXPECT_EQ(sampler.busy.load(), 1);
  util::CpuUsageSampler gone(0x7FFFFFF0u);  // no such process: nothing is stored
  // Counters that cannot be read give 0xFFFF and leave the sampler unprimed.
  EXPECT_EQ(util::GetProcessCpuUsage(gone), 0xFFFF);
  EXPECT_EQ(gone.last_tick, 0u);
}

class LocaleTest : public quorvas_test::RootTest {
 protected:
  // LC_ALL and LANG are saved and removed, so each test starts from an empty locale environment.
  void SetUp() override {
    for (const char* var : {"LC_ALL", "LANG"}) {
      const char* v = std::getenv(var);
      saved_.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(var);
    }
  }
  // Puts each variable back to its saved value, overwriting, or removes it if it was unset before.
  void TearDown() override {
    for (auto& [var, value] : saved_) {
      if (value) ::setenv(var.c_str(), value->c_str(), 1); else ::unsetenv(var.c_str());
    }
  }
  // Variable name with its earlier value; nullopt means it was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(LocaleTest, FromSettingThenEnvironment) {
  // With no setting and no variables, both language and region fall back to DEFAULT_VALUE; the raw
  // form holds only the region.
  EXPECT_EQ(util::GetLocaleName(), L"DEFAULT_VALUE-DEFAULT_VALUE");
  EXPECT_EQ(util::GetLocaleNameRaw(), L"DEFAULT_VALUE");
  ::setenv("LANG", "en_US.UTF-8", 1);
  // The codeset after "." is dropped and "_" becomes "-".
  EXPECT_EQ(util::GetLocaleName(), L"en-US");
  ::setenv("LC_ALL", "de_AT@euro", 1);
  // LC_ALL wins over LANG, and the "@" modifier is dropped.
  EXPECT_EQ(util::GetLocaleName(), L"de-AT");
  EXPECT_EQ(util::GetLocaleNameRaw(), L"AT");
  ::setenv("LC_ALL", "C", 1);
  // The C locale counts as no locale.
  EXPECT_EQ(util::GetLocaleName(), L"DEFAULT_VALUE-DEFAULT_VALUE");
  ::setenv("LC_ALL", "fr", 1);
  // A language alone gets the default region.
  EXPECT_EQ(util::GetLocaleName(), L"fr-DEFAULT_VALUE");
  // The /locale setting overrides both variables.
  platform::SetSetting("/locale", "zh-CN");
  EXPECT_EQ(util::GetLocaleName(), L"zh-CN");
  EXPECT_EQ(util::GetLocaleNameRaw(), L"CN");
}

class ResourceTest : public quorvas_test::RootTest {};

TEST_F(ResourceTest, EmbeddedResourcesAreFoundByIdAndType) {
  // Found by numeric id; the ZIPRES skin begins with the ZIP local-file signature.
  auto skin = platform::FindResource(platform::SelfModule(), 102, L"ZIPRES");
  ASSERT_TRUE(skin);
  ASSERT_GE(skin->size(), 22u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(skin->data()), 4), std::string("PK\x03\x04", 4));
  // The "#103" string form names the same numeric id, and type names match regardless of case, as
  // "custom" here and "CUSTOM" elsewhere show.
  auto marker = platform::FindResource(platform::SelfModule(), L"#103", L"custom");
  ASSERT_TRUE(marker);
  EXPECT_FALSE(marker->empty());
  EXPECT_TRUE(platform::FindResource(platform::SelfModule(), 101, L"ICON"));
  uint32_t error = 0;
  // A missing id under an existing type reports name-not-found through the optional error
  // out-parameter, an existing id under an absent type reports type-not-found, and an unknown
  // string name is again name-not-found.
  EXPECT_FALSE(platform::FindResource(platform::SelfModule(), 104, L"CUSTOM", &error));
  EXPECT_EQ(error, platform::kErrorResourceNameNotFound);
  EXPECT_FALSE(platform::FindResource(platform::SelfModule(), 103, L"RCDATA", &error));
  EXPECT_EQ(error, platform::kErrorResourceTypeNotFound);
  EXPECT_FALSE(platform::FindResource(platform::SelfModule(), L"sevenzip", L"CUSTOM", &error));
  EXPECT_EQ(error, platform::kErrorResourceNameNotFound);
}

TEST_F(ResourceTest, ExtractWritesTheBytesAndCreatesParents) {
  const std::wstring target = L"C:\\Users\\u\\AppData\\Local\\Temp\\Halcyte\\install-resources\\7za.dll";
  // Returns 0 on success, creating every missing parent folder of the target on the emulated
  // drive.
  ASSERT_EQ(util::ExtractResourceToFile(platform::SelfModule(), 103, target, L"CUSTOM"), 0u);
  auto marker = platform::FindResource(platform::SelfModule(), 103, L"CUSTOM");
  ASSERT_TRUE(marker);
  const std::string expected(reinterpret_cast<const char*>(marker->data()), marker->size());
  EXPECT_EQ(quorvas_test::ReadFile(platform::HostPath(target)), expected);
  // An existing file is replaced.
  std::ofstream(platform::HostPath(target)) << std::string(5000, 'z');
  // Over the 5000-byte file written just before, the result equals the resource exactly, so an old
  // file is truncated, not only overwritten in place.
  ASSERT_EQ(util::ExtractResourceToFile(platform::SelfModule(), L"#103", target, L"CUSTOM"), 0u);
  EXPECT_EQ(quorvas_test::ReadFile(platform::HostPath(target)), expected);
}

TEST_F(ResourceTest, ExtractFailures) {
  const std::wstring target = L"C:\\out\\x.bin";
  auto self = platform::SelfModule();
  // Each argument check returns 87 before touching the disk, as the exists check below confirms;
  // the null name needs the cast to pick the string overload.
  EXPECT_EQ(util::ExtractResourceToFile(nullptr, 103, target, L"CUSTOM"), 87u);
  EXPECT_EQ(util::ExtractResourceToFile(self, static_cast<const wchar_t*>(nullptr), target, L"CUSTOM"), 87u);
  EXPECT_EQ(util::ExtractResourceToFile(self, 103, L"", L"CUSTOM"), 87u);
  EXPECT_EQ(util::ExtractResourceToFile(self, 103, target, L""), 87u);
  EXPECT_EQ(util::ExtractResourceToFile(self, 103, target, nullptr), 87u);
  EXPECT_FALSE(fs::exists(platform::HostPath(target)));
  // Lookup failures come back as distinct codes for a missing id and for a missing type.
  EXPECT_EQ(util::ExtractResourceToFile(self, 999, target, L"CUSTOM"), 1814u);
  EXPECT_EQ(util::ExtractResourceToFile(self, 103, target, L"NOPE"), 1813u);
  // A folder where the file should go: the create fails (root cannot be stopped by modes).
  fs::create_directories(platform::HostPath(L"C:\\out\\dir.dll"));
  EXPECT_EQ(util::ExtractResourceToFile(self, 103, L"C:\\out\\dir.dll", L"CUSTOM"),
            platform::kErrorAccessDenied);
}

}  // namespace
