// The multi-slice downloader kit against a real HTTP server on 127.0.0.1.
#include "platform/net/teemo/teemo.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/files/root.h"
#include "platform/net/teemo/control.h"
#include "platform/net/teemo/resume_index.h"
#include "platform/net/teemo/writer.h"
#include "support/backend_process.h"
#include "support/child_run.h"
#include "support/files.h"
#include "support/other_user.h"
#include "support/range_server.h"
#include "support/sanitizer.h"
#include "support/test_root.h"
#include "support/wait_for.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvas_test::RangeServer;
using teemo::Result;
using teemo::Teemo;
using teemo::TransferState;

constexpr int64_t kMiB = 1 << 20;

fs::path Part(const fs::path& target) { return fs::path(target.string() + ".part"); }
fs::path Index(const fs::path& target) { return fs::path(target.string() + ".part.idx"); }

// Everything one transfer reported, with the order rule checked: nothing after the result.
class Recorder {
 public:
  teemo::ResultCallback OnResult() {
    return [this](Result r) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++results_;
      result_ = r;
      cv_.notify_all();
    };
  }
  teemo::ProgressCallback OnProgress(std::function<void(int64_t, int64_t)> extra = {}) {
    return [this, extra](int64_t total, int64_t done) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (results_ > 0) ++after_result_;
        progress_.emplace_back(total, done);
        cv_.notify_all();
      }
      if (extra) extra(total, done);
    };
  }
  teemo::SpeedCallback OnSpeed(std::function<void(int64_t)> extra = {}) {
    return [this, extra](int64_t speed) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (results_ > 0) ++after_result_;
        speeds_.push_back(speed);
        cv_.notify_all();
      }
      if (extra) extra(speed);
    };
  }
  // Waits until a progress report shows at least `bytes`.
  bool WaitDownloaded(int64_t bytes, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      return results_ > 0 || (!progress_.empty() && progress_.back().second >= bytes);
    }) && results_ == 0;
  }
  bool WaitSpeeds(size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return speeds_.size() >= count || results_ > 0; }) &&
           results_ == 0;
  }
  std::vector<std::pair<int64_t, int64_t>> Progress() {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_;
  }
  size_t SpeedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return speeds_.size();
  }
  int Results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }
  int AfterResult() {
    std::lock_guard<std::mutex> lock(mutex_);
    return after_result_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int results_ = 0;
  int after_result_ = 0;
  Result result_ = teemo::kUnknownError;
  std::vector<std::pair<int64_t, int64_t>> progress_;
  std::vector<int64_t> speeds_;
};

class TeemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  }

  std::shared_future<Result> Start(Teemo& kit, Recorder& rec, const std::string& path,
                                   const fs::path& target) {
    return kit.start(server_.Url(path), target.string(), teemo::kSizeNotDeclared, rec.OnResult(),
                     rec.OnProgress(),
                     rec.OnSpeed());
  }

  // Runs one transfer to its end and checks the callback rules that hold for every transfer.
  Result Download(Teemo& kit, const std::string& path, const fs::path& target) {
    Recorder rec;
    auto future = Start(kit, rec, path, target);
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    Result r = future.get();
    EXPECT_EQ(rec.Results(), 1);
    EXPECT_EQ(rec.AfterResult(), 0);
    EXPECT_EQ(kit.state(), TransferState::kIdle);
    return r;
  }

  int64_t BytesInLog(int64_t min_first = 0) {
    int64_t sum = 0;
    for (const auto& e : server_.Log()) {
      if (e.first >= min_first) sum += e.sent;
    }
    return sum;
  }

  quorvas_test::TempRoot root_;
  quorvas_test::TempDir dir_;
  RangeServer server_;
};

// -- Whole transfers --------------------------------------------------------------------------

TEST_F(TeemoTest, FileArrivesByteIdenticalInOneFourAndEightSlices) {
  auto data = RangeServer::MakeData(16 * kMiB + 12345, 7);
  server_.Serve("/big.7z", data, "\"v1\"");
  for (int threads : {1, 4, 8}) {
    SCOPED_TRACE(threads);
    server_.ClearLog();
    Teemo kit;
    ASSERT_EQ(kit.setThreadNum(threads), teemo::kSuccess);
    fs::path target = dir_.path() / fmt::format("big-{}.7z", threads);
    Recorder rec;
    auto future = Start(kit, rec, "/big.7z", target);
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get(), teemo::kSuccess);
    EXPECT_EQ(rec.AfterResult(), 0);
    EXPECT_TRUE(quorvas_test::ReadFile(target) == *data);
    EXPECT_FALSE(fs::exists(Part(target)));
    EXPECT_FALSE(fs::exists(Index(target)));

    // Progress only grows and ends at the whole size.
    auto progress = rec.Progress();
    ASSERT_FALSE(progress.empty());
    const int64_t size = static_cast<int64_t>(data->size());
    EXPECT_EQ(progress.back(), std::make_pair(size, size));
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].second, progress[i - 1].second);

    // Each byte was sent once (plus the one-byte probe); more slices mean more ranged requests.
    auto log = server_.Log();
    EXPECT_EQ(server_.BytesSent(), static_cast<int64_t>(data->size()) + 1);
    for (const auto& e : log) EXPECT_EQ(e.status, 206);
    if (threads == 1) {
      EXPECT_EQ(log.size(), 2u);
    } else {
      EXPECT_GT(log.size(), static_cast<size_t>(threads));
    }
  }
}

TEST_F(TeemoTest, WindowsPathTargetLandsOnTheEmulatedDrive) {
  auto data = RangeServer::MakeData(3 * kMiB, 1);
  server_.Serve("/a.7z", data);
  Teemo kit;
  Recorder rec;
  auto future = kit.start(server_.Url("/a.7z"), std::wstring(L"C:\\Downloads\\Quorvas\\a.7z"), teemo::kSizeNotDeclared,
                          rec.OnResult(), rec.OnProgress(), rec.OnSpeed());
  EXPECT_EQ(future.get(), teemo::kSuccess);
  EXPECT_TRUE(quorvas_test::ReadFile(root_.path() / "drives/C/Downloads/Quorvas/a.7z") == *data);

  // The UTF-8 form of the same text (what the engine hands over) maps the same way.
  fs::path again = root_.path() / "drives/C/Downloads/b.7z";
  EXPECT_EQ(kit.start(server_.Url("/a.7z"), std::string("C:\\Downloads\\b.7z"), teemo::kSizeNotDeclared, {}).get(),
            teemo::kSuccess);
  EXPECT_TRUE(quorvas_test::ReadFile(again) == *data);
}

