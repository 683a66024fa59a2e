/*
 * Extracts archives into a folder with libarchive and writes 7z, tar or zip archives. Extraction
 * reads one entry at a time and refuses it when its name is absolute or holds a drive, device or
 * ".." part, when it is a hard link whose target resolves outside the folder, when it is a symlink
 * whose text climbs above the folder, or when it is neither a file, a folder nor a link. Every
 * accepted entry is written under the folder's canonical path. When any link was seen, the whole
 * tree is walked afterwards, every link is followed through its chain, and any link that ends
 * outside is removed. Writing opens a writer for the format, adds entries or host files, and
 * removes the partial archive on any failure; every operation keeps the thread in a UTF-8 locale
 * while it runs.
 */
#include "platform/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <locale.h>
#include <optional>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "platform/root.h"
#include "platform/win32_error.h"

namespace fs = std::filesystem;

namespace platform::archive {

namespace {

// The deleters let unique_ptr free the libarchive objects, so each early return below releases
// them.
struct ReadCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using ReadPtr = std::unique_ptr<struct archive, ReadCloser>;
using WritePtr = std::unique_ptr<struct archive, WriteCloser>;
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

// A Result built from `{}` means success; a failure carries a Win32 code and its text.
Result Fail(uint32_t code, std::string message) { return Result{code, std::move(message)}; }

// Entry names are UTF-16 inside a 7z archive; libarchive converts them through the locale's
// character set. The calling thread works in UTF-8 for the duration of one archive operation,
// whatever the process locale is (uselocale changes only this thread).
class Utf8ThreadLocale {
 public:
  // When "C.UTF-8" cannot be made, utf8_ stays null and nothing changes: names then convert
  // through the thread's current locale.
  Utf8ThreadLocale() {
    utf8_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8_) previous_ = ::uselocale(utf8_);
  }
  // The thread's previous locale is restored only when one was replaced.
  ~Utf8ThreadLocale() {
    if (utf8_) {
      ::uselocale(previous_);
      ::freelocale(utf8_);
    }
  }
  Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
  Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;

