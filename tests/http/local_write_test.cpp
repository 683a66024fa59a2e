// The GET helpers store a body only when the disk takes all of it: a failed open, write or close
// is the request's failure with its errno, on both stacks.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "common/util/http.h"
#include "http_test_util.h"
#include "platform/process/process.h"
#include "platform/files/root.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

http::Response Get(const std::string& helper, const std::string& url, const fs::path& target) {
  const std::wstring path = platform::WinPath(target);
  return helper == "curl" ? http::CurlGet(url, path) : http::WinHttpGet(url, path);
}

// Runs in a child process started below; skipped in a normal run.
TEST(LocalWriteChild, Get) {
  const char* helper = std::getenv("LOCAL_WRITE_HELPER");
  if (!helper) GTEST_SKIP() << "helper for the file-size limit cases";
  // What the installer does at boot: a write past the limit fails with EFBIG.
  platform::IgnoreFileSizeSignal();
  struct rlimit rl {};
  rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(std::atoll(std::getenv("LOCAL_WRITE_FSIZE")));
  if (setrlimit(RLIMIT_FSIZE, &rl) != 0) std::_Exit(3);
  http::Response r = Get(helper, std::getenv("LOCAL_WRITE_URL"), std::getenv("LOCAL_WRITE_TARGET"));
  std::ofstream(std::getenv("LOCAL_WRITE_RESULT")) << r.write_error << ' ' << http::Failed(r);
  std::_Exit(0);
}

class LocalWriteTest : public http_test::BackendTest {
 protected:
  // The helper's write_error and failure in a child limited to `limit` bytes per file.
  std::pair<int, bool> GetInChild(const std::string& helper, const std::string& url,
                                  const fs::path& target, int64_t limit) {
    const fs::path out = dir_.path() / "child-result";
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back("LOCAL_WRITE_HELPER=" + helper);
    env_text.push_back("LOCAL_WRITE_URL=" + url);
    env_text.push_back("LOCAL_WRITE_TARGET=" + target.string());
    env_text.push_back("LOCAL_WRITE_FSIZE=" + std::to_string(limit));
    env_text.push_back("LOCAL_WRITE_RESULT=" + out.string());
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=LocalWriteChild.Get";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
      execve(self.c_str(), argv, envp.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    int error = -1;
    bool failed = false;
    std::ifstream(out) >> error >> failed;
    return {error, failed};
  }

  quorvas_test::TempDir dir_;
};

TEST_F(LocalWriteTest, DiskRefusalIsTheRequestsFailureWithItsErrno) {
  backend_->WriteFile("kit.7z", std::string(200000, 'k'));
  struct Case {
    std::string helper;
    int64_t file_size_limit;  // 0: none, else in a child process
    size_t name_length;
    int want;
  };
  const std::vector<Case> cases = {
      {"curl", 64 * 1024, 8, EFBIG},
      {"winhttp", 64 * 1024, 8, EFBIG},
      {"curl", 0, 300, ENAMETOOLONG},
      {"winhttp", 0, 300, ENAMETOOLONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.helper + " " + std::to_string(c.want));
    const fs::path target = dir_.path() / std::string(c.name_length, 'f');
    const std::string url = backend_->Url("/kit.7z");
    int error = -1;
    bool failed = false;
    if (c.file_size_limit > 0) {
      std::tie(error, failed) = GetInChild(c.helper, url, target, c.file_size_limit);
    } else {
      http::Response r = Get(c.helper, url, target);
      error = r.write_error;
      failed = http::Failed(r);
    }
    EXPECT_EQ(error, c.want);
    EXPECT_TRUE(failed);
  }
}

}  // namespace