TEST_F(TeemoTest, EmptyFileGivesEmptyTarget) {
  server_.Serve("/empty", std::make_shared<std::string>());
  Teemo kit;
  fs::path target = dir_.path() / "empty";
  EXPECT_EQ(Download(kit, "/empty", target), teemo::kSuccess);
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(TeemoTest, ServerWithoutRangesGivesOneStream) {
  auto data = RangeServer::MakeData(9 * kMiB + 3, 2);
  server_.Serve("/f.7z", data, "\"x\"");
  fs::path target = dir_.path() / "f.7z";
  // A stale index from an earlier ranged attempt must not survive.
  {
    std::ofstream(Index(target)) << R"({"version":1})";
  }
  server_.SetRangesEnabled(false);
  Teemo kit;
  kit.setThreadNum(8);
  EXPECT_EQ(Download(kit, "/f.7z", target), teemo::kSuccess);
  EXPECT_TRUE(quorvas_test::ReadFile(target) == *data);
  auto log = server_.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[0].sent, static_cast<int64_t>(data->size()));
  EXPECT_FALSE(fs::exists(Index(target)));
  EXPECT_FALSE(fs::exists(Part(target)));
}

TEST_F(TeemoTest, HttpsSlicesTrustTheSystemCertificatesAndTheCaSettingOnly) {
  quorvas_test::BackendProcess backend;  // HTTPS with a test CA named by the CA setting
  ASSERT_TRUE(backend.ok());
  const auto data = RangeServer::MakeData(3 * kMiB + 5, 16);
  backend.WriteFile("t.7z", *data);
  Teemo kit;
  kit.setThreadNum(4);
  const fs::path target = dir_.path() / "t.7z";
  EXPECT_EQ(kit.start(backend.Url("/t.7z"), target.string(), teemo::kSizeNotDeclared, {}).get(), teemo::kSuccess);
  EXPECT_TRUE(quorvas_test::ReadFile(target) == *data);

  // Without the setting the server's certificate is unknown to every connection.
  platform::SetSetting("/ca_bundle", nullptr);
  const fs::path refused = dir_.path() / "u.7z";
  EXPECT_EQ(kit.start(backend.Url("/t.7z"), refused.string(), teemo::kSizeNotDeclared, {}).get(), teemo::kTlsError);
  EXPECT_FALSE(fs::exists(refused));
}

// -- Failures ---------------------------------------------------------------------------------

TEST_F(TeemoTest, FailuresHaveTheirOwnResults) {
  server_.Serve("/ok", RangeServer::MakeData(1000, 3));
  int closed_port = 0;
  {
    RangeServer gone;
    closed_port = gone.port();
  }
  struct Case {
    const char* name;
    int status;
    std::string url;
    Result want;
  };
  const std::vector<Case> cases = {
      {"http 500", 500, server_.Url("/ok"), teemo::kHttpError},
      {"http 404", 0, server_.Url("/missing"), teemo::kHttpError},
      {"refused", 0, fmt::format("http://127.0.0.1:{}/ok", closed_port), teemo::kNetworkError},
      {"not http", 0, "ftp://127.0.0.1/ok", teemo::kInvalidUrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetStatus(c.status);
    Teemo kit;
    Recorder rec;
    fs::path target = dir_.path() / "out";
    auto r = kit.start(c.url, target.string(), teemo::kSizeNotDeclared, rec.OnResult(), rec.OnProgress(), rec.OnSpeed()).get();
    EXPECT_EQ(r, c.want);
    EXPECT_NE(r, teemo::kStopped);
    EXPECT_NE(r, teemo::kSuccess);
    EXPECT_EQ(rec.Results(), 1);
    EXPECT_FALSE(fs::exists(target));
  }
}

// What ended a transfer, in words for its owner's log: the same failure gives the same text on
// every try, and a success clears it.
TEST_F(TeemoTest, AFailedTransferTellsItsCauseInWords) {
  server_.Serve("/ok", RangeServer::MakeData(1000, 3));
  server_.Serve("/big", RangeServer::MakeData(200000, 4));
  int closed_port = 0;
  {
    RangeServer gone;
    closed_port = gone.port();
  }
  struct Case {
    const char* name;
    int status;
    std::string url;
    int64_t declared;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"http 404", 0, server_.Url("/missing"), teemo::kSizeNotDeclared, "http status 404"},
      {"http 503", 503, server_.Url("/ok"), teemo::kSizeNotDeclared, "http status 503"},
      {"refused", 0, fmt::format("http://127.0.0.1:{}/ok", closed_port), teemo::kSizeNotDeclared,
       "Couldn't connect to server"},
      {"too large", 0, server_.Url("/big"), 10, "the server announces 200000 bytes, more than the declared 10"},
      {"not http", 0, "ftp://127.0.0.1/ok", teemo::kSizeNotDeclared, "invalid url"},
      {"success", 0, server_.Url("/ok"), teemo::kSizeNotDeclared, ""},
  };
  Teemo kit;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetStatus(c.status);
    for (int attempt = 0; attempt < 2; ++attempt) {
      Recorder rec;
      const fs::path target = dir_.path() / "out";
      kit.start(c.url, target.string(), c.declared, rec.OnResult(), rec.OnProgress(), rec.OnSpeed()).wait();
      EXPECT_EQ(kit.lastFailure(), c.cause);
      std::error_code ec;
      fs::remove(target, ec);
    }
  }
  server_.SetStatus(0);
}

TEST_F(TeemoTest, PartIsRenamedOnlyWhenCompleteAndRenameFailureIsAFileError) {
  auto data = RangeServer::MakeData(8 * kMiB, 4);
  server_.Serve("/p.7z", data);
  server_.SetRateLimit(4 * kMiB);
  fs::path target = dir_.path() / "p.7z";
  Teemo kit;
  kit.setThreadNum(2);
  Recorder rec;
  auto future = Start(kit, rec, "/p.7z", target);
  ASSERT_TRUE(rec.WaitDownloaded(kMiB));
  // Mid-way: only the .part (already of the full size) and its index exist.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(fs::file_size(Part(target)), data->size());
  EXPECT_TRUE(fs::exists(Index(target)));
  server_.SetRateLimit(0);
  EXPECT_EQ(future.get(), teemo::kSuccess);
  EXPECT_TRUE(quorvas_test::ReadFile(target) == *data);
  EXPECT_FALSE(fs::exists(Part(target)));

  // A folder in the target's place: the data arrives, the rename fails, the target stays a folder.
  fs::path blocked = dir_.path() / "blocked.7z";
  fs::create_directories(blocked / "inside");
  EXPECT_EQ(Download(kit, "/p.7z", blocked), teemo::kFileError);
  EXPECT_TRUE(fs::is_directory(blocked));
}

