// The downloader kit against a server whose framing does not hold what it says: a body without a
// length cut by the server, a range answer with more bytes than it names, a whole-file answer to
// a transfer that can resume. The peer is a raw socket server on 127.0.0.1 that answers each
// request with the bytes a test's table gives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/net/teemo/teemo.h"
#include "support/files.h"
#include "support/range_server.h"
#include "support/test_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using teemo::Result;

constexpr int64_t kMiB = 1 << 20;

fs::path Part(const fs::path& target) { return fs::path(target.string() + ".part"); }
fs::path Index(const fs::path& target) { return fs::path(target.string() + ".part.idx"); }

// One request as the framing server saw it: its Range header's first and last byte (-1 when none).
struct Asked {
  int64_t first = -1;
  int64_t last = -1;
};

// Answers each request on its own connection with the bytes `answer` gives for it, then closes.
// Stops by itself after kMaxRequests requests or kMaxLife, so a client that loops ends its test.
class FramingServer {
 public:
  using Answer = std::function<std::string(const Asked&)>;
  static constexpr int kMaxRequests = 64;
  static constexpr std::chrono::seconds kMaxLife{30};

  FramingServer() {
    ::signal(SIGPIPE, SIG_IGN);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FramingServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  void SetAnswer(Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(answer);
  }
  std::string Url() const { return fmt::format("http://127.0.0.1:{}/file.7z", port_); }
  int Requests() const { return requests_.load(); }
  bool ok() const { return port_ > 0; }

 private:
  void Loop() {
    const auto end = std::chrono::steady_clock::now() + kMaxLife;
    while (!stop_ && requests_ < kMaxRequests && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }

  void Serve(int c) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      const ssize_t n = ::recv(c, buffer, sizeof(buffer), 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<size_t>(n));
    }
    ++requests_;
    Asked asked;
    std::smatch m;
    static const std::regex range(R"(\r\n[Rr]ange: *bytes=(\d+)-(\d*)\r\n)");
    if (std::regex_search(head, m, range)) {
      asked.first = std::stoll(m[1].str());
      asked.last = m[2].length() > 0 ? std::stoll(m[2].str()) : -1;
    }
    std::string reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (answer_) reply = answer_(asked);
    }
    size_t at = 0;
    while (at < reply.size()) {
      const ssize_t n = ::send(c, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  Answer answer_;
  std::thread thread_;
};

std::string Head(int status, const std::vector<std::string>& fields) {
  std::string text = fmt::format("HTTP/1.1 {} X\r\nConnection: close\r\n", status);
  for (const auto& f : fields) text += f + "\r\n";
  return text + "\r\n";
}

// A proper range answer of `data` for what was asked (one byte for the probe).
std::string RangeAnswer(const std::string& data, const Asked& a, const std::string& etag) {
  const auto size = static_cast<int64_t>(data.size());
  const int64_t last = a.last < 0 || a.last >= size ? size - 1 : a.last;
  return Head(206, {fmt::format("Content-Range: bytes {}-{}/{}", a.first, last, size),
                    fmt::format("Content-Length: {}", last - a.first + 1), "ETag: " + etag}) +
         data.substr(static_cast<size_t>(a.first), static_cast<size_t>(last - a.first + 1));
}

class TeemoFramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ASSERT_TRUE(server_.ok());
  }

  Result Download(const fs::path& target, int64_t declared, int threads = 1) {
    teemo::Teemo kit;
    kit.setThreadNum(threads);
    auto future = kit.start(server_.Url(), target.string(), declared, {});
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    return future.get();
  }

  quorvas_test::TempRoot root_;
  quorvas_test::TempDir dir_;
  FramingServer server_;
};

// A server without ranges and without a length ends its body by closing the connection; a body
// it cuts short of the size the caller declared is a failed try (its owner asks again), never
// the file.
TEST_F(TeemoFramingTest, BodyWithoutLengthCutBeforeTheDeclaredSizeIsAFailedTry) {
  const auto data = quorvas_test::RangeServer::MakeData(300000, 41);
  const auto declared = static_cast<int64_t>(data->size());
  struct Case {
    const char* name;
    size_t sent;
    int64_t declared;
    Result want;
  };
  const std::vector<Case> cases = {
      {"cut in the middle", data->size() / 2, declared, teemo::kNetworkError},
      {"cut one byte short", data->size() - 1, declared, teemo::kNetworkError},
      {"whole body", data->size(), declared, teemo::kSuccess},
      {"nothing declared", data->size() / 2, teemo::kSizeNotDeclared, teemo::kSuccess},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetAnswer([&](const Asked&) { return Head(200, {}) + data->substr(0, c.sent); });
    const fs::path target = dir_.path() / fmt::format("cut-{}.7z", n++);
    EXPECT_EQ(Download(target, c.declared), c.want);
    EXPECT_EQ(fs::exists(target), c.want == teemo::kSuccess);
    EXPECT_FALSE(fs::exists(Part(target)));
    if (c.want == teemo::kSuccess) {
      EXPECT_EQ(fs::file_size(target), c.sent);
    }
  }
}

