/*
 * Serves in-memory files over HTTP on loopback from a worker pool; one handler answers every GET
 * by looking up the file, applying an injected status, the endless mode or a byte range, and
 * streaming the body through a content provider. The test thread and the workers share files_ and
 * log_ under mutex_, while the modes are atomics read as each request is handled. A request is
 * logged once its answer is chosen, and Finish later fills in the bytes it really sent, found by
 * its log index.
 */
#include "support/range_server.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace quorvas_test {

namespace {

// "bytes=a-b", "bytes=a-", "bytes=-n" (one range only) against a body of `size` bytes. Returns false
// when the text is not a single range we understand; `satisfiable` tells a range past the end.
bool ParseRange(const std::string& text, int64_t size, int64_t& first, int64_t& last,
                bool& satisfiable) {
  // Worked cases for size 100: "bytes=-30" gives 70..99, "bytes=-200" gives 0..99, "bytes=90-"
  // gives 90..99, "bytes=50-500" clamps to 50..99, "bytes=150-" and "bytes=60-40" parse but are
  // unsatisfiable.
  const std::string prefix = "bytes=";
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  std::string spec = text.substr(prefix.size());
  if (spec.find(',') != std::string::npos) return false;
  auto dash = spec.find('-');
  if (dash == std::string::npos) return false;
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  // A number std::stoll cannot read throws, and the catch turns that into "not understood", so the
  // caller serves the whole body.
  try {
    if (a.empty()) {
      if (b.empty()) return false;
      int64_t n = std::stoll(b);
      first = std::max<int64_t>(0, size - n);
      last = size - 1;
    } else {
      first = std::stoll(a);
      last = b.empty() ? size - 1 : std::min<int64_t>(std::stoll(b), size - 1);
    }
  } catch (...) {
    return false;
  }
  // With an empty body even "bytes=-5" ends unsatisfiable, because first is 0 and last is -1.
  satisfiable = first < size && first <= last;
  return true;
}

}  // namespace