// -- Resume -----------------------------------------------------------------------------------

// Runs in a child process started by the kill test; skipped in a normal run.
TEST(TeemoChild, Download) {
  const char* url = std::getenv("TEEMO_CHILD_URL");
  const char* target = std::getenv("TEEMO_CHILD_TARGET");
  if (!url || !target) GTEST_SKIP() << "helper for the kill test";
  if (const char* limit = std::getenv("TEEMO_CHILD_FSIZE")) {
    // What the installer does at boot: a write past the limit fails with EFBIG.
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl {};
    rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(std::atoll(limit));
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) std::_Exit(3);
  }
  if (const char* margin = std::getenv("TEEMO_CHILD_AS_MARGIN")) {
    // Address space for this much more than the process holds now: what a run under a tight
    // `ulimit -v` meets when the transfer sets itself up.
    long long vm_kb = -1;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) == 0) vm_kb = std::atoll(line.c_str() + 7);
    }
    if (vm_kb <= 0) std::_Exit(3);
    struct rlimit rl {};
    rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(vm_kb * 1024 + std::atoll(margin));
    if (setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(3);
  }
  Teemo kit;
  kit.setThreadNum(std::atoi(std::getenv("TEEMO_CHILD_THREADS")));
  Result r = kit.start(url, std::string(target), teemo::kSizeNotDeclared, {}).get();
  if (const char* out = std::getenv("TEEMO_CHILD_RESULT")) {
    std::ofstream(out) << static_cast<int>(r) << ' ' << kit.lastFileError();
  }
  std::_Exit(0);
}

pid_t SpawnChild(const std::string& url, const fs::path& target, int threads,
                 const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  env_text.push_back("TEEMO_CHILD_URL=" + url);
  env_text.push_back("TEEMO_CHILD_TARGET=" + target.string());
  env_text.push_back("TEEMO_CHILD_THREADS=" + std::to_string(threads));
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=TeemoChild.Download";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0) dup2(devnull, 1);
    execve(self.c_str(), argv, envp.data());
    _exit(127);
  }
  return pid;
}

