// The folder picker: a child process that shows the desktop's folder chooser and prints the chosen
// folder. Any thread; the call blocks until the picker ends (the window runs it on a thread of its own).
//
// The program is the QUORVAS_FOLDER_PICKER environment variable when set, else the setting
// "/shell/folder_picker", else "zenity". It is started (argv, never through a shell) with
//   --file-selection --directory --title=<title> [--filename=<start folder>/] [--attach=<window id>]
// The start folder is the nearest existing folder at or above `start_folder` (a host path; the
// folder named may not exist yet); it is left out when there is none or `start_folder` is not an
// absolute path in valid UTF-8 of at most 4096 bytes. A title that is not valid UTF-8 or is
// longer than 4096 bytes is sent empty.
// Protocol: the chosen folder's absolute path on stdout, exit code 0; anything else (another exit
// code, nothing on stdout) is a cancel. The picker is done when its process exits: its output is
// what its pipes hold then, and a process it left running that keeps them open is neither waited
// for nor read. The picker is ended (SIGKILL, and reaped before the call
// returns) when it stays open 10 minutes (the injectable clock) or when `go_on`, asked every
// 50 ms, says no (its window ended); `ended` then says why, and there is no folder. The answer is the picker's standard output alone, less
// zenity's trailing newline: its standard error (GTK and D-Bus warnings) is no part of it, and is
// handed back in `diagnostics` (at most 2 KiB, escaped as LogSafeText escapes) for the log. The
// answer is refused (no folder, `refused` says why) when it holds a line break (the line it
// spans cannot be told from another folder), is not an absolute path, is not valid UTF-8 (a
// folder whose name is not UTF-8 cannot be named to the installer), holds a backslash (its
// Windows form would split the name), or names a folder Windows would refuse (FolderPathProblem
// of folder_name.h, on its Windows path text: a control character, " < > | ? * :, a trailing dot
// or space, a device name, a name too long). The folder handed back is the host path of the
// Windows text that was checked. Output beyond 64 KiB is not
// read. A picker that cannot start (not installed, not executable) is not a cancel: the result
// says so with the cause, so that the caller can tell the user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace platform {

struct FolderPickResult {
  // The chosen folder (a host path); none when the user cancelled or no picker could start.
  std::optional<std::filesystem::path> folder;
  std::string program;  // the picker program that was (or would have been) started
  // Set when no picker could start: the cause, with its Win32 error number.
  std::optional<std::string> start_failure;
  // Set when the picker answered a folder that is not taken: why (no control characters).
  std::optional<std::string> refused;
  // Set when the picker was ended before it answered: why.
  std::optional<std::string> ended;
  // What the picker wrote to its standard error, escaped; empty when nothing.
  std::string diagnostics;
};

FolderPickResult PickFolder(uint32_t owner_window, const std::string& title,
                            const std::filesystem::path& start_folder, const std::function<bool()>& go_on = {});

}  // namespace platform
