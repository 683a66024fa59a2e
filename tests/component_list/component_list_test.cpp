#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <csignal>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/process_log.h"
#include "common/data/config_table.h"
#include "common/probe/env_info.h"
#include "common/util/logger.h"
#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "global_config.h"
#include "platform/base/clock.h"
#include "platform/files/root.h"
#include "platform/base/text.h"
#include "support/test_root.h"
#include "tool/client_update_fetcher.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// ---- the installer log, started once per process in a folder of its own ----------------------

[[maybe_unused]] const bool kLogFirst = quorvas_test::StartLogBeforeTests();

using quorvas_test::LogWatch;

// ---- a small backend on 127.0.0.1 ----------------------------------------------------------------

struct SeenRequest {
  // The path shows which host prefix a request went to; the body lets tests compare the JSON that
  // was sent.
  std::string path;
  std::string body;
  bool has_content_type = false;
  std::chrono::steady_clock::time_point at;  // the injectable clock's time
};

// Each request is recorded before it is answered, so seen() also counts the requests whose handler
// answered with an error status.
class Backend {
 public:
  using Handler = std::function<void(int index, const httplib::Request&, httplib::Response&)>;

  // The system picks a free port, and the server listens on its own thread. The loop waits for
  // is_running so that no test sends a request before the server can accept it.
  Backend() {
    // The handler is copied under the lock and called outside it. A handler that takes time then
    // does not block seen() or OnRequest on other threads.
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      int index;
      Handler handler;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        SeenRequest seen{req.path, req.body, req.has_header("Content-Type"),
                         platform::SteadyNow()};
        seen_.push_back(seen);
        // The index is the count after the push, so it is 1-based: the first request gets 1, and
        // "index <= 3" matches the first three.
        index = static_cast<int>(seen_.size());
        handler = handler_;
      }
      // A handler that sets nothing leaves the response empty; EmptyBodyCountsAsFailure relies on
      // this being a 200 with an empty body.
      if (handler) handler(index, req, res);
    };
    // The same handler also serves the path under "/testhost", so the host-choice test can see
    // from the recorded path which base URL was used.
    server_.Post(kClientUpdatePath, handle);
    server_.Post(std::string("/testhost") + kClientUpdatePath, handle);
    // Binding to any port returns the port the system chose; base() and url() are built from it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Backend() {
    // stop() must come before join(), because listen_after_bind only returns once the server is
    // stopped.
    server_.stop();
    thread_.join();
  }
  // Tests replace the handler between cases; the next request picks up the new one.
  void OnRequest(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }
  // Every request answers 200 with this body.
  void Answer(std::string body) {
    // The body is captured by value, so the handler keeps its own copy after the caller's string
    // is gone.
    OnRequest([body](int, const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
  }
  // This returns a copy, so a test can inspect it while requests go on under the mutex.
  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return base() + kClientUpdatePath; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  Handler handler_;
  std::vector<SeenRequest> seen_;
};

// A loopback port that refuses connections: bound, never listening, held for the test.
class ClosedPort {
 public:
  // The value-initialised address has port 0, so bind takes a free loopback port and getsockname
  // reads it back. With no listen call, connection attempts are refused, which gives curl error 7
  // in ClosedPortCosts15TriesThenWinHttp.
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Closing the socket frees the port when the test ends.
  ~ClosedPort() { ::close(fd_); }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + kClientUpdatePath;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The answer carries members the parser must ignore ("msg", "extra", "unknown"), a size that needs
// more than 32 bits, and an md5 in upper case, which ValidComponents expects unchanged.
std::string ValidAnswer() {
  return R"({"code":0,"msg":"ok","data":{"version":"5.2.1.1001","exp_id":"exp_7","extra":1,
    "components":[
      {"size":123456789012,"type":1,"name":"Application","url":"https://cdn.test/app.7z",
       "md5":"0A1B2C","version":"5.2.1","unknown":"x"},
      {"size":2048,"type":3,"name":"Image","url":"https://cdn.test/image.7z","md5":"ffee",
       "version":"1.0.9"}]}})";
}

// The values are listed in the order size, type, name, URL, md5, version. Unknown members are
// dropped, and the 64-bit size 123456789012 survives exactly.
std::vector<data::Component> ValidComponents() {
  return {{123456789012ULL, 1, "Application", "https://cdn.test/app.7z", "0A1B2C", "5.2.1"},
          {2048, 3, "Image", "https://cdn.test/image.7z", "ffee", "1.0.9"}};
}