TEST_F(TeemoTest, KilledDownloadResumesFromItsIndex) {
  const int threads = 4;
  auto data = RangeServer::MakeData(32 * kMiB, 5);
  server_.Serve("/k.7z", data, "\"k1\"");
  server_.SetRateLimit(8 * kMiB);
  fs::path target = dir_.path() / "k.7z";

  pid_t child = SpawnChild(server_.Url("/k.7z"), target, threads);
  ASSERT_GT(child, 0);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (server_.BytesSent() < static_cast<int64_t>(data->size()) * 2 / 5 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::this_thread::sleep_for(100ms);  // let the server see the closed connections
  const int64_t first_run = server_.BytesSent();
  ASSERT_LT(first_run, static_cast<int64_t>(data->size()));
  ASSERT_FALSE(fs::exists(target));

  auto index = nlohmann::json::parse(quorvas_test::ReadFile(Index(target)));
  const std::string part = quorvas_test::ReadFile(Part(target));
  ASSERT_EQ(part.size(), data->size());
  int64_t largest_slice = 0, saved = 0;
  for (const auto& s : index["slices"]) {
    const int64_t begin = s[0].get<int64_t>(), done = s[2].get<int64_t>();
    largest_slice = std::max<int64_t>(largest_slice, s[1].get<int64_t>() - begin);
    saved += done;
    // No byte is recorded before it is written.
    EXPECT_TRUE(part.compare(static_cast<size_t>(begin), static_cast<size_t>(done), *data,
                             static_cast<size_t>(begin), static_cast<size_t>(done)) == 0)
        << "slice at " << begin;
  }
  EXPECT_GT(saved, 0);

  server_.ClearLog();
  server_.SetRateLimit(0);
  Teemo kit;
  kit.setThreadNum(threads);
  EXPECT_EQ(Download(kit, "/k.7z", target), teemo::kSuccess);
  EXPECT_TRUE(quorvas_test::ReadFile(target) == *data);

  auto log = server_.Log();
  bool past_zero = std::any_of(log.begin(), log.end(), [](const auto& e) { return e.first > 0; });
  EXPECT_TRUE(past_zero);
  // Bytes fetched twice: at most one slice per connection (the 1-byte probes aside).
  const int64_t twice = first_run + server_.BytesSent() - static_cast<int64_t>(data->size()) - 2;
  EXPECT_LE(twice, threads * largest_slice) << "first run " << first_run;
  EXPECT_LT(server_.BytesSent(), static_cast<int64_t>(data->size()));
}

TEST_F(TeemoTest, ChangedSizeOrValidatorDiscardsTheIndex) {
  struct Case {
    const char* name;
    int64_t size;
    std::string etag, last_modified;
    bool resumes;
  };
  const std::string lm = "Wed, 01 May 2024 10:00:00 GMT";
  const std::vector<Case> cases = {
      {"unchanged", 12 * kMiB, "\"e1\"", lm, true},
      {"size", 12 * kMiB + 1, "\"e1\"", lm, false},
      {"etag", 12 * kMiB, "\"e2\"", lm, false},
      {"last-modified", 12 * kMiB, "\"e1\"", "Thu, 02 May 2024 10:00:00 GMT", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = RangeServer::MakeData(12 * kMiB, 10);
    std::string path = fmt::format("/c{}.7z", n++);
    server_.Serve(path, before, "\"e1\"", lm);
    server_.SetRateLimit(4 * kMiB);
    fs::path target = dir_.path() / (path.substr(1));
    Teemo kit;
    kit.setThreadNum(2);
    Recorder rec;
    auto future = Start(kit, rec, path, target);
    ASSERT_TRUE(rec.WaitDownloaded(3 * kMiB));
    kit.stop();
    ASSERT_EQ(future.get(), teemo::kStopped);
    ASSERT_TRUE(fs::exists(Index(target)));

    auto after = c.size == 12 * kMiB && c.resumes ? before : RangeServer::MakeData(c.size, 11);
    server_.Serve(path, after, c.etag, c.last_modified);
    server_.SetRateLimit(0);
    server_.ClearLog();
    EXPECT_EQ(Download(kit, path, target), teemo::kSuccess);
    EXPECT_TRUE(quorvas_test::ReadFile(target) == *after);
    if (c.resumes) {
      EXPECT_LT(server_.BytesSent(), c.size);
    } else {
      EXPECT_EQ(server_.BytesSent(), c.size + 1);  // every byte again, plus the probe
    }
  }
}

TEST_F(TeemoTest, BadIndexIsDiscardedAndTheTransferStartsClean) {
  const int64_t size = 4 * kMiB;
  auto data = RangeServer::MakeData(static_cast<size_t>(size), 14);
  const std::string etag = "\"i1\"";
  server_.Serve("/i.7z", data, etag);
  const std::string url = server_.Url("/i.7z");
  // The index a kit with 2 connections writes, with the first slice half done.
  auto index_with = [&](const std::string& version, const std::string& total,
                        const std::string& slices) {
    return fmt::format(R"({{"version":{},"url":"{}","total":{},"etag":"{}","last_modified":"","slices":{}}})",
                       version, url, total, "\\\"i1\\\"", slices);
  };
  const std::string good_slices = "[[0,2097152,1048576],[2097152,4194304,0]]";
  struct Case {
    const char* name;
    std::string index;
    bool resumes;
  };
  const std::vector<Case> cases = {
      {"valid", index_with("1", "4194304", good_slices), true},
      {"version huge", index_with("4e77", "4194304", good_slices), false},
      {"version fraction", index_with("1.5", "4194304", good_slices), false},
      {"version text", index_with("\"1\"", "4194304", good_slices), false},
      {"total huge", index_with("1", "4e77", good_slices), false},
      {"slice end huge", index_with("1", "4194304", "[[0,1e30,0],[2097152,4194304,0]]"), false},
      {"done huge", index_with("1", "4194304", "[[0,2097152,1e30],[2097152,4194304,0]]"), false},
      {"done past slice", index_with("1", "4194304", "[[0,2097152,2097153],[2097152,4194304,0]]"), false},
      {"negative begin", index_with("1", "4194304", "[[-1,2097152,0],[2097152,4194304,0]]"), false},
      {"gap", index_with("1", "4194304", "[[0,2097150,0],[2097152,4194304,0]]"), false},
      {"short cover", index_with("1", "4194304", "[[0,2097152,0]]"), false},
      {"no slices", index_with("1", "4194304", "[]"), false},
      {"deep", index_with("1", "4194304", std::string(200, '[') + std::string(200, ']')), false},
      {"not json", "{\"version\":1,", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path target = dir_.path() / fmt::format("i{}.7z", n++);
    // A part of the full size whose first MiB is right and the rest garbage.
    std::string part(static_cast<size_t>(size), 'x');
    part.replace(0, static_cast<size_t>(kMiB), *data, 0, static_cast<size_t>(kMiB));
    std::ofstream(Part(target), std::ios::binary) << part;
    std::ofstream(Index(target)) << c.index;
    server_.ClearLog();
    Teemo kit;
    kit.setThreadNum(2);
    EXPECT_EQ(Download(kit, "/i.7z", target), teemo::kSuccess);
    EXPECT_TRUE(quorvas_test::ReadFile(target) == *data);
    if (c.resumes) {
      EXPECT_EQ(server_.BytesSent(), size - kMiB + 1);
    } else {
      EXPECT_EQ(server_.BytesSent(), size + 1);  // every byte again, plus the probe
    }
  }
}

// -- Local write failures ---------------------------------------------------------------------

TEST_F(TeemoTest, DiskRefusalsEndTheTransferAtOnceWithTheirCause) {
  auto data = RangeServer::MakeData(4 * kMiB, 15);
  server_.Serve("/w.7z", data, "\"w\"");
  struct Case {
    const char* name;
    bool ranges;
    int64_t file_size_limit;  // in a child process; 0: none
    size_t name_length;
    int want_errno;
    bool fetches;
  };
  const std::vector<Case> cases = {
      {"file-size limit, slices", true, kMiB, 8, EFBIG, true},
      {"file-size limit, one stream", false, kMiB, 8, EFBIG, true},
      {"name too long for the folder", true, 0, 256, ENAMETOOLONG, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetRangesEnabled(c.ranges);
    server_.ClearLog();
    const fs::path target = dir_.path() / (std::string(c.name_length - 3, 'n') + ".7z");
    int result = -1, error = -1;
    if (c.file_size_limit > 0) {
      const fs::path out = dir_.path() / "child-result";
      pid_t child = SpawnChild(server_.Url("/w.7z"), target, 4,
                               {"TEEMO_CHILD_FSIZE=" + std::to_string(c.file_size_limit),
                                "TEEMO_CHILD_RESULT=" + out.string()});
      ASSERT_GT(child, 0);
      int status = 0;
      waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
      std::ifstream(out) >> result >> error;
    } else {
      Teemo kit;
      kit.setThreadNum(4);
      result = Download(kit, "/w.7z", target);
      error = kit.lastFileError();
    }
    EXPECT_EQ(result, teemo::kLocalWriteError);
    EXPECT_EQ(error, c.want_errno);
    std::error_code ec;
    EXPECT_FALSE(fs::exists(target, ec));
    EXPECT_EQ(!server_.Log().empty(), c.fetches);
    // Never more than one attempt: what is on the disk cannot take the file.
    EXPECT_LE(server_.BytesSent(), static_cast<int64_t>(data->size()) + 1);
  }
  server_.SetRangesEnabled(true);
}

// A transfer that cannot get the address space it needs (threads, handles, buffers) ends with
// kInitFailed at once, in a child process under a tight address-space limit. With more room it
// succeeds; it never ends any other way and never leaves a target behind.
TEST_F(TeemoTest, TransferThatCannotSetItselfUpEndsWithInitFailed) {
  if (quorvas_test::kUnderSanitizer) GTEST_SKIP() << "a sanitizer reserves more address space than any limit set here";
  auto data = RangeServer::MakeData(32 * kMiB, 23);
  server_.Serve("/m.7z", data, "\"m\"");
  int init_failed = 0;
  for (int64_t margin_mib : {4, 16, 32, 48, 64, 96, 128, 192}) {
    SCOPED_TRACE(margin_mib);
    const fs::path out = dir_.path() / "child-result";
    const fs::path target = dir_.path() / "m.7z";
    pid_t child = SpawnChild(server_.Url("/m.7z"), target, 16,
                             {"TEEMO_CHILD_AS_MARGIN=" + std::to_string(margin_mib * kMiB),
                              "TEEMO_CHILD_RESULT=" + out.string()});
    ASSERT_GT(child, 0);
    int status = 0;
    // A hang guard, not a speed claim.
    ASSERT_TRUE(quorvas_test::WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, 60s))
        << "the child did not end";
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    int result = -1, error = -1;
    std::ifstream(out) >> result >> error;
    fs::remove(out);
    if (result == teemo::kSuccess) {
      EXPECT_TRUE(quorvas_test::ReadFile(target) == *data);
    } else {
      EXPECT_EQ(result, teemo::kInitFailed);
      EXPECT_FALSE(fs::exists(target));
      ++init_failed;
    }
    std::error_code ec;
    for (const fs::path& p : {target, Part(target), Index(target)}) fs::remove(p, ec);
  }
  EXPECT_GT(init_failed, 0) << "no limit was tight enough to matter";
}

// -- The declared size ------------------------------------------------------------------------

TEST_F(TeemoTest, TransferStopsPastTheDeclaredSizeAndLeavesNothing) {
  auto data = RangeServer::MakeData(4 * kMiB, 21);
  server_.Serve("/d.7z", data, "\"d\"");
  const auto size = static_cast<int64_t>(data->size());
  struct Case {
    const char* name;
    bool endless;
    bool ranges;
    int64_t declared;
    Result want;
  };
  const std::vector<Case> cases = {
      {"endless answer without a length", true, false, kMiB, teemo::kLargerThanDeclared},
      {"endless answer, ranges ignored", true, true, kMiB, teemo::kLargerThanDeclared},
      {"slices, announced size above the declared", false, true, kMiB, teemo::kLargerThanDeclared},
      {"one stream, length above the declared", false, false, kMiB, teemo::kLargerThanDeclared},
      {"slices, declared exactly", false, true, size, teemo::kSuccess},
      {"one stream, declared a little short (within the slack)", false, false, size - 1000,
       teemo::kSuccess},
      {"not declared", false, true, teemo::kSizeNotDeclared, teemo::kSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetEndless(c.endless);
    server_.SetRangesEnabled(c.ranges);
    server_.ClearLog();
    const fs::path target = dir_.path() / "d.7z";
    Teemo kit;
    kit.setThreadNum(4);
    Recorder rec;
    auto future = kit.start(server_.Url("/d.7z"), target.string(), c.declared, rec.OnResult(),
                            rec.OnProgress(), rec.OnSpeed());
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);  // hang guard
    EXPECT_EQ(future.get(), c.want);
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(dir_.path())) left.push_back(e.path());
    if (c.want == teemo::kSuccess) {
      EXPECT_TRUE(quorvas_test::ReadFile(target) == *data);
      EXPECT_EQ(left, std::vector<fs::path>{target});
    } else {
      // What was written is gone, and the server was not drained: a few MiB in flight at most.
      EXPECT_TRUE(left.empty()) << left.front();
      EXPECT_LT(server_.BytesSent(), 64 * kMiB);
    }
    std::error_code ec;
    fs::remove(target, ec);
  }
  server_.SetEndless(false);
  server_.SetRangesEnabled(true);
}

// -- Names ------------------------------------------------------------------------------------

TEST_F(TeemoTest, EveryNameTheFolderTakesIsDownloadableAndResumes) {
  auto data = RangeServer::MakeData(8 * kMiB, 22);
  server_.Serve("/n.7z", data, "\"n\"");
  const long name_max = pathconf(dir_.path().c_str(), _PC_NAME_MAX);
  ASSERT_GE(name_max, 255);
  std::string two_byte;
  while (two_byte.size() + 2 + 3 <= 255) two_byte += "\xc3\xa9";  // é
  struct Case {
    const char* name;
    std::string file;
    bool plain_side_names;  // "<file>.part" and "<file>.part.idx", as stored by earlier runs
  };
  const std::vector<Case> cases = {
      {"ordinary name", "n.7z", true},
      {"longest name with plain side names", std::string(239, 'a') + ".7z", true},
      {"one byte longer", std::string(240, 'b') + ".7z", false},
      {"252-character component name", std::string(252, 'c') + ".7z", false},
      {"two-byte characters up to the limit", two_byte + ".7z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_.path() / c.file;
    ASSERT_LE(c.file.size(), 255u);
    // Half-way, then stopped: the side files hold what came.
    server_.SetRateLimit(2 * kMiB);
    Teemo kit;
    kit.setThreadNum(2);
    Recorder rec;
    auto future = Start(kit, rec, "/n.7z", target);
    ASSERT_TRUE(rec.WaitDownloaded(kMiB));
    kit.stop();
    ASSERT_EQ(future.get(), teemo::kStopped);
    std::vector<std::string> side;
    for (const auto& e : fs::directory_iterator(dir_.path())) side.push_back(e.path().filename());
    EXPECT_EQ(side.size(), 2u);
    for (const std::string& name : side) EXPECT_LE(name.size(), static_cast<size_t>(name_max));
    if (c.plain_side_names) {
      EXPECT_TRUE(fs::exists(Part(target)));
      EXPECT_TRUE(fs::exists(Index(target)));
    }
    // The next start goes on from there and leaves only the target.
    server_.SetRateLimit(0);
    server_.ClearLog();
    EXPECT_EQ(Download(kit, "/n.7z", target), teemo::kSuccess);
    EXPECT_TRUE(quorvas_test::ReadFile(target) == *data);
    EXPECT_LT(server_.BytesSent(), static_cast<int64_t>(data->size()));
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(dir_.path())) left.push_back(e.path());
    EXPECT_EQ(left, std::vector<fs::path>{target});
    fs::remove(target);
  }
}

// -- Control ----------------------------------------------------------------------------------

TEST_F(TeemoTest, StopEndsARunningOrStalledTransferWithStopped) {
  server_.Serve("/s.7z", RangeServer::MakeData(16 * kMiB, 6));
  struct Case {
    const char* name;
    int64_t rate;
    int64_t stall_after;
  };
  for (const Case& c : {Case{"while streaming", 2 * kMiB, -1}, Case{"stalled probe", 0, 0},
                        Case{"stalled slices", 0, 64 * 1024}}) {
    SCOPED_TRACE(c.name);
    server_.SetRateLimit(c.rate);
    server_.SetStallAfter(c.stall_after);
    Recorder rec;
    std::optional<Teemo> kit(std::in_place);
    kit->setThreadNum(4);
    fs::path target = dir_.path() / "s.7z";
    auto future = Start(*kit, rec, "/s.7z", target);
    std::this_thread::sleep_for(300ms);
    ASSERT_NE(kit->state(), TransferState::kIdle);
    const auto t0 = std::chrono::steady_clock::now();
    kit->stop();
    // stop() returns once the result exists.
    EXPECT_EQ(future.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(future.get(), teemo::kStopped);
    // A hang guard, not a speed claim: the stalled transfers never end by themselves and the
    // streaming one takes 8 s, so a stop that waited for the transfer would not be back in time.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    EXPECT_EQ(rec.Results(), 1);
    EXPECT_EQ(kit->state(), TransferState::kIdle);
    EXPECT_FALSE(fs::exists(target));
    kit->stop();  // idle: nothing happens
    kit.reset();  // the transfer thread has ended: every callback there was has come
    EXPECT_EQ(rec.AfterResult(), 0);
  }
  server_.SetStallAfter(-1);
}

TEST_F(TeemoTest, PauseHoldsBytesAndSpeedButNotProgress) {
  auto data = RangeServer::MakeData(16 * kMiB, 8);
  server_.Serve("/q.7z", data);
  server_.SetRateLimit(2 * kMiB);
  Teemo kit;
  kit.setThreadNum(2);
  kit.setReportIntervals(50ms, 100ms);
  // A paused connection must not count as a slow one.
  kit.setLowSpeedAbort(1024, 1s);
  Recorder rec;
  fs::path target = dir_.path() / "q.7z";
  auto future = Start(kit, rec, "/q.7z", target);
  ASSERT_TRUE(rec.WaitSpeeds(2));

  kit.pause();
  EXPECT_EQ(kit.state(), TransferState::kPaused);
  // Two progress reports after the pause: the transfer thread has gone round since, so no speed
  // report of the time before is still on its way.
  const size_t at_pause = rec.Progress().size();
  ASSERT_TRUE(quorvas_test::WaitFor([&] { return rec.Progress().size() >= at_pause + 2; }));
  const size_t speeds = rec.SpeedCount();
  const size_t reports = rec.Progress().size();
  const int64_t held = rec.Progress().back().second;
  const int64_t part_bytes = held;
  // Ten more progress reports (50 ms apart) span five speed intervals (100 ms): none comes.
  ASSERT_TRUE(quorvas_test::WaitFor([&] { return rec.Progress().size() >= reports + 10; }));
  auto progress = rec.Progress();
  EXPECT_EQ(rec.SpeedCount(), speeds);
  EXPECT_EQ(progress.back().second, part_bytes);
  EXPECT_LT(held, static_cast<int64_t>(data->size()));
  EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);

  kit.resume();
  EXPECT_EQ(kit.state(), TransferState::kDownloading);
  EXPECT_TRUE(rec.WaitSpeeds(speeds + 1));  // speed reports come back
  server_.SetRateLimit(0);
  EXPECT_EQ(future.get(), teemo::kSuccess);
  EXPECT_TRUE(quorvas_test::ReadFile(target) == *data);
  EXPECT_EQ(rec.AfterResult(), 0);
}

// The pause holds compose: the transfer is paused while any hold is in force, whatever the order
// in which they are put and lifted, and a hold put twice is lifted once.
TEST_F(TeemoTest, PauseHoldsComposeAndTheLastLiftGoesOn) {
  auto data = RangeServer::MakeData(4 * kMiB, 21);
  server_.Serve("/holds.7z", data);
  server_.SetRateLimit(kMiB);
  Teemo kit;
  kit.setThreadNum(2);
  Recorder rec;
  fs::path target = dir_.path() / "holds.7z";
  auto future = Start(kit, rec, "/holds.7z", target);
  ASSERT_TRUE(quorvas_test::WaitFor([&] { return kit.state() == TransferState::kDownloading; }));
  using teemo::PauseHold;
  struct Step {
    bool put;
    PauseHold hold;
    TransferState then;
  };
  constexpr TransferState kPaused = TransferState::kPaused;
  constexpr TransferState kRunning = TransferState::kDownloading;
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"the user's pause during the stall hold", {{true, PauseHold::kStall, kPaused}, {true, PauseHold::kUser, kPaused},
                                                  {false, PauseHold::kStall, kPaused}, {false, PauseHold::kUser, kRunning}}},
      {"the stall hold during the user's pause", {{true, PauseHold::kUser, kPaused}, {true, PauseHold::kStall, kPaused},
                                                  {false, PauseHold::kUser, kPaused}, {false, PauseHold::kStall, kRunning}}},
      {"a hold put twice", {{true, PauseHold::kUser, kPaused}, {true, PauseHold::kUser, kPaused},
                            {false, PauseHold::kUser, kRunning}}},
      {"a lift of a hold not put", {{false, PauseHold::kStall, kRunning}, {true, PauseHold::kUser, kPaused},
                                    {false, PauseHold::kStall, kPaused}, {false, PauseHold::kUser, kRunning}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int index = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(index++);
      if (step.put) {
        kit.pause(step.hold);
      } else {
        kit.resume(step.hold);
      }
      EXPECT_EQ(kit.state(), step.then);
    }
  }
  server_.SetRateLimit(0);
  EXPECT_EQ(future.get(), teemo::kSuccess);
  EXPECT_TRUE(quorvas_test::ReadFile(target) == *data);
  kit.pause();  // ended: no hold is kept for a transfer that is over
  EXPECT_EQ(kit.state(), TransferState::kIdle);
}

TEST_F(TeemoTest, StopAndPauseFromInsideCallbacksDoNotDeadlock) {
  auto data = RangeServer::MakeData(8 * kMiB, 9);
  server_.Serve("/cb.7z", data);
  server_.SetRateLimit(2 * kMiB);
  enum class Act { kStopInProgress, kStopInSpeed, kPauseResumeInSpeed, kStopInResult };
  struct Case {
    const char* name;
    Act act;
    Result want;
  };
  for (const Case& c : {Case{"stop in progress", Act::kStopInProgress, teemo::kStopped},
                        Case{"stop in speed", Act::kStopInSpeed, teemo::kStopped},
                        Case{"pause and resume in speed", Act::kPauseResumeInSpeed, teemo::kSuccess},
                        Case{"stop in result", Act::kStopInResult, teemo::kSuccess}}) {
    SCOPED_TRACE(c.name);
    if (c.act == Act::kPauseResumeInSpeed || c.act == Act::kStopInResult) server_.SetRateLimit(8 * kMiB);
    Recorder rec;
    std::optional<Teemo> kit_holder(std::in_place);
    Teemo& kit = *kit_holder;
    kit.setThreadNum(2);
    kit.setReportIntervals(20ms, 50ms);
    std::atomic<int> calls{0};
    auto on_progress = [&](int64_t, int64_t) {
      if (c.act == Act::kStopInProgress && ++calls == 3) kit.stop();
    };
    auto on_speed = [&](int64_t) {
      if (c.act == Act::kStopInSpeed && ++calls == 2) kit.stop();
      if (c.act == Act::kPauseResumeInSpeed && ++calls <= 3) {
        kit.pause();
        EXPECT_EQ(kit.state(), TransferState::kPaused);
        std::this_thread::sleep_for(100ms);
        kit.resume();
      }
    };
    auto inner = rec.OnResult();
    auto on_result = [&, inner](Result r) {
      if (c.act == Act::kStopInResult) {
        kit.stop();
        kit.pause();
        EXPECT_EQ(kit.state(), TransferState::kIdle);
      }
      inner(r);
    };
    fs::path target = dir_.path() / "cb.7z";
    auto future = kit.start(server_.Url("/cb.7z"), target.string(), teemo::kSizeNotDeclared, on_result,
                            rec.OnProgress(on_progress), rec.OnSpeed(on_speed));
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(future.get(), c.want);
    EXPECT_EQ(rec.Results(), 1);
    kit_holder.reset();  // the transfer thread has ended: every callback there was has come
    EXPECT_EQ(rec.AfterResult(), 0);
    if (c.want == teemo::kSuccess) {
      EXPECT_TRUE(quorvas_test::ReadFile(target) == *data);
    }
    fs::remove(target);
    fs::remove(Part(target));
    fs::remove(Index(target));
    server_.SetRateLimit(2 * kMiB);
  }
}

TEST_F(TeemoTest, SettingsAreCheckedAndOneTransferRunsAtATime) {
  Teemo kit;
  EXPECT_EQ(kit.setThreadNum(0), teemo::kInvalidThreadNum);
  EXPECT_EQ(kit.setThreadNum(101), teemo::kInvalidThreadNum);
  EXPECT_EQ(kit.threadNum(), 4);
  EXPECT_EQ(kit.setThreadNum(100), teemo::kSuccess);
  EXPECT_EQ(kit.setNetworkSpeedLimit(-1), teemo::kInvalidSpeedLimit);
  EXPECT_EQ(kit.state(), TransferState::kIdle);
  EXPECT_FALSE(kit.future().valid());
  kit.stop();
  kit.pause();
  EXPECT_EQ(kit.state(), TransferState::kIdle);

  server_.Serve("/one.7z", RangeServer::MakeData(4 * kMiB, 12));
  server_.SetRateLimit(kMiB);
  kit.setThreadNum(2);
  Recorder rec;
  auto future = Start(kit, rec, "/one.7z", dir_.path() / "one.7z");
  EXPECT_EQ(kit.setThreadNum(3), teemo::kAlreadyRunning);
  Recorder second;
  EXPECT_EQ(Start(kit, second, "/one.7z", dir_.path() / "two.7z").get(), teemo::kAlreadyRunning);
  EXPECT_EQ(second.Results(), 1);
  kit.stop();
  EXPECT_EQ(future.get(), teemo::kStopped);
}

TEST_F(TeemoTest, SpeedLimitHoldsTheWholeTransferBack) {
  auto data = RangeServer::MakeData(3 * kMiB, 13);
  server_.Serve("/lim.7z", data);
  Teemo kit;
  kit.setThreadNum(4);
  ASSERT_EQ(kit.setNetworkSpeedLimit(4 * kMiB), teemo::kSuccess);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Download(kit, "/lim.7z", dir_.path() / "lim.7z"), teemo::kSuccess);
  // 3 MiB at 4 MiB/s cannot take much less than 0.75 s.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
}

