/*
 * Checks component archives and removes rejected ones. Check refuses a file above
 * LargestArchiveSize, then reads it once, bounded by that size, into an MD5 and compares with
 * SameMd5. The Open variants open the file, by path or at a folder descriptor, before Check runs,
 * and turn an open failure into a non-matching verdict. Remove and RemoveAt delete without
 * following links and look again to confirm. The only shared state is the atomic count of hash
 * passes.
 */
#include "impl/archive_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "common/util/crypto_util.h"
#include "platform/files/root.h"
#include "platform/net/teemo/teemo.h"
#include "platform/base/win32_error.h"

namespace archive_check {

namespace fs = std::filesystem;

namespace {
// Raised once per Check that gets past the size test, before reading, so a read that then fails
// still counts as a pass.
std::atomic<uint64_t> g_hash_passes{0};
}  // namespace

uint64_t HashPasses() { return g_hash_passes.load(); }

uint64_t LargestArchiveSize(const data::Component& component) {
  constexpr uint64_t kSlack = static_cast<uint64_t>(teemo::kDeclaredSizeSlack);
  // The downloader takes a listed size as a signed 64-bit number.
  const uint64_t declared = std::min<uint64_t>(component.size, static_cast<uint64_t>(INT64_MAX));
  // Saturates instead of wrapping: without the test, a declared size near the top of uint64 plus
  // the slack would wrap to a small bound and refuse every file.
  return declared > std::numeric_limits<uint64_t>::max() - kSlack ? std::numeric_limits<uint64_t>::max()
                                                                   : declared + kSlack;
}

bool SameMd5(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Only ASCII letters are folded, which is all hexadecimal text needs; "AbC1" equals "abc1".
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Verdict Check(const platform::archive::ArchiveFile& file, const data::Component& component) {
  Verdict verdict;
  // Preset so that every early return reports kNoMd5 rather than an empty digest.
  verdict.local_md5 = std::string(kNoMd5);
  const uint64_t largest = LargestArchiveSize(component);
  // The size test comes before any read, so an oversized file is never hashed; ReadAll is bounded
  // by the same limit in case the file grows meanwhile.
  if (file.size() > largest) {
    verdict.cause = fmt::format("its size {} is above the listed size {}", file.size(), component.size);
    return verdict;
  }
  crypto_util::Md5Stream md5;
  ++g_hash_passes;
  const platform::archive::Result read = file.ReadAll(largest, [&md5](std::string_view block) { md5.Add(block); });
  if (read.failed()) {
    verdict.cause = read.message;
    return verdict;
  }
  const std::string hex = md5.Hex();
  // An empty digest counts as failure; otherwise it could be compared against an empty listed MD5.
  if (hex.empty()) {
    verdict.cause = "its MD5 cannot be computed";
    return verdict;
  }
  verdict.local_md5 = hex;
  verdict.matches = SameMd5(hex, component.md5);
  if (!verdict.matches) verdict.cause = fmt::format("its MD5 {} differs from the listed {}", hex, component.md5);
  return verdict;
}

Verdict OpenAndCheck(std::wstring_view path, const data::Component& component, platform::archive::ArchiveFile& file) {
  const platform::archive::Result opened = platform::archive::ArchiveFile::Open(platform::HostPath(path), file);
  if (opened.failed()) {
    Verdict verdict;
    verdict.local_md5 = std::string(kNoMd5);
    verdict.cause = opened.message;
    // Only the two not-found codes mark the file as missing; every other open failure leaves
    // missing at 0.
    if (opened.code == platform::kErrorFileNotFound || opened.code == platform::kErrorPathNotFound) {
      verdict.missing = opened.code;
    }
    return verdict;
  }
  return Check(file, component);
}

Verdict CheckPath(std::wstring_view path, const data::Component& component) {
  platform::archive::ArchiveFile file;
  return OpenAndCheck(path, component, file);
}

bool Remove(std::wstring_view path, std::string* why) {
  const fs::path host = platform::HostPath(path);
  // A bare file name has no parent, so the current folder is opened.
  platform::SafePlace dir = platform::OpenSafeDir(host.has_parent_path() ? host.parent_path() : fs::path("."));
  if (!dir.ok()) {
    // A missing folder counts as success, because nothing can stand at the path.
    if (dir.error == ENOENT) return true;  // no folder: nothing stands at the path
    if (why) *why = dir.cause;
    return false;
  }
  return RemoveAt(dir.fd.get(), host.filename().string(), why);
}

bool RemoveAt(int dir_fd, const std::string& name, std::string* why) {
  if (const int error = platform::RemoveEntryAt(dir_fd, name); error != 0) {
    if (why) *why = std::strerror(error);
    return false;
  }
  struct stat st {};
  // A second look without following links confirms the removal; any fstatat failure, such as
  // ENOENT, is taken to mean the entry is gone.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (why) *why = "it is still there";
    return false;
  }
  return true;
}

platform::SafePlace OpenDownloadFolder(std::wstring_view dir, bool create) {
  platform::SafeDirOptions options;
  options.create = create;
  options.mode = 0755;
  options.parent_mode = 0755;
  options.owner_only = true;
  return platform::OpenSafeDir(platform::HostPath(dir), options);
}

std::string ArchiveName(const data::Component& component) { return component.name + ".7z"; }

Verdict OpenAndCheckAt(int dir_fd, const std::string& name, const fs::path& shown, const data::Component& component,
                       platform::archive::ArchiveFile& file, bool* refused) {
  // Cleared first, so the caller never sees a value left from an earlier call.
  if (refused) *refused = false;
  const platform::archive::Result opened = platform::archive::ArchiveFile::OpenAt(dir_fd, name, shown, file);
  if (opened.failed()) {
    Verdict verdict;
    verdict.local_md5 = std::string(kNoMd5);
    verdict.cause = opened.message;
    // Unlike OpenAndCheck, only file-not-found counts as missing here; any other failure means
    // something stands at the name that was not taken, so refused is set.
    if (opened.code == platform::kErrorFileNotFound) {
      verdict.missing = opened.code;
    } else if (refused) {
      *refused = true;
    }
    return verdict;
  }
  return Check(file, component);
}

}  // namespace archive_check
