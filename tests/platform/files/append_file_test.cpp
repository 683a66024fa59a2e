// Files a setting names for appending (the events' copy, the fake programs' record file, the window
// kit's trace) in a folder open to every user or in another user's own folder: what another user (nobody) plants at the name is never written
// through, never blocks the run, and is refused with its cause; the real reporter and the real
// quorvas-fake leave the planted target as it was.
#include "platform/files/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/report/reporter.h"
#include "platform/desktop/ui/log.h"
#include "platform/desktop/ui/trace.h"
#include "support/files.h"
#include "support/other_user.h"
#include "support/process_log.h"
#include "support/spawned_process.h"
#include "support/test_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[maybe_unused]] const bool kLogFirst = quorvas_test::StartLogBeforeTests();

enum class Plant { kNothing, kLinkToRootFile, kDanglingLink, kFifo, kTheirFile, kTheirFolder };

const char* PlantName(Plant p) {
  switch (p) {
    case Plant::kNothing: return "nothing";
    case Plant::kLinkToRootFile: return "a link to a root-only file";
    case Plant::kDanglingLink: return "a dangling link";
    case Plant::kFifo: return "a FIFO";
    case Plant::kTheirFile: return "their own file";
    case Plant::kTheirFolder: return "their folder on the way";
  }
  return "?";
}

const Plant kPlants[] = {Plant::kNothing, Plant::kLinkToRootFile, Plant::kDanglingLink,
                         Plant::kFifo,    Plant::kTheirFile,      Plant::kTheirFolder};

class AppendFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // A folder every user may write, as /tmp is: sticky and open to all.
    shared_ = dir_.path() / "shared";
    fs::create_directory(shared_);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
    victim_ = dir_.path() / "root-only";
    std::ofstream(victim_) << "root's";
    ASSERT_EQ(::chmod(victim_.c_str(), 0600), 0);
  }

  // The path a setting names, with `plant` put there by nobody first.
  fs::path Planted(Plant plant, const std::string& name) {
    // Each case has a shared folder of its own, root's and sticky as /tmp is.
    const fs::path folder = shared_ / name;
    fs::create_directory(folder);
    EXPECT_EQ(::chmod(folder.c_str(), 01777), 0);
    fs::path file = folder / "events.jsonl";
    const bool planted = quorvas_test::AsNobody([&] {
      switch (plant) {
        case Plant::kNothing: return true;
        case Plant::kLinkToRootFile: return ::symlink(victim_.c_str(), file.c_str()) == 0;
        case Plant::kDanglingLink: return ::symlink((folder / "later").c_str(), file.c_str()) == 0;
        case Plant::kFifo: return ::mkfifo(file.c_str(), 0666) == 0;
        case Plant::kTheirFile: {
          const int f = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
          if (f < 0) return false;
          ::fchmod(f, 0666);
          ::close(f);
          return true;
        }
        case Plant::kTheirFolder: return ::mkdir((folder / "sub").c_str(), 0777) == 0 &&
                                         ::chmod((folder / "sub").c_str(), 0777) == 0;
      }
      return false;
    });
    EXPECT_TRUE(planted) << PlantName(plant);
    if (plant == Plant::kTheirFolder) file = folder / "sub" / "events.jsonl";
    return file;
  }

  // Nothing was written through the name: the root-only file and the link's target are as they
  // were, and a planted file of theirs holds nothing of ours.
  void ExpectNothingWrittenThrough(Plant plant, const fs::path& file) {
    EXPECT_EQ(quorvas_test::ReadFile(victim_), "root's");
    EXPECT_FALSE(fs::exists(file.parent_path() / "later"));
    struct stat st {};
    if (plant == Plant::kTheirFile && ::lstat(file.c_str(), &st) == 0) {
      EXPECT_EQ(st.st_size, 0);
    }
    // Nothing of ours is made in a folder of theirs.
    if (plant == Plant::kTheirFolder) {
      EXPECT_NE(::lstat(file.c_str(), &st), 0) << file;
    }
  }

  quorvas_test::TempRoot root_;
  quorvas_test::TempDir dir_;
  fs::path shared_;
  fs::path victim_;
};