// An answer whose data has one component with `component` as its JSON text.
std::string AnswerWithComponent(const std::string& component) {
  // The answer has no "msg" and no "exp_id", so these cases also check that both are optional.
  return R"({"code":0,"data":{"version":"1","components":[)" + component + "]}}";
}

class ComponentListTest : public quorvas_test::RootTest {
 protected:
  // MultiInst::Init comes before any test uses MultiInst::GetRegKey. The report log is redirected
  // into the test root (overwriting any existing value) so that CgiMonitorEvents reads only this
  // test's records.
  ComponentListTest() : config_({L"QuorvasInstaller.exe"}, L"C:\\absent\\QuorvasInstaller.exe") {
    MultiInst::Init(L"Quorvas");
    ::setenv("QUORVAS_REPORT_LOG", (root_.path() / "report.jsonl").c_str(), 1);
  }
  // The variable is removed so that later tests do not write into this test's root.
  ~ComponentListTest() override { ::unsetenv("QUORVAS_REPORT_LOG"); }

  // A fixed guid and supply channel 2000 keep the body the same on every try and in every test.
  ClientUpdateRequest Request() {
    ClientUpdateRequest request;
    request.guid = "0123456789abcdef0123456789abcdef";
    request.supply_channel = 2000;
    return request;
  }
  // The fixture's config_ is used, so tests can read exit_code and the detail codes after the
  // call.
  std::optional<data::ClientUpdateInfo> Run(const std::string& url) {
    return RequestClientUpdateInfo(Request(), url, config_);
  }
  // Each line of the report log is one JSON record. In the tests below there is one cgi_monitor
  // record per try: 1 for a single good try, 16 for 15 curl tries plus the WinHTTP one.
  int CgiMonitorEvents() {
    std::ifstream in(root_.path() / "report.jsonl");
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      if (json::parse(line)["name"] == "cgi_monitor") ++n;
    }
    return n;
  }

  GlobalConfig config_;
  Backend backend_;
};

// ---- the request record ------------------------------------------------------------------------

TEST(EnvInfoTest, DefaultRecordDumpsAll29Members) {
  // nlohmann::json keeps object keys sorted, so the defaults dump in byte order. Note the -1, -2
  // and 1 defaults among the zeros.
  const std::string text = json(EnvInfo()).dump();
  EXPECT_EQ(text,
            R"({"architecture":"","client_type":-1,"cpu_core_number":0,"cpu_model":"",)"
            R"("cpu_vendor":"","dexil":"","graphics_model":"","graphics_vendor":"","guid":"",)"
            R"("hyperv_state":-2,"image_version":"","is_auto_pre_download":0,"is_open_market":0,)"
            R"("is_support_hyperv":1,"locale":"","login_openid":"","login_type":"",)"
            R"("main_version":"","max_disk_size":0,"media_channel":"","nexlo_version":"",)"
            R"("oem_type":0,"physical_memory":0,"quorvas_version":"","region":"",)"
            R"("system_version":"","vt_state":-2,"zvk_install_time":0,"zvk_open_time":0})");
  // This pins the number of members at 29, the same count the request body test checks for
  // env_info.
  EXPECT_EQ(json::parse(text).size(), 29u);
}

// The 64-bit members must stay unsigned integers, so that values above 2^63, up to UINT64_MAX,
// print exactly rather than as doubles or negatives.
TEST(EnvInfoTest, SixtyFourBitFieldsAreExactUnsignedIntegers) {
  EnvInfo info;
  info.max_disk_size = 5'000'000'000'123ULL;
  info.zvk_install_time = 1'700'000'000ULL;
  info.zvk_open_time = UINT64_MAX;
  const json j = info;
  EXPECT_TRUE(j["max_disk_size"].is_number_unsigned());
  EXPECT_TRUE(j["zvk_open_time"].is_number_unsigned());
  const std::string text = j.dump();
  // The trailing "," and "}" also pin the neighbours: zvk_open_time is the last key in sorted
  // order.
  EXPECT_NE(text.find("\"max_disk_size\":5000000000123,"), std::string::npos);
  EXPECT_NE(text.find("\"zvk_open_time\":18446744073709551615}"), std::string::npos);
  EXPECT_TRUE(j["client_type"].is_number_integer());
}

// Memory is rounded up to whole GiB: 8 GiB plus 1 byte gives 9, exactly 8 GiB gives 8, and 0 stays
// 0.
TEST(EnvInfoTest, MemoryIsRoundedUpToWholeGiB) {
  using env_info_detail::MemoryGiB;
  const uint64_t gib = uint64_t{1} << 30;
  EXPECT_EQ(MemoryGiB(8 * gib), 8);
  EXPECT_EQ(MemoryGiB(8 * gib + 1), 9);
  EXPECT_EQ(MemoryGiB(0), 0);
}

