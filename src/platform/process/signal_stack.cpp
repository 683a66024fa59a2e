#include "platform/process/signal_stack.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVAS_SANITIZER_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QUORVAS_SANITIZER_RUNTIME 1
#endif
#endif

namespace platform {
namespace {

// The alternate stack this module gave a thread: a guard page, then the stack. Disabled and
// unmapped when the thread ends (thread-local destruction runs on the ending thread).
class ThreadSignalStack {
 public:
  bool Install() noexcept {
    if (memory_) return true;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return true;  // has one
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t size = page + kSignalStackSize;
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return false;
    ::mprotect(memory, page, PROT_NONE);  // an overflow of the handler itself faults, never corrupts
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = kSignalStackSize;
    if (::sigaltstack(&stack, nullptr) != 0) {
      ::munmap(memory, size);
      return false;
    }
    memory_ = memory;
    size_ = size;
    return true;
  }
  ~ThreadSignalStack() {
    if (!memory_) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(memory_, size_);
  }

 private:
  void* memory_ = nullptr;
  size_t size_ = 0;
};

thread_local ThreadSignalStack t_stack;

}  // namespace

bool InstallSignalStackForThisThread() noexcept { return t_stack.Install(); }

}  // namespace platform

#if !defined(QUORVAS_SANITIZER_RUNTIME)

namespace {

using CreateThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateThread RealCreate() noexcept {
  static std::atomic<CreateThread> real{nullptr};
  CreateThread found = real.load(std::memory_order_acquire);
  if (!found) {
    found = reinterpret_cast<CreateThread>(::dlsym(RTLD_NEXT, "pthread_create"));
    real.store(found, std::memory_order_release);
  }
  return found;
}

struct StartRecord {
  void* (*function)(void*);
  void* argument;
};

void* StartWithSignalStack(void* record_pointer) {
  const StartRecord record = *static_cast<StartRecord*>(record_pointer);
  delete static_cast<StartRecord*>(record_pointer);
  platform::InstallSignalStackForThisThread();  // a thread without one still runs
  return record.function(record.argument);
}

}  // namespace

// The C library's thread start, interposed: the new thread first gets its alternate signal stack,
// then runs its function as usual.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*function)(void*),
                              void* argument) {
  const CreateThread real = RealCreate();
  if (!real) return EAGAIN;
  auto* record = new (std::nothrow) StartRecord{function, argument};
  if (!record) return EAGAIN;
  const int result = real(thread, attributes, &StartWithSignalStack, record);
  if (result != 0) delete record;
  return result;
}

#endif