// -- Side files others can reach, and two transfers of one target ----------------------------

// The validators are the server's bytes: one that is not UTF-8 text (allowed by HTTP) is kept in
// the index and compared byte for byte, so a transfer from such a server saves its index and
// resumes.
TEST_F(TeemoTest, AValidatorThatIsNotUtf8IsKeptInTheIndexByteForByte) {
  const fs::path index = dir_.path() / "v.7z.part.idx";
  teemo::IndexIdentity identity{"http://127.0.0.1/v.7z", 4 * kMiB, "\"\xE9t\xE9\"", "Mon, 01 Jan \xFF"};
  const std::vector<teemo::SliceProgress> slices = {{0, 2 * kMiB, kMiB}, {2 * kMiB, 4 * kMiB, 0}};
  ASSERT_EQ(teemo::SaveResumeIndex(index, identity, slices), 0);
  const auto loaded = teemo::LoadResumeIndex(index, identity);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].done, kMiB);
  teemo::IndexIdentity other = identity;
  other.etag = "\"\xE9t\xE8\"";
  EXPECT_FALSE(teemo::LoadResumeIndex(index, other).has_value());
  other = identity;
  other.etag = "\"\u00E9t\u00E9\"";  // the same letters as UTF-8 are other bytes
  EXPECT_FALSE(teemo::LoadResumeIndex(index, other).has_value());

  // A whole transfer that saves its index on the way (and at a stop) from such a server.
  auto data = RangeServer::MakeData(static_cast<size_t>(3 * kMiB), 41);
  server_.Serve("/v.7z", data, "\"\xE9\"");
  Teemo kit;
  kit.setThreadNum(2);
  const fs::path target = dir_.path() / "v-whole.7z";
  EXPECT_EQ(Download(kit, "/v.7z", target), teemo::kSuccess) << kit.lastFailure();
  EXPECT_TRUE(quorvas_test::ReadFile(target) == *data);
}

