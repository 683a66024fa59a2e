// Sees every C++ exception the process throws, caught or not, at the moment it is thrown: the
// stand-in for a first-chance exception handler. The program's throw path (the C++ runtime's
// __cxa_throw) is interposed once per process; the observer runs on the throwing thread, before
// the search for a catch clause, and the throw then goes on unchanged.
//
// The observer must not throw, allocate without bound or block on a lock the thrower may hold: it
// may run inside any code of the process (a logger, malloc's callers). Any thread may set it.
#pragma once

namespace platform {

using ThrowObserver = void (*)(const void* exception_object) noexcept;

// Installs `observer` (nullptr removes it).
void SetThrowObserver(ThrowObserver observer) noexcept;

}  // namespace platform
