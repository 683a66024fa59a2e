// quorvas-collector: a test collector for the analytics upload on 127.0.0.1.
//
// It reads each connection's request to the end, checks and decodes the frame with its own
// reading of the wire rules (frame, tagged fields, header map, RSA-wrapped session key,
// AES-128-CBC, gzip), logs one JSON line per connection and answers as told.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/fd_io.h"
#include "tool_support/number_arg.h"
#include "wire.h"
#include "platform/base/thread_start.h"

namespace {

// What --help says first.
constexpr const char* kPurpose =
    "A test collector for the installer's analytics uploads on 127.0.0.1: it decodes each upload,\n"
    "logs it as one JSON line and answers as its options tell it to.\n\n";

// The usage text. --help prints it after kPurpose; a bad option prints it alone to standard error.
// Number passes it on, so a value out of range prints it too.
constexpr const char* kUsage =
    "usage: quorvas-collector [options]\n"
    "  --port N              port on 127.0.0.1 (0: any free port; printed as \"port N\")\n"
    "  --port-file FILE      also write the port into FILE\n"
    "  --private-key FILE    RSA private key (PEM) that opens the session key\n"
    "  --public-key-out FILE without --private-key: make a key pair and write its public key here\n"
    "  --key-bits N          the size of the key pair it makes (1024..16384, default 1024)\n"
    "  --log FILE            one JSON line per connection (default: standard output)\n"
    "  --mode MODE           answer (default) | empty | reset | stall | garbage | no-detail\n"
    "                        hostile answers: endless (bytes as fast as they go) | trickle (one\n"
    "                        byte per --trickle-ms) | oversend (a valid answer, then endless bytes)\n"
    "                        | nested (--nesting levels of list heads inside the answer record)\n"
    "  --trickle-ms N        in trickle mode, the pause between bytes (default 200)\n"
    "  --nesting N           in nested mode, the levels (default 300000, about 0.9 MB)\n"
    "  --cap-bytes N         a hostile answer stops after N bytes (default 1 GiB)\n"
    "  --cap-seconds N       a hostile answer stops after N seconds (default 60)\n"
    "  --result N            the result value of answers (default 0; -1 is a failure)\n"
    "  --fail-first N        answer the first N requests with result -1\n"
    "  --hold-ms N           in stall mode, close without an answer after N ms (0..3600000;\n"
    "                        default 0: 30000)\n"
    "  --delay-ms N          in answer and no-detail modes, answer N ms (0..600000) after the request\n"
    "  --help                this text\n";

// The settings main fills from the command line before any connection is served. Serve and the
// helpers read them from g_options without locking, which holds because only main writes them, and
// only before the accept loop starts.
struct Options {
  int port = 0;
  std::string port_file;
  std::string private_key;
  std::string public_key_out;
  std::string log;
  std::string mode = "answer";
  int result = 0;
  int fail_first = 0;
  int hold_ms = 0;  // 0: 30 s
  int delay_ms = 0;
  int trickle_ms = 200;
  int64_t nesting = 300000;
  // 1 GiB (2^30 bytes); main accepts 1 to 2^34.
  int64_t cap_bytes = int64_t{1} << 30;
  int64_t cap_seconds = 60;
  int key_bits = 1024;
};

Options g_options;
// Set once by LoadOrMakeKey before the accept loop, then used by every connection thread through
// RsaOpen.
EVP_PKEY* g_key = nullptr;
std::mutex g_log_mutex;
// Numbers connections from 1 in accept order; the number ties a log line to its connection and
// decides fail_first.
std::atomic<int> g_connections{0};

// Writes one JSON line under g_log_mutex, so lines from concurrent connection threads never
// interleave. The replace handler turns invalid UTF-8 in decoded client text into replacement
// characters instead of letting dump throw. With --log, the file is opened in append mode and
// closed again for each line.
void LogLine(const nlohmann::json& line) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (g_options.log.empty()) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  } else {
    std::ofstream(g_options.log, std::ios::app | std::ios::binary) << text << std::flush;
  }
}