TEST_F(ComponentListTest, CollectedRecordOnAMachineWithoutTheProduct) {
  const EnvInfo info = CollectEnvInfo();
  EXPECT_EQ(info.client_type, -1);
  EXPECT_EQ(info.nexlo_version, "1.0.0.0");
  EXPECT_EQ(info.quorvas_version, "1.0.0.0");
  EXPECT_EQ(info.image_version, "1.0.0.0");
  EXPECT_EQ(info.main_version, "1.0.0.0");
  EXPECT_EQ(info.media_channel, "2000");
  EXPECT_EQ(info.is_open_market, 0);
  EXPECT_EQ(info.oem_type, 0);
  EXPECT_EQ(info.is_support_hyperv, 1);
  EXPECT_EQ(info.login_openid, "");
  EXPECT_EQ(info.cpu_core_number, static_cast<int32_t>(std::thread::hardware_concurrency()));
  EXPECT_GT(info.physical_memory, 0);
#if defined(__x86_64__)
  EXPECT_EQ(info.architecture, "x64");
#endif
  EXPECT_NE(info.locale.find('-'), std::string::npos);
}

// Values written to the settings and registry before the call are picked up, so nothing is cached
// between calls. quorvas_version comes from the HKEY_CURRENT_USER key 1 and main_version from the
// HKEY_LOCAL_MACHINE key 0, both named "Version"; region "BR" is taken from the locale "pt_BR".
TEST_F(ComponentListTest, CollectedProductFactsAreReadOnEveryCall) {
  platform::SetSetting("/locale", "pt_BR");
  ASSERT_TRUE(win_util::RegWriteQword(HKEY_LOCAL_MACHINE, MultiInst::GetRegKey(0), L"ClientType", 3));
  ASSERT_TRUE(win_util::RegWriteQword(HKEY_LOCAL_MACHINE, MultiInst::GetRegKey(0), L"ChannelId", 777));
  ASSERT_TRUE(win_util::RegWriteString(HKEY_CURRENT_USER, MultiInst::GetRegKey(1), L"Version", L"5.1.0.2"));
  ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, MultiInst::GetRegKey(0), L"Version", L"5.1.0.9"));
  const EnvInfo info = CollectEnvInfo();
  EXPECT_EQ(info.client_type, 3);
  EXPECT_EQ(info.media_channel, "777");
  EXPECT_EQ(info.quorvas_version, "5.1.0.2");
  EXPECT_EQ(info.main_version, "5.1.0.9");
  EXPECT_EQ(info.nexlo_version, "1.0.0.0");
  EXPECT_EQ(info.region, "BR");
}

TEST_F(ComponentListTest, RequestBodyIsCompactSortedAndComplete) {
  backend_.Answer(ValidAnswer());
  config_.install_config.channel_id = (uint64_t{1} << 32) + 5;  // sent as its low 32 bits
  const ClientUpdateRequest request = MakeClientUpdateRequest(config_);
  // 2^32 + 5 = 4294967301 keeps only its low 32 bits, which is 5.
  EXPECT_EQ(request.supply_channel, 5u);
  EXPECT_EQ(request.scene, 2);
  EXPECT_EQ(request.oem_type, 0);
  ASSERT_TRUE(RequestClientUpdateInfo(request, backend_.url(), config_));

  const auto seen = backend_.seen();
  ASSERT_EQ(seen.size(), 1u);
  const std::string& body = seen[0].body;
  EXPECT_FALSE(seen[0].has_content_type);  // the libcurl POST sends no Content-Type
  const json j = json::parse(body);
  EXPECT_EQ(body, j.dump());  // compact, keys in byte order
  // Among the five keys, env_info sorts first, and architecture sorts first inside it, so the body
  // begins with both.
  EXPECT_EQ(body.rfind("{\"env_info\":{\"architecture\":", 0), 0u);
  std::set<std::string> keys;
  for (auto& [k, v] : j.items()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"env_info", "guid", "oem_type", "scene", "supply_channel"}));
  EXPECT_EQ(j["supply_channel"], 5);
  EXPECT_EQ(j["scene"], 2);
  EXPECT_EQ(j["oem_type"], 0);
  EXPECT_EQ(j["guid"], request.guid);
  EXPECT_EQ(j["env_info"].size(), 29u);
  EXPECT_EQ(j["env_info"], json(request.env_info));
  EXPECT_EQ(j["env_info"]["login_openid"], "");
  EXPECT_EQ(j["env_info"]["login_type"], "");
}

