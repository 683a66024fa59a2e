// Writing archives with libarchive: the diagnosis pack, and the archives of the demo and the tests.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <locale.h>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "platform/archive/archive.h"
#include "platform/base/fd_io.h"
#include "platform/base/win32_error.h"

namespace fs = std::filesystem;

namespace platform::archive {

namespace {

Result Fail(uint32_t code, std::string message) { return Result{code, std::move(message)}; }

struct WriteCloser {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using WritePtr = std::unique_ptr<struct archive, WriteCloser>;
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;


// Entry names are UTF-16 inside a 7z archive; libarchive converts them through the locale's
// character set. The calling thread works in UTF-8 for the duration of one archive operation,
// whatever the process locale is (uselocale changes only this thread).
class Utf8ThreadLocale {
 public:
  // When the "C.UTF-8" locale cannot be made, utf8_ stays null, so the thread keeps its current
  // locale and the destructor restores nothing.
  Utf8ThreadLocale() {
    utf8_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8_) previous_ = ::uselocale(utf8_);
  }
  // The thread's earlier locale is put back before the UTF-8 one is freed, because a locale must
  // not be freed while the thread still uses it.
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

// archive_error_string gives null when the library set no text, so a fixed text stands in for it.
std::string ErrorText(struct archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

// Win32 number of a libarchive failure: a real errno maps through the table; format and other
// library errors are "invalid data".
uint32_t CodeOf(struct archive* a) {
  // Example: a name that the locale cannot convert reports EILSEQ, and libarchive's own errors
  // carry a non-positive number; both become invalid data. Any other errno goes through
  // Win32FromErrno.
  const int err = archive_errno(a);
  if (err <= 0 || err == EILSEQ) return kErrorInvalidData;  // format and library errors
  return Win32FromErrno(err);
}

// Writes each entry's header, then its bytes, in the order given. The first entry that fails stops
// the loop, and its Result goes to Finish, which removes the partial archive.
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
        // A hard link is written as a regular-file header that carries the linked entry's name and
        // no data.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_update_hardlink_utf8(entry.get(), e.link_target.c_str());
        archive_entry_set_size(entry.get(), 0);
        break;
      case Entry::Kind::kFifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        archive_entry_set_size(entry.get(), 0);
        break;
    }
    // Only the permission, setuid, setgid and sticky bits are passed, so type bits in Entry::mode
    // cannot clash with the file type set above.
    archive_entry_set_perm(entry.get(), e.mode & 07777);
    if (archive_write_header(out, entry.get()) != ARCHIVE_OK) return Fail(CodeOf(out), ErrorText(out));
    // Only a file with bytes writes data, and a count short of its size is a failure. An empty
    // file needs only its header.
    if (e.kind == Entry::Kind::kFile && !e.data.empty() &&
        archive_write_data(out, e.data.data(), e.data.size()) != static_cast<la_ssize_t>(e.data.size())) {
      return Fail(CodeOf(out), ErrorText(out));
    }
  }
  return {};
}

// The steps run in order: format, then options, then the output folder, then the file. Options
// name a format's module (for example "7zip:"), so the format must be set first.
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
  // A rejected option string is reported as an invalid parameter, not through the library's errno.
  if (!options.empty() && archive_write_set_options(out.get(), std::string(options).c_str()) != ARCHIVE_OK) {
    return Fail(kErrorInvalidParameter, ErrorText(out.get()));
  }
  // A bare file name has no parent and is opened relative to the working directory, with no folder
  // walk.
  if (archive.has_parent_path()) {
    // Its folder is made by the safe walk when missing, 0755 whatever the umask.
    SafeDirOptions folder_options;
    folder_options.create = true;
    folder_options.mode = 0755;
    folder_options.parent_mode = 0755;
    const SafePlace folder = OpenSafeDir(archive.parent_path(), folder_options);
    if (!folder.ok()) {
      // A refusal by the safe walk (a link on the way, or a folder that is foreign or writable by
      // others) comes as error 0 or EACCES; both become access denied.
      return Fail(folder.error == EACCES || folder.error == 0 ? kErrorAccessDenied : Win32FromErrno(folder.error),
                  "cannot create " + folder.cause);
    }
  }
  if (archive_write_open_filename(out.get(), archive.c_str()) != ARCHIVE_OK) {
    return Fail(CodeOf(out.get()), ErrorText(out.get()));
  }
  return {};
}

// The archive is closed only after success, since closing writes out what libarchive still holds.
// A close that fails (for example on a full disk) also turns the result into a failure. After any
// failure, the handle is freed and the half-written file is removed.
Result Finish(WritePtr& out, const fs::path& archive, Result result) {
  if (!result.failed() && archive_write_close(out.get()) != ARCHIVE_OK) {
    result = Fail(CodeOf(out.get()), ErrorText(out.get()));
  }
  out.reset();
  if (result.failed()) {
    std::error_code ec;
    fs::remove(archive, ec);
  }
  return result;
}

}  // namespace

Result WriteArchive(const fs::path& archive, const std::vector<Entry>& entries, Format format,
                    std::string_view options) {
  // The guard is held for the whole call, so every entry name is converted as UTF-8.
  Utf8ThreadLocale utf8;
  WritePtr out;
  Result opened = OpenWriter(out, archive, format, options);
  if (!opened) {
    out.reset();
    return opened;
  }
  // The result of WriteEntries decides, in Finish, whether the file is closed or removed.
  return Finish(out, archive, WriteEntries(out.get(), entries));
}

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
    // O_CLOEXEC keeps the descriptor out of child processes started while the file is read.
    const int fd = ::open(item.source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      result = Fail(LastWin32Error(), "cannot open " + item.source.string());
      break;
    }
    struct stat st {};
    // The size in the header comes from fstat on this open descriptor, so it describes the very
    // file that is then read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      result = Fail(kErrorAccessDenied, "not a regular file: " + item.source.string());
      break;
    }
    EntryPtr entry(archive_entry_new());
    archive_entry_update_pathname_utf8(entry.get(), item.name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    // Setuid, setgid and sticky bits are dropped; only the rwx bits are kept.
    archive_entry_set_perm(entry.get(), st.st_mode & 0777);
    archive_entry_set_size(entry.get(), st.st_size);
    // Unlike the fixed time that WriteArchive uses, packed files keep their own modification time,
    // with nanoseconds.
    archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (archive_write_header(out.get(), entry.get()) != ARCHIVE_OK) {
      ::close(fd);
      result = Fail(CodeOf(out.get()), ErrorText(out.get()));
      break;
    }
    // The file is copied in 64 KiB blocks. A failed read, or an archive write shorter than the
    // block, ends this item with a failure.
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = RetryOnEintr([&] { return ::read(fd, buffer, sizeof buffer); });
      if (n < 0) {
        result = Fail(LastWin32Error(), "cannot read " + item.source.string());
        break;
      }
      if (n == 0) break;
      if (archive_write_data(out.get(), buffer, static_cast<size_t>(n)) != n) {
        result = Fail(CodeOf(out.get()), ErrorText(out.get()));
        break;
      }
    }
    ::close(fd);
    // The first failed item ends the whole pack, and Finish then removes the partial archive.
    if (result.failed()) break;
  }
  return Finish(out, archive, result);
}

}  // namespace platform::archive
