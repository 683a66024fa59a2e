// quorvas-backend: a local HTTPS backend on 127.0.0.1 for tests and the demo.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "backend.h"
#include "demo.h"
#include "platform/process/process.h"
#include "tool_support/number_arg.h"
#include "platform/base/thread_start.h"

namespace {

// Printed to standard output for --help, and to standard error before the error line when an
// option is unknown or lacks its value.
const char* kUsage =
    "usage: quorvas-backend [options]\n"
    "Serves the Quorvas backend on 127.0.0.1 over HTTPS with a test CA made at start.\n"
    "\n"
    "  --port N          port to listen on (default 0: any free port)\n"
    "  --state-dir DIR   folder for ca.pem, server.pem, server-key.pem, port and requests.log\n"
    "                    (default: a new temporary folder)\n"
    "  --files DIR       folder whose files are served for GET/HEAD, with Range support\n"
    "                    (default: <state-dir>/files)\n"
    "  --script FILE     scripted answers: {\"/path\": {\"status\", \"body\" | \"body_file\",\n"
    "                    \"headers\", \"content_type\"}} (default: <state-dir>/script.json)\n"
    "  --faults FILE     faults per path (\"*\" for any): {\"/path\": {\"status\", \"body\",\n"
    "                    \"fail_first\", \"stall_after_bytes\", \"stall_ms\", \"drop\",\n"
    "                    \"drop_after_bytes\", \"rate\", \"ignore_ranges\", \"reject_user_agent\",\n"
    "                    \"require_user_agent\", \"hold_until_file\", \"held_file\"}}\n"
    "                    (default: <state-dir>/faults.json); hold_until_file: the request\n"
    "                    waits, before its answer, until that file exists (at most stall_ms),\n"
    "                    and held_file is made when it starts to wait\n"
    "  --http            serve plain HTTP instead of HTTPS\n"
    "  --no-ranges       ignore Range headers (always answer the whole file)\n"
    "  --demo            write the demo product into the files folder at start: the archives\n"
    "                    Application.7z, QuorvasBox.7z, Image.7z (each with a Setup.exe made\n"
    "                    from quorvas-fake beside this program) and client_update.json\n"
    "  --help            print this text\n"
    "\n"
    "The script and fault files are read again for every request. On start the program prints\n"
    "\"port: N\" and writes N into <state-dir>/port. Every request is logged as a JSON line\n"
    "{method, path, range, user_agent, bytes_sent, status, headers, body, body_size, form} in\n"
    "<state-dir>/requests.log (body: the first 64 KiB of the request body;\n"
    "form: the parts of a multipart/form-data body, name -> {filename, content}).\n";

// Every start-up failure leaves main through here: the message goes to standard error with the
// program's prefix, and main returns the 2 as the exit status.
int Fail(const std::string& message) {
  std::cerr << "quorvas-backend: " << message << "\n";
  return 2;
}

}  // namespace

