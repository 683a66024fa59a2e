// The one home for starting a thread. A start can be refused: under a task limit (a service
// unit's task cap, a container's pids limit, `ulimit -u`) the system gives no new thread, and
// std::thread then throws std::system_error, which would end the process with terminate()
// wherever nobody catches it. Here a refused start is an ordinary result: nothing runs, the body
// is destroyed on the caller's thread, and the caller gets the errno and a cause for its log.
//
//   std::thread worker;
//   if (platform::ThreadStart started = platform::StartThread("analytics worker", worker, body); !started) {
//     fail(started.cause);   // "the analytics worker thread cannot start: Resource temporarily unavailable"
//   }
//
// Every thread the program's source starts comes through here or is listed, with how it handles
// a refusal, in tests/platform/base/thread_start_list_test.cpp.
//
// A test refuses the start of one named thread: in process with RefuseThreadStartForTesting, or
// for a whole program run with the environment variable QUORVAS_REFUSE_THREAD_START set to the
// thread's name (read at the first start), so that the run under a task limit is seen through its
// real flow. Any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace platform {

struct ThreadStart {
  int error = 0;      // 0: the thread runs; else the errno of the refusal (EAGAIN under a task limit)
  std::string cause;  // "" or "the <name> thread cannot start: <strerror>"
  explicit operator bool() const { return error == 0; }
};

// Starts `body` on a new thread that `thread` then holds (it must hold none before).
ThreadStart StartThread(std::string_view name, std::thread& thread, std::function<void()> body);
// Starts `body` on a new thread that nobody joins.
ThreadStart StartDetachedThread(std::string_view name, std::function<void()> body);

// From now on a start of the thread named `name` is refused with EAGAIN, as under a task limit;
// "" refuses none again (the environment variable's name, if any, is then ignored too).
void RefuseThreadStartForTesting(std::string_view name);

}  // namespace platform