// Another user's links and FIFO at the side names in a shared sticky folder (/tmp's kind) are
// neither followed nor waited on: each is removed and the transfer makes its own files. The
// links' target, a file only root may write, keeps its bytes; a link at the target's own name is
// replaced by the archive, not written through.
TEST_F(TeemoTest, LinksAndAFifoAtTheSideNamesAreNeitherFollowedNorWaitedOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto data = RangeServer::MakeData(static_cast<size_t>(3 * kMiB), 42);
  server_.Serve("/h.7z", data, "\"h1\"");
  quorvas_test::TempDir place;
  fs::permissions(place.path(), fs::perms(0755));
  const fs::path shared = place.path() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(01777));
  const fs::path victim = place.path() / "victim";
  std::ofstream(victim) << "root's own";
  fs::permissions(victim, fs::perms(0600));
  const fs::path target = shared / "h.7z";
  const fs::path tmp = Index(target).string() + ".tmp";
  ASSERT_TRUE(quorvas_test::AsNobody([&] {
    return ::symlink(victim.c_str(), Part(target).c_str()) == 0 && ::mkfifo(Index(target).c_str(), 0666) == 0 &&
           ::symlink(victim.c_str(), tmp.c_str()) == 0 && ::symlink(victim.c_str(), target.c_str()) == 0;
  }));

  for (int threads : {2, 1}) {
    SCOPED_TRACE(threads);
    Teemo kit;
    kit.setThreadNum(threads);
    Recorder rec;
    auto future = Start(kit, rec, "/h.7z", target);
    if (future.wait_for(30s) != std::future_status::ready) {
      // A reader held by the FIFO is let go, so that the failure ends.
      const int writer = ::open(Index(target).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "the transfer hangs";
    }
    EXPECT_EQ(future.get(), teemo::kSuccess) << kit.lastFailure();
    EXPECT_EQ(quorvas_test::ReadFile(victim), "root's own");
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_TRUE(quorvas_test::ReadFile(target) == *data);
    EXPECT_FALSE(fs::exists(fs::symlink_status(Part(target))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Index(target))));
    // Planted again for the next round: a FIFO at the part's name, a link at the index's.
    ASSERT_TRUE(quorvas_test::AsNobody([&] {
      return ::mkfifo(Part(target).c_str(), 0666) == 0 && ::symlink(victim.c_str(), Index(target).c_str()) == 0;
    }));
  }
}