// With no channel_id, the request falls back to channel 2000.
TEST_F(ComponentListTest, DefaultChannelIs2000) {
  config_.install_config.channel_id.reset();
  EXPECT_EQ(MakeClientUpdateRequest(config_).supply_channel, 2000u);
}

// A machine fact of raw bytes (a CPU brand a VM or firmware reports with a byte that is not
// UTF-8) goes out with its bad bytes replaced: the request is made and its answer taken.
TEST_F(ComponentListTest, MachineFactThatIsNotUtf8GoesOutReplaced) {
  // Each bad byte, and a multi-byte sequence cut short at the end, becomes one three-byte
  // replacement sequence; a valid two-byte sequence is sent unchanged.
  const struct {
    const char* name;
    std::string brand;
    std::string sent;
  } cases[] = {
      {"a lone byte", "Intel\xAE Core", "Intel\xEF\xBF\xBD Core"},
      {"two bytes", "bad \xff\xfe text", "bad \xEF\xBF\xBD\xEF\xBF\xBD text"},
      {"a cut sequence at the end", "CPU \xE2\x84", "CPU \xEF\xBF\xBD"},
      {"valid text stays", "Intel\xC2\xAE Core", "Intel\xC2\xAE Core"},
  };
  backend_.Answer(ValidAnswer());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientUpdateRequest request = MakeClientUpdateRequest(config_);
    request.env_info.cpu_model = c.brand;
    request.env_info.graphics_model = c.brand;
    // The exit code is reset for each case, so the check below covers only this request.
    config_.exit_code = 0;
    // The backend keeps requests from earlier cases, so only the one added by this case is
    // examined.
    const size_t before = backend_.seen().size();
    EXPECT_TRUE(RequestClientUpdateInfo(request, backend_.url(), config_));
    EXPECT_EQ(config_.exit_code, 0);
    const auto seen = backend_.seen();
    ASSERT_EQ(seen.size(), before + 1);
    const json j = json::parse(seen.back().body);
    EXPECT_EQ(j["env_info"]["cpu_model"], c.sent);
    EXPECT_EQ(j["env_info"]["graphics_model"], c.sent);
  }
}

// ---- the answer ------------------------------------------------------------------------------

TEST_F(ComponentListTest, ValidAnswerGivesTheList) {
  backend_.Answer(ValidAnswer());
  // LogWatch collects the log messages written from its construction onwards.
  LogWatch log;
  auto info = Run(backend_.url());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "5.2.1.1001");
  EXPECT_EQ(info->exp_id, std::optional<std::string>("exp_7"));
  EXPECT_EQ(info->components, ValidComponents());
  EXPECT_EQ(config_.exit_code, 0);
  // A first try that succeeds is not logged as a retry.
  EXPECT_EQ(log.Messages(), std::vector<std::string>{});
  EXPECT_EQ(CgiMonitorEvents(), 1);
}

