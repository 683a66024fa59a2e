// Self update: before anything is shown, the installer asks the backend's downloader-policy
// service whether a newer installer should replace it; if so it downloads that installer into
// the user's temporary folder and starts it with "--disable-self-update", and the boot ends.
//
//   if (IsNeedSelfUpdate() && SelfUpdate::Update() && SelfUpdate::RunUpdatedInstaller()) exit...
//
// Only an installer downloaded over HTTPS (peer and host verified) into a file of its own,
// private to the user, by SelfUpdate::Update of this process is ever started.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
// Downloads the newer installer to "quorvas_installer_<n>.exe" in the user's temporary folder;
// true when it is there. A download longer than kSelfUpdateMaxBytes fails; a failed download
// leaves nothing behind. A failed libcurl try's file is removed before the WinHTTP try, so the
// folder never holds more than one try's bytes (one cap) at a time.
bool Update();
// Starts the downloaded installer with "--disable-self-update 1", without waiting; true when it
// started.
bool RunUpdatedInstaller();

// The process-wide values, for diagnostics and tests.
const std::string& DownloadUrl();
const std::wstring& InstallerPath();
// Forgets the download URL, the installer path and the downloaded state.
void ResetForTesting();
}  // namespace SelfUpdate