// Loads the PEM private key named by --private-key. Otherwise it makes a key_bits RSA pair and,
// with --public-key-out, writes its public half to FILE.tmp and renames that over FILE, so a
// reader waiting for FILE finds it whole. Any failure returns false, and main then exits with 1.
bool LoadOrMakeKey() {
  if (!g_options.private_key.empty()) {
    FILE* f = std::fopen(g_options.private_key.c_str(), "re");
    if (!f) return false;
    g_key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return g_key != nullptr;
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, g_options.key_bits) != 1 ||
      EVP_PKEY_keygen(ctx, &g_key) != 1) {
    EVP_PKEY_CTX_free(ctx);
    return false;
  }
  EVP_PKEY_CTX_free(ctx);
  if (!g_options.public_key_out.empty()) {
    const std::string tmp = g_options.public_key_out + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "we");
    if (!f) return false;
    const bool ok = PEM_write_PUBKEY(f, g_key) == 1;
    std::fclose(f);
    if (!ok || std::rename(tmp.c_str(), g_options.public_key_out.c_str()) != 0) return false;
  }
  return true;
}

// Decrypts an RSA block with g_key under PKCS#1 v1.5 padding. The first EVP_PKEY_decrypt call has
// no output buffer and only sets n to the largest possible plaintext size. The second call fills
// the buffer and sets n to the real length, which the resize keeps. Any failure gives nullopt.
std::optional<std::string> RsaOpen(const std::string& block) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(g_key, nullptr);
  if (!ctx) return std::nullopt;
  std::optional<std::string> result;
  size_t n = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(block.data());
  if (EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_decrypt(ctx, nullptr, &n, in, block.size()) == 1) {
    std::string out(n, '\0');
    if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, in, block.size()) == 1) {
      out.resize(n);
      result = out;
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return result;
}

// Linger on with a zero timeout makes the later close drop the connection with a reset instead of
// the normal FIN, which is what reset mode sends.
void SetLinger0(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

// As much of `bytes` as the client takes; a client that has gone ends it quietly.
void SendAll(int fd, const std::string& bytes) { (void)platform::SendAll(fd, bytes.data(), bytes.size()); }

// A hostile answer: `prefix`, then `filler` bytes repeated, one chunk per `pause_ms`, until the
// client goes away or a cap (bytes or seconds) is reached, so that a client that fails to stop
// reading never fills this machine's memory or holds it for ever.
void SendCapped(int fd, const std::string& prefix, size_t chunk, int pause_ms) {
  // The deadline and the byte budget cover the whole answer, prefix included.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(g_options.cap_seconds);
  int64_t budget = g_options.cap_bytes;
  // Sends at most the remaining budget of the n bytes. It returns true only if all n went out and
  // budget remains; a send error, a closed client or the deadline returns false. Example: with
  // --cap-bytes 100 and a 64 KiB chunk, n is cut to 100, all 100 go out, budget reaches 0 and the
  // false stops the loop.
  auto send_some = [&](const char* data, size_t n) {
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), budget));
    size_t sent = 0;
    while (sent < n && std::chrono::steady_clock::now() < end) {
      ssize_t k = ::send(fd, data + sent, n - sent, MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      sent += static_cast<size_t>(k);
    }
    budget -= static_cast<int64_t>(sent);
    return sent == n && budget > 0;
  };
  if (!prefix.empty() && !send_some(prefix.data(), prefix.size())) return;
  // A zero chunk, as in nested mode, sends only the prefix.
  if (chunk == 0) return;
  const std::string filler(chunk, 'Z');
  while (std::chrono::steady_clock::now() < end && send_some(filler.data(), filler.size())) {
    if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
}

// An answer frame whose record holds its tag-0 number and then `levels` nested list heads at
// tag 0, which a reader looking for tag 1 has to walk through. The length prefix is what it is
// (the reader does not look at it).
std::string NestedAnswer(int64_t levels) {
  // Two length bytes come first, then a 0x00 head (type 0, tag 0) and its one-byte value 0: the
  // tag-0 number. Each level adds a type-9 head at tag 0 with a count of 1 (a 0x00 head and the
  // byte 1). The final 0x0C is a zero at tag 0 that fills the innermost list. At 3 bytes a level,
  // the default 300000 levels make 900000 bytes.
  std::string out("\xFF\xFF\x00\x00", 4);
  out.reserve(static_cast<size_t>(levels) * 3 + 8);
  for (int64_t i = 0; i < levels; ++i) out.append("\x09\x00\x01", 3);
  out.push_back('\x0C');
  out += "\r\n";
  return out;
}

