// A text file written one whole line at a time, for the installer's log: every line goes out with
// its "\n" in one write, and a line that cannot be written whole (a full disk, a file-size limit,
// a failing device) is taken back, so that the file never ends inside a line and a later line
// never runs on from a torn one.
//
// Two kinds of writers share one object: its owner (the logger's writer thread) opens, closes and
// appends lines it built itself (Append); any thread, a signal handler among them, may append a
// line it formatted on its own buffer (AppendNow). Every write, with its take-back, happens while
// the writer holds the file, so no two lines interleave and a take-back never cuts off another's
// line. Holding the file costs only the system calls of one line; a writer that finds it held by
// another thread waits for that line, and one that finds it held by its own thread (a signal
// handler that interrupted a write) does not wait at all.
// Guarantees:
// - the file is opened close-on-exec (child processes never inherit it) and never through a link
//   in its last element;
// - Append and AppendNow return 0 only when the whole line and its "\n" were written; otherwise
//   the errno of the failing write (ENOSPC when a write took nothing), and the part that was
//   written is cut off again when the file still ends with it (no other process appended since);
// - when that cut was not possible, the next line that is written is preceded by a "\n" of its
//   own, so that the torn part stands alone and every later line is whole.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <ios>
#include <string_view>

namespace platform {

class LineFile {
 public:
  LineFile() = default;
  ~LineFile() { Close(); }
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  // Opens `path` for writing as an output file stream with `mode` would: std::ios::app appends
  // (the file is made when missing), otherwise the file is made empty. 0, or the errno of open.
  // The owner's thread; it waits for a line AppendNow is writing.
  int Open(const std::filesystem::path& path, std::ios::openmode mode);
  bool is_open() const { return fd_ >= 0; }
  // The owner's thread; it waits for a line AppendNow is writing, and AppendNow writes nothing
  // after it (EBADF).
  void Close();

  // Writes `line` and a "\n" in one write (`line` is one line, or a few the program put together
  // that stand or fall together). 0 on success, else the errno. The owner's thread.
  int Append(std::string_view line);

  // Writes `text` (one whole line with its "\n", formatted by the caller) as Append does, from
  // any thread or signal handler: it allocates nothing and takes no lock but the file itself.
  // 0 on success, else the errno; EBADF when the file is not open, EDEADLK when this thread
  // already holds the file (the call interrupted a write of its own thread), with nothing written.
  int AppendNow(const char* text, size_t size) noexcept;

  // In a forked child, before anything else uses the file: a thread that held it in the parent
  // does not exist here, so it holds it no more.
  void AfterFork() noexcept { holder_.store(0, std::memory_order_relaxed); }

 private:
  class Hold;

  // Writes `text` (ending with "\n") whole, or takes it back. The caller holds the file.
  int WriteWhole(const char* text, size_t size) noexcept;
  // Writes `size` bytes at the end of the file (appending) or at the position; a part that was
  // written is cut off again while the file still ends with it, else torn_ is set.
  int WriteOrTakeBack(const char* text, size_t size) noexcept;

  // The thread id of the writer that holds the file; 0 when none does.
  std::atomic<pid_t> holder_{0};
  // Changed only while the file is held (and read by the owner at any time).
  int fd_ = -1;
  bool append_ = false;
  bool torn_ = false;  // the file ends with part of a line that could not be taken back
};

}  // namespace platform