TEST_F(ComponentListTest, AnswerTable) {
  struct Case {
    const char* what;
    std::string body;
    bool ok;
    bool parse_log;  // "json parse fail, {}" expected
  };
  const std::string c = R"("size":1,"type":1,"url":"u","md5":"m","version":"1")";
  // Both ok and exit code 6 are checked for each case. parse_log separates the rejections logged
  // as "json parse fail" from those that fail without a log line (null, no or non-integer code,
  // code 1, empty components). The sum cases show the limit: 9223372036854775807 + 1 reaches 2^63
  // and is rejected, while 9223372036854775806 + 1 = 2^63 - 1 is accepted.
  const std::vector<Case> cases = {
      {"code 0.0 counts as 0", R"({"code":0.0,"data":{"version":"1","components":[{"name":"a",)" + c + "}]}}", true, false},
      {"float size and type are truncated", AnswerWithComponent(R"({"name":"a","size":12.9,"type":1.7,"url":"u","md5":"m","version":"1"})"), true, false},
      {"no exp_id", AnswerWithComponent(R"({"name":"a",)" + c + "}"), true, false},
      {"not JSON", "<html>busy</html>", false, true},
      {"answer is an array", "[1,2]", false, true},
      {"answer is null", "null", false, false},
      {"no code", R"({"data":{}})", false, false},
      {"code is a string", R"({"code":"0","data":{"version":"1","components":[{"name":"a",)" + c + "}]}}", false, false},
      {"code is 1", R"({"code":1,"data":{}})", false, false},
      {"no data", R"({"code":0})", false, true},
      {"data is a string", R"({"code":0,"data":"x"})", false, true},
      {"no version", R"({"code":0,"data":{"components":[]}})", false, true},
      {"components missing", R"({"code":0,"data":{"version":"1"}})", false, true},
      {"components not an array", R"({"code":0,"data":{"version":"1","components":{"a":1}}})", false, true},
      {"exp_id not a string", R"({"code":0,"data":{"version":"1","exp_id":3,"components":[{"name":"a",)" + c + "}]}}", false, true},
      {"empty components", R"({"code":0,"data":{"version":"1","components":[]}})", false, false},
      {"md5 is a number", AnswerWithComponent(R"({"name":"a","size":1,"type":1,"url":"u","md5":5,"version":"1"})"), false, true},
      {"url missing", AnswerWithComponent(R"({"name":"a","size":1,"type":1,"md5":"m","version":"1"})"), false, true},
      {"size is a string", AnswerWithComponent(R"({"name":"a","size":"1","type":1,"url":"u","md5":"m","version":"1"})"), false, true},
      {"empty name", AnswerWithComponent(R"({"name":"",)" + c + "}"), false, true},
      {"name .", AnswerWithComponent(R"({"name":".",)" + c + "}"), false, true},
      {"name ..", AnswerWithComponent(R"({"name":"..",)" + c + "}"), false, true},
      {"name with /", AnswerWithComponent(R"({"name":"../evil",)" + c + "}"), false, true},
      {"name with \\", AnswerWithComponent(R"({"name":"a\\b",)" + c + "}"), false, true},
      {"name with drive", AnswerWithComponent(R"({"name":"C:x",)" + c + "}"), false, true},
      {"size 1e122", AnswerWithComponent(R"({"name":"a","size":1e122,"type":1,"url":"u","md5":"m","version":"1"})"), false, true},
      {"negative size", AnswerWithComponent(R"({"name":"a","size":-1,"type":1,"url":"u","md5":"m","version":"1"})"), false, true},
      {"type -3e9", AnswerWithComponent(R"({"name":"a","size":1,"type":-3e9,"url":"u","md5":"m","version":"1"})"), false, true},
      {"type 2^32+1", AnswerWithComponent(R"({"name":"a","size":1,"type":4294967297,"url":"u","md5":"m","version":"1"})"), false, true},
      {"sizes that add up past 2^63-1",
       R"({"code":0,"data":{"version":"1","components":[{"name":"a","size":9223372036854775807,"type":1,"url":"u","md5":"m","version":"1"},{"name":"b",)" + c + "}]}}",
       false, true},
      {"a size near 2^64 beside another",
       R"({"code":0,"data":{"version":"1","components":[{"name":"a","size":18446744073709550616,"type":1,"url":"u","md5":"m","version":"1"},{"name":"b",)" + c + "}]}}",
       false, true},
      {"the largest total that fits",
       R"({"code":0,"data":{"version":"1","components":[{"name":"a","size":9223372036854775806,"type":1,"url":"u","md5":"m","version":"1"},{"name":"b",)" + c + "}]}}",
       true, false},
      {"deeply nested code", "{\"code\":" + std::string(100000, '[') + std::string(100000, ']') + "}", false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The exit code is reset per case, because a failure leaves 6 behind.
    config_.exit_code = 0;
    backend_.Answer(k.body);
    LogWatch log;
    auto info = Run(backend_.url());
    EXPECT_EQ(info.has_value(), k.ok);
    EXPECT_EQ(config_.exit_code, k.ok ? 0 : 6);
    std::vector<std::string> lines = log.Messages();
    if (k.parse_log) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("json parse fail, ", 0), 0u) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
  // A rejected answer is not retried: each case costs exactly one request, unlike the transport
  // failures below.
  EXPECT_EQ(backend_.seen().size(), cases.size());  // one try each: every answer arrived
}

// The fractional numbers are cut toward zero: size 12.9 becomes 12 and type 1.7 becomes 1.
TEST_F(ComponentListTest, TruncatedNumbersAndMissingExpId) {
  backend_.Answer(AnswerWithComponent(
      R"({"name":"a","size":12.9,"type":1.7,"url":"u","md5":"m","version":"1"})"));
  auto info = Run(backend_.url());
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->exp_id.has_value());
  ASSERT_EQ(info->components.size(), 1u);
  EXPECT_EQ(info->components[0].size, 12u);
  EXPECT_EQ(info->components[0].type, 1);
}

