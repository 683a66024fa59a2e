// Where a component's setup writes: its stdout and stderr go to a file of this run's own, never to
// the installer's own stdout and stderr. A caller whose pipe is full or has no reader therefore
// neither blocks a setup nor kills it (SIGPIPE), and what a failed setup said is there to be
// named in the log. The file is "<component>.setup-output" in the run's own folder (the folder of
// the 7-Zip library, platform/files/run_folder.h: private, removed at the run's end; a setup that
// outlives its run keeps writing to the file it holds open). It is made new (0600) through the
// safe form, never through a link. When it cannot be made the setup's output is discarded
// (/dev/null), never handed back to the caller's descriptors. The engine's thread.
#pragma once

#include <filesystem>
#include <string>

#include "platform/files/safe_path.h"
#include "platform/process/process.h"

class SetupOutput {
 public:
  // Opens the file for the setup of the component folder `component` in `run_folder` (a host
  // path) and points `start` at it (or at /dev/null, with cause() saying why).
  SetupOutput(const std::filesystem::path& run_folder, const std::filesystem::path& component,
              platform::StartOptions& start);

  // Why the file could not be made ("" when it was).
  const std::string& cause() const { return cause_; }
  // The last line the setup wrote, log-safe and at most 512 bytes ("" when none).
  std::string LastLine() const;

 private:
  platform::UniqueFd fd_;
  std::string cause_;
};
