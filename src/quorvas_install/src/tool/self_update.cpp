#include "tool/self_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <climits>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "common/probe/env_info.h"
#include "common/util/http.h"
#include "common/util/logger.h"
#include "common/util/process_util.h"
#include "common/util/product_env.h"
#include "common/util/string_util.h"
#include "global_config.h"
#include "platform/base/bounded_json.h"
#include "platform/base/clock.h"
#include "platform/process/process.h"
#include "platform/files/root.h"
#include "platform/files/run_folder.h"
#include "platform/files/special_folders.h"
#include "platform/base/text.h"
#include "platform/base/win32_error.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The process-wide state of the self update: written and read on the main thread during boot.
struct SelfUpdateState {
  std::string download_url;
  std::wstring installer_path;
  bool downloaded = false;  // installer_path holds a download of this process that succeeded
};

SelfUpdateState& State() {
  static SelfUpdateState state;
  return state;
}

// An integer of the policy answer: a JSON integer in the 32-bit range, or a boolean (true is 1).
// Anything else throws the JSON library's errors.
int32_t FlexibleInt(const json& value, const char* key) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (!value.is_number()) {
    throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(), &value);
  }
  const std::optional<long long> number = platform::BoundedInteger(value, INT32_MIN, INT32_MAX);
  if (!number) {
    throw json::out_of_range::create(406, std::string("number out of range for \"") + key + "\"", &value);
  }
  return static_cast<int32_t>(*number);
}

bool StartsWithHttps(const std::string& url) {
  constexpr char kScheme[] = "https://";
  constexpr size_t kLength = sizeof(kScheme) - 1;
  if (url.size() <= kLength) return false;
  for (size_t i = 0; i < kLength; ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

void RemovePath(const std::wstring& path) {
  std::error_code ec;
  const fs::path host = platform::HostPath(path);
  if (fs::exists(fs::symlink_status(host, ec))) fs::remove_all(host, ec);  // errors ignored
}

// Creates the file new, readable and writable by the user only; never follows a link and never
// reuses what is there. 0 or the Win32 code of the failure.
uint32_t CreatePrivateFile(const std::wstring& path) {
  const fs::path host = platform::HostPath(path);
  const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return platform::Win32FromErrno(errno);
  ::close(fd);
  return 0;
}

}  // namespace

void from_json(const json& j, DownloaderPolicy& policy) {
  policy.need_update = FlexibleInt(j.at("need_update"), "need_update");
  policy.policy_id = FlexibleInt(j.at("policy_id"), "policy_id");
  policy.supply_id = FlexibleInt(j.at("supply_id"), "supply_id");
  policy.download_url = j.at("download_url").get<std::string>();
}

std::string BuildDownloaderPolicyRequest() {
  const GlobalConfig& config = GlobalConfig::Instance();
  json body = json::object();
  body["env_info"] = CollectEnvInfo();
  body["report_data"] = config.install_json;
  body["version"] = config.install_config.version.value_or("1.0.0.0");
  // A text that is not valid UTF-8 must not stop the request: it goes out replaced.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string DownloaderPolicyUrl() {
  return http::BackendBaseUrl(MultiInst::IsApiDebugMode()) + kDownloaderPolicyPath;
}

std::optional<DownloaderPolicy> ParseDownloaderPolicyAnswer(const std::string& body) {
  const json answer = platform::ParseOutsideJson(body);
  if (answer.at("msg").get<std::string>() != "SUCCESS") return std::nullopt;
  return answer.at("data").get<DownloaderPolicy>();
}

bool IsNeedSelfUpdate() {
  const std::string url = DownloaderPolicyUrl();
  const std::string body = BuildDownloaderPolicyRequest();
  http::Response response = http::CurlPost(url, body);
  if (http::FailedJson(response)) {
    response = http::WinHttpPost(url, body, "");
    if (http::FailedJson(response)) {
      QLOG("http request fail, error_code: {}, http_code: {}", response.error_code, response.http_code);
      QLOG("http request fail cause: {}", response.cause);
      return false;
    }
  }
  try {
    const std::optional<DownloaderPolicy> policy = ParseDownloaderPolicyAnswer(response.body);
    if (!policy) return false;
    State().download_url = policy->download_url;
    return policy->need_update == 1;
  } catch (const json::exception& e) {
    QLOG("json parse fail, message: {}", e.what());
    return false;
  }
}

namespace SelfUpdate {

void Stop::Request() {
  std::function<void()> call;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (requested_) return;
    requested_ = true;
    call = on_request_;
  }
  changed_.notify_all();
  if (call) call();
}

bool Stop::requested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requested_;
}

bool Stop::WaitFor(const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return requested_ || done(); });
  return done();
}

void Stop::Change(const std::function<void()>& change) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    change();
  }
  changed_.notify_all();
}

void Stop::OnRequest(std::function<void()> call) {
  bool now = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    on_request_ = call;
    now = requested_;
  }
  if (now && call) call();
}

