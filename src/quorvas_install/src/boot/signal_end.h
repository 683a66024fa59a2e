// How a signal (SIGHUP, SIGINT, SIGTERM) ends an installer run: through the normal shut-down when
// that is done within a bound, else at once with the same last lines.
//
// main() calls Watch once, before the boot order. A signal the process was started with ignored
// (nohup, a background job of a shell without job control) stays ignored: LogIgnored (called once
// the log is open) says so ("<SIGNAL> was ignored when the run started: it stays ignored"), and
// nothing below applies to it.
// From then on, the first signal:
//  - logs "<SIGNAL> received, ending the run";
//  - stops the front end (the stopper the entry point registered; one that is registered later is
//    called at once), so the run ends through its shut-down: the engine stops at its next stop
//    point (a download keeps what resumes it; an install stops between components, never inside
//    a setup), the log writes its counted lines and its last line, main prints the stderr line and
//    returns the code;
//  - makes the process's exit code 128 + the signal (ExitCode; it wins over the code the stopped
//    run leaves), unless the run still came to its own end (GlobalConfig::run_ended_by_itself: the
//    signal came after the last stop point, or after the run had ended): then the run keeps its own
//    code, 0 or its failure's, and its last log line says the signal came too late (TooLate).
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
// Logs each end signal the process was started with ignored.
void LogIgnored();
// The first signal that came, 0 when none came.
int Received();
// A signal came, but the run came to its own end all the same.
bool TooLate();
// The process's exit code for a run whose own code is `run_code`: 128 + Received() when a signal
// came and was not too late, else `run_code`.
int ExitCode(int run_code);
// The front end's stop, or an empty function once the front end is done.
void SetRunStopper(std::function<void()> stop);
// True for the first caller only: it writes the log's end and then calls LogEndWritten.
bool ClaimLogEnd();
void LogEndWritten();
// True for the first caller only: it prints the stderr line.
bool ClaimStderrLine();

}  // namespace signal_end