 private:
  locale_t utf8_ = static_cast<locale_t>(0);
  locale_t previous_ = static_cast<locale_t>(0);
};

std::string ErrorText(struct archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

// Win32 number of a libarchive failure: a real errno maps through the table; format and other
// library errors are "invalid data".
uint32_t CodeOf(struct archive* a) {
  // An illegal byte sequence counts as bad data, like the library's own format errors (errno 0 or
  // below).
  const int err = archive_errno(a);
  if (err <= 0 || err == EILSEQ) return kErrorInvalidData;  // format and library errors
  return Win32FromErrno(err);
}

// Splits an entry name into its elements ("\" and "/" both separate; "." and empty elements
// dropped). Empty result: the name is refused (absolute, drive or device prefix, "..", nothing).
std::vector<std::string> SafeElements(std::string_view name) {
  // Examples: "a/./b\\c" gives {"a","b","c"}, "a//" gives {"a"}, while "a/../b", "C:x", "\\x",
  // "/etc" and "." give {} and are refused.
  std::vector<std::string> out;
  if (name.empty() || name.front() == '/' || name.front() == '\\') return {};
  std::string element;
  auto flush = [&]() -> bool {
    // ".." is refused anywhere in the name, even where it would stay inside, as in "a/b/../c".
    if (element == "..") return false;
    if (!element.empty() && element != ".") out.push_back(element);
    element.clear();
    return true;
  };
  for (char c : name) {
    if (c == '/' || c == '\\') {
      if (!flush()) return {};
    } else if (c == ':' || c == '\0') {
      return {};  // drive letters, device and stream names have no place in an entry name
    } else {
      element.push_back(c);
    }
  }
  if (!flush()) return {};
  return out;
}

// Elements are joined with "/", so a "\" in an entry name becomes a folder level on disk.
std::string Join(const std::vector<std::string>& elements) {
  std::string out;
  for (const std::string& e : elements) {
    if (!out.empty()) out.push_back('/');
    out += e;
  }
  return out;
}

// A symlink text stays inside the folder when it is relative and, resolved from the link's own
// folder, never climbs above the folder's root.
bool SymlinkStaysInside(const std::vector<std::string>& link_elements, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // The walk starts in the link's own folder, which is its elements without the last; callers pass
  // a non-empty list. Example: link "a/l" with text "../x" pops "a" and pushes "x", which is
  // inside, while "../../x" meets ".." on an empty stack and is refused. Only "/" separates here.
  std::vector<std::string> stack(link_elements.begin(), link_elements.end() - 1);
  std::string element;
  auto step = [&]() -> bool {
    if (element == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
    } else if (!element.empty() && element != ".") {
      stack.push_back(element);
    }
    element.clear();
    return true;
  };
  for (char c : target) {
    if (c == '/') {
      if (!step()) return false;
    } else if (c == '\0') {
      return false;
    } else {
      element.push_back(c);
    }
  }
  // The part after the last "/" still needs its step.
  return step();
}

// Element-wise comparison: "/r/x" is inside "/r", but "/rx" is not, because "rx" differs from "r"
// as an element. Both paths are expected absolute and free of "." or "..".
bool IsInside(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (c == candidate.end() || *r != *c) return false;
  }
  return true;
}

// Where `path` leads once every link on the way is followed, also through links that dangle and
// parts that do not exist yet (those are taken as they are). None after too many links.
std::optional<fs::path> ResolveAll(const fs::path& path) {
  // A link's target parts are pushed back in reverse, so they are walked next. A relative target
  // continues from `current`, which is the link's folder; an absolute target's "/" resets it.
  // Example: "/r/l" with l -> "../x" walks "/", "r", then "..", "x" and ends at "/x".
  std::vector<fs::path> pending(path.begin(), path.end());
  std::reverse(pending.begin(), pending.end());  // a stack: the next part at the back
  fs::path current;
  int hops = 0;
  while (!pending.empty()) {
    const fs::path part = pending.back();
    pending.pop_back();
    if (part == "/") {
      current = "/";
    } else if (part.empty() || part == ".") {
      continue;
    } else if (part == "..") {
      // ".." at "/" stays at "/".
      current = current.has_relative_path() ? current.parent_path() : current;
    } else {
      fs::path next = current / part;
      std::error_code ec;
      if (fs::is_symlink(fs::symlink_status(next, ec))) {
        // After more than 40 links the path counts as leaving (a loop gives no answer), as does a
        // link that cannot be read.
        if (++hops > 40) return std::nullopt;
        const fs::path target = fs::read_symlink(next, ec);
        if (ec) return std::nullopt;
        std::vector<fs::path> parts(target.begin(), target.end());
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(*it);
      } else {
        current = std::move(next);
      }
    }
  }
  return current;
}

// After the entries are out: every link below `root` must lead inside it (a chain of links can
// leave the folder even when each text looks harmless). Offending links are removed.
Result CheckLinks(const fs::path& root) {
  // Bad links are collected first and removed after the walk, so the iterator never sees its tree
  // change under it. An iteration error ends the walk, but the links found up to then are still
  // removed.
  std::error_code ec;
  std::vector<fs::path> bad;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code status_ec;
    // is_symlink looks at the entry itself, and the iterator does not descend through linked
    // folders.
    if (!it->is_symlink(status_ec)) continue;
    const std::optional<fs::path> resolved = ResolveAll(it->path());
    if (!resolved || !IsInside(root, *resolved)) bad.push_back(it->path());
  }
  for (const fs::path& link : bad) {
    std::error_code remove_ec;
    fs::remove(link, remove_ec);
  }
  // A link that leaves the folder is reported before any iteration error; only the first such link
  // is named.
  if (!bad.empty()) {
    return Fail(kErrorBadPathname, fmt::format("link leaves the folder: {}", bad.front().string()));
  }
  if (ec) return Fail(Win32FromErrno(ec.value()), ec.message());
  return {};
}

