/*
 * Writes a download into a part file, either as one stream or as ranged slices whose progress is
 * kept in a resume index beside it. OpenStream, OpenEmpty or OpenRanged sets the file up. Claim
 * then hands a slice to a requester, Take gathers its bytes, Flush writes them at the gather's
 * offset and credits the slice, and EndRequest decides whether the slice is asked for again. Slice
 * state is guarded by mutex_, and index saves by index_mutex_, which is always taken before
 * mutex_. CheckComplete and Close come before Commit renames the part to its target, and Discard
 * removes both files.
 */
#include "platform/teemo/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fd_io.h"

namespace teemo {

namespace {

constexpr int64_t kMinSliceSize = 1 << 20;
// Consecutive failed requests of one slice before the transfer fails.
constexpr int kMaxSliceErrors = 3;

// 0, or the errno of the failed write (a write that takes nothing counts as a full disk).
int WriteAt(int fd, int64_t offset, const char* data, std::size_t length) {
  const platform::IoResult written = platform::WriteAllAt(fd, data, length, offset);
  if (written.bytes == length) return 0;
  return written.error != 0 ? written.error : ENOSPC;
}

}  // namespace

PartWriter::~PartWriter() {
  if (fd_ >= 0) close(fd_);
}

bool PartWriter::OpenPart(bool truncate) {
  // Only the ranged open keeps earlier content, so that a saved index can still describe it.
  fd_ = open(files_.part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
  if (fd_ < 0) {
    outcome_.FailLocal(errno);
    return false;
  }
  return true;
}

bool PartWriter::OpenStream() {
  // A stream has no slices, so an index left over from another transfer is removed.
  unlink(files_.index.c_str());
  return OpenPart(true);
}

bool PartWriter::OpenEmpty() { return OpenPart(true); }

bool PartWriter::OpenRanged(const IndexIdentity& identity, int64_t count) {
  identity_ = identity;
  const int64_t total = identity.total;
  if (!OpenPart(false)) return false;
  std::optional<std::vector<SliceProgress>> saved = LoadResumeIndex(files_.index, identity_);
  struct stat st {};
  // Saved progress is used only when the part file is exactly the expected total length; otherwise
  // the layout is rebuilt from nothing.
  if (saved && (fstat(fd_, &st) != 0 || st.st_size != total)) saved.reset();
  std::vector<Slice> slices;
  if (saved) {
    for (const SliceProgress& p : *saved) {
      Slice slice;
      slice.begin = p.begin;
      slice.end = p.end;
      // These counts came from the index itself, so nothing is yet unrecorded.
      slice.done = slice.recorded = p.done;
      slices.push_back(slice);
    }
  } else {
    unlink(files_.index.c_str());
    // Cutting to zero first discards stale bytes; growing to the total then yields a zero-filled
    // file of the final size.
    if (ftruncate(fd_, 0) != 0 || ftruncate(fd_, total) != 0) {
      outcome_.FailLocal(errno);
      return false;
    }
    // At most `count` slices of at least kMinSliceSize, for any size up to INT64_MAX: neither
    // the rounded-up share nor a slice's end is computed past the total.
    count = std::max<int64_t>(count, 1);
    // For example, a total of 3 MiB with count 8 gives a share of 384 KiB, which is raised to
    // kMinSliceSize, so three 1 MiB slices are made instead of eight.
    const int64_t size = std::max(total / count + (total % count != 0 ? 1 : 0), kMinSliceSize);
    for (int64_t b = 0; b < total;) {
      Slice slice;
      slice.begin = b;
      // Comparing the remainder with size avoids computing b + size past INT64_MAX; the last slice
      // ends exactly at total.
      slice.end = total - b > size ? b + size : total;
      slices.push_back(slice);
      b = slice.end;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    slices_ = std::move(slices);
  }
  // A restored index needs no new save, but a new layout is saved at once so that a resume can
  // find it.
  return saved || SaveIndex();
}

bool PartWriter::Take(Gather& gather, int slice, const char* data, std::size_t length) {
  // A flush comes first when the new bytes would overflow the buffer, so it never holds more than
  // kGatherBytes; a buffer that reaches the limit is flushed at once.
  if (gather.bytes.size() + length > kGatherBytes && !Flush(gather, slice)) return false;
  gather.bytes.insert(gather.bytes.end(), data, data + length);
  return gather.bytes.size() < kGatherBytes || Flush(gather, slice);
}

bool PartWriter::Flush(Gather& gather, int slice) {
  if (gather.bytes.empty()) return true;
  if (int error = WriteAt(fd_, gather.offset, gather.bytes.data(), gather.bytes.size()); error != 0) {
    // On failure the bytes are dropped and the offset stays put, so nothing is credited.
    gather.bytes.clear();
    outcome_.FailLocal(error);
    return false;
  }
  const auto n = static_cast<int64_t>(gather.bytes.size());
  gather.offset += n;
  gather.bytes.clear();
  if (slice == kStreamSlice) {
    stream_written_ += n;
    return true;
  }
  // Only now, with the bytes in the file, do they count as done.
  bool record = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Slice& s = slices_[static_cast<std::size_t>(slice)];
    s.done += n;
    // The index is rewritten only once a slice has gained kRecordEvery bytes beyond what was last
    // saved.
    record = s.done - s.recorded >= kRecordEvery;
  }
  return !record || SaveIndex();
}

bool PartWriter::SaveIndex() {
  // index_mutex_ serialises saves so that snapshots reach the file in order, while mutex_ is held
  // only for copying, so writers are not blocked during the file write.
  std::lock_guard<std::mutex> index_lock(index_mutex_);
  std::vector<SliceProgress> snapshot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot.reserve(slices_.size());
    for (const Slice& s : slices_) snapshot.push_back({s.begin, s.end, s.done});
  }
  if (int error = SaveResumeIndex(files_.index, identity_, snapshot); error != 0) {
    outcome_.FailLocal(error);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // recorded takes the snapshot's value, not the current one, because bytes flushed after the copy
  // are not in the saved index yet.
  for (std::size_t i = 0; i < slices_.size(); ++i) slices_[i].recorded = snapshot[i].done;
  return true;
}

bool PartWriter::SaveIfBehind() {
  bool behind = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Slice& s : slices_) behind = behind || s.recorded != s.done;
  }
  return !behind || SaveIndex();
}