TEST_F(AppendFileTest, OnlyAPlainFileOfOursIsOpenedAndNothingBlocks) {
  int n = 0;
  for (const Plant plant : kPlants) {
    SCOPED_TRACE(PlantName(plant));
    const fs::path file = Planted(plant, "open-" + std::to_string(n++));
    platform::SafePlace place = platform::OpenAppendFile(file, 0600);
    if (plant == Plant::kNothing) {
      ASSERT_TRUE(place.ok()) << place.cause;
      ASSERT_EQ(::write(place.fd.get(), "one\n", 4), 4);
      place = platform::OpenAppendFile(file, 0600);
      ASSERT_TRUE(place.ok()) << place.cause;
      ASSERT_EQ(::write(place.fd.get(), "two\n", 4), 4);
      EXPECT_EQ(quorvas_test::ReadFile(file), "one\ntwo\n");
      EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
      continue;
    }
    EXPECT_FALSE(place.ok());
    EXPECT_NE(place.cause.find(file.parent_path().string()), std::string::npos) << place.cause;
    ExpectNothingWrittenThrough(plant, file);
  }
}

// The events' copy of the real reporter, named by its environment override as a setting would.
// A refusal is told once per process, with its cause: the first refused name's.
TEST_F(AppendFileTest, TheEventsCopyIsNeverWrittenThroughAPlantedName) {
  int n = 0;
  quorvas_test::LogWatch log;
  std::string first_refused;
  for (const Plant plant : kPlants) {
    SCOPED_TRACE(PlantName(plant));
    const fs::path file = Planted(plant, "report-" + std::to_string(n++));
    ::setenv("QUORVAS_REPORT_LOG", file.c_str(), 1);
    {
      quorvas_report::Reporter reporter(quorvas_report::Reporter::ClientOps{});
      reporter.Report("an_event", {{"p", "1"}});
    }
    ::unsetenv("QUORVAS_REPORT_LOG");
    if (plant == Plant::kNothing) {
      EXPECT_NE(quorvas_test::ReadFile(file).find("\"an_event\""), std::string::npos);
    } else {
      if (first_refused.empty()) first_refused = file.string();
      ExpectNothingWrittenThrough(plant, file);
    }
  }
  const std::string kRefused = "the events' copy is not written: ";
  ASSERT_EQ(log.CountPrefix(kRefused), 1) << log.Text();
  for (const std::string& message : log.Messages()) {
    if (message.rfind(kRefused, 0) == 0) {
      EXPECT_EQ(message.rfind(kRefused + first_refused + ": ", 0), 0u) << message;
    }
  }
}

// The record file of the real quorvas-fake: refused with a line on stderr, the program goes on.
TEST_F(AppendFileTest, TheFakeProgramsRecordFileIsNeverWrittenThroughAPlantedName) {
  const fs::path fake = quorvas_test::BinDir() / "quorvas-fake";
  if (!fs::exists(fake)) GTEST_SKIP() << "quorvas-fake not built";
  int n = 0;
  for (const Plant plant : kPlants) {
    SCOPED_TRACE(PlantName(plant));
    const fs::path file = Planted(plant, "fake-" + std::to_string(n++));
    ::setenv("QUORVAS_FAKE_LOG", file.c_str(), 1);
    const fs::path out = dir_.path() / ("fake-" + std::to_string(n) + ".out");
    quorvas_test::SpawnedProcess run({fake.string(), "--one"}, out);
    ::unsetenv("QUORVAS_FAKE_LOG");
    ASSERT_TRUE(run.started());
    const std::optional<int> code = run.Wait(20s);
    ASSERT_TRUE(code) << "the fake program did not end";
    EXPECT_EQ(*code, 0);
    const std::string err = quorvas_test::ReadFile(out.string() + ".err");
    if (plant == Plant::kNothing) {
      EXPECT_NE(quorvas_test::ReadFile(file).find("\"--one\""), std::string::npos);
      EXPECT_EQ(err, "");
    } else {
      ExpectNothingWrittenThrough(plant, file);
      EXPECT_EQ(err.rfind("quorvas-fake: record file refused: ", 0), 0u) << err;
    }
  }
}

