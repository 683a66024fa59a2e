#include "platform/net/teemo/writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/base/clock.h"
#include "platform/base/fd_io.h"

namespace teemo {

namespace {

constexpr int64_t kMinSliceSize = 1 << 20;
// Consecutive failed requests of one slice before the transfer fails.
constexpr int kMaxSliceErrors = 3;
// How often a part another transfer holds is looked at again, and how often a part that
// changed its name under the lock is opened again before the transfer gives up.
constexpr uint64_t kLockPollMs = 100;
constexpr int kOpenAttempts = 8;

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

void PartWriter::FailFile(int error, const std::string& name, const std::string& why) {
  outcome_.FailLocal(error, fmt::format("{}: {}", (files_.part.parent_path() / name).string(), why));
}

bool PartWriter::OpenFolder() {
  if (folder_.valid()) return true;
  const std::filesystem::path folder = files_.part.has_parent_path() ? files_.part.parent_path() : ".";
  platform::SafeDirOptions options;
  options.create = true;
  options.mode = 0755;
  options.parent_mode = 0755;
  platform::SafePlace place = platform::OpenSafeDir(folder, options);
  if (!place.ok()) {
    const int error = place.error != 0 ? place.error : EACCES;
    outcome_.FailLocal(error, place.cause);
    return false;
  }
  folder_ = std::move(place.fd);
  return true;
}

int PartWriter::OpenPartOnce(bool& waited) {
  const std::string name = PartName();
  platform::SafeFileOptions options;
  options.access = O_RDWR;
  options.create = true;
  options.mode = 0600;  // nobody else opens (or locks) a part while it is written
  options.owner_only = true;
  platform::SafePlace part = platform::OpenSafeFileAt(folder_.get(), name, files_.part.parent_path(), options);
  if (!part.ok() && part.error == EACCES) {
    // Not a plain file of ours: removed (a link itself, never what it leads to), then made afresh.
    if (const int error = platform::RemoveEntryAt(folder_.get(), name); error != 0) {
      FailFile(error, name, fmt::format("{}; it cannot be removed: {}", part.cause, std::strerror(error)));
      return -1;
    }
    part = platform::OpenSafeFileAt(folder_.get(), name, files_.part.parent_path(), options);
  }
  if (!part.ok()) {
    FailFile(part.error != 0 ? part.error : EACCES, name, part.cause);
    return -1;
  }
  // Regular files only from here: reads and writes block as usual.
  const int flags = fcntl(part.fd.get(), F_GETFL);
  if (flags < 0 || fcntl(part.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    FailFile(errno, name, std::strerror(errno));
    return -1;
  }
  // Every wait of the transfer draws on one budget: a holder that replaces the part under its
  // name, again and again, costs this transfer the budget once, not once per open.
  std::chrono::steady_clock::time_point wait_began{};
  std::chrono::steady_clock::time_point deadline{};
  bool waiting = false;
  const auto wait_ended = [&](PeerWait event) {
    if (!waiting) return;
    waiting = false;
    lock_wait_left_ -= std::max(platform::SteadyNow() - wait_began, std::chrono::steady_clock::duration::zero());
    if (peer_wait_) CallGuarded(peer_wait_, event);
  };
  while (flock(part.fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      wait_ended(PeerWait::kEnded);
      FailFile(errno, name, std::strerror(errno));
      return -1;
    }
    if (!waiting) {
      waiting = true;
      wait_began = platform::SteadyNow();
      deadline = wait_began + lock_wait_left_;
      // Only a target that comes during the wait is the other transfer's.
      if (!waited) target_before_wait_ = TargetPresent();
      if (peer_wait_) CallGuarded(peer_wait_, PeerWait::kBegins);
    }
    if (!waited) {
      waited = true;
      if (notice_) {
        notice_(fmt::format("{} is written by another transfer, waiting at most {} s for its end",
                            files_.part.string(), std::chrono::duration_cast<std::chrono::seconds>(lock_wait_).count()));
      }
    }
    if (outcome_.stopped()) {
      wait_ended(PeerWait::kEnded);
      outcome_.Fail(kStopped);
      return -1;
    }
    if (platform::SteadyNow() >= deadline) {
      wait_ended(PeerWait::kRanOut);
      FailFile(EBUSY, name, "written by another transfer for longer than the wait allows");
      return -1;
    }
    platform::SleepMs(kLockPollMs);
  }
  wait_ended(PeerWait::kEnded);
  // The lock holds the file it was taken on; the name must still stand for it (the holder may
  // have committed it as the target, or removed it, meanwhile).
  struct stat held {};
  struct stat named {};
  if (fstat(part.fd.get(), &held) != 0) {
    FailFile(errno, name, std::strerror(errno));
    return -1;
  }
  if (fstatat(folder_.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || held.st_ino != named.st_ino ||
      held.st_dev != named.st_dev || held.st_nlink != 1) {
    if (waited && !target_before_wait_ && TargetPresent()) {
      // The transfer waited for committed the target: that file is the download.
      taken_from_peer_ = true;
      outcome_.Fail(kSuccess);
      return -1;
    }
    return -2;
  }
  return part.fd.release();
}

bool PartWriter::TargetPresent() const {
  if (target_name_.empty()) return false;
  struct stat st {};
  return fstatat(folder_.get(), target_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool PartWriter::OpenPart(bool truncate) {
  if (!OpenFolder()) return false;
  bool waited = false;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    const int fd = OpenPartOnce(waited);
    if (fd == -1) return false;
    if (fd == -2) continue;
    fd_ = fd;
    held_.reset(fcntl(fd_, F_DUPFD_CLOEXEC, 0));
    if (!held_.valid()) {
      FailFile(errno, PartName(), std::strerror(errno));
      return false;
    }
    if (truncate && ftruncate(fd_, 0) != 0) {
      FailFile(errno, PartName(), std::strerror(errno));
      return false;
    }
    return true;
  }
  FailFile(EBUSY, PartName(), "replaced again and again while being opened");
  return false;
}

bool PartWriter::OpenStream() {
  if (!OpenPart(true)) return false;
  platform::RemoveEntryAt(folder_.get(), IndexName());
  return true;
}

bool PartWriter::OpenEmpty() { return OpenPart(true); }

bool PartWriter::OpenRanged(const IndexIdentity& identity, int64_t count) {
  identity_ = identity;
  const int64_t total = identity.total;
  if (!OpenPart(false)) return false;
  std::optional<std::vector<SliceProgress>> saved = LoadResumeIndexAt(folder_.get(), IndexName(), identity_);
  struct stat st {};
  if (saved && (fstat(fd_, &st) != 0 || st.st_size != total)) saved.reset();
  std::vector<Slice> slices;
  if (saved) {
    for (const SliceProgress& p : *saved) {
      Slice slice;
      slice.begin = p.begin;
      slice.end = p.end;
      slice.done = slice.recorded = p.done;
      slices.push_back(slice);
    }
  } else {
    platform::RemoveEntryAt(folder_.get(), IndexName());
    if (ftruncate(fd_, 0) != 0 || ftruncate(fd_, total) != 0) {
      outcome_.FailLocal(errno);
      return false;
    }
    // At most `count` slices of at least kMinSliceSize, for any size up to INT64_MAX: neither
    // the rounded-up share nor a slice's end is computed past the total.
    count = std::max<int64_t>(count, 1);
    const int64_t size = std::max(total / count + (total % count != 0 ? 1 : 0), kMinSliceSize);
    for (int64_t b = 0; b < total;) {
      Slice slice;
      slice.begin = b;
      slice.end = total - b > size ? b + size : total;
      slices.push_back(slice);
      b = slice.end;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    slices_ = std::move(slices);
  }
  return saved || SaveIndex();
}

bool PartWriter::Take(Gather& gather, int slice, const char* data, std::size_t length) {
  if (gather.bytes.size() + length > kGatherBytes && !Flush(gather, slice)) return false;
  gather.bytes.insert(gather.bytes.end(), data, data + length);
  return gather.bytes.size() < kGatherBytes || Flush(gather, slice);
}

bool PartWriter::Flush(Gather& gather, int slice) {
  if (gather.bytes.empty()) return true;
  if (int error = WriteAt(fd_, gather.offset, gather.bytes.data(), gather.bytes.size()); error != 0) {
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
    record = s.done - s.recorded >= kRecordEvery;
  }
  return !record || SaveIndex();
}

bool PartWriter::SaveIndex() {
  std::lock_guard<std::mutex> index_lock(index_mutex_);
  std::vector<SliceProgress> snapshot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot.reserve(slices_.size());
    for (const Slice& s : slices_) snapshot.push_back({s.begin, s.end, s.done});
  }
  if (!folder_.valid()) return false;
  if (int error = SaveResumeIndexAt(folder_.get(), IndexName(), identity_, snapshot); error != 0) {
    FailFile(error, IndexName(), std::strerror(error));
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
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
  if (outcome_.failed()) return RequestEnd::kFailed;
  if (ok && s.complete()) {
    s.errors = 0;
    return RequestEnd::kComplete;
  }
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
  return st.st_size != std::max<int64_t>(size, 0) || !AllComplete() ? kSizeMismatch : kSuccess;
}

int PartWriter::Close() {
  if (fd_ < 0) return 0;
  const int rc = close(fd_);  // the lock stays with held_ until the part is committed or dropped
  fd_ = -1;
  return rc != 0 ? errno : 0;
}

int PartWriter::Commit(const std::filesystem::path& target) {
  if (!folder_.valid() || !held_.valid()) return EBADF;
  // One sync point: the archive's bytes are on the disk before its name says it is complete,
  // and the rename is on the disk before the transfer reports success. Others may read it.
  if (fsync(held_.get()) != 0) return errno;
  if (fchmod(held_.get(), 0644) != 0) return errno;
  const std::string name = target.filename().string();
  // Whatever stands at the target's name (a link, a file left behind) is replaced, not followed.
  if (renameat(folder_.get(), PartName().c_str(), folder_.get(), name.c_str()) != 0) return errno;
  platform::RemoveEntryAt(folder_.get(), IndexName());
  if (fsync(folder_.get()) != 0) return errno;
  held_.reset();
  return 0;
}

void PartWriter::Discard() {
  if (folder_.valid() && held_.valid()) {
    // Only the part this writer holds is removed, never one another transfer made since.
    platform::RemoveEntryAt(folder_.get(), IndexName());
    platform::RemoveEntryAt(folder_.get(), PartName());
  }
  Close();
  held_.reset();
}

}  // namespace teemo
