// Request dispatch, fault injection, file serving with ranges and the request log.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend.h"
#include "tool_support/whole_file.h"

namespace quorvas_backend {

// A function-local static is built on its first call, so it exists even when endpoint
// registrations run during static initialisation; Handle tries the entries in the order they were
// added.
std::vector<Endpoint>& Endpoints() {
  static std::vector<Endpoint> endpoints;
  return endpoints;
}

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Shared by HoldUntilReleased, the stall in Send and StopStalls; the flag is only ever set to
// true, so once stopping, every later wait ends at once.
std::mutex g_stall_mutex;
std::condition_variable g_stall_cv;
bool g_stopping = false;

// Request counts for fail_first, keyed by the path and the rule's JSON text, so editing a rule in
// the faults file starts its count again from zero.
std::mutex g_counter_mutex;
std::map<std::string, int64_t> g_counters;

struct LogEntry {
  std::string method, path, range, user_agent;
  uint64_t bytes_sent = 0;
  int status = 0;
  json headers = json::object();  // request headers (a repeated name keeps its last value)
  std::string body;                // request body, first 64 KiB (invalid UTF-8 replaced)
  uint64_t body_size = 0;
  json form = json::object();  // multipart/form-data parts: name -> {filename, content}
};

// The log is opened for each request with O_APPEND and each JSON line goes out in a single write
// call; when the file cannot be opened the line is dropped without error.
void WriteLog(const Context& ctx, const LogEntry& e) {
  json line = {{"method", e.method},         {"path", e.path},           {"range", e.range},
               {"user_agent", e.user_agent}, {"bytes_sent", e.bytes_sent}, {"status", e.status},
               {"headers", e.headers},       {"body", e.body},           {"body_size", e.body_size},
               {"form", e.form}};
  // The replace handler turns invalid UTF-8 from headers or bodies into replacement characters
  // instead of throwing.
  std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  int fd = ::open((ctx.state_dir / "requests.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t unused = ::write(fd, text.data(), text.size());
  (void)unused;
  ::close(fd);
}

// A missing file, a parse error or a value that is not an object all give an empty object, so a
// broken script or faults file acts as if there were none.
json ReadJson(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return json::object();
  json value = json::parse(in, nullptr, false);
  return value.is_object() ? value : json::object();
}

// Only integer JSON numbers count: "5" or 5.5 give the fallback.
int64_t IntField(const json& o, const char* key, int64_t fallback) {
  auto it = o.find(key);
  return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : fallback;
}
std::string StrField(const json& o, const char* key, const std::string& fallback = {}) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : fallback;
}
// Only the JSON literal true gives true; 1 or "true" do not.
bool BoolField(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// How the body goes out.
struct SendMods {
  // -1 means no stall.
  int64_t stall_after = -1;  // bytes of body, then no more until the stall ends
  // The default cap of 600000 ms is ten minutes.
  int64_t stall_ms = 600000;
  int64_t drop_after = -1;  // bytes of body, then the connection is closed
  // 0 means no limit.
  int64_t rate = 0;         // bytes per second, per connection
};

// Holds a request before its answer until the file `release` exists, the server stops or
// `cap_ms` has passed; first makes the file `held` (when named) so a test knows the request is
// held. The release is looked for every 20 ms.
void HoldUntilReleased(const std::string& release, const std::string& held, int64_t cap_ms) {
  // Made empty without truncation, so an existing held file is left as it is.
  if (!held.empty()) {
    const int fd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(cap_ms);
  std::unique_lock<std::mutex> lock(g_stall_mutex);
  // Wakes every 20 ms to look for the release file, or early when StopStalls notifies; on the cap
  // or a stop the request simply goes on to its answer.
  while (!g_stopping && std::chrono::steady_clock::now() < until) {
    struct stat st {};
    if (::stat(release.c_str(), &st) == 0) return;
    g_stall_cv.wait_for(lock, std::chrono::milliseconds(20));
  }
}

// Closes the connection of `req` without an answer: finds our socket by its two ports.
void ShutdownPeer(const httplib::Request& req) {
  // Scans this process's open descriptors; the "." and ".." entries parse to 0 and are skipped
  // with standard input, output and error.
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* ent = ::readdir(dir)) {
    int fd = std::atoi(ent->d_name);
    if (fd <= 2) continue;
    sockaddr_storage local{}, peer{};
    socklen_t llen = sizeof(local), plen = sizeof(peer);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    if (local.ss_family != AF_INET || peer.ss_family != AF_INET) continue;
    auto* l = reinterpret_cast<sockaddr_in*>(&local);
    auto* p = reinterpret_cast<sockaddr_in*>(&peer);
    // The local and remote ports together pick out this request's connection; shutdown ends it in
    // both directions, while the descriptor itself stays open for its owner.
    if (ntohs(l->sin_port) == req.local_port && ntohs(p->sin_port) == req.remote_port) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  ::closedir(dir);
}

std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// "bytes=a-b", "bytes=a-", "bytes=-n" for a body of `size`; false for other forms (ignored).
// `satisfiable` false when the single range lies outside the body.
bool ParseRange(const std::string& header, uint64_t size, uint64_t& first, uint64_t& last,
                bool& satisfiable) {
  // Worked cases for a body of 1000 bytes: "bytes=-200" gives 800-999, "bytes=500-" gives 500-999,
  // "bytes=900-2000" is cut to 900-999, "bytes=1000-" is unsatisfiable, and "bytes=5-3" or any
  // comma list returns false, so the whole file is sent.
  const std::string prefix = "bytes=";
  if (header.compare(0, prefix.size(), prefix) != 0) return false;
  std::string spec = header.substr(prefix.size());
  if (spec.find(',') != std::string::npos) return false;
  auto dash = spec.find('-');
  if (dash == std::string::npos) return false;
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  // At most 19 digits keeps every number below the range of unsigned 64 bits, so stoull cannot
  // throw.
  auto digits = [](const std::string& s) {
    return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  satisfiable = true;
  if (a.empty()) {
    if (!digits(b)) return false;
    uint64_t n = std::stoull(b);
    // A zero-length suffix or an empty body has no byte to send.
    if (n == 0 || size == 0) {
      satisfiable = false;
      return true;
    }
    // A suffix longer than the body asks for all of it: "bytes=-5000" on 1000 bytes gives 0-999.
    first = n >= size ? 0 : size - n;
    last = size - 1;
    return true;
  }
  if (!digits(a) || (!b.empty() && !digits(b))) return false;
  first = std::stoull(a);
  last = b.empty() ? (size ? size - 1 : 0) : std::stoull(b);
  if (!b.empty() && last < first) return false;
  if (first >= size) {
    satisfiable = false;
    return true;
  }
  if (last >= size) last = size - 1;
  return true;
}

// Returns false, so the caller answers 404, when there is no files folder, the path has a ".."
// part, or the target is missing or not a regular file.
bool ServeFile(const Context& ctx, const httplib::Request& req, const std::string& range, bool ranges,
               Reply& reply) {
  if (ctx.files_dir.empty()) return false;
  // relative_path drops the leading slash so the join stays below files_dir; without it "/x" would
  // replace the folder.
  fs::path rel = fs::path(req.path).relative_path();
  for (const auto& part : rel) {
    if (part == "..") return false;
  }
  fs::path full = ctx.files_dir / rel;
  struct stat st{};
  if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Size, mtime seconds and zero-padded nanoseconds in hex: 4096 bytes at second 0x65 and 0 ns
  // give "1000-65000000000"; any change of size or mtime changes the tag.
  const std::string etag = fmt::format("\"{:x}-{:x}{:09x}\"", size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  reply.content_type = "application/octet-stream";
  reply.headers.emplace_back("ETag", etag);
  reply.headers.emplace_back("Last-Modified", HttpDate(st.st_mtim.tv_sec));
  if (ranges) reply.headers.emplace_back("Accept-Ranges", "bytes");
  reply.file = full;
  reply.offset = 0;
  reply.length = size;
  reply.status = 200;
  // A range applies only when If-Range is absent or equals this ETag exactly; a date or an older
  // tag gets the whole file with 200.
  const std::string if_range = req.get_header_value("If-Range");
  uint64_t first = 0, last = 0;
  bool satisfiable = true;
  if (ranges && !range.empty() && (if_range.empty() || if_range == etag) &&
      ParseRange(range, size, first, last, satisfiable)) {
    if (!satisfiable) {
      reply.status = 416;
      reply.file.clear();
      reply.length = 0;
      reply.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    } else {
      reply.status = 206;
      reply.offset = first;
      // The end is inclusive: 500-999 is 500 bytes.
      reply.length = last - first + 1;
      reply.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
    }
  }
  return true;
}

// The script is read again on each request and matched on the exact path; the status defaults to
// 200 and the content type to application/json.
bool Scripted(const Context& ctx, const std::string& path, Reply& reply) {
  if (ctx.script_file.empty()) return false;
  json script = ReadJson(ctx.script_file);
  auto it = script.find(path);
  if (it == script.end() || !it->is_object()) return false;
  const json& entry = *it;
  reply.status = static_cast<int>(IntField(entry, "status", 200));
  reply.content_type = StrField(entry, "content_type", "application/json");
  if (std::string file = StrField(entry, "body_file"); !file.empty()) {
    // A relative body_file is taken from the script file's folder; when it cannot be read the body
    // stays empty.
    fs::path p = fs::path(file).is_absolute() ? fs::path(file) : ctx.script_file.parent_path() / file;
    tool_files::ReadWholeFile(p, reply.body);
  } else if (auto b = entry.find("body"); b != entry.end()) {
    // A body that is not a string is sent as its JSON text.
    reply.body = b->is_string() ? b->get<std::string>() : b->dump();
  }
  if (auto h = entry.find("headers"); h != entry.end() && h->is_object()) {
    for (auto& [name, value] : h->items()) {
      reply.headers.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
    }
  }
  return true;
}

// Shared by the two callbacks below, it keeps the reply, the open file and the byte count alive
// for as long as the library holds them; its destructor closes the file.
struct SendState {
  Context ctx;
  LogEntry entry;
  Reply reply;
  SendMods mods;
  int fd = -1;
  uint64_t sent = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  ~SendState() {
    if (fd >= 0) ::close(fd);
  }
};

// An empty answer is logged at once; any other is streamed by the content provider and logged by
// the done callback with the bytes really sent.
void Send(const Context& ctx, Reply reply, const SendMods& mods, LogEntry entry, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  entry.status = reply.status;
  // For a file the length already reflects the chosen range; otherwise it is the body's size.
  const uint64_t total = reply.file.empty() ? reply.body.size() : reply.length;
  if (total == 0) {
    res.set_content("", reply.content_type);
    WriteLog(ctx, entry);
    return;
  }
  auto state = std::make_shared<SendState>();
  state->ctx = ctx;
  state->entry = std::move(entry);
  state->mods = mods;
  if (!reply.file.empty()) {
    state->fd = ::open(reply.file.c_str(), O_RDONLY | O_CLOEXEC);
  }
  const std::string content_type = reply.content_type;
  state->reply = std::move(reply);
  res.set_content_provider(
      total, content_type,
      [state](size_t offset, size_t length, httplib::DataSink& sink) -> bool {
        const SendMods& m = state->mods;
        // At most 16 KiB per call, so stall, drop and rate limits take effect between small
        // pieces.
        uint64_t chunk = std::min<uint64_t>(length, 16384);
        // Once `offset` reaches stall_after, this waits up to stall_ms or until a stop, then
        // returns false, which aborts the answer: with stall_after 1000, bytes 0-999 arrive and
        // then nothing.
        if (m.stall_after >= 0 && static_cast<int64_t>(offset) >= m.stall_after) {
          std::unique_lock<std::mutex> lock(g_stall_mutex);
          g_stall_cv.wait_for(lock, std::chrono::milliseconds(m.stall_ms), [] { return g_stopping; });
          return false;
        }
        // The chunk is cut so that it ends exactly at the stall point.
        if (m.stall_after >= 0) chunk = std::min<uint64_t>(chunk, m.stall_after - offset);
        // Returning false here ends the answer after exactly drop_after bytes.
        if (m.drop_after >= 0 && static_cast<int64_t>(offset) >= m.drop_after) return false;
        if (m.drop_after >= 0) chunk = std::min<uint64_t>(chunk, m.drop_after - offset);
        if (m.rate > 0) {
          // Chunks are at most a tenth of the rate, and each waits until sent/rate seconds after
          // the start: with rate 1000, chunks are 100 bytes and the fifth (sent 400) goes out at
          // 0.4 s.
          chunk = std::min<uint64_t>(chunk, std::max<int64_t>(1, m.rate / 10));
          auto due = state->start + std::chrono::microseconds(state->sent * 1000000 / m.rate);
          std::this_thread::sleep_until(due);
        }
        std::string data;
        // Files are read at reply.offset plus the stream offset so a range starts at its first
        // byte; a failed open, a read error or a file shortened since the stat gives n <= 0 and
        // aborts the answer.
        if (state->reply.file.empty()) {
          data = state->reply.body.substr(offset, chunk);
        } else {
          data.resize(chunk);
          ssize_t n = state->fd >= 0 ? ::pread(state->fd, data.data(), chunk,
                                               static_cast<off_t>(state->reply.offset + offset))
                                     : -1;
          if (n <= 0) return false;
          data.resize(static_cast<size_t>(n));
        }
        if (!sink.write(data.data(), data.size())) return false;
        state->sent += data.size();
        return true;
      },
      [state](bool) {
        // Runs whether the answer finished or was aborted, so the log shows how far it got.
        state->entry.bytes_sent = state->sent;
        WriteLog(state->ctx, state->entry);
      });
}

// Order per request: build the log entry, choose a fault rule, then scripted answers, registered
// endpoints, files, and finally 404.
void Handle(const Context& ctx, const httplib::Request& creq, httplib::Response& res) {
  // The answer's ranges are ours: keep the library from applying them again.
  auto& req = const_cast<httplib::Request&>(creq);
  const std::string range = req.get_header_value("Range");
  // Cleared after the Range header has been saved above; ServeFile and ParseRange work from that
  // saved text.
  req.ranges.clear();
  LogEntry entry;
  entry.method = req.method;
  entry.path = req.path;
  entry.range = range;
  entry.user_agent = req.get_header_value("User-Agent");
  for (const auto& [name, value] : req.headers) entry.headers[name] = value;
  // Only the first 64 KiB is logged; body_size keeps the full length.
  entry.body = req.body.substr(0, 65536);
  entry.body_size = req.body.size();
  // The library parses a multipart body into its parts and leaves the body empty.
  for (const auto& [name, part] : req.files) {
    entry.form[name] = {{"filename", part.filename}, {"content", part.content.substr(0, 65536)}};
  }

  json faults = ctx.faults_file.empty() ? json::object() : ReadJson(ctx.faults_file);
  json rule;
  // A rule for the exact path wins over the "*" rule.
  if (auto it = faults.find(req.path); it != faults.end() && it->is_object()) {
    rule = *it;
  } else if (auto any = faults.find("*"); any != faults.end() && any->is_object()) {
    rule = *any;
  }
  bool faulted = false;
  int ua_status = 0;
  // A rule faults every request unless it has a user-agent test: reject_user_agent faults only
  // agents containing its text, require_user_agent only agents lacking it, and either sets the
  // default status to 403.
  if (rule.is_object()) {
    faulted = true;
    const std::string ua = entry.user_agent;
    if (rule.contains("reject_user_agent")) {
      faulted = ua.find(StrField(rule, "reject_user_agent")) != std::string::npos;
      ua_status = 403;
    } else if (rule.contains("require_user_agent")) {
      faulted = ua.find(StrField(rule, "require_user_agent")) == std::string::npos;
      ua_status = 403;
    }
    // Only requests that passed the user-agent test are counted; with fail_first 2, counts 0 and 1
    // fault and the third request goes through.
    if (faulted && rule.contains("fail_first")) {
      std::lock_guard<std::mutex> lock(g_counter_mutex);
      int64_t& count = g_counters[req.path + "\n" + rule.dump()];
      faulted = count++ < IntField(rule, "fail_first", 0);
    }
  }

  SendMods mods;
  bool ranges = ctx.ranges;
  if (faulted) {
    // The hold comes before the drop or injected status, capped by the rule's stall_ms.
    if (std::string release = StrField(rule, "hold_until_file"); !release.empty()) {
      HoldUntilReleased(release, StrField(rule, "held_file"), IntField(rule, "stall_ms", 600000));
    }
    // The connection is shut down before any answer; the status set here never reaches the client.
    if (BoolField(rule, "drop")) {
      ShutdownPeer(req);
      WriteLog(ctx, entry);
      res.status = 500;
      return;
    }
    // A status of 0 means the normal answer is sent, with the rule's send modifications only.
    int status = static_cast<int>(IntField(rule, "status", ua_status));
    // A rule with fail_first and nothing else to do gets 500, so its first requests still fail
    // visibly.
    if (status == 0 && rule.contains("fail_first") && !rule.contains("stall_after_bytes") &&
        !rule.contains("drop_after_bytes") && !rule.contains("rate") && !rule.contains("ignore_ranges") &&
        !rule.contains("hold_until_file")) {
      status = 500;
    }
    mods.stall_after = IntField(rule, "stall_after_bytes", -1);
    mods.stall_ms = IntField(rule, "stall_ms", mods.stall_ms);
    mods.drop_after = IntField(rule, "drop_after_bytes", -1);
    mods.rate = IntField(rule, "rate", 0);
    if (BoolField(rule, "ignore_ranges")) ranges = false;
    // The injected answer still goes through Send, so stall, drop and rate apply to it too.
    if (status != 0) {
      Reply reply;
      reply.status = status;
      reply.content_type = StrField(rule, "content_type", "text/plain");
      reply.body = StrField(rule, "body", "injected fault");
      Send(ctx, std::move(reply), mods, std::move(entry), res);
      return;
    }
  }

  Reply reply;
  // A scripted answer wins over the endpoints; among matching endpoints the first whose handler
  // returns true wins, and `reply` is reset before each try so a declining handler leaves nothing
  // behind.
  bool handled = Scripted(ctx, req.path, reply);
  for (const Endpoint& ep : Endpoints()) {
    if (handled) break;
    if ((ep.method == "*" || ep.method == req.method || (ep.method == "GET" && req.method == "HEAD")) &&
        ep.path == req.path) {
      reply = Reply{};
      handled = ep.handler(req, reply, ctx);
    }
  }
  // Only GET and HEAD fall back to files, using `ranges` as --no-ranges or ignore_ranges left it.
  if (!handled && (req.method == "GET" || req.method == "HEAD")) {
    reply = Reply{};
    handled = ServeFile(ctx, req, range, ranges, reply);
  }
  if (!handled) {
    reply = Reply{};
    reply.status = 404;
    reply.content_type = "text/plain";
    reply.body = "not found";
  }
  // Send modifications from a fault rule with no status apply to the normal answer, e.g. a rate
  // limit on a file download.
  Send(ctx, std::move(reply), mods, std::move(entry), res);
}

}  // namespace

// One catch-all pattern per method routes everything to Handle; the context is copied into the
// handler, so later changes to the caller's copy do not reach it.
void InstallHandlers(httplib::Server& server, const Context& context) {
  auto handler = [context](const httplib::Request& req, httplib::Response& res) { Handle(context, req, res); };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  server.Patch(".*", handler);
  server.Options(".*", handler);
}

// The flag is set under the mutex before notifying, so a waiter cannot check it and then miss the
// wake-up.
void StopStalls() {
  {
    std::lock_guard<std::mutex> lock(g_stall_mutex);
    g_stopping = true;
  }
  g_stall_cv.notify_all();
}

}  // namespace quorvas_backend

namespace quorvas_backend {

std::string BaseUrl(const httplib::Request& req) {
  const std::string scheme = req.ssl != nullptr ? "https" : "http";
  return scheme + "://" + req.get_header_value("Host");
}

void ReplaceBase(nlohmann::json& value, const std::string& base) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    for (size_t at = text.find("{base}"); at != std::string::npos; at = text.find("{base}", at)) {
      text.replace(at, 6, base);
      at += base.size();
    }
    value = text;
  } else if (value.is_structured()) {
    for (auto& item : value) ReplaceBase(item, base);
  }
}

// nullopt only when the file cannot be opened; bad JSON gives a discarded value, which the
// endpoint handlers answer with status 500.
std::optional<nlohmann::json> ReadDataFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace quorvas_backend