std::optional<SliceClaim> PartWriter::Claim() {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t n = slices_.size();
  for (std::size_t k = 0; k < n; ++k) {
    // The search starts just after the last claimed slice, so successive claims spread across
    // slices instead of always taking the first free one.
    const std::size_t i = (next_slice_ + k) % n;
    Slice& s = slices_[i];
    if (s.active || s.complete()) continue;
    next_slice_ = (i + 1) % n;
    s.active = true;
    return SliceClaim{static_cast<int>(i), s.begin, s.done, s.end};
  }
  return std::nullopt;
}

void PartWriter::Unclaim(int slice) {
  std::lock_guard<std::mutex> lock(mutex_);
  slices_[static_cast<std::size_t>(slice)].active = false;
}

RequestEnd PartWriter::EndRequest(int slice, bool ok, int64_t done_at_start, bool aborted) {
  std::lock_guard<std::mutex> lock(mutex_);
  Slice& s = slices_[static_cast<std::size_t>(slice)];
  s.active = false;
  // Once any failure has been recorded, every ending request reports failure.
  if (outcome_.failed()) return RequestEnd::kFailed;
  if (ok && s.complete()) {
    s.errors = 0;
    return RequestEnd::kComplete;
  }
  // An aborted request is asked again without counting against the slice.
  if (aborted) return RequestEnd::kAskAgain;
  // Dropped, timed out or answered short: asked again from where the slice stands.
  if (s.done > done_at_start) s.errors = 0;
  return ++s.errors > kMaxSliceErrors ? RequestEnd::kTooManyErrors : RequestEnd::kAskAgain;
}

int64_t PartWriter::Downloaded() {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t sum = stream_written_.load();
  for (const Slice& s : slices_) sum += s.done;
  return sum;
}

bool PartWriter::AllComplete() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::all_of(slices_.begin(), slices_.end(), [](const Slice& s) { return s.complete(); });
}

Result PartWriter::CheckComplete(int64_t size, bool stream) {
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0) return kFileError;
  if (stream) {
    const bool mismatch = size >= 0 && (stream_written_.load() != size || st.st_size != size);
    return mismatch ? kSizeMismatch : kSuccess;
  }
  // For ranged or empty files a negative size counts as zero, and the file length must match and
  // every slice be complete.
  return st.st_size != std::max<int64_t>(size, 0) || !AllComplete() ? kSizeMismatch : kSuccess;
}

int PartWriter::Close() {
  if (fd_ < 0) return 0;
  const int rc = close(fd_);
  fd_ = -1;
  // fd_ is cleared even when close fails, so neither a second Close nor the destructor closes it
  // again.
  return rc != 0 ? errno : 0;
}

int PartWriter::Commit(const std::filesystem::path& target) {
  // The index is removed only after the rename succeeds, so a failed rename leaves the transfer
  // resumable.
  if (rename(files_.part.c_str(), target.c_str()) != 0) return errno;
  unlink(files_.index.c_str());
  return 0;
}

void PartWriter::Discard() {
  Close();
  unlink(files_.index.c_str());
  unlink(files_.part.c_str());
}

}  // namespace teemo
