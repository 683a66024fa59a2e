#include "platform/process/throw_observer.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <typeinfo>

namespace platform {
namespace {

std::atomic<ThrowObserver> g_observer{nullptr};

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrow RealThrow() noexcept {
  static std::atomic<CxaThrow> real{nullptr};
  CxaThrow found = real.load(std::memory_order_acquire);
  if (!found) {
    found = reinterpret_cast<CxaThrow>(::dlsym(RTLD_NEXT, "__cxa_throw"));
    real.store(found, std::memory_order_release);
  }
  return found;
}

}  // namespace

void SetThrowObserver(ThrowObserver observer) noexcept {
  g_observer.store(observer, std::memory_order_release);
}

}  // namespace platform

// The C++ runtime's throw entry point, interposed: tell the observer, then throw as usual.
extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type,
                                         void (*destructor)(void*)) {
  if (platform::ThrowObserver observer = platform::g_observer.load(std::memory_order_acquire)) {
    observer(object);
  }
  platform::CxaThrow real = platform::RealThrow();
  if (!real) std::abort();  // no runtime to throw with: cannot go on
  real(object, type, destructor);
  std::abort();  // not reached: the runtime's throw never returns
}