// The window kit's trace, named by its environment override as the setting would: a link or a
// FIFO that nobody put at the name, in a sticky folder open to all and in nobody's own folder, is
// never written through and never blocks the tracing thread; the refusal is one line in the kit's
// log, however many lines are traced.
TEST_F(AppendFileTest, TheWindowTraceIsNeverWrittenThroughAPlantedName) {
  std::vector<std::string> said;
  std::mutex said_lock;
  const ui::LogHook previous = ui::SetLogHook([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(said_lock);
    said.emplace_back(line);
  });
  // nobody's own folder: theirs, open to them alone.
  const fs::path theirs = dir_.path() / "nobody-home";
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), quorvas_test::kNobody, quorvas_test::kNobody), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);
  int n = 0;
  for (const bool in_their_folder : {false, true}) {
    for (const Plant plant : {Plant::kNothing, Plant::kLinkToRootFile, Plant::kDanglingLink, Plant::kFifo}) {
      SCOPED_TRACE(std::string(PlantName(plant)) + (in_their_folder ? ", in nobody's folder" : ", in a sticky folder"));
      fs::path file;
      if (in_their_folder) {
        file = theirs / ("trace-" + std::to_string(n++) + ".jsonl");
        const bool planted = quorvas_test::AsNobody([&] {
          switch (plant) {
            case Plant::kLinkToRootFile: return ::symlink(victim_.c_str(), file.c_str()) == 0;
            case Plant::kDanglingLink: return ::symlink((theirs / "later").c_str(), file.c_str()) == 0;
            case Plant::kFifo: return ::mkfifo(file.c_str(), 0666) == 0;
            default: return true;
          }
        });
        ASSERT_TRUE(planted);
      } else {
        file = Planted(plant, "trace-" + std::to_string(n++));
      }
      {
        std::lock_guard<std::mutex> lock(said_lock);
        said.clear();
      }
      ::setenv("QUORVAS_UI_TRACE", file.c_str(), 1);
      // Traced on a thread of its own: a FIFO's reader is supplied after a bound, so that a
      // blocked open ends and fails the test rather than hanging it.
      std::future<void> traced = std::async(std::launch::async, [] {
        ui::detail::Trace({{"event", "click"}, {"control", "one"}});
        ui::detail::Trace({{"event", "click"}, {"control", "two"}});
      });
      if (traced.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "the trace blocked at the name";
        const int reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK);
        traced.wait();
        if (reader >= 0) ::close(reader);
      }
      ::unsetenv("QUORVAS_UI_TRACE");
      std::lock_guard<std::mutex> lock(said_lock);
      if (plant == Plant::kNothing && !in_their_folder) {
        const std::string text = quorvas_test::ReadFile(file);
        EXPECT_NE(text.find("\"one\""), std::string::npos) << text;
        EXPECT_NE(text.find("\"two\""), std::string::npos) << text;
        EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_TRUE(said.empty());
        continue;
      }
      EXPECT_EQ(quorvas_test::ReadFile(victim_), "root's");
      EXPECT_FALSE(fs::exists(file.parent_path() / "later"));
      EXPECT_EQ(said.size(), 1u);
      if (!said.empty()) {
        EXPECT_NE(said[0].find("trace file is not written: " + file.parent_path().string()), std::string::npos)
            << said[0];
      }
    }
  }
  ui::SetLogHook(previous);
}

}  // namespace
