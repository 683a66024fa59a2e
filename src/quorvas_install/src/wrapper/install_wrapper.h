// The base of every installer front end: it receives the engine's notifications and the inbound
// IPC records (IInstallNotify), owns the install engine and its thread, obeys pause, resume and
// stop requests of other processes, and holds the after-install steps the front ends share
// (store links and their registry mark, the store launch).
//
// Front ends are built with InstallWrapper::Create, which attaches the finished object to the IPC
// handlers:
//   auto front_end = InstallWrapper::Create<InstallSilent>();
//   front_end->SetEngine(std::make_unique<Install>(front_end));
//   front_end->Exec();
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "impl/install_impl.h"
#include "impl/install_interface.h"

class GlobalConfig;

class InstallWrapper : public IInstallNotify {
 public:
  ~InstallWrapper() override;

  // Builds a front end and, once it is complete, makes it the receiver of the IPC handlers.
  template <typename T, typename... Args>
  static std::shared_ptr<T> Create(Args&&... args) {
    std::shared_ptr<T> front_end = std::make_shared<T>(std::forward<Args>(args)...);
    IInstallNotify::AttachIpc(front_end);
    return front_end;
  }

  void NotifyInstallerParamsChange(const InstallerParamsChange& params) override;
  // Obeys a pause (1), resume (0) or stop (2) request whose app_id and source match the
  // configuration; runs on the IPC handler thread.
  void OnUserInstallCtrl(const InstallCtrl& ctrl) override;
  void OnInstallerParamsChange(const InstallerParamsChange& params) override;

  // Runs the front end on the main thread until the install ends.
  virtual void Exec() = 0;
  // Asks the engine to stop and releases the engine thread: joined when the run ends within 3 s,
  // else detached, with the run's outcome decided then and there (exit code 103 when it was 0 or
  // 102, else the failure's; RunExitCode::Decide): nothing the detached engine does later changes
  // it or reaches the front end. A run that ended complete or failed (not cancelled) sets
  // GlobalConfig::run_ended_by_itself. Runs at most once per process.
  virtual void Stop();

  // Hands over the engine; done once, before Exec.
  void SetEngine(std::unique_ptr<InstallImpl> engine);
  std::shared_ptr<InstallImpl> engine() const;
  bool finished() const { return finished_.load(); }
  // True when no run goes on: the engine thread never started, or its run reached its final state
  // (complete, failed or cancelled, with its failure's cleanup done). After Stop, a run that was
  // given up answers false until it gets there.
  bool RunHasEnded() const;

  // Store desktop and start-menu links and the desktop-link mark, by the configuration, whatever
  // the run's outcome; links only to a launcher that is there (shortcut::CreateStoreLinks). Does
  // nothing when the engine made them already (an install makes them before its done mark).
  void WriteDesktopLinkMark();
  // Starts the store with the configured pseudo-protocol, or a URL built for the run; reports it.
  void LaunchStoreAfterInstall();

  // True once Stop gave a run up in this process (its engine did not stop within the wait): that
  // engine's thread is detached and may still use anything until the process ends, so the process
  // must end without the exit-time teardown of its objects (platform::EndProcessNow). Any thread.
  static bool EngineGivenUp();

  // Lets a test process run Stop's once-only steps again.
  static void ResetStopGuardForTesting();

 protected:
  InstallWrapper();

  enum class StartResult { kStarted, kAlreadyStopped, kNoEngine, kNoThread };
  // Starts InstallImpl::Run on the engine thread, unless Stop already ran in this process.
  StartResult StartEngineThread();
  // StartEngineThread, and for a run that cannot start the process's exit code (unless a failure
  // code is set already): cancelled when a stop came first, else "engine start failed" (logged).
  StartResult StartRunOrSetExitCode();
  // True when the engine is the install engine and "install-action" is none of 0, 1 and 2: its
  // run then runs no stage and completes at once (StartRunOrSetExitCode logs and prints that).
  bool InstallActionNamesNoStage(const GlobalConfig& config) const;
  // When InstallActionNamesNoStage: logs and prints that the run names no stage and makes that the
  // run's note, so its end says so instead of success; true when it did. Also for a run that finds
  // the product installed and runs nothing.
  bool NoteNoStage();
  // Stop's once-per-process steps, shared with the overrides of Stop.
  void StopEngineOnce();

  std::atomic<bool> finished_{false};

 private:
  mutable std::mutex engine_mutex_;
  // Shared with the engine thread, so a detached run keeps its engine until Run returns.
  std::shared_ptr<InstallImpl> engine_;
  std::thread engine_thread_;
  std::string engine_start_cause_;  // why the engine's thread did not start ("" when it did)
  std::atomic<bool> engine_started_{false};
};
