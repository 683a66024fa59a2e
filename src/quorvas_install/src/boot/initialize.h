// The boot and shut-down order of the installer process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A reason to end the process before the boot order starts: the exit code, and the path and
// cause for the stderr line.
struct StartupFailure {
  int32_t exit_code = 0;
  std::string detail;
};
// The checks made before anything is logged or written, in order: the platform root can be
// used (made when missing; 13 otherwise), the settings file can be read and parsed and holds only
// values its keys take, and the files it names that a run reads can be read (14). The settings
// are read once, here, and held for the rest of the process (platform::HoldConfig): every later
// reader in the run gets this read, whatever becomes of the file.
std::optional<StartupFailure> CheckStartup();
// The keys of the settings file that no part reads (platform::ConfigUnknownKeys), one line each,
// taken on the first call (after CheckStartup passed): main names them on stderr, Initialize in
// the log. A run goes on with them.
const std::vector<std::string>& UnreadSettings();

// Boot order. False: the process must end now (a newer installer ran in this run's place and its
// exit code is the run's, a signal came during the self update, another installer of the same
// kind is running, or the single-instance check could not be made: the exit code and its detail
// are then in GlobalConfig). Nothing is written for the product before the run holds its
// single-instance mutex.
bool Initialize();
// Shut-down order; called exactly once per process, after a full run and after a false Initialize.
void Uninitialize();

// Stores the analytics device id as "svid" in the product's "Env" key (HKLM, then HKCU).
void SaveDeviceId(const std::string& device_id);
// Reports the machine's virtualization facts as "env_status".
void ReportVirtualizationEnv(const std::string& source);
// Removes from the temporary "install-resources" folder what ended runs left (platform/files/run_folder.h):
// never the folder of a run that still lives. Errors are ignored.
void CleanInstallResources();

// The process entry: boot, front end and engine, shut-down; returns the process exit code.
int wWinMain();
