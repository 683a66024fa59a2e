// The front end without a window ("install_mode" 2): it runs the engine, waits for its final
// status on the main thread, then stops the engine and writes the store links.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "wrapper/install_wrapper.h"

class InstallSilent : public InstallWrapper {
 public:
  InstallSilent();
  ~InstallSilent() override;

  // Handled at once on the calling (engine) thread.
  void NotifyInstallStatus(const InstallStatus& status) override;
  // An AppStatus is ignored.
  void NotifyAppStatus(const AppStatus& status) override;
  void OnInstallStatus(const InstallStatus& status) override;
  void OnAppStatus(const AppStatus& status) override;
  void Exec() override;

  // Sets the finished flag under the driver's mutex and wakes Exec.
  void SignalFinished();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

// Builds the silent front end, attached to the IPC handlers, with the engine that `make_engine`
// builds for it (given the front end's weak link).
using EngineFactory = std::function<std::unique_ptr<InstallImpl>(std::weak_ptr<IInstallNotify>)>;
std::shared_ptr<InstallSilent> MakeSilentFrontEnd(const EngineFactory& make_engine);
