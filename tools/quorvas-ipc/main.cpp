// quorvas-ipc: a peer for the product's IPC channels. Listens on a channel and prints packets,
// sends a packet, asks a query, or runs as a client of a given type that handles, echoes and
// answers (serve).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ipc/ipc.h"
#include "common/util/win_util.h"
#include "platform/base/bounded_json.h"
#include "platform/ipc/ipc_channel.h"
#include "tool_support/number_arg.h"
#include "platform/base/thread_start.h"

namespace {

// Besides --help, it is printed after every message of Fail on stderr.
constexpr char kUsage[] = R"(usage: quorvas-ipc <command> [options]

commands:
  listen <channel> [--scope global|local] [--count N] [--timeout-ms T]
      Receive on <channel> (a client type name such as "Installer", or any channel name) and
      print every message as one JSON line: the packet, or {"unparsable": text}. Without
      --scope, the scope this process would receive in (Global when elevated). "ready" goes to
      stderr once listening. Ends after N messages, after T ms, or on SIGTERM/SIGINT.
  send --to TYPE --msg-id N [--data JSON] [--from TYPE] [--scope global|local]
       [--handle-self] [--to-pid PID]
      Send one packet with ipc::Send (scope unset unless given). Exit 0 when sent, 1 when not.
  query --to TYPE --query-id N [--data JSON] [--timeout-ms T] [--scope global|local]
      Ask a query and print the answer as one JSON line. Exit 0 when answered, 1 when not.
  serve --as TYPE [--handle MSGID]... [--echo MSGID=REPLY_MSGID]... [--answer QID=JSON]...
        [--throw MSGID]... [--count N] [--exit-after-ms T]
      Run as client TYPE (ipc::IpcManager::Init). --handle prints each packet of MSGID as one
      JSON line; --echo sends the packet's data back to its sender as REPLY_MSGID; --answer
      answers query QID with JSON; --throw registers a handler that throws. "ready" goes to
      stderr once listening. Ends after N handled packets, after T ms, or on SIGTERM/SIGINT,
      with ipc::IpcManager::Shutdown.
  raw --channel NAME --text TEXT [--scope global|local] [--repeat N] [--interval-ms M]
      Send TEXT (with a terminating NUL) to every receiver of channel NAME, N times.
  --help
      Print this text.

TYPE is a client type name ("Installer", "AppStore", "kAiAssistant", ...) or its number.
An option a command does not take, or a second channel name, is refused (exit code 2).
)";

// Options are kept as ordered pairs, so an option given several times (--handle, --echo) keeps
// every value, in command-line order.
struct Args {
  std::string command;
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;
  bool has(const std::string& key) const {
    for (const auto& [k, v] : options)
      if (k == key) return true;
    return false;
  }
  // The first occurrence wins for an option meant to be given once, such as --to.
  std::optional<std::string> get(const std::string& key) const {
    for (const auto& [k, v] : options)
      if (k == key) return v;
    return std::nullopt;
  }
  std::vector<std::string> all(const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : options)
      if (k == key) out.push_back(v);
    return out;
  }
};

// Every command-line error ends here with exit code 2, before any command has done anything.
[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "quorvas-ipc: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

// Only --handle-self takes no value; every other "--" word takes the next word as its value, even
// one starting with "--": "--data --to" stores "--to" as the data.
bool IsFlag(const std::string& name) { return name == "--handle-self"; }

Args ParseArgs(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // --help or -h anywhere prints the usage and exits 0, unless the word was taken as the value
    // of the option before it.
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (a.rfind("--", 0) == 0) {
      if (IsFlag(a)) {
        args.options.emplace_back(a, "");
      } else {
        if (i + 1 >= argc) Fail("missing value for " + a);
        args.options.emplace_back(a, argv[++i]);
      }
    } else if (args.command.empty()) {
      args.command = a;
    } else {
      args.positional.push_back(a);
    }
  }
  return args;
}

// The options each command takes and how many names it takes before them; anything else on its
// command line is refused before the command does anything.
struct CommandShape {
  const char* command;
  size_t names;
  std::vector<std::string> options;
};

// Only option names and the count of names are checked here; their values are checked later by
// each command, still before it acts.
void CheckShape(const Args& args) {
  static const CommandShape kShapes[] = {
      {"listen", 1, {"--scope", "--count", "--timeout-ms"}},
      {"send", 0, {"--to", "--msg-id", "--data", "--from", "--scope", "--handle-self", "--to-pid"}},
      {"query", 0, {"--to", "--query-id", "--data", "--timeout-ms", "--scope"}},
      {"serve", 0, {"--as", "--handle", "--echo", "--answer", "--throw", "--count", "--exit-after-ms"}},
      {"raw", 0, {"--channel", "--text", "--scope", "--repeat", "--interval-ms"}},
  };
  for (const CommandShape& shape : kShapes) {
    if (args.command != shape.command) continue;
    // positional[shape.names] is the first name beyond what the command takes.
    if (args.positional.size() > shape.names) Fail(args.command + " does not take \"" + args.positional[shape.names] + "\"");
    for (const auto& [key, value] : args.options) {
      if (std::find(shape.options.begin(), shape.options.end(), key) == shape.options.end()) {
        Fail(args.command + " does not take " + key);
      }
    }
    return;
  }
  // Reached only for an empty or unknown command, as a matching shape returns above.
  Fail(args.command.empty() ? "no command" : "unknown command: " + args.command);
}

