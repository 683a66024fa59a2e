// How a process of this system ends.
//
// When a Windows process ends, every other thread is stopped before the libraries unload. Here the
// exit sequence tears the shared libraries down (libcrypto's tables, libcurl's state) while
// detached threads (a late backend request, an upload, a probe) may still be inside them, and the
// process then dies by a signal after its work was done and its result decided.
//
// EndWithoutLibraryTeardown() is called once, first thing in main(). From then on exit(), and so a
// return from main(), still runs the exit handlers and destructors registered after the call (the
// report queue's drain among them), then flushes stdio and ends the process with the exit status
// at once, skipping the teardown of the shared libraries; the system frees their memory.
// Under LeakSanitizer the leak check, which would otherwise be skipped too, runs first.
// Any thread; calls after the first do nothing.
#pragma once

namespace platform {

void EndWithoutLibraryTeardown();

}  // namespace platform
