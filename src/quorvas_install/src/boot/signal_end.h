// How a signal (SIGHUP, SIGINT, SIGTERM) ends an installer run: through the normal shut-down when
// that is done within a bound, else at once with the same last lines.
//
// main() calls Watch once, before the boot order. From then on, the first signal:
//  - logs "<SIGNAL> received, ending the run" and makes the run's exit code 128 + the signal
//    (ExitCode; it wins over the code the stopped run leaves);
//  - stops the front end (the stopper the entry point registered; one that is registered later is
//    called at once), so the run ends through its shut-down: the engine stops (a download keeps
//    what resumes it), the log writes its counted lines and its last line, main prints the stderr
//    line and returns the code.
// When the process has not ended within kSignalEndBound of the first signal, or a second signal
// comes, the watcher ends it itself: the log's end (unless the shut-down already writes it), the
// stderr line (unless main already printed it), then the process ends with the code at once.
//
// The log's end and the stderr line are each written once: the shut-down and the watcher claim
// them (ClaimLogEnd, ClaimStderrLine) before they write.
//
// Any thread; never throws.
#pragma once

#include <chrono>
#include <functional>

namespace signal_end {

inline constexpr std::chrono::seconds kSignalEndBound{15};

// `print_stderr_line(exit_code)` prints the one stderr line of a failed run.
void Watch(std::function<void(int exit_code)> print_stderr_line);
// The signal that ends this run, 0 when none came.
int Received();
// 128 + Received(), or `otherwise` when no signal came.
int ExitCode(int otherwise);
// The front end's stop, or an empty function once the front end is done.
void SetRunStopper(std::function<void()> stop);
// True for the first caller only: it writes the log's end and then calls LogEndWritten.
bool ClaimLogEnd();
void LogEndWritten();
// True for the first caller only: it prints the stderr line.
bool ClaimStderrLine();

}  // namespace signal_end