// The order matters: options, then the state folder and the paths derived from it, the demo files,
// the signal mask, the server, binding, the port file, and only then the signal watcher and the
// listening loop.
int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  int port = 0;
  bool plain = false;
  bool demo = false;
  quorvas_backend::Context ctx;
  std::string files, script, faults;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument as the option's value; when none is left it returns false, so the
    // else-chain falls to the error branch, e.g. a trailing "--port" gives "unknown or incomplete
    // option: --port".
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--port" && value(v)) {
      // Range 0..65535; 0 keeps the bind-to-any-port path below.
      port = tool_args::NumberOrExit<int>("quorvas-backend", "--port", v, 0, 65535, kUsage);
    } else if (arg == "--state-dir" && value(v)) {
      ctx.state_dir = v;
    } else if (arg == "--files" && value(v)) {
      files = v;
    } else if (arg == "--script" && value(v)) {
      script = v;
    } else if (arg == "--faults" && value(v)) {
      faults = v;
    } else if (arg == "--http") {
      plain = true;
    } else if (arg == "--no-ranges") {
      ctx.ranges = false;
    } else if (arg == "--demo") {
      demo = true;
    } else {
      std::cerr << kUsage;
      return Fail("unknown or incomplete option: " + arg);
    }
  }

  std::error_code ec;
  if (ctx.state_dir.empty()) {
    // mkdtemp replaces the trailing XXXXXX in place, so the buffer of `tmpl` then holds the folder
    // it made.
    std::string tmpl = (fs::temp_directory_path() / "quorvas-backend-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return Fail("cannot make a state folder");
    ctx.state_dir = tmpl;
  }
  // The error code is ignored here; the is_directory check that follows is the real test, and it
  // also accepts a folder that already existed.
  fs::create_directories(ctx.state_dir, ec);
  if (!fs::is_directory(ctx.state_dir)) return Fail("cannot make " + ctx.state_dir.string());
  // Made absolute before the other paths are derived from it, so every file the handlers touch has
  // a full path.
  ctx.state_dir = fs::absolute(ctx.state_dir);
  ctx.files_dir = files.empty() ? ctx.state_dir / "files" : fs::absolute(files);
  ctx.script_file = script.empty() ? ctx.state_dir / "script.json" : fs::absolute(script);
  ctx.faults_file = faults.empty() ? ctx.state_dir / "faults.json" : fs::absolute(faults);
  if (demo) {
    std::string error;
    // The demo's Setup.exe is a copy of quorvas-fake, looked for in the folder of this executable.
    const fs::path fake = platform::ExecutablePath().parent_path() / "quorvas-fake";
    if (!quorvas_backend::MakeDemoComponents(ctx.files_dir, fake, error)) return Fail(error);
  }

  // Signals are taken by one thread; the server threads never see them.
  sigset_t signals;
  // The mask is set before the server and its thread pool exist, so every thread made later
  // inherits it and SIGTERM/SIGINT can only be taken by sigwait in the watcher.
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<httplib::Server> server;
  if (plain) {
    server = std::make_unique<httplib::Server>();
  } else {
    quorvas_backend::Credentials creds;
    std::string error;
    if (!quorvas_backend::MakeCredentials(ctx.state_dir, creds, error)) return Fail(error);
    auto ssl = std::make_unique<httplib::SSLServer>(creds.cert, creds.key);
    if (!ssl->is_valid()) return Fail("TLS set-up failed");
    server = std::move(ssl);
  }
  // Stalled answers hold a thread each; keep room for the others.
  server->new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Idle keep-alive connections are closed after 2 seconds.
  server->set_keep_alive_timeout(2);
  quorvas_backend::InstallHandlers(*server, ctx);

  // bind_to_any_port returns the port it chose or a negative value; bind_to_port returns only
  // success, so it is mapped to the asked port or -1.
  int bound = port == 0 ? server->bind_to_any_port("127.0.0.1")
                        : (server->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return Fail("cannot listen on 127.0.0.1:" + std::to_string(port));
  {
    // Written under a temporary name and renamed, so a test polling for "port" never reads a
    // half-written number.
    fs::path tmp = ctx.state_dir / "port.tmp";
    std::ofstream(tmp) << bound << "\n";
    fs::rename(tmp, ctx.state_dir / "port", ec);
  }
  // std::endl flushes, so a parent reading standard output sees the port at once.
  std::cout << "port: " << bound << std::endl;

  // On SIGTERM or SIGINT, stalled and held answers are released first so their threads can finish,
  // then stop() makes listen_after_bind below return.
  if (platform::ThreadStart started = platform::StartDetachedThread("signal watcher", [&server, signals]() mutable {
        int sig = 0;
        sigwait(&signals, &sig);
        quorvas_backend::StopStalls();
        server->stop();
      });
      !started) {
    std::cerr << "quorvas-backend: " << started.cause << std::endl;
    return 1;
  }

  server->listen_after_bind();
  // Sets the stop flag again once the listening loop has ended, so any answer still stalled or
  // held stops waiting.
  quorvas_backend::StopStalls();
  return 0;
}
