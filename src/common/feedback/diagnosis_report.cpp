#include "common/feedback/diagnosis_report.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/feedback/diagnosis_sources.h"
#include "common/util/product_env.h"
#include "common/util/text_encoding.h"
#include "platform/files/root.h"

namespace diagnosis {
namespace {

// The previous report's idle and total processor times (zero before the first report).
uint64_t g_last_idle = 0;
uint64_t g_last_total = 0;

// Longest executable path a process line looks at (a MAX_PATH buffer with its NUL).
constexpr size_t kMaxModulePath = 259;

// The report file: every line is written with CR LF and flushed at once; a file that could not
// be created swallows the lines. Made new ("x": O_EXCL), never through whatever stands at the name.
class ReportFile {
 public:
  explicit ReportFile(const std::wstring& path)
      : file_(std::fopen(platform::HostPath(path).c_str(), "wbex")) {}
  ~ReportFile() {
    if (file_) std::fclose(file_);
  }
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  void Line(std::string_view text) {
    if (!file_) return;
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fwrite("\r\n", 1, 2, file_);
    std::fflush(file_);
  }

 private:
  FILE* file_;
};

std::string ProcessLine(std::wstring_view name, int32_t usage, uint64_t kilobytes) {
  return fmt::format("{} cpu:{} private memory:{}", sys_info::WideToAnsi(name), usage, kilobytes);
}

}  // namespace

int32_t SystemCpuUsage() {
  const Sources sources = CurrentSources();
  uint64_t idle = 0, total = 0;
  if (!sources.system_times(&idle, &total)) return -1;
  // Counters that went down (a reset, a processor taken offline) give no span to measure: the
  // load is then taken since boot, as in a first report.
  const bool went_down = idle < g_last_idle || total < g_last_total;
  const uint64_t idle_delta = went_down ? idle : idle - g_last_idle;
  const uint64_t total_delta = went_down ? total : total - g_last_total;
  g_last_idle = idle;
  g_last_total = total;
  if (total_delta == 0) return 100;
  const float load =
      100.0f * (1.0f - static_cast<float>(idle_delta) / static_cast<float>(total_delta));
  // More idle than total time (counters read apart) is no load; the result stays a percentage.
  return static_cast<int32_t>(std::clamp(load, 0.0f, 100.0f));
}

void WriteReport(const std::wstring& folder) {
  const Sources sources = CurrentSources();
  ReportFile out(platform::JoinWinPath(folder, L"diagnosis.log"));

  out.Line("CPU: " + sources.cpu_brand());
  out.Line("windows version: " + sources.os_version());
  out.Line("GPU: ");
  std::set<std::string> adapters;
  for (const std::wstring& adapter : sources.display_adapters()) {
    adapters.insert(sys_info::WideToAnsi(adapter));
  }
  for (const std::string& adapter : adapters) out.Line(adapter);

  out.Line("MainVersion: " + sys_info::WideToUtf8(ProductEnv::GetInstalledVersion()));
  out.Line("QuorvasVersion: " + sys_info::WideToUtf8(ProductEnv::GetComponentVersion(1)));
  out.Line("ImageVersion: " + sys_info::WideToUtf8(ProductEnv::GetComponentVersion(3)));
  out.Line("NexloVersion: " + sys_info::WideToUtf8(ProductEnv::GetComponentVersion(2)));
  out.Line("GUID: " + sources.device_id());
  out.Line(fmt::format("ChannelId: {}", static_cast<uint32_t>(ProductEnv::GetChannelId())));

  out.Line("env detect desc: ");
  sources.wait_opengl_info();
  for (const auto& [label, value] : sources.system_info()) {
    out.Line(sys_info::WideToAnsi(label) + ": " + sys_info::WideToAnsi(value));
  }

  for (const wchar_t* name : {L"NexloHeadless.exe", L"Quorvas.exe", L"QuorvasStore.exe"}) {
    const std::vector<uint32_t> pids = sources.find_processes(name);
    const uint32_t first = pids.empty() ? 0 : pids.front();
    const int32_t usage = sources.process_cpu_usage(first);
    uint64_t kilobytes = 0;
    for (uint32_t pid : pids) kilobytes += sources.process_private_memory_kb(pid);
    out.Line(ProcessLine(name, usage, kilobytes));
  }

  for (const wchar_t* name : {L"ChirpleAppEx.exe", L"ChirpleAppHost.exe"}) {
    for (uint32_t pid : sources.find_processes(name)) {
      std::optional<std::wstring> path = sources.process_image_path(pid);
      if (!path) continue;
      std::string module = sys_info::WideToAnsi(*path);
      if (module.size() > kMaxModulePath) module.resize(kMaxModulePath);
      if (module.find("Quorvas") == std::string::npos) continue;
      out.Line(ProcessLine(name, sources.process_cpu_usage(pid),
                           sources.process_private_memory_kb(pid)));
    }
  }

  out.Line(fmt::format("system cpu usage:{}", SystemCpuUsage()));
}

}  // namespace diagnosis
