#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "boot/boot_hooks.h"
#include "boot/initialize.h"
#include "boot/signal_end.h"
#include "common/data/config_table.h"
#include "common/feedback/feedback.h"
#include "common/util/logger.h"
#include "global_config.h"
#include "platform/process/broken_pipe.h"
#include "platform/process/end_signals.h"
#include "platform/process/process.h"
#include "platform/process/process_end.h"
#include "platform/files/root.h"
#include "platform/base/text.h"
#include "platform/desktop/ui/log.h"
#include "wrapper/install_wrapper.h"

namespace {

constexpr char kUsage[] =
    "usage: QuorvasInstaller [--option=value | --option value]...\n"
    "Installs Quorvas from the backend named by the platform settings (QUORVAS_ROOT).\n"
    "Every option takes a value; unknown options and values that do not parse are ignored.\n"
    "  -h, --help                prints this and exits 0, wherever it stands\n"
    "  --mode N                  install mode (2: silent)\n"
    "  --install-action N        0 download and install, 1 download only, 2 install only\n"
    "  --install-ui N            1: the SDK window\n"
    "  --engine-type N           components besides Application: 1 QuorvasBox and Image,\n"
    "                            2 ZmpfRuntime (the runtime component); else Application only\n"
    "  --full-install N          1: every component of the list\n"
    "  --force-channel N         channel id\n"
    "  --client-type N           client type\n"
    "  --pullup-type N           0: do not start the store at the end\n"
    "  --auto-start-market N     --create-desktop-link N   --create-start-menu-link N\n"
    "  --show-tray-icon N        --show-install-tips N\n"
    "  --disable-self-update N   --app-install-mode N      --auto-authorize N\n"
    "  --app-id TEXT             --from-source JSON        --download-directory PATH\n"
    "  --pseudo-protocol URL     --sdk-product TEXT        --window-config TEXT\n"
    "The process exit code tells the result (0 success; see README.md). On failure one line on\n"
    "stderr names the code, its meaning and the log, which is\n"
    "<platform root>/drives/C/Users/<user>/AppData/Local/Temp/Halcyte/Quorvas/quorvas_install.log\n"
    "unless config/platform.json maps the temp folder elsewhere.\n";

// The one stderr line of a failed run: the code, its meaning, the path and cause when known, and
// the log.
void PrintFailure(int exit_code, const std::string& detail, const std::string& log) {
  const char* meaning = ExitCodeMeaning(exit_code);
  // The detail and the log's path may carry outside text (paths, causes): one line, bounded.
  const std::string shown = platform::LogSafeText(detail, 4096);
  const std::string log_shown = platform::LogSafeText(log, 4096);
  // The run's last line never holds its end: a caller's pipe that is full and never read gets what
  // fits within the bound.
  WriteStderrLine(fmt::format("QuorvasInstaller: exit code {}{}{}{}{}; log: {}", exit_code, *meaning ? ", " : "",
                              meaning, shown.empty() ? "" : ": ", shown, log.empty() ? "(none)" : log_shown));
}

// The log's path on this machine, for the stderr line ("" before the log was opened).
std::string LogPathText() {
  const std::wstring log = Logger::Instance().path();
  return log.empty() ? std::string() : platform::HostPath(log).string();
}

// The log's last line before its end banner: how the run ended, by the process's exit code.
void LogRunEnd() {
  const int signal = signal_end::Received();
  if (signal != 0 && !signal_end::TooLate()) {
    const int code = signal_end::ExitCode(0);
    QLOG("run end, exit code {}: {}", code, ExitCodeMeaning(code));
    return;
  }
  // A signal that came when the run could no longer stop leaves the run its own result.
  const std::string late =
      signal != 0 ? std::string("; ") + platform::EndSignalName(signal) + " came too late to stop the run" : "";
  const GlobalConfig& config = GlobalConfig::Instance();
  const int32_t code = config.exit_code.load();
  if (code == kExitSuccess && !config.run_note.empty()) {
    // A run that ended with 0 without installing says what it did instead.
    QLOG("run end, exit code 0: {}{}", config.run_note, late);
    return;
  }
  if (code == kExitAnotherInstaller) {
    // The boot leaves this run to the other installer and ends with 0.
    QLOG("run end, exit code 0: {}, this run did nothing{}", ExitCodeMeaning(code), late);
    return;
  }
  const char* meaning = code == kExitSuccess ? "success" : ExitCodeMeaning(code);
  QLOG("run end, exit code {}: {}{}{}{}", code, *meaning ? meaning : "no known meaning",
       config.exit_detail.empty() ? "" : ": ", config.exit_detail, late);
}

}  // namespace

int main(int argc, char** argv) {
  // Detached threads (uploads, probes, late backend answers) may outlive main.
  platform::EndWithoutLibraryTeardown();
  // SIGHUP, SIGINT and SIGTERM end the run through its shut-down (boot/signal_end.h): they are
  // blocked here, before any thread starts, and taken by the watcher that Watch starts below.
  platform::BlockEndSignals();
  // A peer that closes while we write makes the write fail, not the process end.
  platform::IgnoreBrokenPipeSignal();
  // The setups' exit codes are kept for their waits, also when the launcher ignored SIGCHLD.
  platform::DefaultChildSignal();
  std::vector<std::wstring> args;
  for (int i = 0; i < argc; ++i) args.push_back(platform::FromUtf8(argv[i]));
  if (HelpRequested(args)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Nothing is logged or written before the root and the settings are known to be usable.
  if (const std::optional<StartupFailure> failure = CheckStartup()) {
    PrintFailure(failure->exit_code, failure->detail, "");
    return failure->exit_code;
  }
  // Keys no part reads (a mistyped key among them) are named, and the run goes on.
  for (const std::string& line : UnreadSettings()) WriteStderrLine("QuorvasInstaller: " + line);
  // The stores, backend requests and diagnosis read the analytics device id through this getter.
  config_table::SetDeviceIdGetter([] { return boot_hooks::DeviceId(); });
  // The feedback links describe the run's result from the configuration.
  feedback::Hooks hooks;
  hooks.install_facts = [] {
    const GlobalConfig& config = GlobalConfig::Instance();
    feedback::InstallFacts facts;
    facts.exit_code = config.exit_code;
    facts.detail_code[0] = config.detail_code_0;
    facts.detail_code[1] = config.detail_code_1;
    facts.detail_code[2] = config.detail_code_2;
    facts.detail_code[3] = config.detail_code_3;
    facts.version = config.install_config.version.value_or("1.0.0.0");
    return facts;
  };
  feedback::SetHooks(std::move(hooks));
  // The window kit's diagnostics go to the installer's log.
  ui::SetLogHook([](std::string_view line) { QLOG("[ui] {}", line); });
  Logger::Instance().SetEndHook(LogRunEnd);
  signal_end::Watch([](int exit_code) { PrintFailure(exit_code, "", LogPathText()); });
  // A signal's code wins over the code the stopped run left; a run that finished all the same
  // keeps its own.
  const int run_code = wWinMain();
  const int exit_code = signal_end::ExitCode(run_code);
  if (exit_code != 0 && signal_end::ClaimStderrLine()) {
    PrintFailure(exit_code, exit_code != run_code ? std::string() : GlobalConfig::Instance().exit_detail,
                 LogPathText());
  }
  // A run given up at its stop left its engine's thread running: the process ends here, before the
  // exit-time teardown would free what that thread may still use.
  if (InstallWrapper::EngineGivenUp()) platform::EndProcessNow(exit_code);
  return exit_code;
}