namespace {

// The download of the newer installer into `path`; true when it is there whole.
bool Download(const std::string& url, const std::wstring& path, const std::function<bool()>& stopped) {
  if (const uint32_t error = CreatePrivateFile(path); error != 0) {
    QLOG("create installer file fail, error_code: {}", error);
    return false;
  }
  // The file will be run: its answer must say where it ends (a length or chunks), or a cut one
  // could not be told from a whole one.
  const http::DownloadRules rules{.stopped = stopped, .framed_only = true};
  http::Response response = http::CurlGet(url, path, kSelfUpdateMaxBytes, rules);
  if (http::Failed(response)) {
    QLOG("curl download fail cause: {}", response.cause);
    // What the first try wrote (up to the whole cap) goes before the second try begins, so the
    // two never hold the disk together; the name is taken again, new and private.
    RemovePath(path);
    if (stopped()) return false;
    if (const uint32_t error = CreatePrivateFile(path); error != 0) {
      QLOG("create installer file fail, error_code: {}", error);
      return false;
    }
    response = http::WinHttpGet(url, path, {}, std::nullopt, kSelfUpdateMaxBytes, rules);
  }
  if (http::Failed(response)) {
    QLOG("http download fail, error_code: {}, http_code: {}", response.error_code, response.http_code);
    QLOG("http download fail cause: {}", response.cause);
    // What a failed download left behind (an error page, a part) must never be started.
    RemovePath(path);
    return false;
  }
  std::error_code ec;
  fs::permissions(platform::HostPath(path), fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) {
    QLOG("http download fail, error_code: {}, http_code: {}", ec.value(), response.http_code);
    RemovePath(path);
    return false;
  }
  return true;
}

// What the download thread and the waiting boot share.
struct DownloadJob {
  bool done = false;  // under the stop's lock (Stop::Change, Stop::WaitFor)
  std::atomic<bool> ok{false};
  std::atomic<bool> abandoned{false};
};

}  // namespace

bool Update(Stop* stop) {
  SelfUpdateState& state = State();
  state.downloaded = false;
  state.installer_path.clear();
  // Only a verified HTTPS download is ever started later; any other scheme is not fetched.
  if (!StartsWithHttps(state.download_url)) {
    QLOG("self update url refused, not https: {}", state.download_url);
    return false;
  }
  // A folder of this run's own, made new and private: no other run or user can place, replace or
  // remove what is started from it.
  fs::path own;
  std::string cause;
  if (!platform::OwnRunFolder(platform::HostPath(MultiInst::FindTempDir(2)), &own, &cause)) {
    QLOG("self update: no folder of this run's own: {}", cause);
    return false;
  }
  state.installer_path = platform::JoinWinPath(platform::WinPath(own), L"QuorvasInstaller.exe");
  RemovePath(state.installer_path);
  const std::string url = state.download_url;
  const std::wstring path = state.installer_path;
  QLOG("self update: downloading the newer installer from {}", http::UrlForLog(url));
  if (!stop) {
    state.downloaded = Download(url, path, [] { return false; });
    return state.downloaded;
  }
  // The download runs on a thread of its own, so a stop ends the wait for it at once.
  auto job = std::make_shared<DownloadJob>();
  try {
    std::thread([job, url, path, stop] {
      const bool ok = Download(url, path, [job] { return job->abandoned.load(); });
      job->ok.store(ok);
      // `stop` lives as long as the process (the boot's own).
      stop->Change([&job] { job->done = true; });
    }).detach();
  } catch (const std::system_error& e) {
    QLOG("self update: no download thread: {}", e.what());
    return false;
  }
  if (!stop->WaitFor([&job] { return job->done; })) {
    job->abandoned.store(true);
    QLOG("self update: stopped during the download of the newer installer; it is not started");
    return false;
  }
  state.downloaded = job->ok.load();
  return state.downloaded;
}

std::vector<std::wstring> ForwardedArguments(const std::vector<std::wstring>& process_arguments) {
  std::vector<std::wstring> out;
  constexpr std::wstring_view kOption = L"--disable-self-update";
  for (size_t i = 1; i < process_arguments.size(); ++i) {
    const std::wstring& arg = process_arguments[i];
    if (arg == kOption) {
      ++i;  // its value goes with it
      continue;
    }
    if (arg.rfind(std::wstring(kOption) + L"=", 0) == 0) continue;
    out.push_back(arg);
  }
  return out;
}

std::optional<uint32_t> RunUpdatedInstaller(const std::vector<std::wstring>& arguments, Stop* stop) {
  SelfUpdateState& state = State();
  if (!state.downloaded) return std::nullopt;
  state.downloaded = false;  // started at most once
  if (stop && stop->requested()) {
    QLOG("self update: a stop came before the newer installer started; it is not started");
    RemovePath(state.installer_path);
    return std::nullopt;
  }
  platform::StartOptions start;
  start.program = state.installer_path;
  start.arguments = arguments;
  start.arguments.push_back(L"--disable-self-update");
  start.arguments.push_back(L"1");
  uint32_t error = 0;
  std::shared_ptr<platform::Process> installer = platform::Process::Start(start, &error);
  if (!installer) {
    QLOG("self update: the newer installer cannot start, error_code: {}", error);
    RemovePath(state.installer_path);
    return std::nullopt;
  }
  QLOG("self update: the newer installer runs (pid {}), waiting for its end", installer->id());
  // A stop from now on is the newer installer's to obey.
  if (stop) stop->OnRequest([installer] { (void)installer->AskToEnd(); });
  installer->Wait(platform::kInfinite);
  if (stop) stop->OnRequest({});
  const uint32_t code = installer->ExitCode();
  QLOG("self update: the newer installer ended with exit code {}", code);
  RemovePath(state.installer_path);
  return code;
}

const std::string& DownloadUrl() { return State().download_url; }

const std::wstring& InstallerPath() { return State().installer_path; }

void ResetForTesting() { State() = SelfUpdateState(); }

}  // namespace SelfUpdate
