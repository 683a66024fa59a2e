/*
 * Starts threads through one helper that first checks a per-process refusal name, read from the
 * environment at most once and replaceable by tests, and turns std::thread's exceptions into a
 * ThreadStart with an errno and a cause.
 */
#include "platform/base/thread_start.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

namespace platform {
namespace {

struct Refusal {
  std::mutex mutex;
  bool set = false;  // a test named one in process (the environment is then not read)
  std::string name;  // under mutex
};

Refusal& TheRefusal() {
  static Refusal* refusal = new Refusal();  // never destroyed: threads start until the very end
  return *refusal;
}

bool Refused(std::string_view name) {
  Refusal& refusal = TheRefusal();
  std::lock_guard<std::mutex> lock(refusal.mutex);
  // The environment is read only on the first check and only if no test has named a thread; its
  // value is cut to 256 bytes, and an empty one refuses nothing.
  if (!refusal.set) {
    refusal.set = true;
    const char* env = std::getenv("QUORVAS_REFUSE_THREAD_START");
    refusal.name = env ? std::string(env).substr(0, 256) : std::string();
  }
  return !refusal.name.empty() && refusal.name == name;
}

ThreadStart Failure(std::string_view name, int error) {
  ThreadStart result;
  // A zero errno from a caught exception is still reported as a failure, as EAGAIN, so operator
  // bool never reads a refused start as running.
  result.error = error != 0 ? error : EAGAIN;
  result.cause = "the " + std::string(name) + " thread cannot start: " + std::generic_category().message(result.error);
  return result;
}

ThreadStart Start(std::string_view name, std::thread& thread, std::function<void()>& body) {
  if (Refused(name)) return Failure(name, EAGAIN);
  try {
    thread = std::thread(std::move(body));
  } catch (const std::system_error& error) {
    return Failure(name, error.code().value());
  } catch (const std::bad_alloc&) {
    return Failure(name, ENOMEM);
  }
  return {};
}

}  // namespace

ThreadStart StartThread(std::string_view name, std::thread& thread, std::function<void()> body) {
  return Start(name, thread, body);
}

ThreadStart StartDetachedThread(std::string_view name, std::function<void()> body) {
  std::thread thread;
  ThreadStart result = Start(name, thread, body);
  // Only a thread that started is detached; after a refusal `thread` holds none.
  if (result) thread.detach();
  return result;
}

void RefuseThreadStartForTesting(std::string_view name) {
  Refusal& refusal = TheRefusal();
  std::lock_guard<std::mutex> lock(refusal.mutex);
  refusal.set = true;
  refusal.name = std::string(name);
}

}  // namespace platform
