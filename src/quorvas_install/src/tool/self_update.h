// Self update: before anything is shown, the installer asks the backend's downloader-policy
// service whether a newer installer should replace it; if so it downloads that installer into a
// fresh folder of this run's own (platform/files/run_folder.h) and runs it in its place: with this run's
// own options and "--disable-self-update 1", waited for, its exit code the run's. Its file is
// removed when it has run.
//
//   SelfUpdate::Stop stop;                            // signal_end's stopper calls stop.Request()
//   if (IsNeedSelfUpdate() && SelfUpdate::Update(&stop)) {
//     std::optional<uint32_t> code = SelfUpdate::RunUpdatedInstaller(arguments, &stop);
//     ...
//   }
//
// Only an installer downloaded over HTTPS (peer and host verified) into a file of its own,
// private to the user, by SelfUpdate::Update of this process is ever started, and never after a
// stop: a stop during the download ends the wait for it (the download is abandoned), one that
// comes while the newer installer runs is handed to it (SIGTERM).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

inline constexpr char kDownloaderPolicyPath[] = "/pc_zvk/zidaz_get_downloader_policy";
// The largest newer installer SelfUpdate::Update takes; a longer download fails and is removed.
inline constexpr uint64_t kSelfUpdateMaxBytes = 256ull * 1024 * 1024;

// The "data" object of the policy answer. Each key must be present; the integers accept a JSON
// integer in the 32-bit range (a float without fraction counts) or a boolean (true is 1).
// from_json throws the JSON library's errors otherwise (a number out of range included).
struct DownloaderPolicy {
  int32_t need_update = 0;
  int32_t policy_id = 0;
  int32_t supply_id = 0;
  std::string download_url;
};
void from_json(const nlohmann::json& j, DownloaderPolicy& policy);

// The request body: {"env_info": {...}, "report_data": "<install json>", "version": "<version>"}.
std::string BuildDownloaderPolicyRequest();
// The policy service's URL: the test host when api_debug_mode is on, else the production host.
std::string DownloaderPolicyUrl();
// Reads the policy service's answer body: the "data" policy when "msg" is "SUCCESS", nothing for
// any other "msg"; throws nlohmann::json::exception when the body does not parse or lacks a member.
std::optional<DownloaderPolicy> ParseDownloaderPolicyAnswer(const std::string& body);

// True when the service answered "SUCCESS" with need_update 1; a "SUCCESS" answer that parsed
// sets the download URL.
bool IsNeedSelfUpdate();

namespace SelfUpdate {

// A stop of the self update: asked from any thread (the signal watcher), seen by the boot's
// thread in Update and RunUpdatedInstaller.
class Stop {
 public:
  void Request();
  bool requested() const;
  // Waits until `done()` is true (looked at under the stop's lock, after each Change) or a stop
  // is asked; whether `done()` was true.
  bool WaitFor(const std::function<bool()>& done);
  // Runs `change` under the stop's lock and wakes WaitFor to look again.
  void Change(const std::function<void()>& change);
  // Called with the stop's request (at most once); replaced by each call, cleared with {}.
  void OnRequest(std::function<void()> call);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;
  std::function<void()> on_request_;
};

// Downloads the newer installer to "QuorvasInstaller.exe" in this run's own folder; true when it
// is there. A download longer than kSelfUpdateMaxBytes fails; a failed download leaves nothing
// behind. A failed libcurl try's file is removed before the WinHTTP try, so the folder never
// holds more than one try's bytes (one cap) at a time. A stop (when `stop` is given) ends the
// wait at once: false, and the installer is never started.
bool Update(Stop* stop = nullptr);
// Starts the downloaded installer with `arguments` (the run's own options, without the program)
// followed by "--disable-self-update 1", waits for its end and removes its file. Its exit code;
// nothing when there is no download, a stop came first, or it cannot start.
std::optional<uint32_t> RunUpdatedInstaller(const std::vector<std::wstring>& arguments, Stop* stop = nullptr);
// The options of the process's own command line (program left out) that the newer installer is
// given: every one but "--disable-self-update" (with its value).
std::vector<std::wstring> ForwardedArguments(const std::vector<std::wstring>& process_arguments);

// The process-wide values, for diagnostics and tests.
const std::string& DownloadUrl();
const std::wstring& InstallerPath();
// Forgets the download URL, the installer path and the downloaded state.
void ResetForTesting();
}  // namespace SelfUpdate
