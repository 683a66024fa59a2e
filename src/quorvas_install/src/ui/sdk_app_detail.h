// The target app's details for the SDK window: its name and type from the backend's app-detail
// service and its icon downloaded into the installer's temporary "install-resources" folder.
//
// The requests block, so the window never makes them on its own thread: StartAppDetailWorker runs
// them on a detached worker that holds only the app id and a delivery function (typically a post
// to the window through its ui::WindowHandle; a post to a window that is gone fails harmlessly).
// The window thread then applies the result.
//
// Safety: the icon file is "<temp>/install-resources/<app_id>.png" only for an app id that passes
// ui_paths::IsPathSafeAppId; only an https URL is fetched, and no more than 8 MiB of it; a file
// that is not a PNG of at most 4096x4096 pixels and 8 MiB, or that the window kit does not decode,
// is removed and gives no icon. The icon is decoded on the worker, into the kit's picture cache, so
// the window does not decode it on its thread. An answer that is not valid gives no
// result, so the window keeps its defaults.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct AppDetailResult {
  std::string app_id;        // the id asked for (a later change of app id makes it stale)
  std::string display_name;  // the app's app_name
  int32_t app_type = 0;      // the app's game_type
  std::wstring icon_path;    // the downloaded icon (Windows path text); empty when there is none
};

// False when the app id names no app to ask about: empty, or a "com.vuzodade.install." id.
bool ShouldFetchAppDetail(const std::string& app_id);

// The blocking fetch: app detail, then the icon. Nothing when the app id is not to be asked about
// or the detail request gave no valid answer. Logs the steps of the SDK window.
std::optional<AppDetailResult> FetchAppDetailAndIcon(const std::string& app_id);

// True when `bytes` are a PNG image whose header names at most 4096x4096 pixels and which is at
// most 8 MiB.
bool IsUsableIconImage(const std::string& bytes);

using AppDetailDelivery = std::function<void(AppDetailResult)>;
// Runs FetchAppDetailAndIcon on a detached thread and hands a result to `deliver` on that thread.
// False (nothing runs) when the app id is not to be asked about or no thread could be started.
bool StartAppDetailWorker(const std::string& app_id, AppDetailDelivery deliver);
