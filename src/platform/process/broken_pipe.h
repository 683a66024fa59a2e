// Writes to a peer that has gone fail; they do not end the process.
//
// On Windows a send to a closed socket or pipe returns an error. Here the kernel raises SIGPIPE,
// whose default action ends the process with no line in the log. Our own writes ask for
// MSG_NOSIGNAL (platform/base/fd_io.h), but OpenSSL writes through plain write() calls: a TLS peer
// that closes while a request is sent, or while an alert or the close notice goes out, would
// end the installer in the middle of its work.
//
// IgnoreBrokenPipeSignal() is called once, first thing in main(), by every program of this system
// that talks to peers (and by the test programs, which run the same code). From then on such a
// write fails with EPIPE and the caller's error path handles it. Any thread; calls after the
// first do nothing more.
#pragma once

namespace platform {

void IgnoreBrokenPipeSignal();

}  // namespace platform
