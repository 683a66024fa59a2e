// Every place the program's source reads the wall clock (system_clock::now, the injectable
// clock's SystemNow, CLOCK_REALTIME, gettimeofday, time(), OpenSSL's dates from now) is listed here
// with why it may. The wall clock can be stepped either way at any moment (an administrator, a
// time service, a virtual machine resumed), so it only labels and stores dates: a log line's time,
// a name, a report field, a date kept on disk or handed to another program. Every time-out,
// deadline, throttle and interval within a run is measured on the steady clock
// (platform/base/clock.h: SteadyNow), and an interval that must outlive the run keeps a date whose
// lying ahead of the clock counts as elapsed. A new read fails this test until it is either made
// on the steady clock or listed with its reason; a listed one that is gone fails it too, so the
// list stays the truth.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/source_list.h"

namespace {


// Why a read of the wall clock may be. The uses named:
constexpr char kTheClock[] = "the injectable clock itself: the real wall clock behind SystemNow, or a test clock's start";
constexpr char kLogLabel[] = "labels a log line (or a crash line) with the local date and time; nothing waits on it";
constexpr char kZoneLabel[] = "the local zone's offset from UTC, read once to label crash lines";
constexpr char kNameLabel[] = "names a file or an upload (its date and tick); the spacing of uploads is on the steady clock";
constexpr char kReportDate[] = "the date an analytics event or its packet carries; nothing waits on it";
constexpr char kKeptDate[] =
    "a date kept on disk across runs (and processes), so the wall clock's; a kept date that lies ahead of "
    "the clock (stepped back since) counts as elapsed, never as a wait";
constexpr char kJournalDate[] = "the date from which the journal reader exports entries (entries carry wall-clock dates)";
constexpr char kCrossProcess[] =
    "an IPC packet's send time, read by another process (possibly in another time namespace, whose "
    "monotonic clock differs): only the statistics' latency comes of it, bounded either way; nothing waits on it";
constexpr char kToolDate[] = "a test tool's answer or certificate dates, as a real server's";

using Allowed = quorvas_test::ListedPlace;

const Allowed kAllowed[] = {
    // ---- src/platform
    {"src/platform/base/clock.cpp", "Now() override { return std::chrono::system_clock::now(); }", kTheClock},
    {"src/platform/base/clock.cpp", "system_(std::chrono::system_clock::now())", kTheClock},
    {"src/platform/base/clock.h", "SystemNow() { return GetClock().Now(); }", kTheClock},
    // ---- src/common
    {"src/common/util/logger.cpp", "const auto now = platform::SystemNow();", kLogLabel},
    {"src/common/util/exception_logger.cpp", "::clock_gettime(CLOCK_REALTIME, &now);", kLogLabel},
    {"src/common/util/exception_logger.cpp", "std::time_t t = std::time(nullptr);", kZoneLabel},
    {"src/common/probe/graphic_info.cpp", "platform::SystemNow().time_since_epoch())", kKeptDate},
    {"src/common/feedback/diagnosis.cpp", "platform::SystemNow().time_since_epoch())", kJournalDate},
    {"src/common/feedback/feedback.cpp", "             platform::SystemNow().time_since_epoch())", kNameLabel},
    {"src/common/feedback/feedback.cpp", "std::chrono::seconds>(platform::SystemNow()", kNameLabel},
    {"src/common/ipc/ipc_packet.cpp", "std::chrono::system_clock::now().time_since_epoch())", kCrossProcess},
    // ---- vantor_sdk
    {"vantor_sdk/src/report/storage.cpp", "std::chrono::seconds>(platform::SystemNow()", kKeptDate},
    {"vantor_sdk/src/report/vantor_client.cpp", "platform::SystemNow().time_since_epoch())", kReportDate},
    {"vantor_sdk/src/report/upload_packet.cpp", "platform::SystemNow().time_since_epoch())", kReportDate},
    {"vantor_sdk/src/report/utils/log/log.cpp", "const auto now = platform::SystemNow();", kLogLabel},
    // ---- tools
    {"tools/quorvas-backend/certs.cpp", "X509_gmtime_adj(X509_getm_notBefore(cert)", kToolDate},
    {"tools/quorvas-backend/certs.cpp", "X509_gmtime_adj(X509_getm_notAfter(cert)", kToolDate},
    {"tools/quorvas-collector/wire.cpp", "std::chrono::system_clock::now().time_since_epoch()", kToolDate},
};

// A read of the wall clock: the standard library's, the injectable clock's, the kernel's, the C
// library's and OpenSSL's "from now".
const std::regex kWallClockRead(
    R"(system_clock\s*::\s*now\b)"
    R"(|\bSystemNow\s*\()"
    R"(|GetClock\s*\(\s*\)\s*\.\s*Now\s*\()"
    R"(|\bCLOCK_(REALTIME|TAI)\w*)"
    R"(|\b(gettimeofday|timespec_get|ftime)\s*\()"
    R"(|(^|[^A-Za-z0-9_.>])(std::|::)?time\s*\()"
    R"(|\butc_clock\b|\bfile_clock\s*::\s*now\b)"
    R"(|\b(X509_gmtime_adj|X509_time_adj|X509_time_adj_ex|ASN1_TIME_adj|ASN1_TIME_set)\s*\()");

// A string literal on one line.
const std::regex kText(R"("(\\.|[^"\\])*")");

TEST(WallClockList, EveryWallClockReadIsListedWithItsReasonAndEveryListedOneStands) {
  // A read named in a text is no read.
  quorvas_test::SourceScan scan;
  scan.prepare = [](const std::string& code) { return std::regex_replace(code, kText, "\"\""); };
  quorvas_test::ExpectListedEachWay(
      quorvas_test::FindInSource(kWallClockRead, scan), kAllowed,
      "reads the wall clock; measure time-outs, deadlines, throttles and intervals on the steady clock "
      "(platform::SteadyNow), and list a read here only when it labels or stores a date");
}

// The pattern finds each form of a read, and not what only looks like one.
TEST(WallClockList, ThePatternFindsEveryFormOfARead) {
  const struct {
    const char* line;
    bool read;
  } kCases[] = {
      {"auto t = std::chrono::system_clock::now();", true},
      {"auto t = platform::SystemNow();", true},
      {"auto t = GetClock().Now();", true},
      {"::clock_gettime(CLOCK_REALTIME, &ts);", true},
      {"::clock_gettime(CLOCK_REALTIME_COARSE, &ts);", true},
      {"gettimeofday(&tv, nullptr);", true},
      {"time_t t = time(nullptr);", true},
      {"time_t t = ::time(nullptr);", true},
      {"std::time_t t = std::time(nullptr);", true},
      {"X509_gmtime_adj(X509_getm_notAfter(cert), 60);", true},
      {"auto t = platform::SteadyNow();", false},
      {"::clock_gettime(CLOCK_MONOTONIC, &ts);", false},
      {"auto m = fs::last_write_time(path);", false},
      {"std::chrono::system_clock::time_point Now() override;", false},
      {"entry.set_time(value);", false},
      {"std::puts(\"worker threads that log at the same time (0..256)\");", false},
  };
  for (const auto& c : kCases) {
    const std::string code = std::regex_replace(std::string(c.line), kText, "\"\"");
    EXPECT_EQ(std::regex_search(code, kWallClockRead), c.read) << c.line;
  }
}

}  // namespace
