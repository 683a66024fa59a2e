// The one home of thread starts: a start runs its body; a refused one (as under a task limit)
// is an ordinary result with its errno and a cause that names the thread, runs nothing, and leaves
// the thread empty, for a joined and for a detached start alike.
#include "platform/base/thread_start.h"

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

struct RefusalReset {
  ~RefusalReset() { platform::RefuseThreadStartForTesting(""); }
};

TEST(ThreadStart, AStartRunsItsBodyAndARefusedOneRunsNothingAndSaysWhy) {
  const RefusalReset reset;
  for (const bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "joined");
    // Started: the body runs.
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> ran_future = ran->get_future();
    std::thread thread;
    platform::ThreadStart started =
        detached ? platform::StartDetachedThread("probe", [ran] { ran->set_value(); })
                 : platform::StartThread("probe", thread, [ran] { ran->set_value(); });
    ASSERT_TRUE(started) << started.cause;
    EXPECT_EQ(started.error, 0);
    EXPECT_TRUE(started.cause.empty());
    ran_future.wait();
    if (!detached) {
      ASSERT_TRUE(thread.joinable());
      thread.join();
    }

    // Refused by name: nothing runs, the body (and what it holds) is gone on return.
    platform::RefuseThreadStartForTesting("probe");
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    std::atomic<bool> body_ran{false};
    std::thread refused_thread;
    auto body = [held = std::move(held), &body_ran] { body_ran = true; };
    platform::ThreadStart refused = detached ? platform::StartDetachedThread("probe", std::move(body))
                                             : platform::StartThread("probe", refused_thread, std::move(body));
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.error, EAGAIN);
    EXPECT_EQ(refused.cause, "the probe thread cannot start: Resource temporarily unavailable");
    EXPECT_FALSE(refused_thread.joinable());
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(body_ran.load());

    // Another name still starts.
    std::thread other;
    ASSERT_TRUE(platform::StartThread("other", other, [] {}));
    other.join();
    platform::RefuseThreadStartForTesting("");
  }
}

}  // namespace
