#include "common/report/reporter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/root.h"

namespace quorvas_report {
namespace {

std::string SinkPath() {
  if (const char* env = std::getenv("QUORVAS_REPORT_LOG"); env && *env) return env;
  auto setting = platform::Setting("/report/log_file");
  return setting.is_string() ? setting.get<std::string>() : std::string();
}

void WriteToSink(const std::string& name, const Params& params) {
  const std::string path = SinkPath();
  if (path.empty()) return;
  nlohmann::json line = {{"name", name}, {"params", params}};
  std::string text = line.dump() + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line with O_APPEND keeps lines of several processes whole.
  ssize_t unused = ::write(fd, text.data(), text.size());
  (void)unused;
  ::close(fd);
}

}  // namespace

Reporter& Reporter::Instance() {
  static Reporter* instance = new Reporter();
  return *instance;
}

void Reporter::Report(const std::string& name, const Params& params) { WriteToSink(name, params); }

void Reporter::StopWorker() {}

}  // namespace quorvas_report
