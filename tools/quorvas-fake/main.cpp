// quorvas-fake: a stand-in for the product's own programs. Copied or linked under a product file
// name ("Setup.exe", "QuorvasStore.exe", ...) it appends one JSON line per run to a record file
// and then follows the sidecar script "<its path>.fake.json" when there is one.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/util/win_util.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage = R"(usage: quorvas-fake [arguments...]
       quorvas-fake --help

A fake product program. Copy or link it under a product file name (Setup.exe, QuorvasStore.exe,
...). Every run appends one JSON line to the record file:
  {"argv": [arguments after the program name], "cwd": "...", "name": "<own file name>",
   "path": "<own path>", "pid": N, "uid": N}
The record file is named by the environment variable QUORVAS_FAKE_LOG, else by the setting
"/fake/record_file" of the platform root; without either nothing is recorded.

Then it follows the sidecar script "<its own path>.fake.json" when that file exists:
  {"stdout": "text", "stderr": "text",  written first
   "sleep_ms": 200,                     then a pause
   "touch": ["C:\\path\\file", "/host/path"],  then these files are created (Windows path texts
                                        map into the platform root)
   "registry": [{"hive": "HKLM", "key": "SOFTWARE\\X", "name": "Version", "value": "1.0"}],
                                        then these REG_SZ values are written (HKLM or HKCU)
   "exit_code": 3}                      the exit code (0 by default; only its low 8 bits survive)
)";

std::string RecordFile() {
  if (const char* env = std::getenv("QUORVAS_FAKE_LOG"); env && *env) return env;
  nlohmann::json setting = platform::Setting("/fake/record_file");
  return setting.is_string() ? setting.get<std::string>() : std::string();
}

void AppendLine(const std::string& file, const std::string& line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::fprintf(stderr, "quorvas-fake: cannot open record file %s\n", file.c_str());
    return;
  }
  // One write per line, so runs in parallel never interleave inside a line.
  std::string data = line + "\n";
  ssize_t written = ::write(fd, data.data(), data.size());
  (void)written;
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::error_code ec;
  fs::path self = (argc > 0 && std::string(argv[0]).find('/') != std::string::npos)
                      ? fs::absolute(argv[0], ec)
                      : platform::ExecutablePath();

  nlohmann::json record;
  record["argv"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) record["argv"].push_back(argv[i]);
  record["name"] = self.filename().string();
  record["path"] = self.string();
  record["cwd"] = fs::current_path(ec).string();
  record["pid"] = static_cast<int64_t>(::getpid());
  record["uid"] = static_cast<int64_t>(::geteuid());
  const std::string record_file = RecordFile();
  if (!record_file.empty()) {
    AppendLine(record_file,
               record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  nlohmann::json script = nlohmann::json::object();
  fs::path sidecar = self;
  sidecar += ".fake.json";
  if (fs::exists(sidecar, ec)) {
    std::ifstream in(sidecar);
    script = nlohmann::json::parse(in, nullptr, false);
    if (!script.is_object()) {
      std::fprintf(stderr, "quorvas-fake: bad sidecar script %s\n", sidecar.c_str());
      return 1;
    }
  }
  if (script.contains("stdout") && script["stdout"].is_string()) {
    std::cout << script["stdout"].get<std::string>() << std::flush;
  }
  if (script.contains("stderr") && script["stderr"].is_string()) {
    std::cerr << script["stderr"].get<std::string>() << std::flush;
  }
  if (script.contains("sleep_ms") && script["sleep_ms"].is_number_integer()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(script["sleep_ms"].get<int64_t>()));
  }
  if (script.contains("touch") && script["touch"].is_array()) {
    for (const auto& item : script["touch"]) {
      if (!item.is_string()) continue;
      fs::path target = platform::HostPath(item.get<std::string>());
      if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
      std::ofstream touch(target, std::ios::app);
    }
  }
  if (script.contains("registry") && script["registry"].is_array()) {
    for (const auto& value : script["registry"]) {
      if (!value.is_object()) continue;
      const std::string hive = value.value("hive", "HKLM");
      const HKEY root = hive == "HKCU" ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
      if (!win_util::RegWriteString(root, platform::FromUtf8(value.value("key", "")),
                                    platform::FromUtf8(value.value("name", "")),
                                    platform::FromUtf8(value.value("value", "")))) {
        std::fprintf(stderr, "quorvas-fake: cannot write the registry value %s\n",
                     value.value("name", "").c_str());
        return 4;
      }
    }
  }
  int code = 0;
  if (script.contains("exit_code") && script["exit_code"].is_number_integer()) {
    code = static_cast<int>(script["exit_code"].get<int64_t>() & 0xFF);
  }
  return code;
}
