// The resume index of the downloader kit: "<target>.part.idx" beside the ".part" file records
// which file the part belongs to (URL, size, validators) and how far each slice has been written,
// so a stopped, failed or killed transfer goes on where it left off.
//
// Called by the transfer's threads (the caller serialises the saves of one index). Guarantees:
// a save replaces the index in one rename, so a kill never leaves half an index; the caller
// records a slice's bytes only after they were written to the part file, so an index never
// claims bytes the part does not hold. A load reads the text with bounded size and nesting and
// takes only integral numbers inside the file's bounds; any index that is not exactly right is
// refused as a whole (the transfer then starts afresh). The validators are the server's bytes:
// one that is not UTF-8 text is kept as hexadecimal ("etag_hex", "last_modified_hex") and
// compared byte for byte. The index and its temporary file are opened at a descriptor of their
// folder without following a link; one that is not a plain file of ours (a link, a FIFO, another
// user's file, one with two names) is never read nor written through: it is removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace teemo {

// What the part file is a part of.
struct IndexIdentity {
  std::string url;
  int64_t total = 0;
  std::string etag;
  std::string last_modified;
};

// One slice: bytes [begin, end) of the file, of which the first `done` are written.
struct SliceProgress {
  int64_t begin = 0;
  int64_t end = 0;
  int64_t done = 0;
};

// Most slices an index may hold (more than any thread count makes).
constexpr std::size_t kMaxIndexSlices = 4096;

// The slices recorded for `identity`: nullopt when the index is missing, unreadable, of another
// version or identity, or its slices do not cover [0, total) in order with 0 <= done <= length.
std::optional<std::vector<SliceProgress>> LoadResumeIndex(const std::filesystem::path& path,
                                                          const IndexIdentity& identity);

// Writes the index; 0, or the errno of the failed step (the old index then stays as it was).
int SaveResumeIndex(const std::filesystem::path& path, const IndexIdentity& identity,
                    const std::vector<SliceProgress>& slices);

// The same for the index `name` in the folder `dir_fd` the caller holds.
std::optional<std::vector<SliceProgress>> LoadResumeIndexAt(int dir_fd, const std::string& name,
                                                            const IndexIdentity& identity);
int SaveResumeIndexAt(int dir_fd, const std::string& name, const IndexIdentity& identity,
                      const std::vector<SliceProgress>& slices);

}  // namespace teemo