// A range answer whose body runs past the range its Content-Range names: nothing past the range
// reaches the file, and the transfer does not end as a success.
TEST_F(TeemoFramingTest, RangeAnswerWithMoreBytesThanItNamesWritesNothingPastIt) {
  const auto data = quorvas_test::RangeServer::MakeData(1000, 42);
  const std::string etag = "\"r1\"";
  server_.SetAnswer([&](const Asked& a) {
    if (a.first == 0 && a.last == 0) return RangeAnswer(*data, a, etag);  // the probe
    if (a.first == 0) {
      // Names bytes 0-99 but sends 200: the second hundred is not the file's.
      return Head(206, {fmt::format("Content-Range: bytes 0-99/{}", data->size()), "Content-Length: 200",
                        "ETag: " + etag}) +
             data->substr(0, 100) + std::string(100, 'X');
    }
    return RangeAnswer(*data, a, etag);
  });
  const fs::path target = dir_.path() / "over.7z";
  const Result r = Download(target, static_cast<int64_t>(data->size()));
  EXPECT_NE(r, teemo::kSuccess);
  EXPECT_FALSE(fs::exists(target));
  if (fs::exists(Part(target))) {
    EXPECT_EQ(quorvas_test::ReadFile(Part(target)).find('X'), std::string::npos);
  }
}

// A whole-file answer (200) to the first request of a transfer that can resume: when its size and
// validator are the ones the index was made for, the part and the index stay (a cut answer leaves
// them for the next try) and the answer completes the part; another file's answer starts afresh.
TEST_F(TeemoFramingTest, WholeFileAnswerOfTheSameFileKeepsThePartAndIndex) {
  const auto data = quorvas_test::RangeServer::MakeData(3 * kMiB, 43);
  const auto size = static_cast<int64_t>(data->size());
  const std::string etag = "\"w1\"";
  const fs::path target = dir_.path() / "whole.7z";

  // A first try that stops after its first MiB: the slice's answer is cut there, its next ask
  // refused.
  const auto first_try = [&](const Asked& a) {
    if (a.first == 0 && a.last == 0) return RangeAnswer(*data, a, etag);
    if (a.first == 0) {
      return Head(206, {fmt::format("Content-Range: bytes 0-{}/{}", size - 1, size),
                        fmt::format("Content-Length: {}", size), "ETag: " + etag}) +
             data->substr(0, static_cast<size_t>(kMiB));
    }
    return Head(503, {"Content-Length: 0"});
  };
  server_.SetAnswer(first_try);
  ASSERT_EQ(Download(target, size), teemo::kHttpError);
  ASSERT_TRUE(fs::exists(Index(target)));
  ASSERT_TRUE(fs::exists(Part(target)));

  // Whole-file answers of the same file, the first cut short.
  const auto whole = [&](size_t sent, const std::string& tag, const std::string& body) {
    return [&, sent, tag, body](const Asked&) {
      return Head(200, {fmt::format("Content-Length: {}", body.size()), "ETag: " + tag}) + body.substr(0, sent);
    };
  };
  server_.SetAnswer(whole(static_cast<size_t>(2 * kMiB), etag, *data));
  EXPECT_NE(Download(target, size), teemo::kSuccess);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::exists(Index(target)));
  EXPECT_TRUE(fs::exists(Part(target)));

  // The next one completes the part: its first MiB is not even read from the answer, which here
  // holds zeros there.
  std::string zeros_first = *data;
  std::fill_n(zeros_first.begin(), static_cast<size_t>(kMiB), '\0');
  server_.SetAnswer(whole(zeros_first.size(), etag, zeros_first));
  EXPECT_EQ(Download(target, size), teemo::kSuccess);
  EXPECT_TRUE(quorvas_test::ReadFile(target) == *data);
  EXPECT_FALSE(fs::exists(Index(target)));
  EXPECT_FALSE(fs::exists(Part(target)));

  // Another file (another validator) at the same name: one fresh stream, nothing kept.
  const fs::path other = dir_.path() / "other.7z";
  server_.SetAnswer(first_try);
  ASSERT_EQ(Download(other, size), teemo::kHttpError);
  ASSERT_TRUE(fs::exists(Index(other)));
  const auto changed = quorvas_test::RangeServer::MakeData(3 * kMiB, 44);
  server_.SetAnswer(whole(changed->size(), "\"w2\"", *changed));
  EXPECT_EQ(Download(other, size), teemo::kSuccess);
  EXPECT_TRUE(quorvas_test::ReadFile(other) == *changed);
  EXPECT_FALSE(fs::exists(Index(other)));
}

}  // namespace
