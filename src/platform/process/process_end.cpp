#include "platform/process/process_end.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#define QUORVAS_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVAS_LEAK_CHECK 1
#endif
#endif

#ifdef QUORVAS_LEAK_CHECK
extern "C" void __lsan_do_leak_check();
#endif

namespace platform {
namespace {

void EndNow(int status, void*) {
  std::fflush(nullptr);
#ifdef QUORVAS_LEAK_CHECK
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

}  // namespace

void EndWithoutLibraryTeardown() {
  static std::once_flag once;
  // Exit handlers run in the reverse order of their registration: this one runs after every
  // handler and destructor registered later, and before the library teardown registered earlier.
  std::call_once(once, [] { (void)::on_exit(&EndNow, nullptr); });
}

}  // namespace platform
