// The folder picker: a child process that shows the desktop's folder chooser and prints the chosen
// folder. Called on a window thread, which it blocks until the picker ends.
//
// The program is the QUORVAS_FOLDER_PICKER environment variable when set, else the setting
// "/shell/folder_picker", else "zenity". It is started with the arguments
//   --file-selection --directory --title=   [--attach=<window id>]
// Protocol: the chosen folder's absolute path on stdout, exit code 0; anything else (another exit
// code, no absolute path, a program that cannot start) is a cancel. zenity's trailing newline and
// any diagnostic lines it mixes into its output are dropped: the last line that is an absolute
// path in valid UTF-8 counts (a folder whose name is not UTF-8 cannot be named to the installer). Output beyond 64 KiB is not read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform {

// The chosen folder (a host path), or none when the user cancelled or no picker could run.
std::optional<std::filesystem::path> PickFolder(uint32_t owner_window);

}  // namespace platform