void EnableReadFormats(struct archive* a) {
  // Archive formats only: no "mtree" (it can name host files as contents), no "raw", no "empty".
  archive_read_support_filter_all(a);
  archive_read_support_format_7zip(a);
  archive_read_support_format_ar(a);
  archive_read_support_format_cab(a);
  archive_read_support_format_cpio(a);
  archive_read_support_format_iso9660(a);
  archive_read_support_format_lha(a);
  archive_read_support_format_rar(a);
  archive_read_support_format_rar5(a);
  archive_read_support_format_tar(a);
  archive_read_support_format_xar(a);
  archive_read_support_format_zip(a);
}

const char* NameOf(archive_entry* entry) {
  // The UTF-8 name is preferred; the plain name is the fallback when it cannot be given.
  const char* name = archive_entry_pathname_utf8(entry);
  return name ? name : archive_entry_pathname(entry);
}

Result CopyData(struct archive* in, struct archive* out) {
  for (;;) {
    const void* buffer = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    // Each block carries its offset, so holes of a sparse entry are left at their place. Warnings
    // pass; only results below ARCHIVE_WARN fail.
    const int r = archive_read_data_block(in, &buffer, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return Fail(CodeOf(in), ErrorText(in));
    if (archive_write_data_block(out, buffer, size, offset) < ARCHIVE_WARN) {
      return Fail(CodeOf(out), ErrorText(out));
    }
  }
}

Result ExtractInto(const fs::path& archive_path, const fs::path& root, bool& saw_links) {
  Utf8ThreadLocale utf8;
  ReadPtr in(archive_read_new());
  WritePtr out(archive_write_disk_new());
  if (!in || !out) return Fail(kErrorNotEnoughMemory, "out of memory");
  EnableReadFormats(in.get());
  // The disk writer's own checks refuse writing through existing symlinks and paths with "..", a
  // second line behind the checks below. Entry times are restored.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  // The archive is opened by us, close-on-exec, and handed over as a descriptor.
  const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return Fail(Win32FromErrno(err), fmt::format("cannot open archive {}: {}", archive_path.string(),
                                                 std::generic_category().message(err)));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  // The descriptor stays ours (closer) and is read in 64 KiB blocks.
  if (archive_read_open_fd(in.get(), fd, 64 * 1024) != ARCHIVE_OK) {
    return Fail(CodeOf(in.get()), ErrorText(in.get()));
  }

  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Fail(CodeOf(in.get()), ErrorText(in.get()));

    const char* raw_name = NameOf(entry);
    const std::string name = raw_name ? raw_name : "";
    const std::vector<std::string> elements = SafeElements(name);
    // One unsafe entry ends the whole extraction; entries already written stay on disk, and
    // Extract then checks their links.
    if (elements.empty()) return Fail(kErrorBadPathname, fmt::format("unsafe entry name: {}", name));

    const mode_t type = archive_entry_filetype(entry);
    // The hard link test comes before the type test, because a hard link entry's type can be a
    // regular file.
    const char* hardlink = archive_entry_hardlink_utf8(entry);
    if (!hardlink) hardlink = archive_entry_hardlink(entry);
    if (hardlink) {
      const std::vector<std::string> target = SafeElements(hardlink);
      // The target is named inside the folder, and no link on its way leads out of it.
      const std::optional<fs::path> real = target.empty() ? std::nullopt : ResolveAll(root / Join(target));
      if (!real || !IsInside(root, *real)) {
        return Fail(kErrorBadPathname, fmt::format("unsafe hard link: {} -> {}", name, hardlink));
      }
      archive_entry_copy_hardlink(entry, (root / Join(target)).c_str());
      saw_links = true;
    } else if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink_utf8(entry);
      if (!link) link = archive_entry_symlink(entry);
      const std::string text = link ? link : "";
      // The link text is checked with the same separators and ".." rule as ResolveAll, but only as
      // text; CheckLinks catches chains.
      if (!SymlinkStaysInside(elements, text)) {
        return Fail(kErrorBadPathname, fmt::format("link leaves the folder: {} -> {}", name, text));
      }
      archive_entry_copy_symlink(entry, text.c_str());
      saw_links = true;
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      // Devices, fifos, sockets and other types are refused.
      return Fail(kErrorBadPathname, fmt::format("unsupported entry type: {}", name));
    }
    // Every entry is written at an absolute path under root, whatever its stored name was.
    archive_entry_copy_pathname(entry, (root / Join(elements)).c_str());

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return Fail(CodeOf(out.get()), ErrorText(out.get()));
    }
    // The body is copied when its size is positive or not known; empty files skip the read.
    if (archive_entry_size(entry) > 0 || !archive_entry_size_is_set(entry)) {
      Result copied = CopyData(in.get(), out.get());
      if (!copied) return copied;
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return Fail(CodeOf(out.get()), ErrorText(out.get()));
    }
  }
  // The writer's close can still fail and then fails the extraction.
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return Fail(CodeOf(out.get()), ErrorText(out.get()));
  return {};
}