// ---- transport failures and the fallback -----------------------------------------------------------

// The series' own lines: without the HTTP helpers' line for each failed request.
std::vector<std::string> RequestLines(LogWatch& log) {
  // The HTTP helpers log a "POST http" line for each failed request; these are dropped so that
  // tests compare only the series' own lines.
  std::vector<std::string> lines;
  for (const auto& line : log.Messages()) {
    if (line.rfind("POST http", 0) != 0) lines.push_back(line);
  }
  return lines;
}

// A refused connection fails every one of the 15 curl tries with error 7, each followed by a 2000
// ms wait, and then the WinHTTP try. detail_code_3 holds the WinHTTP error, whose value is not
// fixed, so the last line is built from it.
TEST_F(ComponentListTest, ClosedPortCosts15TriesThenWinHttp) {
  platform::ScopedFakeClock clock;
  ClosedPort closed;
  LogWatch log;
  EXPECT_FALSE(Run(closed.url()));
  EXPECT_EQ(config_.exit_code, 1);
  EXPECT_EQ(config_.detail_code_0, 0);
  EXPECT_EQ(config_.detail_code_1, 7);  // could not connect
  EXPECT_EQ(config_.detail_code_2, 0);  // no answer arrived
  EXPECT_NE(config_.detail_code_3, 0);

  // The fake clock records the requested sleeps. Only the first 15 are pinned; the count is
  // checked as a lower bound.
  const auto sleeps = clock->Sleeps();
  ASSERT_GE(sleeps.size(), 15u);
  for (size_t i = 0; i < 15; ++i) EXPECT_EQ(sleeps[i], std::chrono::milliseconds(2000)) << i;

  // Only the request's own lines: probe threads of the environment record may log meanwhile.
  std::vector<std::string> lines;
  for (const auto& line : log.Messages()) {
    if (line.rfind("retry update api", 0) == 0 || line.rfind("curl post error", 0) == 0 ||
        line.rfind("winhttp post error", 0) == 0) {
      lines.push_back(line);
    }
  }
  // The failure repeated in the loop is logged once, then once more with its count.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "retry update api, http code: 0 error code: 7");
  EXPECT_EQ(lines[1], "retry update api, http code: 0 error code: 7 (15 times in all)");
  EXPECT_EQ(lines[2], "curl post error, httpcode 0, errorcode 7");
  EXPECT_EQ(lines[3], fmt::format("winhttp post error, httpcode 0, errorcode {}",
                                  config_.detail_code_3));
  EXPECT_EQ(CgiMonitorEvents(), 16);
}

// A 503 answer counts as a failure even with a body. Both status details hold 503 and both error
// details 0, and 16 requests arrive: 15 by curl plus the WinHTTP one.
TEST_F(ComponentListTest, ErrorStatusEverywhereGivesExit1WithBothDetails) {
  platform::ScopedFakeClock clock;
  backend_.OnRequest([](int, const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content(R"({"code":0})", "application/json");
  });
  LogWatch log;
  EXPECT_FALSE(Run(backend_.url()));
  EXPECT_EQ(config_.exit_code, 1);
  EXPECT_EQ(config_.detail_code_0, 503);
  EXPECT_EQ(config_.detail_code_1, 0);
  EXPECT_EQ(config_.detail_code_2, 503);
  EXPECT_EQ(config_.detail_code_3, 0);
  EXPECT_EQ(backend_.seen().size(), 16u);
  const auto lines = RequestLines(log);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "retry update api, http code: 503 error code: 0");
  EXPECT_EQ(lines[1], "retry update api, http code: 503 error code: 0 (15 times in all)");
  EXPECT_EQ(lines[2], "curl post error, httpcode 503, errorcode 0");
  EXPECT_EQ(lines[3], "winhttp post error, httpcode 503, errorcode 0");
}

TEST_F(ComponentListTest, EmptyBodyCountsAsFailure) {
  platform::ScopedFakeClock clock;
  // Requests 1 to 3 get nothing set, so three failed tries and three waits come before the good
  // fourth.
  backend_.OnRequest([](int index, const httplib::Request&, httplib::Response& res) {
    if (index <= 3) return;  // 200 with an empty body
    res.set_content(ValidAnswer(), "application/json");
  });
  LogWatch log;
  auto info = Run(backend_.url());
  // Three failed tries, logged once with their count; the good fourth is not logged.
  const std::string failed = "retry update api, http code: 200 error code: 0";
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{failed, failed + " (3 times in all)"}));
  ASSERT_TRUE(info);
  EXPECT_EQ(backend_.seen().size(), 4u);
  EXPECT_EQ(clock->Sleeps().size(), 3u);
  EXPECT_EQ(config_.exit_code, 0);
}