ipc::ClientType TypeArg(const Args& args, const std::string& key) {
  auto v = args.get(key);
  if (!v) Fail(key + " is required");
  auto t = ipc::ParseClientType(*v);
  if (!t) Fail("unknown client type: " + *v);
  return *t;
}

// true stands for the global scope, false for the local one, nullopt for not given.
std::optional<bool> ScopeArg(const Args& args) {
  auto v = args.get("--scope");
  if (!v) return std::nullopt;
  if (*v == "global") return true;
  if (*v == "local") return false;
  // Fail never returns, so no value is needed after it.
  Fail("--scope must be global or local");
}

// Counts, milliseconds and process ids: 0 to 2^32-1 (so a deadline computed from one cannot overflow).
uint64_t NumberArg(const Args& args, const std::string& key, uint64_t fallback) {
  auto v = args.get(key);
  if (!v) return fallback;
  // When the option is absent `fallback` is returned without the range check; 4294967295 ms, about
  // 49.7 days, still adds to steady_clock::now() without overflow.
  return tool_args::NumberOrExit<uint64_t>("quorvas-ipc", key, *v, 0, UINT32_MAX, kUsage);
}

int32_t IntArg(const std::string& text, const std::string& what) {
  return tool_args::NumberOrExit<int32_t>("quorvas-ipc", what, text, INT32_MIN, INT32_MAX, kUsage);
}

nlohmann::json JsonArg(const std::string& text) {
  std::optional<nlohmann::json> j = platform::ParseBoundedJson(text);
  // A depth limit lies in ParseBoundedJson, so the message covers deep nesting as well as text
  // that is no JSON.
  if (!j) Fail("not JSON (or nested too deeply): " + text);
  return *j;
}

std::mutex& g_out_mutex = *new std::mutex();  // handler threads may print during exit
// One lock per line keeps lines of different threads whole, and each is flushed so a reader of a
// pipe sees it at once.
void PrintLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// SIGTERM and SIGINT end the long-running commands in an orderly way. The wait state is never
// destroyed: the detached signal thread may still use it while the process exits.
std::atomic<bool> g_stop{false};
std::mutex& g_wait_mutex = *new std::mutex();
std::condition_variable& g_wait_cv = *new std::condition_variable();

// Taking the lock first orders the notification after a waiter's check of its condition.
void Notify() {
  { std::lock_guard<std::mutex> lock(g_wait_mutex); }
  // notify_all runs after the lock is released; a waiter that found its condition false under the
  // lock is by then waiting and cannot miss the wake-up.
  g_wait_cv.notify_all();
}