// Runs on its own detached thread for each connection and owns fd, closing it at the end. It reads
// the whole request, decodes and logs it, then answers as the mode says.
void Serve(int fd, int number) {
  timeval timeout{10, 0};
  // The 10-second receive timeout ends a request from a client that neither sends more nor
  // half-closes, so the thread is not held for ever.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string request;
  char buffer[4096];
  while (true) {
    // EAGAIN after SO_RCVTIMEO ends the request like its end does.
    const ssize_t n = platform::RetryOnEintr([&] { return ::recv(fd, buffer, sizeof(buffer), 0); });
    // n is 0 at the client's end and negative on a timeout or error; both stop reading, and what
    // came so far is decoded.
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }

  // bytes is logged even when decoding fails, so a short or oversized request shows its size.
  nlohmann::json line = {{"conn", number}, {"bytes", request.size()}};
  wire::DecodedRequest decoded;
  std::string error;
  // The lambda lets wire::DecodeRequest unwrap van_key without knowing g_key.
  const bool ok = wire::DecodeRequest(request, [](const std::string& b) { return RsaOpen(b); }, decoded, error);
  line["ok"] = ok;
  if (!ok) line["error"] = error;
  if (ok) {
    line["header"] = decoded.header;
    line["header_keys"] = decoded.header_keys;
    line["app_key"] = decoded.app_key;
    line["event_code"] = decoded.event_code;
    line["event_time"] = decoded.event_time;
    line["params"] = decoded.params;
    line["session_key"] = decoded.session_key;
    line["problems"] = decoded.problems;
  }

  const std::string& mode = g_options.mode;
  int result = g_options.result;
  // number starts at 1, so --fail-first 2 answers connections 1 and 2 with -1 and connection 3
  // with the --result value.
  if (number <= g_options.fail_first) result = -1;
  line["mode"] = mode;
  // result is logged only for the modes that send it in an answer record.
  if (mode == "answer" || mode == "no-detail") line["result"] = result;
  // Logged before any answer, so the line exists even when the mode holds the connection or the
  // client closes first.
  LogLine(line);

  if (mode == "empty") {
    // Close without an answer.
  } else if (mode == "reset") {
    SetLinger0(fd);
  } else if (mode == "stall") {
    // Hold the connection until the client gives up (or the hold time ends).
    std::this_thread::sleep_for(std::chrono::milliseconds(g_options.hold_ms > 0 ? g_options.hold_ms : 30000));
  } else if (mode == "endless") {
    SendCapped(fd, "", 64 * 1024, 0);
  } else if (mode == "trickle") {
    SendCapped(fd, "", 1, g_options.trickle_ms);
  } else if (mode == "oversend") {
    // A well-formed answer goes first only when the request decoded, because BuildAnswer needs its
    // session key; otherwise only the endless bytes go.
    SendCapped(fd, ok ? wire::BuildAnswer(decoded.session_key, result, true) : std::string(), 64 * 1024, 0);
  } else if (mode == "nested") {
    SendCapped(fd, NestedAnswer(g_options.nesting), 0, 0);
  } else if (mode == "garbage") {
    // The length is passed explicitly because the text starts with a zero byte, at which a
    // C-string constructor would stop. The 18 bytes are the two prefix bytes, the 14 letters and
    // CR LF.
    SendAll(fd, std::string("\x00\x10garbage-answer\r\n", 18));
  } else if (ok) {
    if (g_options.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_options.delay_ms));
    // no-detail builds the answer without its detail entry.
    SendAll(fd, wire::BuildAnswer(decoded.session_key, result, mode != "no-detail"));
  }
  ::close(fd);
}

// A number option's value in [lo, hi]; any other text ends the program with its usage (exit 2).
int Number(const char* option, const std::string& text, int lo, int hi) {
  return tool_args::NumberOrExit<int>("quorvas-collector", option, text, lo, hi, kUsage);
}

}  // namespace

