// Every place the program's source starts a thread or a process (std::thread, std::jthread,
// std::async, a thread container's emplace_back, pthread_create, fork, vfork, clone, posix_spawn)
// is listed here with how it handles a start the system refuses. Under a task limit (a service
// unit's task cap, a container's pids limit, `ulimit -u`) every such start can fail, and one
// whose std::system_error nobody catches ends the process with terminate(): no line of its own,
// no run end. A start goes through the one home (platform/base/thread_start.h), whose refusal is
// an ordinary result, or it is listed here with the handling at its own site. A new raw start
// fails this test until it is made through the home or listed; a listed one that is gone fails it
// too, so the list stays the truth.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/source_list.h"

namespace {


// How a raw start handles its refusal. The ways named:
constexpr char kHome[] = "the one home itself: the refusal becomes its result (errno and cause)";
constexpr char kCaughtFails[] =
    "the std::system_error of a refused start is caught at the start, which then fails with a result of "
    "its own that its caller handles (no display, no connection, no lookup, no pick, no download)";
constexpr char kCaughtSkipped[] =
    "the std::system_error of a refused start is caught at the start: the optional work it would do is "
    "skipped (logged where the installer's log is at hand) and the caller goes on";
constexpr char kCaughtTransfer[] =
    "every exception of the start is caught: the transfer ends with kInitFailed and its result callback "
    "is still called";
constexpr char kCaughtNothing[] =
    "the std::system_error of a refused start is caught at the start: the query is one not sent, its "
    "future holds nothing at once";
constexpr char kForkChecked[] = "fork's -1 is taken: the start fails with the mapped errno as its Win32 error";
constexpr char kSpawnChecked[] = "posix_spawn's result is checked: the tool says the spawn failed";
constexpr char kInterposer[] = "not a start: the interposer of pthread_create that every thread start passes";

using Allowed = quorvas_test::ListedPlace;

const Allowed kAllowed[] = {
    // ---- src/platform
    {"src/platform/base/thread_start.cpp", "thread = std::thread(std::move(body))", kHome},
    {"src/platform/process/signal_stack.cpp", "extern \"C\" int pthread_create(", kInterposer},
    {"src/platform/process/process.cpp", "pid_t pid = ::fork();", kForkChecked},
    {"src/platform/process/process.cpp", "std::thread([this] { Run(); }).detach();", kCaughtSkipped},
    {"src/platform/process/end_signals.cpp", "std::thread([on_signal = std::move(on_signal)]", kCaughtFails},
    {"src/platform/desktop/ui/x11_backend.cpp", "std::thread([name, finish, connected]", kCaughtFails},
    {"src/platform/desktop/screen.cpp", "std::thread(RunAttempt, attempt, name).detach();", kCaughtFails},
    {"src/platform/net/winhttp.cpp", "std::thread([lookup, host, service, hints]", kCaughtFails},
    {"src/platform/net/teemo/teemo.cpp", "worker_ = std::thread([cfg = std::move(cfg)", kCaughtTransfer},
    {"src/platform/net/teemo/receiver.cpp", "rx->thread = std::thread([this, r]", kCaughtTransfer},
    // ---- src/common
    {"src/common/ipc/dispatch_pool.cpp", "std::thread(&DispatchPool::Worker, this).detach();", kCaughtFails},
    {"src/common/ipc/ipc_send.h", "return std::async(std::launch::async", kCaughtNothing},
    {"src/common/feedback/feedback.cpp", "std::thread([remote_path, archive_path", kCaughtSkipped},
    {"src/common/probe/graphic_info.cpp", "task = std::async(std::launch::async", kCaughtSkipped},
    // ---- src/quorvas_install
    {"src/quorvas_install/src/ui/sdk_app_detail.cpp", "std::thread([app_id, deliver = std::move(deliver)]",
     kCaughtFails},
    {"src/quorvas_install/src/ui/install_ui.cpp", "std::thread([handle, self]", kCaughtSkipped},
    {"src/quorvas_install/src/ui/install_window.cpp", "std::thread(body).detach();", kCaughtSkipped},
    {"src/quorvas_install/src/ui/install_options.cpp", "picker = std::thread([pick, owner, title, shown, handle]",
     kCaughtFails},
    {"src/quorvas_install/src/ui/carousel.cpp", "std::thread(body).detach();", kCaughtSkipped},
    {"src/quorvas_install/src/tool/self_update.cpp", "std::thread([job, url, path, stop]", kCaughtFails},
    // ---- vantor_sdk
    {"vantor_sdk/src/report/request.cpp", "std::thread([lookup, host]", kCaughtFails},
    // ---- tools
    {"tools/quorvas-logdemo/main.cpp", "::posix_spawnp(&pid, \"ls\"", kSpawnChecked},
};

// A start of a thread or a process.
const std::regex kStart(
    R"(std::j?thread\s*[({]\s*[^)}\s])"
    R"(|std::async\s*\()"
    R"(|\w*(thread|worker)s?_?\.emplace_back\s*\(\s*[^)\s])"
    R"(|(^|[^A-Za-z0-9_"])(::)?(pthread_create|fork|vfork|clone|clone3|posix_spawnp?)\s*\()");

TEST(ThreadStartList, EveryRawStartIsListedWithItsHandlingAndEveryListedOneStands) {
  quorvas_test::ExpectListedEachWay(quorvas_test::FindInSource(kStart), kAllowed,
                                    "starts a thread or a process outside the one home (platform/base/thread_start.h); "
                                    "start it there, or list it here with how its refusal is handled at its site");
}

}  // namespace