// Two transfers of one target (two runs sharing a download folder) never write one part: while
// the first holds it (here paused), a transfer that may not wait fails at once naming why, and
// one that may says so once, waits (told as a wait on a peer, begun and ended), and then, the
// first having committed the target meanwhile, ends with success and that file as it is: it
// fetches nothing of its own and never writes the file the first committed.
TEST_F(TeemoTest, TwoTransfersOfOneTargetNeverWriteOnePart) {
  auto a = RangeServer::MakeData(static_cast<size_t>(2 * kMiB), 51);
  auto b = RangeServer::MakeData(static_cast<size_t>(2 * kMiB), 52);
  server_.Serve("/a.7z", a, "\"a\"");
  server_.Serve("/b.7z", b, "\"b\"");
  const fs::path target = dir_.path() / "same.7z";

  Teemo first;
  first.setThreadNum(1);
  ASSERT_EQ(first.setNetworkSpeedLimit(256 * 1024), teemo::kSuccess);
  Recorder rec_a;
  auto fa = Start(first, rec_a, "/a.7z", target);
  ASSERT_TRUE(rec_a.WaitDownloaded(0));  // its part is open
  first.pause();

  Teemo impatient;
  impatient.setPartLockWait(0ms);
  EXPECT_EQ(Download(impatient, "/b.7z", target), teemo::kFileError);
  EXPECT_NE(impatient.lastFailure().find("written by another transfer"), std::string::npos) << impatient.lastFailure();

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> notices;
  Teemo second;
  second.setThreadNum(2);
  std::vector<teemo::PeerWait> waits;
  second.setPartLockWait(
      60s,
      [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        notices.push_back(line);
        cv.notify_all();
      },
      [&](teemo::PeerWait event) {
        std::lock_guard<std::mutex> lock(mutex);
        waits.push_back(event);
      });
  Recorder rec_b;
  auto fb = Start(second, rec_b, "/b.7z", target);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return !notices.empty(); }));
  }
  first.setNetworkSpeedLimit(0);
  first.resume();
  ASSERT_EQ(fa.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(fa.get(), teemo::kSuccess) << first.lastFailure();
  struct stat committed {};
  ASSERT_EQ(::stat(target.c_str(), &committed), 0);
  ASSERT_EQ(fb.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(fb.get(), teemo::kSuccess) << second.lastFailure();
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, committed.st_ino);
  EXPECT_TRUE(quorvas_test::ReadFile(target) == *a);
  EXPECT_FALSE(fs::exists(Part(target)));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(waits, (std::vector<teemo::PeerWait>{teemo::PeerWait::kBegins, teemo::PeerWait::kEnded}));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("is written by another transfer, waiting at most 60 s"), std::string::npos) << notices[0];
}

}  // namespace

