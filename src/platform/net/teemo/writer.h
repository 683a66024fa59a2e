// The writer of a transfer: the part file, the book of each slice's progress and the resume index.
//
// When a byte counts as done: a connection gathers what it receives (Gather) and writes it in
// pieces of kGatherBytes; only once a piece is in the part file are its bytes added to the
// slice's `done`. The index records a slice's `done` (never more), at the latest after every
// kRecordEvery more bytes of it, when a slice completes, every 500 ms while the transfer is behind
// (the transfer thread asks), and when a transfer that can resume ends without success. So an
// index never claims bytes the part does not hold, and a kill costs at most about one gathered
// piece and one recording step per connection.
//
// Called from the transfer thread and the receive threads; a slice is written by one connection
// at a time (the one that claimed it). The book is guarded by one mutex, index saves by another
// (one save at a time); the file offset of each write is the connection's own, so writes of
// several connections never overlap. Every local failure fails the transfer through its Outcome.
//
// The side files live in the target's folder, opened once by the safe walk (platform/files/safe_path.h)
// and used through its descriptor: the part and the index are opened without following a link
// and never block (a FIFO is refused); one that is not a plain file of ours (a link, a FIFO,
// another user's file, one others may write or with two names) is removed and made afresh. The
// part is held under an exclusive lock (flock) from its open to its end, so two transfers of the
// same target (two runs) never write one part: the second waits for the first, bounded (a notice
// says so once), and then looks at what stands at the name again. The complete part is synced,
// renamed to the target and the folder synced (Commit): one sync point per file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/safe_path.h"

#include "platform/net/teemo/control.h"
#include "platform/net/teemo/resume_index.h"
#include "platform/net/teemo/side_files.h"

namespace teemo {

// Received data is gathered per connection and written in pieces of this size.
constexpr std::size_t kGatherBytes = 256 * 1024;
// A slice's written bytes are recorded in the index at the latest after this many more.
constexpr int64_t kRecordEvery = 512 * 1024;

// Bytes a connection received and has not written yet; they belong at `offset`.
struct Gather {
  std::vector<char> bytes;
  int64_t offset = 0;
};

// The slice the stream (a server without ranges) writes as.
constexpr int kStreamSlice = -1;

// How a slice's request ended, as the book sees it.
enum class RequestEnd { kComplete, kAskAgain, kTooManyErrors, kFailed };

// A slice a connection has claimed: it fetches [begin + done, end).
struct SliceClaim {
  int index = -1;
  int64_t begin = 0;
  int64_t done = 0;
  int64_t end = 0;
};

class PartWriter {
 public:
  PartWriter(SideFiles files, Outcome& outcome) : files_(std::move(files)), outcome_(outcome) {}
  ~PartWriter();
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;

  const SideFiles& files() const { return files_; }

  // How long the opens of this transfer wait for a part another transfer holds, all their waits
  // together (default 10 minutes): a part replaced under its name and held again draws on what is
  // left, never on a fresh wait. Also where it says once that it waits. Set before the first open.
  void SetLockWait(std::chrono::milliseconds wait, std::function<void(const std::string&)> notice,
                   PeerWaitCallback peer_wait = {}) {
    lock_wait_ = wait;
    lock_wait_left_ = wait;
    notice_ = std::move(notice);
    peer_wait_ = std::move(peer_wait);
  }
  // The name of the target in the part's folder (a target that another transfer commits while
  // this one waits for it is taken).
  void SetTargetName(std::string name) { target_name_ = std::move(name); }
  // The open waited for another transfer, which committed the target meanwhile: the transfer is
  // done without a part of its own (the outcome holds kSuccess).
  bool taken_from_peer() const { return taken_from_peer_; }
  // Opens (making what is missing) the target's folder by the safe walk. False, the transfer
  // failed with the cause, when it is refused.
  bool OpenFolder();

  // A server without ranges: a fresh, empty part file; a stream cannot resume, so no index.
  bool OpenStream();
  // A ranged transfer of `identity.total` bytes: the index's slices when it belongs to this
  // identity and the part holds the full size, else at most `count` fresh slices (of at least
  // 1 MiB each) over an emptied part of the full size; any size up to INT64_MAX.
  bool OpenRanged(const IndexIdentity& identity, int64_t count);
  // An empty file: an empty part.
  bool OpenEmpty();

  // Adds what a connection received for `slice` to its gathered bytes, writing them first when
  // the piece would grow past kGatherBytes and after when it is full. False when a write failed.
  bool Take(Gather& gather, int slice, const char* data, std::size_t length);
  // Writes what `gather` holds, then counts it as done (and records it when due).
  bool Flush(Gather& gather, int slice);

  // Records every slice's done bytes in the index.
  bool SaveIndex();
  // Saves the index when a slice has done bytes it does not record yet.
  bool SaveIfBehind();

  // The slice cursor: the next slice nobody fetches that is not complete, marked active.
  std::optional<SliceClaim> Claim();
  void Unclaim(int slice);
  // A slice's request has ended (`ok`: the transfer library saw a complete answer).
  RequestEnd EndRequest(int slice, bool ok, int64_t done_at_start, bool aborted);

  int64_t Downloaded();
  bool AllComplete();
  int64_t stream_written() const { return stream_written_.load(); }

  // The end. The part holds `size` bytes (and every slice is complete); kSizeMismatch if not.
  Result CheckComplete(int64_t size, bool stream);
  // Closes the part for writing (its lock is kept); 0 or the errno.
  int Close();
  // The complete part is synced and becomes the target (never following what stands there), the
  // index goes and the folder is synced; then the lock goes. 0 or the errno.
  int Commit(const std::filesystem::path& target);
  // Removes the part and the index (closing the part first).
  void Discard();

 private:
  // A slice of a ranged transfer. begin and end are fixed once the slices are made.
  struct Slice {
    int64_t begin = 0;
    int64_t end = 0;       // exclusive
    int64_t done = 0;      // written to the part file
    int64_t recorded = 0;  // recorded in the index (never more than done)
    bool active = false;
    int errors = 0;
    int64_t length() const { return end - begin; }
    bool complete() const { return done >= length(); }
  };

  bool OpenPart(bool truncate);
  // Opens (or makes) the part once and takes its lock; -1 with the cause failed, or -2 when the
  // name changed under the lock (the caller opens again).
  int OpenPartOnce(bool& waited);
  // A regular file (not a link) stands at the target's name.
  bool TargetPresent() const;
  // Fails the transfer with a local error and a cause naming the file.
  void FailFile(int error, const std::string& name, const std::string& why);
  std::string PartName() const { return files_.part.filename().string(); }
  std::string IndexName() const { return files_.index.filename().string(); }

  SideFiles files_;
  Outcome& outcome_;
  platform::UniqueFd folder_;
  std::chrono::milliseconds lock_wait_{std::chrono::minutes(10)};
  // What is left of lock_wait_ (the opens' thread only): each wait takes its length from it.
  std::chrono::steady_clock::duration lock_wait_left_{std::chrono::minutes(10)};
  std::function<void(const std::string&)> notice_;
  PeerWaitCallback peer_wait_;
  std::string target_name_;
  bool target_before_wait_ = false;
  bool taken_from_peer_ = false;
  int fd_ = -1;
  platform::UniqueFd held_;  // the part's lock, from its open to its commit or removal
  IndexIdentity identity_;
  std::atomic<int64_t> stream_written_{0};

  std::mutex mutex_;  // guards the book: slices_ and next_slice_
  std::vector<Slice> slices_;
  std::size_t next_slice_ = 0;
  std::mutex index_mutex_;  // one index save at a time
};

}  // namespace teemo