// The signals are blocked in the calling thread before Listen or Serve starts any other thread, so
// those threads inherit the block and only the watcher's sigwait takes the signals.
void StartSignalWatcher() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Without the watcher a signal ends the tool at once, as it would any program.
  if (platform::ThreadStart started = platform::StartDetachedThread("signal watcher", [set]() {
        int sig = 0;
        // Only one signal is taken; the watcher then ends, and a later SIGTERM or SIGINT stays
        // blocked and pending instead of ending the process.
        sigwait(&set, &sig);
        g_stop.store(true);
        Notify();
      });
      !started) {
    // Unblocking brings back the default action, so a signal then ends the tool at once.
    std::fprintf(stderr, "quorvas-ipc: %s; signals end it at once\n", started.cause.c_str());
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

// Waits until `done()` holds, a signal came or `timeout_ms` (0: none) passed.
template <typename Done>
void WaitUntil(uint64_t timeout_ms, Done done) {
  // The predicate is checked under g_wait_mutex, on entry and after every wake-up, so spurious
  // wake-ups do not end the wait; on timeout it returns whatever the predicate says.
  std::unique_lock<std::mutex> lock(g_wait_mutex);
  auto pred = [&] { return g_stop.load() || done(); };
  if (timeout_ms == 0) {
    g_wait_cv.wait(lock, pred);
  } else {
    g_wait_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
  }
}

// Every command reads its whole command line before it does anything (looks at the platform root,
// starts a thread), so a wrong one ends with 2 and leaves no trace, not even a fresh root.
int Listen(const Args& args) {
  if (args.positional.empty()) Fail("listen needs a channel name");
  const std::string name = args.positional[0];
  const std::optional<bool> scope = ScopeArg(args);
  const uint64_t count = NumberArg(args, "--count", 0);
  const uint64_t timeout = NumberArg(args, "--timeout-ms", 0);
  // Without --scope the channel follows elevation: global when elevated, local when not.
  const bool global = scope ? *scope : win_util::IsElevated();
  StartSignalWatcher();
  platform::IpcChannel channel(name, global);
  if (!channel.ConnectReceiver()) {
    std::fprintf(stderr, "quorvas-ipc: cannot listen on %s\n", name.c_str());
    return 1;
  }
  std::fputs("ready\n", stderr);
  std::fflush(stderr);
  // With no --timeout-ms the deadline is now itself, but it is never looked at.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  uint64_t seen = 0;
  while (!g_stop.load() && (count == 0 || seen < count)) {
    // Receive is called in slices of at most 200 ms, as the signal watcher's Notify does not wake
    // it; a stop is thus seen within about one slice.
    uint64_t slice = 200;
    if (timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // With 150 ms left, for example, the slice shrinks to 150 ms, so the run ends near its
      // deadline.
      slice = std::min<uint64_t>(slice, static_cast<uint64_t>(left.count()));
    }
    auto message = channel.Receive(slice);
    if (!message) continue;
    // Unparsable messages count towards --count too.
    ++seen;
    std::string_view text = ipc::MessageText(message->data.data(), message->data.size());
    // A packet that ParsePacket throws on is printed as its raw text; the replace handler keeps
    // invalid UTF-8 in that text from throwing again.
    try {
      PrintLine(nlohmann::json(ipc::ParsePacket(text)).dump());
    } catch (const std::exception&) {
      PrintLine(nlohmann::json{{"unparsable", std::string(text)}}.dump(-1, ' ', false,
                                                                        nlohmann::json::error_handler_t::replace));
    }
  }
  channel.Disconnect();
  return 0;
}

int Send(const Args& args) {
  const ipc::ClientType to = TypeArg(args, "--to");
  // Without --from the packet goes out as from ClientType::Unknown.
  const ipc::ClientType from = args.has("--from") ? TypeArg(args, "--from") : ipc::ClientType::Unknown;
  auto msg_id = args.get("--msg-id");
  if (!msg_id) Fail("--msg-id is required");
  const int32_t id = IntArg(*msg_id, "--msg-id");
  // Without --data the packet carries JSON null.
  nlohmann::json data = args.has("--data") ? JsonArg(*args.get("--data")) : nlohmann::json(nullptr);
  const std::optional<uint64_t> to_pid =
      args.has("--to-pid") ? std::optional<uint64_t>(NumberArg(args, "--to-pid", 0)) : std::nullopt;
  const std::optional<bool> scope = ScopeArg(args);
  auto packet = std::make_shared<ipc::IpcPacket>(from, to, id, data, args.has("--handle-self"));
  if (to_pid) packet->to_process_id = *to_pid;
  // An unset scope is passed on as nullopt, leaving the choice to ipc::Send.
  return ipc::Send(packet, scope) ? 0 : 1;
}

int Query(const Args& args) {
  const ipc::ClientType to = TypeArg(args, "--to");
  auto qid = args.get("--query-id");
  if (!qid) Fail("--query-id is required");
  const auto query_id = static_cast<ipc::QueryId>(IntArg(*qid, "--query-id"));
  nlohmann::json data = args.has("--data") ? JsonArg(*args.get("--data")) : nlohmann::json(nullptr);
  // A query without --timeout-ms waits 5000 ms.
  const uint64_t timeout = NumberArg(args, "--timeout-ms", 5000);
  const std::optional<bool> scope = ScopeArg(args);
  auto future = ipc::IpcQuerier::Query(to, query_id, data, timeout, scope);
  std::optional<nlohmann::json> answer = future.get();
  // An answer that never came arrives as nullopt and gives exit code 1 with nothing printed.
  if (!answer) return 1;
  PrintLine(answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return 0;
}

std::pair<int32_t, std::string> SplitPair(const std::string& text, const std::string& what) {
  // The split is at the first "=", so the value may itself hold "=": "5={\"a\":\"b=c\"}" gives 5
  // and {"a":"b=c"}.
  auto eq = text.find('=');
  if (eq == std::string::npos) Fail(what + " needs ID=VALUE");
  return {IntArg(text.substr(0, eq), what), text.substr(eq + 1)};
}

int Serve(const Args& args) {
  const ipc::ClientType own = TypeArg(args, "--as");
  const uint64_t count = NumberArg(args, "--count", 0);
  const uint64_t timeout = NumberArg(args, "--exit-after-ms", 0);
  std::vector<int32_t> handles, throws;
  std::vector<std::pair<int32_t, int32_t>> echoes;
  std::vector<std::pair<int32_t, nlohmann::json>> answers;
  for (const std::string& id : args.all("--handle")) handles.push_back(IntArg(id, "--handle"));
  for (const std::string& spec : args.all("--echo")) {
    auto [id, reply] = SplitPair(spec, "--echo");
    echoes.emplace_back(id, IntArg(reply, "--echo"));
  }
  for (const std::string& id : args.all("--throw")) throws.push_back(IntArg(id, "--throw"));
  for (const std::string& spec : args.all("--answer")) {
    auto [id, text] = SplitPair(spec, "--answer");
    answers.emplace_back(id, JsonArg(text));
  }
  StartSignalWatcher();
  // The counter is shared by every handler, each holding its own copy of done_one and with it the
  // pointer.
  auto handled = std::make_shared<std::atomic<uint64_t>>(0);
  // Only a run that ends after `count` handled packets waits for them.
  auto done_one = [handled, count]() {
    // Only the handler that makes the count reach `count` notifies; with count 0 the sum is never
    // 0, so only the timeout or a signal ends the run.
    if (handled->fetch_add(1) + 1 == count) Notify();
  };
  auto& manager = ipc::IpcManager::Instance();
  for (const int32_t id : handles) {
    manager.msg_handler().Register(id, [done_one](ipc::IpcPacketPtr p) {
      PrintLine(nlohmann::json(*p).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      done_one();
      return true;
    });
  }
  for (const auto& [id, reply_id] : echoes) {
    // The echo goes back to the packet's sender with the same data, to process 0 when the packet
    // names no sender process, and in the global scope when it carries no uac.
    manager.msg_handler().Register(id, [done_one, reply_id = reply_id](ipc::IpcPacketPtr p) {
      auto out = ipc::MakePacket(p->from, reply_id, p->data, false);
      out->to_process_id = p->from_process_id.value_or(0);
      // The sender listens where its elevation puts it.
      ipc::Send(out, p->uac.value_or(true));
      done_one();
      return true;
    });
  }
  for (const int32_t id : throws) {
    manager.msg_handler().Register(id, [done_one](ipc::IpcPacketPtr) -> bool {
      // The packet is counted before the throw, so a throwing handler still counts towards
      // --count.
      done_one();
      throw std::runtime_error("handler failure");
    });
  }
  for (const auto& [id, answer] : answers) {
    // The same JSON is given for every query of QID, whatever the query's data.
    manager.query_responser().Register(id, [answer = answer, done_one](const nlohmann::json&) {
      done_one();
      return answer;
    });
  }
  // Every handler and answer is registered before Init makes this process a client of its type.
  manager.Init(own);
  std::fputs("ready\n", stderr);
  std::fflush(stderr);
  // With count 0 only the timeout or a signal ends the wait; with timeout 0 there is no time
  // limit.
  WaitUntil(timeout, [&] { return count != 0 && handled->load() >= count; });
  // Let the last echo or answer leave before stopping.
  std::this_thread::sleep_for(std::chrono::milliseconds(count ? 50 : 0));
  manager.Shutdown();
  return 0;
}

int Raw(const Args& args) {
  auto name = args.get("--channel");
  auto text = args.get("--text");
  if (!name || !text) Fail("raw needs --channel and --text");
  // Unlike listen, raw takes the global scope when --scope is absent, whatever the elevation.
  const bool global = ScopeArg(args).value_or(true);
  const uint64_t repeat = NumberArg(args, "--repeat", 1);
  const uint64_t interval = NumberArg(args, "--interval-ms", 0);
  platform::IpcChannel channel(*name, global);
  channel.ConnectSender();
  std::string bytes = *text;
  // The NUL is sent as part of the message bytes.
  bytes.push_back('\0');
  bool any = false;
  for (uint64_t i = 0; i < repeat; ++i) {
    // The pause comes only between sends; with --repeat 0 nothing is sent and the exit code is 1.
    if (i && interval) std::this_thread::sleep_for(std::chrono::milliseconds(interval));
    // Send stands left of ||, so it runs every time, even after an earlier success; one success is
    // enough for exit code 0.
    any = channel.Send(bytes, 0) || any;
  }
  return any ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Args args = ParseArgs(argc, argv);
  CheckShape(args);
  if (args.command == "listen") return Listen(args);
  if (args.command == "send") return Send(args);
  if (args.command == "query") return Query(args);
  if (args.command == "serve") return Serve(args);
  if (args.command == "raw") return Raw(args);
  // CheckShape has already refused unknown commands, so this is reached only if a shape and the
  // dispatch above ever differ.
  Fail(args.command.empty() ? "no command" : "unknown command: " + args.command);
}