// The slices of a ranged transfer for any size the server announces, up to INT64_MAX: at most the
// count asked for, each at least 1 MiB but the last, end to end over the whole size. On a tmpfs
// (which takes a sparse part of that size) in a child process whose address space is bounded, so
// a slice book that grows without end fails the child instead of the machine.
TEST(TeemoSlices, AnySizeGivesAtMostCountSlicesOverTheWholeFile) {
  quorvas_test::TempDir dir;
  quorvas_test::ChildLimits limits;
  limits.tmpfs_at = dir.path();
  const std::optional<std::string> text = quorvas_test::RunInChild(limits, [&dir]() -> std::string {
    if (!quorvas_test::kUnderSanitizer) {
      const rlimit space{rlim_t{4} << 30, rlim_t{4} << 30};
      if (::setrlimit(RLIMIT_AS, &space) != 0) return "no address-space limit";
    }
    std::string problems;
    for (const int64_t total : {INT64_MAX, INT64_MAX - 1, INT64_MAX - 31, int64_t{1}, kMiB + 1, 10 * kMiB}) {
      for (const int64_t count : {int64_t{1}, int64_t{4}, int64_t{32}}) {
        const std::string name = fmt::format("{}/{}-{}", dir.path().string(), total, count);
        teemo::Control control;
        teemo::Outcome outcome(control);
        teemo::PartWriter writer({name + ".part", name + ".part.idx"}, outcome);
        if (!writer.OpenRanged({"http://127.0.0.1/x", total, "\"e\"", ""}, count)) {
          problems += fmt::format("{}/{}: not opened ({}); ", total, count, control.Cause());
          continue;
        }
        int64_t next = 0;
        int64_t slices = 0;
        while (std::optional<teemo::SliceClaim> claim = writer.Claim()) {
          ++slices;
          if (claim->begin != next || claim->end <= claim->begin || claim->end > total ||
              (claim->end < total && claim->end - claim->begin < kMiB)) {
            problems += fmt::format("{}/{}: slice [{}, {}); ", total, count, claim->begin, claim->end);
            break;
          }
          next = claim->end;
        }
        if (next != total || slices > count) {
          problems += fmt::format("{}/{}: {} slices end at {}; ", total, count, slices, next);
        }
        writer.Discard();
      }
    }
    return problems.empty() ? "ok" : problems;
  });
  if (!text) GTEST_SKIP() << "no private tmpfs here";
  EXPECT_EQ(*text, "ok");
}
