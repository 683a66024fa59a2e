// The folder picker: a child process that shows the desktop's folder chooser and prints the chosen
// folder. Called on a window thread, which it blocks until the picker ends.
//
// The program is the QUORVAS_FOLDER_PICKER environment variable when set, else the setting
// "/shell/folder_picker", else "zenity". It is started with the arguments
//   --file-selection --directory --title=   [--attach=<window id>]
// Protocol: the chosen folder's absolute path on stdout, exit code 0; anything else (another exit
// code, no absolute path) is a cancel. zenity's trailing newline and any diagnostic lines it mixes
// into its output are dropped: the last line that is an absolute path in valid UTF-8 counts (a
// folder whose name is not UTF-8 cannot be named to the installer). Output beyond 64 KiB is not
// read. A picker that cannot start (not installed, not executable) is not a cancel: the result
// says so with the cause, so that the caller can tell the user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

struct FolderPickResult {
  // The chosen folder (a host path); none when the user cancelled or no picker could start.
  std::optional<std::filesystem::path> folder;
  std::string program;  // the picker program that was (or would have been) started
  // Set when no picker could start: the cause, with its Win32 error number.
  std::optional<std::string> start_failure;
};

FolderPickResult PickFolder(uint32_t owner_window);

}  // namespace platform