RangeServer::RangeServer() : server_(std::make_unique<httplib::Server>()) {
  // Enough workers that leftover keep-alive connections never starve a new download.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Keep-alive connections serve many requests; with the pool of 64 above, idle ones are less
  // likely to block new downloads.
  server_->set_keep_alive_max_count(1000);
  server_->set_tcp_nodelay(true);

  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    // Ranges are answered here, not by the library, so every mode stays under our control.
    const_cast<httplib::Request&>(req).ranges.clear();
    RangeRequest entry;
    entry.method = req.method;
    entry.path = req.path;
    entry.range = req.get_header_value("Range");

    // Copied under the lock; the shared data pointer keeps these bytes alive for this response
    // even if Serve replaces the path meanwhile.
    File file;
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = files_.find(req.path);
      if (it != files_.end()) {
        file = it->second;
        found = true;
      }
    }
    // Captures entry by reference, so fields set before the call are what is logged; the returned
    // index lets Finish fill in `sent` later.
    auto log_now = [&] {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.push_back(entry);
      return log_.size() - 1;
    };
    // Checked before the lookup, so an injected status answers unknown paths too.
    if (int status = status_.load(); status != 0) {
      entry.status = status;
      log_now();
      res.status = status;
      res.set_content("injected failure", "text/plain");
      return;
    }
    if (!found) {
      entry.status = 404;
      log_now();
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    const int64_t size = static_cast<int64_t>(file.data->size());
    // The size check keeps the modulo below from dividing by zero; an empty file falls through to
    // a normal answer.
    if (endless_ && size > 0) {
      entry.status = 200;
      entry.first = 0;
      const size_t index = log_now();
      auto data = file.data;
      auto sent = std::make_shared<int64_t>(0);
      const auto until = std::chrono::steady_clock::now() + kEndlessCapTime;
      res.status = 200;
      res.set_chunked_content_provider(
          "application/octet-stream",
          [this, data, size, sent, until](size_t, httplib::DataSink& sink) {
            if (stopping_ || *sent >= kEndlessCapBytes || std::chrono::steady_clock::now() >= until) {
              return false;  // the cap: the connection ends without a proper end of the body
            }
            // Wraps around the data, e.g. size 300 KiB: a 256 KiB chunk from 0, then 44 KiB from
            // 256 KiB, then from 0 again.
            const int64_t at = *sent % size;
            const int64_t n = std::min<int64_t>(size - at, 256 * 1024);
            if (!sink.write(data->data() + at, static_cast<size_t>(n))) return false;
            *sent += n;
            sent_ += n;
            return true;
          },
          [this, index, sent](bool) { Finish(index, *sent); });
      return;
    }
    // Set before range handling, so 200, 206 and 416 answers all carry the validators.
    if (!file.etag.empty()) res.set_header("ETag", file.etag);
    if (!file.last_modified.empty()) res.set_header("Last-Modified", file.last_modified);

    int64_t first = 0, last = size - 1;
    res.status = 200;
    if (ranges_ && !entry.range.empty()) {
      bool satisfiable = false;
      if (ParseRange(entry.range, size, first, last, satisfiable)) {
        if (!satisfiable) {
          entry.status = 416;
          log_now();
          res.status = 416;
          res.set_header("Content-Range", fmt::format("bytes */{}", size));
          res.set_content("", "application/octet-stream");
          return;
        }
        res.status = 206;
        res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
      } else {
        first = 0;
        last = size - 1;
      }
    }
    if (ranges_) res.set_header("Accept-Ranges", "bytes");
    entry.status = res.status;
    // An empty body needs no provider; first and last stay -1 in the log.
    if (size == 0) {
      log_now();
      res.set_content("", "application/octet-stream");
      return;
    }
    entry.first = first;
    entry.last = last;
    const size_t index = log_now();
    const int64_t length = last - first + 1;
    // Rate and stall are read once here, so changing them affects only later responses.
    const int64_t rate = rate_.load();
    const int64_t stall = stall_after_.load();
    auto data = file.data;
    auto start = std::chrono::steady_clock::now();
    // Shared so the count survives across provider calls and the release callback sees the final
    // total.
    auto sent = std::make_shared<int64_t>(0);
    res.set_content_provider(
        static_cast<size_t>(length), "application/octet-stream",
        [this, data, first, length, rate, stall, start, sent](size_t offset, size_t, httplib::DataSink& sink) {
          // E.g. rate 1000000 gives 10000-byte writes; without a rate, writes are up to 1 MiB.
          const int64_t chunk_max = rate > 0 ? std::clamp<int64_t>(rate / 100, 4096, 256 * 1024)
                                             : int64_t{1} << 20;
          // The library passes the offset it has reached, so a repeated call resumes where the
          // last one stopped.
          int64_t pos = static_cast<int64_t>(offset);
          while (pos < length) {
            if (stopping_) return false;
            if (stall >= 0 && *sent >= stall) {
              // Hold the connection without sending until the peer leaves or we stop.
              while (!stopping_ && sink.is_writable()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
              return false;
            }
            int64_t n = std::min(chunk_max, length - pos);
            // Never writes past the stall point, e.g. stall 1000 with a 4096 chunk writes 1000,
            // then the next pass holds.
            if (stall >= 0) n = std::min(n, stall - *sent);
            if (!sink.write(data->data() + first + pos, static_cast<size_t>(n))) return false;
            pos += n;
            *sent += n;
            sent_ += n;
            if (rate > 0 && !Pace(*sent, start, rate)) return false;
          }
          return true;
        },
        [this, index, sent](bool) { Finish(index, *sent); });
  });

  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the accept loop runs would be lost, so wait for it.
  while (port_ > 0 && !server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

RangeServer::~RangeServer() {
  // Set first so providers that are holding, pacing or streaming endlessly return and their
  // workers can finish before the join.
  stopping_ = true;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string RangeServer::Url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void RangeServer::Serve(const std::string& path, std::shared_ptr<const std::string> data,
                        const std::string& etag, const std::string& last_modified) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_[path] = File{std::move(data), etag, last_modified};
}

bool RangeServer::Pace(int64_t sent_in_response, std::chrono::steady_clock::time_point start,
                       int64_t rate) {
  // E.g. rate 100000 and 50000 bytes sent: the write is due 500 ms after start.
  auto due = start + std::chrono::microseconds(sent_in_response * 1000000 / rate);
  while (!stopping_) {
    auto now = std::chrono::steady_clock::now();
    if (now >= due) return true;
    // Sleeps at most 20 ms at a time so stopping_ is seen quickly.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        due - now, std::chrono::milliseconds(20)));
  }
  return false;
}

void RangeServer::Finish(size_t index, int64_t sent) {
  std::lock_guard<std::mutex> lock(mutex_);
  // ClearLog may have shrunk the log since the request was logged, so an index out of range is
  // ignored.
  if (index < log_.size()) log_[index].sent = sent;
}

std::vector<RangeRequest> RangeServer::Log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

void RangeServer::ClearLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();
  // Resets the byte count along with the log, so BytesSent counts from here.
  sent_ = 0;
}

std::shared_ptr<std::string> RangeServer::MakeData(size_t size, uint64_t seed) {
  auto out = std::make_shared<std::string>(size, '\0');
  // The same size and seed always give the same bytes; 8-byte blocks come from a shift-and-xor
  // sequence, and the last size % 8 bytes from i * 31 + seed.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x1234567ull;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out->data() + i, &x, 8);
  }
  for (; i < size; ++i) (*out)[i] = static_cast<char>(i * 31 + seed);
  return out;
}

}  // namespace quorvas_test
