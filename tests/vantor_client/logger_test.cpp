/*
 * Tests the SDK logger's line format, its background writer with rollover, and the process-wide
 * log switches. LineFormat passes entries straight to WriteEntries and compares the exact text.
 * The other tests run a Logger on a file and read it back: Start writes a "Start..." line and Stop
 * an "End..." line. The rollover test polls the backup's size because the writer renames the file
 * on its own thread. The switch test uses the shared instance, whose path the test environment has
 * moved into a temporary folder.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "report/utils/log/log.h"
#include "support/files.h"
#include "support/test_root.h"
#include "support/wait_for.h"

namespace {
namespace fs = std::filesystem;

// The backup is replaced while the writer runs: a moment without it reads as 0.
uintmax_t FileSizeOrZero(const fs::path& path) {
  std::error_code ec;
  // With an error_code, file_size does not throw; a missing file sets ec, and the function returns
  // 0.
  const uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

TEST(SdkLogger, LineFormat) {
  std::deque<std::unique_ptr<Vantor::LogEntry>> entries;
  auto entry = std::make_unique<Vantor::LogEntry>();
  // Level 3 prints as Error, and level 1 below prints as Info.
  entry->level = 3;
  // Only the part after the last backslash is printed: storage.cpp.
  entry->file = "C:\\src\\storage.cpp";
  entry->function = "RequestStorage::Init";
  entry->line = 42;
  entry->thread_id = 77;
  // The wide message is written as UTF-8: U+4E2D becomes the three bytes E4 B8 AD expected below.
  entry->message = L"db init error:x \u4E2D";
  // Milliseconds 45 print as 045, padded to three digits.
  entry->time = {2024, 3, 5, 7, 8, 9, 45};
  entries.push_back(std::move(entry));
  auto plain = std::make_unique<Vantor::LogEntry>();
  plain->level = 1;
  // With no backslash the whole path stays, forward slashes and all.
  plain->file = "/src/no_backslash.cpp";
  plain->function = "F";
  plain->line = 1;
  plain->thread_id = 5;
  plain->message = L"m";
  plain->time = {2024, 12, 31, 23, 59, 59, 999};
  entries.push_back(std::move(plain));
  std::ostringstream out;
  Vantor::Logger::WriteEntries(out, entries);
  EXPECT_EQ(out.str(),
            "2024-03-05 07:08:09:045 [tid=77][Error][storage.cpp:RequestStorage::Init@:42] "
            "db init error:x \xE4\xB8\xAD\n"
            "2024-12-31 23:59:59:999 [tid=5][Info][/src/no_backslash.cpp:F@:1] m\n");
}

TEST(SdkLogger, WriterAppendsStartsAndEnds) {
  quorvas_test::TempDir dir;
  const fs::path path = dir.path() / "vantor_report.log";
  {
    // A line already in the file must stay first, so the logger has to append rather than
    // truncate.
    std::ofstream(path) << "older line\n";
  }
  {
    Vantor::Logger logger(path);
    logger.Start();
    logger.Enqueue(1, "a\\b.cpp", "Fn", 3, 9, L"hello");
    logger.Stop();
  }
  const std::string text = quorvas_test::ReadFile(path);
  EXPECT_EQ(text.rfind("older line\n", 0), 0u);
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} \[tid=\d+\]\[Info\]\[[^\]]*/log\.cpp:Vantor::Logger::Start@:\d+\] Start\.\.\.\n)")))
      << text;
  EXPECT_NE(text.find("[tid=9][Info][b.cpp:Fn@:3] hello\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(:\d{3} End\.\.\.\n$)"))) << text;
}

TEST(SdkLogger, RollsOverPastEightMiB) {
  quorvas_test::TempDir dir;
  const fs::path path = dir.path() / "vantor_report.log";
  const fs::path backup = dir.path() / "vantor_report.log.bak";
  {
    std::ofstream(backup) << "old backup";
    std::ofstream out(path, std::ios::binary);
    out << std::string(8388608, 'x');  // exactly 8 MiB: not yet rolled over
  }
  Vantor::Logger logger(path);
  logger.Start();
  // The writer's first batch (at least "Start...") pushes the file past 8 MiB: it becomes the
  // backup, replacing the old one.
  for (int i = 0; i < 500 && FileSizeOrZero(backup) <= 8388608; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // This entry is enqueued only after the rollover, so it must land in the new file, not the
  // backup.
  logger.Enqueue(1, "f", "g", 1, 1, L"after the rollover");
  logger.Stop();
  EXPECT_GT(FileSizeOrZero(backup), 8388608u);
  const std::string backup_text = quorvas_test::ReadFile(backup);
  EXPECT_EQ(backup_text.rfind(std::string(8388608, 'x'), 0), 0u);
  EXPECT_NE(backup_text.find("Start..."), std::string::npos);
  // The old backup is replaced, not appended to.
  EXPECT_EQ(backup_text.find("old backup"), std::string::npos);
  const std::string text = quorvas_test::ReadFile(path);
  // The new file starts fresh, because the Start line went with the rolled-over file.
  EXPECT_EQ(text.find("Start..."), std::string::npos);
  EXPECT_NE(text.find("after the rollover"), std::string::npos);
  EXPECT_NE(text.find("End..."), std::string::npos);
}

TEST(SdkLogger, SwitchesAndLogRequest) {
  // The switches are process-wide; resetting them keeps an earlier test's SetLogOff from leaving
  // the log disabled.
  Vantor::ResetLogSwitchesForTesting();
  ASSERT_TRUE(Vantor::IsLogEnabled());
  // By default the log lies beside the executable; this program writes it in its own folder.
  EXPECT_EQ(Vantor::Logger::DefaultPath(), quorvas_test::BinDir() / "vantor_report.log");
  const fs::path path = Vantor::Logger::Instance().path();
  EXPECT_EQ(path.filename(), "vantor_report.log");
  EXPECT_NE(path.parent_path(), quorvas_test::BinDir());
  // The expected line shows report_count=4294967295 although the map holds "9", so the last
  // argument is the one printed; the log_id and event_time fields come out empty.
  utils::LogRequest("Upload", "evt", {{"report_count", "9"}}, 4294967295u);
  std::string text;
  // Polls for up to 200 × 10 ms for the asynchronous writer to reach the file.
  for (int i = 0; i < 200; ++i) {
    text = quorvas_test::ReadFile(path);
    if (text.find("Upload, event_code") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(text.find(":utils::LogRequest@:"), std::string::npos) << text;
  EXPECT_NE(text.find("Upload, event_code=evt, log_id=, event_time=, report_count=4294967295\n"),
            std::string::npos)
      << text;
  Vantor::SetLogOff();
  EXPECT_FALSE(Vantor::IsLogEnabled());
  // This line is dropped while the switch is off; the check at the end of the test proves it.
  VLOG(1) << "never written";
  // A line logged once the switch is back on: the writer keeps the order, so when it is in the
  // file, the line before it would be too.
  Vantor::ResetLogSwitchesForTesting();
  VLOG(1) << "written after the switch";
  ASSERT_TRUE(quorvas_test::WaitFor(
      [&] { return quorvas_test::ReadFile(path).find("written after the switch") != std::string::npos; }));
  EXPECT_EQ(quorvas_test::ReadFile(path).find("never written"), std::string::npos);
}

}  // namespace
