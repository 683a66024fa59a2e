/*
 * Stores and checks resume progress in a small JSON file. The progress belongs to a resource
 * identified by url, etag, last_modified and total, and is kept as slices of begin, end and done
 * counts. SaveResumeIndex formats the text by hand, writes it to a temporary file beside the index
 * and renames it over the index. LoadResumeIndex accepts a file only when its version is 1, its
 * identity equals the caller's, and its slices are non-empty, in order, without gaps and together
 * cover exactly 0 to total. Any other file reads as none.
 */
#include "platform/teemo/resume_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/bounded_json.h"
#include "platform/fd_io.h"

namespace teemo {
namespace {

constexpr int kIndexVersion = 1;
// The load limits are 1 MiB of text and four levels of nesting, which the object, its slices array
// and each slice's array stay within.
constexpr std::size_t kMaxIndexBytes = 1 << 20;
constexpr std::size_t kMaxIndexDepth = 4;
constexpr long long kMaxInt64 = std::numeric_limits<int64_t>::max();

bool ReadSmallFile(const std::filesystem::path& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A file of more than kMaxIndexBytes is refused (EFBIG), one of exactly that many is read.
  const bool ok = platform::ReadAll(fd, out, kMaxIndexBytes).error == 0;
  close(fd);
  return ok;
}

const nlohmann::json* Member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  // Returns a pointer into object, valid while object lives, or null when the member is absent.
  return it == object.end() ? nullptr : &*it;
}

bool StringMember(const nlohmann::json& object, const char* name, std::string& out) {
  const nlohmann::json* v = Member(object, name);
  // A missing member and one of another type both fail, leaving out unchanged.
  if (!v || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

}  // namespace

std::optional<std::vector<SliceProgress>> LoadResumeIndex(const std::filesystem::path& path,
                                                          const IndexIdentity& identity) {
  std::string text;
  if (!ReadSmallFile(path, text)) return std::nullopt;
  auto doc = platform::ParseBoundedJson(text, kMaxIndexDepth, kMaxIndexBytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  const nlohmann::json& j = *doc;

  const nlohmann::json* version = Member(j, "version");
  const nlohmann::json* total = Member(j, "total");
  if (!version || !total) return std::nullopt;
  // The version must be exactly kIndexVersion. Total must be a non-negative int64 equal to the
  // caller's total, so an index saved for a resource of another size is dropped.
  auto v = platform::BoundedInteger(*version, kIndexVersion, kIndexVersion);
  auto t = platform::BoundedInteger(*total, 0, kMaxInt64);
  if (!v || !t || *t != identity.total) return std::nullopt;
  std::string url, etag, last_modified;
  if (!StringMember(j, "url", url) || !StringMember(j, "etag", etag) ||
      !StringMember(j, "last_modified", last_modified)) {
    return std::nullopt;
  }
  // A change in any of url, etag or last_modified discards the saved progress.
  if (url != identity.url || etag != identity.etag || last_modified != identity.last_modified) {
    return std::nullopt;
  }

  const nlohmann::json* list = Member(j, "slices");
  // An empty list is refused, as is one longer than kMaxIndexSlices.
  if (!list || !list->is_array() || list->empty() || list->size() > kMaxIndexSlices) {
    return std::nullopt;
  }
  std::vector<SliceProgress> slices;
  slices.reserve(list->size());
  int64_t expect = 0;
  for (const nlohmann::json& item : *list) {
    if (!item.is_array() || item.size() != 3) return std::nullopt;
    // Slices must tile 0..total in order. With total 100, [[0,40,40],[40,100,10]] loads, while
    // [[0,40,40],[50,100,0]] fails because 50 is not 40. An empty or reversed slice fails at end
    // <= begin.
    auto begin = platform::BoundedInteger(item[0], 0, identity.total);
    auto end = platform::BoundedInteger(item[1], 0, identity.total);
    if (!begin || !end || *begin != expect || *end <= *begin) return std::nullopt;
    // done may range from 0 up to the slice's length.
    auto done = platform::BoundedInteger(item[2], 0, *end - *begin);
    if (!done) return std::nullopt;
    slices.push_back({*begin, *end, *done});
    expect = *end;
  }
  // The last slice must end at total, so [[0,40,40]] with total 100 fails here.
  if (expect != identity.total) return std::nullopt;
  return slices;
}

int SaveResumeIndex(const std::filesystem::path& path, const IndexIdentity& identity,
                    const std::vector<SliceProgress>& slices) {
  // The text is written out directly (keys in the order a JSON object dump gives them): a tree of
  // JSON values allocates while it is destroyed, which ends the process when memory runs out.
  std::string text = fmt::format(R"({{"etag":{},"last_modified":{},"slices":[)",
                                 nlohmann::json(identity.etag).dump(),
                                 nlohmann::json(identity.last_modified).dump());
  for (size_t i = 0; i < slices.size(); ++i) {
    // Each slice becomes a three-number array, with commas only between arrays.
    text += fmt::format("{}[{},{},{}]", i == 0 ? "" : ",", slices[i].begin, slices[i].end, slices[i].done);
  }
  text += fmt::format(R"(],"total":{},"url":{},"version":{}}})", identity.total,
                      nlohmann::json(identity.url).dump(), kIndexVersion);

  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // The temporary file sits in the same directory, so the rename replaces the index in one step: a
  // reader sees either the old file or the new one.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const platform::IoResult written = platform::WriteAll(fd, text.data(), text.size());
  int error = 0;
  // A short write that reports no errno still fails, counted as ENOSPC.
  if (written.bytes != text.size()) error = written.error != 0 ? written.error : ENOSPC;
  // A close error is kept only when nothing failed before it, so the first cause is the one
  // returned.
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(tmp.c_str(), path.c_str()) != 0) error = errno;
  // On any failure the temporary file is removed and the existing index is left as it was. The
  // result is 0 or an errno value.
  if (error != 0) unlink(tmp.c_str());
  return error;
}

}  // namespace teemo