// Entries are written in the given order, with every time set to one fixed value. A hard link goes
// in as a regular file of size 0 that names its target, permissions are cut to 07777, and only a
// non-empty file gets data.
Result WriteEntries(struct archive* out, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    EntryPtr entry(archive_entry_new());
    archive_entry_update_pathname_utf8(entry.get(), e.name.c_str());
    archive_entry_set_mtime(entry.get(), 946684800, 0);  // 2000-01-01, so archives are stable
    switch (e.kind) {
      case Entry::Kind::kFile:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::Kind::kDirectory:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        archive_entry_set_size(entry.get(), 0);
        break;
      case Entry::Kind::kSymlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_update_symlink_utf8(entry.get(), e.link_target.c_str());
        archive_entry_set_size(entry.get(), 0);
        break;
      case Entry::Kind::kHardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_update_hardlink_utf8(entry.get(), e.link_target.c_str());
        archive_entry_set_size(entry.get(), 0);
        break;
    }
    archive_entry_set_perm(entry.get(), e.mode & 07777);
    if (archive_write_header(out, entry.get()) < ARCHIVE_WARN) return Fail(CodeOf(out), ErrorText(out));
    if (e.kind == Entry::Kind::kFile && !e.data.empty() &&
        archive_write_data(out, e.data.data(), e.data.size()) < 0) {
      return Fail(CodeOf(out), ErrorText(out));
    }
  }
  return {};
}

// Tar is written as restricted pax. An options text the writer refuses fails as an invalid
// parameter. Missing parent folders are created; an error there is left for the open to report.
Result OpenWriter(WritePtr& out, const fs::path& archive, Format format, std::string_view options = {}) {
  out.reset(archive_write_new());
  if (!out) return Fail(kErrorNotEnoughMemory, "out of memory");
  int r = ARCHIVE_OK;
  switch (format) {
    case Format::k7z: r = archive_write_set_format_7zip(out.get()); break;
    case Format::kTar: r = archive_write_set_format_pax_restricted(out.get()); break;
    case Format::kZip: r = archive_write_set_format_zip(out.get()); break;
  }
  if (r != ARCHIVE_OK) return Fail(CodeOf(out.get()), ErrorText(out.get()));
  if (!options.empty() && archive_write_set_options(out.get(), std::string(options).c_str()) != ARCHIVE_OK) {
    return Fail(kErrorInvalidParameter, ErrorText(out.get()));
  }
  std::error_code ec;
  if (archive.has_parent_path()) fs::create_directories(archive.parent_path(), ec);
  if (archive_write_open_filename(out.get(), archive.c_str()) != ARCHIVE_OK) {
    return Fail(CodeOf(out.get()), ErrorText(out.get()));
  }
  return {};
}