// Fifteen 500s and then a good answer: try i (counting from 0) arrives at 2000·i ms, so the 15th
// at 28000 ms. Another 2000 ms wait follows it, so the WinHTTP try arrives at 30000 ms. Its
// success resets the exit code and the first two details to 0.
TEST_F(ComponentListTest, SuccessfulFallbackResetsTheExitCode) {
  platform::ScopedFakeClock clock;
  const auto start = platform::SteadyNow();
  backend_.OnRequest([](int index, const httplib::Request&, httplib::Response& res) {
    if (index <= 15) {
      res.status = 500;
      return;
    }
    res.set_content(ValidAnswer(), "application/json");
  });
  config_.detail_code_2 = 0;
  LogWatch log;
  auto info = Run(backend_.url());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->components, ValidComponents());
  EXPECT_EQ(config_.exit_code, 0);
  EXPECT_EQ(config_.detail_code_0, 0);
  EXPECT_EQ(config_.detail_code_1, 0);

  const auto seen = backend_.seen();
  ASSERT_EQ(seen.size(), 16u);
  for (size_t i = 0; i < 15; ++i) {
    // The tries come 2000 ms apart on the injected clock, and all carry the same body.
    EXPECT_EQ(seen[i].at - start, std::chrono::milliseconds(2000 * i)) << i;
    EXPECT_FALSE(seen[i].has_content_type) << i;
    EXPECT_EQ(seen[i].body, seen[0].body);
  }
  EXPECT_EQ(seen[15].at - start, std::chrono::milliseconds(30000));
  EXPECT_EQ(seen[15].body, seen[0].body);

  const auto lines = RequestLines(log);
  // There is no WinHTTP error line, because that try succeeded.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "retry update api, http code: 500 error code: 0");
  EXPECT_EQ(lines[1], "retry update api, http code: 500 error code: 0 (15 times in all)");
  EXPECT_EQ(lines[2], "curl post error, httpcode 500, errorcode 0");
}

// An answer that arrives through the fallback is checked like any other, and its empty component
// list gives exit code 6.
TEST_F(ComponentListTest, FallbackWithABadAnswerStillGives6) {
  platform::ScopedFakeClock clock;
  backend_.OnRequest([](int index, const httplib::Request&, httplib::Response& res) {
    if (index <= 15) {
      res.status = 500;
      return;
    }
    res.set_content(R"({"code":0,"data":{"version":"1","components":[]}})", "application/json");
  });
  EXPECT_FALSE(Run(backend_.url()));
  EXPECT_EQ(config_.exit_code, 6);
}

// A stop is obeyed before the next try (after the wait that follows a failed one), and before the
// WinHTTP try: the series ends as cancelled, its failed tries written with their count.
TEST_F(ComponentListTest, AStopEndsTheSeriesBeforeItsNextTryWithTheTriesCounted) {
  // The stop callback answers true once the case's number of requests has been seen. With 0 no
  // request is made; with 15 the WinHTTP try is skipped. Either way the exit code becomes 102
  // (cancelled), and a single failure is written without a count line.
  struct Case {
    size_t tries;  // the failed tries before the stop
    std::vector<std::string> lines;
  };
  const std::string failed = "retry update api, http code: 500 error code: 0";
  const std::string stopped = "the component list request was stopped";
  const Case cases[] = {
      {0, {stopped}},
      {1, {failed, stopped}},
      {3, {failed, failed + " (3 times in all)", stopped}},
      {15, {failed, failed + " (15 times in all)", stopped}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tries);
    // Each case gets a fresh fake clock, so the sleeps of one case do not carry into the next.
    platform::ScopedFakeClock clock;
    backend_.OnRequest([](int, const httplib::Request&, httplib::Response& res) { res.status = 500; });
    // The backend outlives the cases, so requests are counted from this case's start.
    const size_t seen_before = backend_.seen().size();
    config_.exit_code = 0;
    LogWatch log;
    EXPECT_FALSE(RequestClientUpdateInfo(Request(), backend_.url(), config_, [&] {
      return backend_.seen().size() - seen_before >= c.tries;
    }));
    EXPECT_EQ(config_.exit_code, 102);
    EXPECT_EQ(backend_.seen().size() - seen_before, c.tries);
    EXPECT_EQ(RequestLines(log), c.lines);
  }
}

