/*
 * Ignores SIGPIPE process-wide, so writes to a closed peer fail with EPIPE instead.
 */
#include "platform/process/broken_pipe.h"

#include <signal.h>

namespace platform {

void IgnoreBrokenPipeSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace platform
