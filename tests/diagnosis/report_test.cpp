// The diagnosis report: its lines, their order and spelling, process lines of real processes.
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/feedback/diagnosis_report.h"
#include "common/feedback/diagnosis_sources.h"
#include "common/util/product_env.h"
#include "common/util/text_encoding.h"
#include "diag_test_util.h"
#include "platform/process/process.h"
#include "platform/files/root.h"

namespace {
namespace fs = std::filesystem;
using diag_test::Host;

// Splits on CRLF; a text ending in CRLF gives no empty last piece, and a trailing piece without
// one is kept. For example, "a\r\nb" gives {"a","b"}, while "a\nb\r\n" gives {"a\nb"} and sets
// *bare_lf.
std::vector<std::string> SplitCrLf(const std::string& text, bool* bare_lf) {
  std::vector<std::string> lines;
  size_t start = 0;
  *bare_lf = false;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // unterminated tail
      break;
    }
    std::string line = text.substr(start, end - start);
    if (line.find('\n') != std::string::npos) *bare_lf = true;
    lines.push_back(line);
    start = end + 2;
  }
  return lines;
}

class ReportTest : public diag_test::ProductTest {
 protected:
  // Fixes every fact the report reads, so its lines can be compared exactly. Only the system CPU
  // usage line comes from the real machine.
  void SetUp() override {
    ProductTest::SetUp();
    diagnosis::Sources s;
    s.cpu_brand = [] { return std::string("Test CPU @ 3.0GHz"); };
    s.os_version = [] { return std::string("10.0.22631"); };
    // Adapters are read when the report runs, so a test sets adapters_ before calling Report.
    s.display_adapters = [this] { return adapters_; };
    s.wait_opengl_info = [this] { waited_ = true; };
    s.system_info = [this] {
      EXPECT_TRUE(waited_);  // the system facts come after the OpenGL wait
      return diagnosis::SystemInfoRows{{L"操作系统", L"Microsoft Windows 11 64位 23H2"},
                                       {L"内存", L"3GB（可用）/ 16GB（总内存）"}};
    };
    // pid 0 reads -1 and any other pid reads 7. Every process counts 100 KB, so two copies of one
    // image sum to 200.
    s.process_cpu_usage = [](uint32_t pid) { return pid == 0 ? -1 : 7; };
    s.process_private_memory_kb = [](uint32_t) { return uint64_t{100}; };
    // Only the processes this test started: other test programs may run product images too.
    s.find_processes = [this](std::wstring_view name) {
      std::vector<uint32_t> ids;
      // Real process ids by image name are kept only if one of this test's children has that id.
      for (uint32_t pid : platform::FindProcessIds(name)) {
        for (const auto& p : children_) {
          if (p->id() == pid) ids.push_back(pid);
        }
      }
      return ids;
    };
    s.device_id = [] { return std::string("0123456789abcdef0123456789abcdef"); };
    diagnosis::SetSources(std::move(s));
  }
  // Children are ended and the sources cleared, so no fake outlives the test.
  void TearDown() override {
    for (auto& p : children_) p->Terminate();
    diagnosis::SetSources({});
  }
  // Starts a copy of a sleeping program under `relative` in a private folder.
  void Run(const std::string& relative) {
    const fs::path exe = dir_.path() / relative;
    fs::create_directories(exe.parent_path());
    // A copy of sleep runs under the chosen file name, so the report can find it by image name; 30
    // seconds outlasts the test.
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    platform::StartOptions options;
    options.program = platform::WinPath(exe);
    options.arguments = {L"30"};
    uint32_t error = 0;
    auto process = platform::Process::Start(options, &error);
    ASSERT_TRUE(process) << error;
    children_.push_back(std::move(process));
  }
  // Writes diagnosis.log into the temp folder, checks that it ends in CRLF, and returns its lines.
  std::vector<std::string> Report(bool* bare_lf) {
    const std::wstring folder = platform::WinPath(dir_.path());
    diagnosis::WriteReport(folder);
    const std::string text = diag_test::ReadFile(dir_.path() / "diagnosis.log");
    EXPECT_TRUE(text.size() >= 2 && text.substr(text.size() - 2) == "\r\n");
    return SplitCrLf(text, bare_lf);
  }

  quorvas_test::TempDir dir_;
  std::vector<std::wstring> adapters_;
  bool waited_ = false;
  std::vector<std::unique_ptr<platform::Process>> children_;
};