int main(int argc, char** argv) {
  // Otherwise a write to a client that has closed would raise SIGPIPE and end the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as this option's value and advances i past it; a missing value exits
    // with 2 after the usage.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << arg << "\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kPurpose << kUsage;
      return 0;
    } else if (arg == "--port") {
      g_options.port = Number("--port", value(), 0, 65535);
    } else if (arg == "--port-file") {
      g_options.port_file = value();
    } else if (arg == "--private-key") {
      g_options.private_key = value();
    } else if (arg == "--public-key-out") {
      g_options.public_key_out = value();
    } else if (arg == "--key-bits") {
      g_options.key_bits = Number("--key-bits", value(), 1024, 16384);
    } else if (arg == "--log") {
      g_options.log = value();
    } else if (arg == "--mode") {
      g_options.mode = value();
    } else if (arg == "--result") {
      g_options.result = Number("--result", value(), INT32_MIN, INT32_MAX);
    } else if (arg == "--hold-ms") {
      g_options.hold_ms = Number("--hold-ms", value(), 0, 3600000);
    } else if (arg == "--delay-ms") {
      g_options.delay_ms = Number("--delay-ms", value(), 0, 600000);
    } else if (arg == "--trickle-ms") {
      g_options.trickle_ms = Number("--trickle-ms", value(), 0, 600000);
    } else if (arg == "--nesting") {
      g_options.nesting = Number("--nesting", value(), 0, 100000000);
    } else if (arg == "--cap-bytes") {
      g_options.cap_bytes = tool_args::NumberOrExit<int64_t>("quorvas-collector", "--cap-bytes", value(), 0, INT64_MAX, kUsage);
    } else if (arg == "--cap-seconds") {
      g_options.cap_seconds = Number("--cap-seconds", value(), 0, 86400);
    } else if (arg == "--fail-first") {
      g_options.fail_first = Number("--fail-first", value(), 0, INT32_MAX);
    } else {
      std::cerr << "unknown option " << arg << "\n" << kUsage;
      return 2;
    }
  }
  // Checked only after every option is read: trickle_ms up to 60000, nesting up to 10^8, cap_bytes
  // 1 to 2^34 (16 GiB), cap_seconds 1 to 3600.
  if (g_options.trickle_ms < 0 || g_options.trickle_ms > 60000 || g_options.nesting < 0 ||
      g_options.nesting > 100000000 || g_options.cap_bytes < 1 || g_options.cap_bytes > (int64_t{1} << 34) ||
      g_options.cap_seconds < 1 || g_options.cap_seconds > 3600) {
    std::cerr << "an option is out of range\n" << kUsage;
    return 2;
  }
  // --mode is stored as given while parsing, so its name is checked against this list only here.
  static const char* kModes[] = {"answer", "empty", "reset",  "stall",    "garbage",
                                 "no-detail", "endless", "trickle", "oversend", "nested"};
  if (std::find(std::begin(kModes), std::end(kModes), g_options.mode) == std::end(kModes)) {
    std::cerr << "unknown mode " << g_options.mode << "\n";
    return 2;
  }
  if (!LoadOrMakeKey()) {
    std::cerr << "cannot load or make the RSA key\n";
    return 1;
  }

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  // Lets a new run bind the same port right after an earlier run closed it.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(g_options.port));
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 64) != 0) {
    std::cerr << "cannot listen on 127.0.0.1:" << g_options.port << "\n";
    return 1;
  }
  // With --port 0 the kernel picks the port; getsockname reads it back so it can be printed.
  socklen_t length = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  // Flushed at once, so a process reading standard output learns the port before it connects.
  std::printf("port %d\n", port);
  std::fflush(stdout);
  if (!g_options.port_file.empty()) {
    // Written to FILE.tmp and renamed, so a reader never sees a partial number.
    const std::string tmp = g_options.port_file + ".tmp";
    std::ofstream(tmp) << port << "\n";
    std::rename(tmp.c_str(), g_options.port_file.c_str());
  }

  while (true) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted accept, or a connection aborted before accept, is passed over; any other
      // error ends the loop, and the program exits with 1.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    const int number = ++g_connections;
    // A connection no thread can serve (a task limit) is closed at once; the next one is tried.
    if (!platform::StartDetachedThread("connection", [fd, number] { Serve(fd, number); })) ::close(fd);
  }
  return 1;
}
