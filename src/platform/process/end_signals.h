// The signals that ask a process to end (SIGHUP, SIGINT, SIGTERM), taken as requests that the
// program answers on a thread of its own, instead of ending the process on the spot.
//
// Windows has no such signals; here their default action ends the process at once, with no last
// log line and no word on stderr. A program that wants to end its run itself:
//
//   platform::BlockEndSignals();                    // first thing in main, before any thread
//   platform::WatchEndSignals([](int signal) { ... });
//
// A signal that is ignored when BlockEndSignals runs (the process was started under nohup, or as a
// background job of a shell without job control) stays ignored: it is left alone, never blocked,
// handled or waited for, as shells and daemons expect. EndSignalTaken tells which are taken.
//
// BlockEndSignals blocks the other signals of the three in the calling thread, so every thread started after
// it inherits the block (a child started through platform/process/process.h gets an empty mask again and
// the default actions). It also gives them a handler that hands a signal caught by a thread that
// does not block them (one started before the call) to the watcher; the handler only makes
// async-signal-safe calls.
//
// WatchEndSignals starts one detached thread that waits for the signals (sigwait) and calls
// `on_signal` with each one, on that thread: a normal thread context where the program may log,
// lock and start threads. `on_signal` should return soon: the next signal is taken only after it
// has returned. A signal that came before the watcher started is handed over first. Call it once.
//
// EndProcessNow ends the process at once with `exit_code`, after flushing stdio: no exit
// handlers, no destructors, for a run that must end within a bound.
#pragma once

#include <functional>

namespace platform {

void BlockEndSignals();
// True for a signal of the three that BlockEndSignals took (it was not ignored at the start).
bool EndSignalTaken(int signal);
// False when the watcher thread cannot be started (the signals then stay blocked and pending).
bool WatchEndSignals(std::function<void(int signal)> on_signal);
// "SIGHUP", "SIGINT", "SIGTERM"; "signal" for any other.
const char* EndSignalName(int signal);
[[noreturn]] void EndProcessNow(int exit_code);

}  // namespace platform
