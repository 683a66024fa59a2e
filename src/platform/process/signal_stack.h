// Alternate signal stacks for every thread of the process, so that a fault handler (the exception
// logger's) still runs when the thread's own stack is used up: a stack overflow on any thread can
// be logged.
//
// Every thread the process starts gets its own alternate stack before its function runs, and
// loses it (unmapped) when it ends: thread creation (pthread_create, which std::thread and every
// other thread start of the process go through) is interposed once per process, the way
// platform/process/throw_observer.h interposes the throw path. The calling thread (the main thread)
// gets one from InstallSignalStackForThisThread. Handlers must be installed with SA_ONSTACK to
// run there.
//
// Under a sanitizer runtime, which wraps thread creation itself, nothing is interposed (the
// address sanitizer gives each thread an alternate stack of its own).
//
// Any thread; the calls never throw.
#pragma once

#include <cstddef>

namespace platform {

// The size of each alternate stack (a guard page below it is not counted).
inline constexpr size_t kSignalStackSize = 64 * 1024;

// Gives the calling thread an alternate signal stack when it has none; true when it has one now.
// The stack lives as long as the thread.
bool InstallSignalStackForThisThread() noexcept;

}  // namespace platform