TEST_F(ReportTest, WritesEveryLineInOrderWithCrLf) {
  // The report has to drop the duplicate and sort the adapters: Beta, Alpha, Beta become Alpha,
  // Beta.
  adapters_ = {L"Beta GPU", L"Alpha GPU", L"Beta GPU"};
  Run("store/QuorvasStore.exe");
  Run("store2/QuorvasStore.exe");
  // Each image runs twice from different folders. The expected lines count both store copies (200)
  // but only one app copy (100).
  Run("QuorvasApps/ChirpleAppEx.exe");
  Run("other/ChirpleAppEx.exe");
  // The processes must be running under their image names before the report looks.
  for (int i = 0; i < 200 && (platform::FindProcessIds(L"QuorvasStore.exe").size() < 2 ||
                              platform::FindProcessIds(L"ChirpleAppEx.exe").size() < 2);
       ++i) {
    ::usleep(10000);
  }
  // bare_lf starts true, so the check below proves that SplitCrLf reset it.
  bool bare_lf = true;
  const std::vector<std::string> lines = Report(&bare_lf);
  EXPECT_FALSE(bare_lf);
  const std::string main = sys_info::WideToUtf8(ProductEnv::GetInstalledVersion());
  // The component versions are listed as 1, 3, 2, after MainVersion.
  std::vector<std::string> expected = {
      "CPU: Test CPU @ 3.0GHz",
      "windows version: 10.0.22631",
      "GPU: ",
      "Alpha GPU",
      "Beta GPU",
      "MainVersion: " + main,
      "QuorvasVersion: " + sys_info::WideToUtf8(ProductEnv::GetComponentVersion(1)),
      "ImageVersion: " + sys_info::WideToUtf8(ProductEnv::GetComponentVersion(3)),
      "NexloVersion: " + sys_info::WideToUtf8(ProductEnv::GetComponentVersion(2)),
      "GUID: 0123456789abcdef0123456789abcdef",
      "ChannelId: " + std::to_string(static_cast<uint32_t>(ProductEnv::GetChannelId())),
      "env detect desc: ",
      sys_info::WideToAnsi(L"操作系统: Microsoft Windows 11 64位 23H2"),
      sys_info::WideToAnsi(L"内存: 3GB（可用）/ 16GB（总内存）"),
      "NexloHeadless.exe cpu:-1 private memory:0",
      "Quorvas.exe cpu:-1 private memory:0",
      "QuorvasStore.exe cpu:7 private memory:200",
      "ChirpleAppEx.exe cpu:7 private memory:100",
  };
  // One more line follows the expected ones: the system CPU usage, whose value comes from the real
  // machine.
  ASSERT_EQ(lines.size(), expected.size() + 1);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << "line " << i;
  EXPECT_EQ(lines.back().rfind("system cpu usage:", 0), 0u) << lines.back();
}

TEST_F(ReportTest, NoDisplayDeviceGoesStraightToVersions) {
  bool bare_lf = true;
  const std::vector<std::string> lines = Report(&bare_lf);
  ASSERT_GE(lines.size(), 4u);
  // With no adapters, the "GPU: " line is followed directly by the version lines.
  EXPECT_EQ(lines[2], "GPU: ");
  EXPECT_EQ(lines[3].rfind("MainVersion: ", 0), 0u);
}

TEST_F(ReportTest, SystemCpuUsageMeasuresBetweenReports) {
  struct Times {
    bool ok;
    uint64_t idle, total;
  };
  // Each entry answers one reading; the fourth reports failure.
  std::vector<Times> script = {{true, 1000, 2000}, {true, 1030, 2040}, {true, 1030, 2040},
                               {false, 0, 0},      {true, 1040, 2050}};
  size_t next = 0;
  diagnosis::Sources s;
  s.system_times = [&](uint64_t* idle, uint64_t* total) {
    // Each call takes the next scripted reading.
    const Times t = script[next++];
    *idle = t.idle;
    *total = t.total;
    return t.ok;
  };
  diagnosis::SetSources(std::move(s));
  (void)diagnosis::SystemCpuUsage();
  EXPECT_EQ(diagnosis::SystemCpuUsage(), 25);   // 1 - 30/40
  EXPECT_EQ(diagnosis::SystemCpuUsage(), 100);  // no time passed
  EXPECT_EQ(diagnosis::SystemCpuUsage(), -1);   // unreadable: nothing stored
  EXPECT_EQ(diagnosis::SystemCpuUsage(), 0);    // all of 10 idle since the good reading
}

// The load is 100 minus the share of idle time in the elapsed total. For example, the first
// reading, 1000 idle of 2000, gives 50. Once either counter drops, the reading counts from boot
// again, so the value stays within 0 to 100.
TEST_F(ReportTest, SystemCpuUsageStaysAPercentageWhenCountersGoDown) {
  struct Times {
    uint64_t idle, total;
    int32_t load;
  };
  const Times script[] = {
      {1000, 2000, 50},  // since boot
      {525, 2100, 75},   // idle went down: since boot again
      {500, 1000, 50},   // total went down: since boot again
      {700, 1050, 0},    // more idle than total time passed: no load
      {700, 1150, 100},
  };
  size_t next = 0;
  diagnosis::Sources s;
  s.system_times = [&](uint64_t* idle, uint64_t* total) {
    *idle = script[next].idle;
    *total = script[next].total;
    return true;
  };
  diagnosis::SetSources(std::move(s));
  for (; next < std::size(script); ++next) {
    EXPECT_EQ(diagnosis::SystemCpuUsage(), script[next].load) << "reading " << next;
  }
}

TEST(ReportFileTest, UncreatableFileIsLeftOutQuietly) {
  quorvas_test::TempRoot root;
  MultiInst::Init(L"Quorvas");
  // The report folder cannot be created, so WriteReport must return without writing or failing;
  // reaching SUCCEED is the whole check.
  diagnosis::WriteReport(L"Z:\\proc\\no-such-folder");
  SUCCEED();
}

}  // namespace