// The archive is closed only when everything before succeeded; the writer is freed before a failed
// archive's file is removed, so no partial archive stays.
Result Finish(WritePtr& out, const fs::path& archive, Result result) {
  if (result && archive_write_close(out.get()) != ARCHIVE_OK) {
    result = Fail(CodeOf(out.get()), ErrorText(out.get()));
  }
  out.reset();
  if (!result) {
    std::error_code ec;
    fs::remove(archive, ec);
  }
  return result;
}

}  // namespace

// Only checks that the path names a regular file on the host; nothing is loaded. An empty path
// fails the same way.
Result LoadLibraryFile(std::wstring_view library_path) {
  std::error_code ec;
  const fs::path host = HostPath(library_path);
  if (library_path.empty() || !fs::is_regular_file(host, ec)) {
    return Fail(kErrorModNotFound, fmt::format("Failed to load 7-zip library: {}", host.string()));
  }
  return {};
}

Result Extract(const fs::path& archive, const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Fail(Win32FromErrno(ec.value()), fmt::format("cannot create {}: {}", folder.string(), ec.message()));
  // The folder's own path must hold no links, so that the link checks of every entry hold.
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return Fail(Win32FromErrno(ec.value()), ec.message());
  if (!fs::is_directory(root, ec)) return Fail(kErrorPathNotFound, "not a folder: " + root.string());
  bool saw_links = false;
  Result result = ExtractInto(archive, root, saw_links);
  // Also after a failure: no link that leads out of the folder is left behind.
  if (saw_links) {
    Result links = CheckLinks(root);
    if (result) result = links;
  }
  return result;
}

Result ExtractArchive(std::wstring_view archive, std::wstring_view folder) {
  // Both Windows path texts are turned into host paths first.
  return Extract(HostPath(archive), HostPath(folder));
}

Result WriteArchive(const fs::path& archive, const std::vector<Entry>& entries, Format format,
                    std::string_view options) {
  Utf8ThreadLocale utf8;
  WritePtr out;
  Result opened = OpenWriter(out, archive, format, options);
  if (!opened) {
    out.reset();
    return opened;
  }
  return Finish(out, archive, WriteEntries(out.get(), entries));
}

// Packs host files into a 7z archive under the given entry names, in order; any failure stops and
// removes the archive.
Result PackFiles(const fs::path& archive, const std::vector<PackItem>& items) {
  Utf8ThreadLocale utf8;
  WritePtr out;
  Result opened = OpenWriter(out, archive, Format::k7z);
  if (!opened) {
    out.reset();
    return opened;
  }
  Result result;
  for (const PackItem& item : items) {
    const int fd = ::open(item.source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      result = Fail(LastWin32Error(), "cannot open " + item.source.string());
      break;
    }
    struct stat st {};
    // fstat checks the opened descriptor, so the file read is the one that was checked; anything
    // but a regular file is refused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      result = Fail(kErrorAccessDenied, "not a regular file: " + item.source.string());
      break;
    }
    EntryPtr entry(archive_entry_new());
    archive_entry_update_pathname_utf8(entry.get(), item.name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    // Only the 0777 bits are kept, so setuid, setgid and sticky bits are dropped; size and time
    // come from the same fstat.
    archive_entry_set_perm(entry.get(), st.st_mode & 0777);
    archive_entry_set_size(entry.get(), st.st_size);
    archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (archive_write_header(out.get(), entry.get()) < ARCHIVE_WARN) {
      ::close(fd);
      result = Fail(CodeOf(out.get()), ErrorText(out.get()));
      break;
    }
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      // A read broken by a signal is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = Fail(LastWin32Error(), "cannot read " + item.source.string());
        break;
      }
      if (n == 0) break;
      if (archive_write_data(out.get(), buffer, static_cast<size_t>(n)) < 0) {
        result = Fail(CodeOf(out.get()), ErrorText(out.get()));
        break;
      }
    }
    ::close(fd);
    if (!result) break;
  }
  return Finish(out, archive, result);
}

}  // namespace platform::archive