// ---- the process-wide entry and the host choice ---------------------------------------------------

TEST_F(ComponentListTest, ApiDebugModeSelectsTheTestHost) {
  // The production and test hosts come from settings. The HKEY_CURRENT_USER value api_debug_mode =
  // 1 switches ClientUpdateUrl to the test host.
  platform::SetSetting("/backend/production", backend_.base());
  platform::SetSetting("/backend/test", backend_.base() + "/testhost");
  EXPECT_EQ(ClientUpdateUrl(), backend_.url());
  ASSERT_TRUE(win_util::RegWriteQword(HKEY_CURRENT_USER, MultiInst::GetRegKey(0),
                                      L"api_debug_mode", 1));
  EXPECT_EQ(ClientUpdateUrl(), backend_.base() + "/testhost" + kClientUpdatePath);

  backend_.Answer(ValidAnswer());
  // The device id getter is replaced so the guid in the body is known, and reset to nullptr right
  // after the call. The call with no arguments uses GlobalConfig::Instance and ClientUpdateUrl.
  config_table::SetDeviceIdGetter([] { return std::string("00112233445566778899aabbccddeeff"); });
  GlobalConfig& global = GlobalConfig::Instance();
  global.exit_code = 0;
  auto info = RequestClientUpdateInfo();
  config_table::SetDeviceIdGetter(nullptr);
  ASSERT_TRUE(info);
  EXPECT_EQ(global.exit_code, 0);
  const auto seen = backend_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, std::string("/testhost") + kClientUpdatePath);
  const json body = json::parse(seen[0].body);
  EXPECT_EQ(body["guid"], "00112233445566778899aabbccddeeff");
  EXPECT_EQ(body["env_info"]["media_channel"], "2000");
  EXPECT_EQ(body["env_info"]["quorvas_version"], "1.0.0.0");
}

// The local backend program answers with the *.7z files of its files folder.
TEST_F(ComponentListTest, LocalBackendServesTheListOfItsFiles) {
  // The test is skipped when the program is not built. The backend is started in the background by
  // the shell, which echoes its pid.
  const fs::path program = quorvas_test::BinDir() / "quorvas-backend";
  if (!fs::exists(program)) GTEST_SKIP() << "quorvas-backend not built";
  const fs::path state = root_.path() / "backend";
  fs::create_directories(state / "files");
  std::ofstream(state / "files" / "Application.7z") << "app bytes";
  std::ofstream(state / "files" / "Image.7z") << "image";
  const std::string command = fmt::format("'{}' --http --state-dir '{}' > '{}' 2>&1 & echo $!",
                                          program.string(), state.string(),
                                          (state / "out.txt").string());
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  int pid = 0;
  ASSERT_EQ(std::fscanf(pipe, "%d", &pid), 1);
  ::pclose(pipe);
  std::string port;
  // The test waits up to 500 × 10 ms = 5 s for the backend to write its port file.
  for (int i = 0; i < 500 && port.empty(); ++i) {
    std::ifstream in(state / "port");
    std::getline(in, port);
    if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(port.empty());
  platform::ScopedFakeClock clock;  // a try made before the server listens costs no real time
  auto info = Run("http://127.0.0.1:" + port + kClientUpdatePath);
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->components.size(), 2u);
  EXPECT_EQ(info->components[0].name, "Application");
  EXPECT_EQ(info->components[0].type, 1);
  // The size is the file's length: "app bytes" is 9 bytes.
  EXPECT_EQ(info->components[0].size, 9u);
  EXPECT_EQ(info->components[0].url, "http://127.0.0.1:" + port + "/Application.7z");
  EXPECT_EQ(info->components[0].md5.size(), 32u);
  EXPECT_EQ(info->components[1].name, "Image");
  EXPECT_EQ(info->components[1].type, 3);
}

// Names with dots or spaces inside, such as "..a", pass. Empty, ".", "..", either slash, a drive
// colon and an embedded NUL fail; the NUL is kept because the string is built with length 3.
TEST(ComponentNameTest, OnlyPlainFileNamesAreSafe) {
  for (const char* good : {"Application", "Image", "QuorvasBox", "a.b", "x y", "..a"}) {
    EXPECT_TRUE(data::IsSafeComponentName(good)) << good;
  }
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."),
                                std::string("a/b"), std::string("a\\b"), std::string("/abs"),
                                std::string("C:x"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(data::IsSafeComponentName(bad)) << bad;
  }
}

}  // namespace
