#include "platform/archive/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/base/fd_io.h"
#include "platform/files/root.h"
#include "platform/files/settings.h"
#include "platform/archive/sevenzip_abi.h"
#include "platform/base/text.h"
#include "platform/process/trusted_library.h"
#include "platform/base/win32_error.h"

namespace fs = std::filesystem;

namespace platform::archive {

namespace {

Result Fail(uint32_t code, std::string message) { return Result{code, std::move(message)}; }

// Splits an entry name into its elements ("\" and "/" both separate; "." and empty elements
// dropped). Empty result: the name is refused (absolute, drive or device prefix, "..", nothing).
std::vector<std::string> SafeElements(std::string_view name) {
  std::vector<std::string> out;
  if (name.empty() || name.front() == '/' || name.front() == '\\') return {};
  std::string element;
  auto flush = [&]() -> bool {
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

std::string Join(const std::vector<std::string>& elements) {
  std::string out;
  for (const std::string& e : elements) {
    if (!out.empty()) out.push_back('/');
    out += e;
  }
  return out;
}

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
      current = current.has_relative_path() ? current.parent_path() : current;
    } else {
      fs::path next = current / part;
      std::error_code ec;
      if (fs::is_symlink(fs::symlink_status(next, ec))) {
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
  std::error_code ec;
  std::vector<fs::path> bad;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code status_ec;
    if (!it->is_symlink(status_ec)) continue;
    const std::optional<fs::path> resolved = ResolveAll(it->path());
    if (!resolved || !IsInside(root, *resolved)) bad.push_back(it->path());
  }
  for (const fs::path& link : bad) {
    std::error_code remove_ec;
    fs::remove(link, remove_ec);
  }
  if (!bad.empty()) {
    return Fail(kErrorBadPathname, fmt::format("link leaves the folder: {}", bad.front().string()));
  }
  if (ec) return Fail(Win32FromErrno(ec.value()), ec.message());
  return {};
}

// ---- the codec library ---------------------------------------------------------------------------

namespace sz = platform::sevenzip;

struct Codec {
  sz::CreateObjectFn create = nullptr;
  sz::VariantClearFn clear = nullptr;
};

fs::path CodecLibraryPath() {
  const std::string setting = TextSetting("/archive/codec_library").value_or("");
  return setting.empty() ? fs::path(kDefaultCodecLibrary) : fs::path(setting);
}

// The library is loaded once per path and stays loaded.
std::optional<Codec> LoadCodec(std::string* why) {
  static std::mutex mutex;
  static std::map<fs::path, Codec> loaded;
  const fs::path path = CodecLibraryPath();
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = loaded.find(path); it != loaded.end()) return it->second;
  void* library = OpenTrustedLibrary(path, why);
  if (!library) return std::nullopt;
  Codec codec;
  codec.create = reinterpret_cast<sz::CreateObjectFn>(LibrarySymbol(library, "CreateObject"));
  codec.clear = reinterpret_cast<sz::VariantClearFn>(LibrarySymbol(library, "VariantClear"));
  if (!codec.create || !codec.clear) {
    *why = path.string() + ": not the 7-Zip codec library";
    return std::nullopt;
  }
  loaded.emplace(path, codec);
  return codec;
}

// One property read, cleared by the library that allocated it.
class Property {
 public:
  Property(const Codec& codec) : codec_(codec) {}
  ~Property() { codec_.clear(&value_); }
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;
  sz::PropVariant* get() {
    codec_.clear(&value_);
    return &value_;
  }
  const sz::PropVariant& value() const { return value_; }

 private:
  const Codec& codec_;
  sz::PropVariant value_;
};

// A text of the library as UTF-8. p7zip hands over the archive's UTF-16 units one per wchar_t (a
// character outside the Basic Multilingual Plane as its two surrogates); builds that join the
// pairs themselves hand over whole characters. Both read alike. A surrogate that is not half of
// a pair, or a value beyond U+10FFFF, names no character: nothing.
std::optional<std::string> LibraryText(const wchar_t* text) {
  const std::wstring_view wide(text);
  for (wchar_t c : wide) {
    if (static_cast<uint32_t>(c) > 0x10FFFF) return std::nullopt;
  }
  const std::optional<std::wstring> joined = FromUtf16Strict(ToUtf16(wide));
  if (!joined) return std::nullopt;
  return ToUtf8(*joined);
}

// Interfaces of ours live on the stack for one extraction: reference counts are not needed.
#define QV_NO_REFCOUNT                        \
  uint32_t AddRef() override { return 1; }   \
  uint32_t Release() override { return 1; }

// The archive file, read through the descriptor we opened.
class FileInStream final : public sz::IInStream {
 public:
  explicit FileInStream(int fd) : fd_(fd) {}
  sz::HRESULT QueryInterface(const sz::Guid& iid, void** out) override {
    *out = nullptr;
    if (iid == sz::kIidUnknown || iid == sz::kIidSequentialInStream || iid == sz::kIidInStream) {
      *out = this;
      return sz::kOk;
    }
    return sz::kNoInterface;
  }
  QV_NO_REFCOUNT
  sz::HRESULT Read(void* data, uint32_t size, uint32_t* processed) override {
    if (processed) *processed = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    // One read: a short one is passed on as it is, the decoder asks again for the rest.
    const ssize_t n = RetryOnEintr([&] { return ::pread(fd_, data, size, static_cast<off_t>(position_)); });
    if (n < 0) {
      read_errno_ = errno;
      return sz::kFail;
    }
    position_ += static_cast<uint64_t>(n);
    if (processed) *processed = static_cast<uint32_t>(n);
    return sz::kOk;
  }
  sz::HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* new_position) override {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t base = 0;
    if (origin == 1) {
      base = static_cast<int64_t>(position_);
    } else if (origin == 2) {
      struct stat st {};
      if (::fstat(fd_, &st) != 0) return sz::kFail;
      base = st.st_size;
    } else if (origin != 0) {
      return sz::kInvalidArg;
    }
    if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset)) {
      return static_cast<sz::HRESULT>(0x80070083u);  // ERROR_NEGATIVE_SEEK
    }
    position_ = static_cast<uint64_t>(base + offset);
    if (new_position) *new_position = position_;
    return sz::kOk;
  }
  int read_errno() const { return read_errno_; }

 private:
  std::mutex mutex_;
  int fd_;
  uint64_t position_ = 0;
  int read_errno_ = 0;
};

class OpenCallback final : public sz::IArchiveOpenCallback {
 public:
  sz::HRESULT QueryInterface(const sz::Guid& iid, void** out) override {
    *out = nullptr;
    if (iid == sz::kIidUnknown || iid == sz::kIidArchiveOpenCallback) {
      *out = this;
      return sz::kOk;
    }
    return sz::kNoInterface;  // no password, no volumes
  }
  QV_NO_REFCOUNT
  sz::HRESULT SetTotal(const uint64_t*, const uint64_t*) override { return sz::kOk; }
  sz::HRESULT SetCompleted(const uint64_t*, const uint64_t*) override { return sz::kOk; }
};

// Calls into the library's objects: their run-time type is the library's own, not our declaration
// of its interface, which the sanitizer's type check cannot know.
#define QV_CALLS_LIBRARY_OBJECTS __attribute__((no_sanitize("vptr")))

// The library's archive object, released at the end of scope.
struct ArchiveRelease {
  QV_CALLS_LIBRARY_OBJECTS void operator()(sz::IInArchive* a) const {
    a->Close();
    a->Release();
  }
};
using InArchivePtr = std::unique_ptr<sz::IInArchive, ArchiveRelease>;

// ---- the plan: every entry listed and checked before anything is written --------------------------

constexpr uint32_t kMaxEntries = 1u << 20;
constexpr uint64_t kMaxLinkText = 4095;

struct PlannedEntry {
  enum class Kind { kSkip, kFile, kDirectory, kSymlink } kind = Kind::kSkip;
  std::vector<std::string> elements;  // path below the folder
  std::string name;                   // as the archive names it (for messages)
  uint64_t size = 0;                  // declared unpacked size
  mode_t mode = 0644;
  bool has_mtime = false;
  struct timespec mtime {};
};

bool EndsWithExe(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == ".exe";
}

bool BoolProperty(const sz::PropVariant& v) { return v.vt == sz::kVtBool && v.bool_value != 0; }

std::optional<uint64_t> NumberProperty(const sz::PropVariant& v) {
  if (v.vt == sz::kVtUi4) return v.ui4;
  if (v.vt == sz::kVtUi8) return v.ui8;
  return std::nullopt;
}

QV_CALLS_LIBRARY_OBJECTS bool ReadProperty(sz::IInArchive* archive, uint32_t index, sz::PropId id, Property& prop) {
  return archive->GetProperty(index, id, prop.get()) == sz::kOk;
}

// Reads and checks one entry. The entry's type comes from the Unix mode when the archive carries
// one, else from the Windows attributes; what is neither a file, a folder nor a symbolic link,
// and every form of link the folder cannot check, is refused.
Result PlanEntry(sz::IInArchive* archive, const Codec& codec, uint32_t index, PlannedEntry& entry) {
  Property prop(codec);
  if (!ReadProperty(archive, index, sz::kPidPath, prop)) {
    return Fail(kErrorInvalidData, fmt::format("cannot read the name of entry {}", index));
  }
  if (prop.value().vt == sz::kVtBstr && prop.value().bstr) {
    std::optional<std::string> name = LibraryText(prop.value().bstr);
    if (!name) {
      return Fail(kErrorBadPathname, fmt::format("unsafe entry name: {}", ToUtf8(prop.value().bstr)));
    }
    entry.name = std::move(*name);
  }
  auto flag = [&](sz::PropId id) {
    return ReadProperty(archive, index, id, prop) && BoolProperty(prop.value());
  };
  auto text = [&](sz::PropId id) {
    return ReadProperty(archive, index, id, prop) && prop.value().vt == sz::kVtBstr;
  };
  const bool is_dir = flag(sz::kPidIsDir);
  if (flag(sz::kPidIsAnti)) return Fail(kErrorBadPathname, fmt::format("deletion entry refused: {}", entry.name));
  if (flag(sz::kPidIsAltStream)) {
    return Fail(kErrorBadPathname, fmt::format("alternate stream refused: {}", entry.name));
  }
  if (text(sz::kPidHardLink) || text(sz::kPidSymLink)) {
    return Fail(kErrorBadPathname, fmt::format("unsupported link entry: {}", entry.name));
  }
  std::optional<uint32_t> unix_mode;
  uint32_t attributes = 0;
  if (ReadProperty(archive, index, sz::kPidAttrib, prop) && prop.value().vt == sz::kVtUi4) {
    attributes = prop.value().ui4;
    if (attributes & sz::kAttributeUnixExtension) unix_mode = attributes >> 16;
  }
  if (!unix_mode && ReadProperty(archive, index, sz::kPidPosixAttrib, prop) &&
      prop.value().vt == sz::kVtUi4) {
    unix_mode = prop.value().ui4;
  }
  if (ReadProperty(archive, index, sz::kPidSize, prop)) {
    entry.size = NumberProperty(prop.value()).value_or(0);
  }
  if (ReadProperty(archive, index, sz::kPidMTime, prop) && prop.value().vt == sz::kVtFiletime) {
    const uint64_t ticks = (uint64_t{prop.value().filetime.high} << 32) | prop.value().filetime.low;
    constexpr uint64_t kEpochTicks = 116444736000000000ull;  // 1601-01-01 to 1970-01-01
    if (ticks >= kEpochTicks) {
      entry.has_mtime = true;
      entry.mtime.tv_sec = static_cast<time_t>((ticks - kEpochTicks) / 10000000);
      entry.mtime.tv_nsec = static_cast<long>((ticks - kEpochTicks) % 10000000 * 100);
    }
  }

  entry.elements = SafeElements(entry.name);
  if (entry.elements.empty()) {
    // A name made only of "." elements is the folder itself.
    const bool only_dots = !entry.name.empty() && entry.name.front() != '/' && entry.name.front() != '\\' &&
                           entry.name.find_first_not_of("./\\") == std::string::npos &&
                           entry.name.find("..") == std::string::npos;
    if (is_dir && only_dots) return {};
    return Fail(kErrorBadPathname, fmt::format("unsafe entry name: {}", entry.name));
  }

  const uint32_t type = unix_mode ? (*unix_mode & S_IFMT) : 0;
  if (is_dir || type == S_IFDIR || (!unix_mode && (attributes & sz::kAttributeDirectory))) {
    if (type != 0 && type != S_IFDIR) {
      return Fail(kErrorBadPathname, fmt::format("unsupported entry type: {}", entry.name));
    }
    entry.kind = PlannedEntry::Kind::kDirectory;
    entry.mode = unix_mode ? ((*unix_mode & 0777) | 0700) : 0755;
    return {};
  }
  if (!unix_mode && (attributes & sz::kAttributeReparsePoint)) {
    return Fail(kErrorBadPathname, fmt::format("unsupported link entry: {}", entry.name));
  }
  if (type == S_IFLNK) {
    if (entry.size == 0 || entry.size > kMaxLinkText) {
      return Fail(kErrorBadPathname, fmt::format("bad link entry: {}", entry.name));
    }
    entry.kind = PlannedEntry::Kind::kSymlink;
    return {};
  }
  if (type != 0 && type != S_IFREG) {
    return Fail(kErrorBadPathname, fmt::format("unsupported entry type: {}", entry.name));
  }
  entry.kind = PlannedEntry::Kind::kFile;
  // An archive packed on Windows carries no Unix mode: its programs must still start here.
  entry.mode = unix_mode ? (*unix_mode & 0777) : (EndsWithExe(entry.elements.back()) ? 0755 : 0644);
  return {};
}

// Where a link's text leads, following the archive's own links on the way (a chain of links can
// leave the folder even when each text looks harmless). False when it would leave the folder.
bool LinkStaysInside(const std::map<std::string, std::string>& links, const std::vector<std::string>& link,
                     const std::string& text) {
  if (text.empty() || text.front() == '/' || text.find('\0') != std::string::npos) return false;
  std::vector<std::string> current(link.begin(), link.end() - 1);
  std::vector<std::string> pending;  // a stack: the next element at the back
  auto push_text = [&pending](const std::string& t) {
    std::vector<std::string> parts;
    std::string element;
    for (char c : t) {
      if (c == '/') {
        parts.push_back(element);
        element.clear();
      } else {
        element.push_back(c);
      }
    }
    parts.push_back(element);
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push_text(text);
  int hops = 0;
  while (!pending.empty()) {
    const std::string part = pending.back();
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (current.empty()) return false;
      current.pop_back();
      continue;
    }
    current.push_back(part);
    auto it = links.find(Join(current));
    if (it == links.end()) continue;
    if (++hops > 40 || it->second.empty() || it->second.front() == '/') return false;
    current.pop_back();  // a link's text is read from the link's own folder
    push_text(it->second);
  }
  return true;
}

// The whole list against the folder: no entry written through a link of the archive, and no link
// that leads out of the folder. Link texts are not known before extraction, so texts are checked
// after their data is read and before the link is made (see CreateLinks).
Result CheckPlan(const std::vector<PlannedEntry>& plan) {
  std::set<std::string> link_paths;
  for (const PlannedEntry& e : plan) {
    if (e.kind == PlannedEntry::Kind::kSymlink) link_paths.insert(Join(e.elements));
  }
  if (link_paths.empty()) return {};
  std::map<std::string, int> seen;
  for (const PlannedEntry& e : plan) {
    if (e.kind == PlannedEntry::Kind::kSkip) continue;
    std::string prefix;
    for (size_t i = 0; i + 1 < e.elements.size(); ++i) {
      if (!prefix.empty()) prefix.push_back('/');
      prefix += e.elements[i];
      if (link_paths.count(prefix)) {
        return Fail(kErrorBadPathname, fmt::format("entry written through a link: {}", e.name));
      }
    }
    const std::string path = Join(e.elements);
    if (link_paths.count(path) && ++seen[path] > 1) {
      return Fail(kErrorBadPathname, fmt::format("link entry named twice: {}", e.name));
    }
  }
  return {};
}

// ---- writing ----------------------------------------------------------------------------------

struct FdGuard {
  int fd = -1;
  FdGuard() = default;
  explicit FdGuard(int f) : fd(f) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

Result ErrnoFail(int err, const std::string& what, const std::string& name) {
  return Fail(Win32FromErrno(err), fmt::format("{} {}: {}", what, name, std::generic_category().message(err)));
}

// What an extracted file or folder may be: the archive's mode without write for the group or
// others, so that nothing a setup runs from is open to another user, whatever the archive says.
constexpr mode_t kExtractedModeMask = 0755;

// Opens (creating when missing) the folders of `elements` below `root_fd`, never following a
// link: a link on the way is an error. A folder made here gets its mode (`mode` for the last,
// 0755 above it) on its descriptor, whatever the umask. Returns the descriptor of the last folder.
int OpenFolders(int root_fd, const std::vector<std::string>& elements, size_t count, mode_t mode, int* err) {
  int fd = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  for (size_t i = 0; i < count; ++i) {
    const char* name = elements[i].c_str();
    const bool made = ::mkdirat(fd, name, 0700) == 0;
    if (!made && errno != EEXIST) {
      *err = errno;
      ::close(fd);
      return -1;
    }
    const int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    *err = errno;
    ::close(fd);
    if (next < 0) return -1;
    fd = next;
    if (made && ::fchmod(fd, (i + 1 == count ? mode : 0755) & kExtractedModeMask) != 0) {
      *err = errno;
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// One file being written: every write result is checked, a short write continues and a write
// that makes no progress is a full disk; no entry writes more than it declared.
class FileOutStream final : public sz::ISequentialOutStream {
 public:
  sz::HRESULT QueryInterface(const sz::Guid& iid, void** out) override {
    *out = nullptr;
    if (iid == sz::kIidUnknown || iid == sz::kIidSequentialOutStream) {
      *out = this;
      return sz::kOk;
    }
    return sz::kNoInterface;
  }
  QV_NO_REFCOUNT

  void Begin(int fd, std::string* link_text, uint64_t declared, const std::string* name) {
    fd_ = fd;
    link_text_ = link_text;
    declared_ = declared;
    written_ = 0;
    name_ = name;
    status_ = {};
  }
  sz::HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override {
    if (processed) *processed = 0;
    if (size > declared_ - written_) {
      status_ = Fail(kErrorInvalidData, fmt::format("entry unpacks to more than it declares: {}", *name_));
      return sz::kFail;
    }
    if (link_text_) {
      link_text_->append(static_cast<const char*>(data), size);
    } else {
      // A write that takes nothing is a full disk.
      const IoResult out = WriteAll(fd_, data, size);
      if (out.bytes != size) {
        status_ = ErrnoFail(out.error != 0 ? out.error : ENOSPC, "cannot write", *name_);
        return sz::kFail;
      }
    }
    written_ += size;
    if (processed) *processed = size;
    return sz::kOk;
  }
  uint64_t written() const { return written_; }
  // Failed once a write failed or went beyond the declared size.
  const Result& status() const { return status_; }

 private:
  int fd_ = -1;
  std::string* link_text_ = nullptr;
  uint64_t declared_ = 0;
  uint64_t written_ = 0;
  const std::string* name_ = nullptr;
  Result status_;
};

class ExtractCallback final : public sz::IArchiveExtractCallback {
 public:
  ExtractCallback(int root_fd, std::vector<PlannedEntry>& plan) : root_fd_(root_fd), plan_(plan) {
    link_texts_.resize(plan.size());
    done_.assign(plan.size(), false);
  }
  ~ExtractCallback() { CloseFile(); }

  sz::HRESULT QueryInterface(const sz::Guid& iid, void** out) override {
    *out = nullptr;
    if (iid == sz::kIidUnknown || iid == sz::kIidProgress || iid == sz::kIidArchiveExtractCallback) {
      *out = this;
      return sz::kOk;
    }
    return sz::kNoInterface;  // no password: encrypted entries fail
  }
  QV_NO_REFCOUNT
  sz::HRESULT SetTotal(uint64_t) override { return sz::kOk; }
  sz::HRESULT SetCompleted(const uint64_t*) override { return sz::kOk; }

  sz::HRESULT GetStream(uint32_t index, sz::ISequentialOutStream** out, int32_t ask_mode) override {
    *out = nullptr;
    current_ = -1;
    if (status_.failed()) return sz::kAbort;
    if (ask_mode != sz::kAskExtract) return sz::kOk;
    if (index >= plan_.size()) {
      status_ = Fail(kErrorInvalidData, fmt::format("the library asked for entry {} of {}", index, plan_.size()));
      return sz::kFail;
    }
    PlannedEntry& entry = plan_[index];
    if (entry.kind == PlannedEntry::Kind::kSkip || entry.kind == PlannedEntry::Kind::kDirectory) {
      done_[index] = true;
      return sz::kOk;
    }
    current_ = static_cast<int64_t>(index);
    if (entry.kind == PlannedEntry::Kind::kSymlink) {
      link_texts_[index].clear();
      stream_.Begin(-1, &link_texts_[index], entry.size, &entry.name);
      *out = &stream_;
      return sz::kOk;
    }
    int err = 0;
    FdGuard parent(OpenFolders(root_fd_, entry.elements, entry.elements.size() - 1, 0755, &err));
    if (parent.fd < 0) {
      status_ = ErrnoFail(err, "cannot create the folder of", entry.name);
      return sz::kFail;
    }
    const char* leaf = entry.elements.back().c_str();
    // A later entry of the same name replaces the earlier file; a link or folder there is never
    // written through.
    if (::unlinkat(parent.fd, leaf, 0) != 0 && errno != ENOENT) {
      status_ = ErrnoFail(errno, "cannot replace", entry.name);
      return sz::kFail;
    }
    file_fd_ = ::openat(parent.fd, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file_fd_ < 0) {
      status_ = ErrnoFail(errno, "cannot create", entry.name);
      return sz::kFail;
    }
    if (::fchmod(file_fd_, entry.mode & kExtractedModeMask) != 0) {
      status_ = ErrnoFail(errno, "cannot set the mode of", entry.name);
      CloseFile();
      return sz::kFail;
    }
    stream_.Begin(file_fd_, nullptr, entry.size, &entry.name);
    *out = &stream_;
    return sz::kOk;
  }
  sz::HRESULT PrepareOperation(int32_t) override { return sz::kOk; }

  sz::HRESULT SetOperationResult(int32_t result) override {
    if (current_ < 0) return sz::kOk;
    PlannedEntry& entry = plan_[static_cast<size_t>(current_)];
    if (stream_.status().failed()) {
      if (!status_.failed()) status_ = stream_.status();
      CloseFile();
      return sz::kFail;
    }
    if (result != sz::kOpOk) {
      const char* what = result == sz::kOpUnsupportedMethod ? "unsupported compression method"
                         : result == sz::kOpWrongPassword   ? "encrypted entry"
                                                            : "data error";
      status_ = Fail(result == sz::kOpUnsupportedMethod ? kErrorNotSupported : kErrorInvalidData,
                     fmt::format("{} in {}", what, entry.name));
      CloseFile();
      return sz::kFail;
    }
    if (stream_.written() != entry.size) {
      status_ = Fail(kErrorInvalidData, fmt::format("entry is shorter than it declares: {}", entry.name));
      CloseFile();
      return sz::kFail;
    }
    if (file_fd_ >= 0) {
      if (entry.has_mtime) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, entry.mtime};
        if (::futimens(file_fd_, times) != 0) {
          status_ = ErrnoFail(errno, "cannot set the time of", entry.name);
          CloseFile();
          return sz::kFail;
        }
      }
      const int fd = file_fd_;
      file_fd_ = -1;
      if (::close(fd) != 0) {  // a delayed write error shows here
        status_ = ErrnoFail(errno, "cannot write", entry.name);
        return sz::kFail;
      }
    }
    done_[static_cast<size_t>(current_)] = true;
    current_ = -1;
    return sz::kOk;
  }

  // Failed at the first failure: ours, or a write the library stopped at.
  const Result& status() const { return status_.failed() ? status_ : stream_.status(); }
  bool Done(size_t index) const { return done_[index]; }
  const std::string& LinkText(size_t index) const { return link_texts_[index]; }

 private:
  void CloseFile() {
    if (file_fd_ >= 0) ::close(file_fd_);
    file_fd_ = -1;
  }

  int root_fd_;
  std::vector<PlannedEntry>& plan_;
  std::vector<std::string> link_texts_;
  std::vector<bool> done_;
  FileOutStream stream_;
  int file_fd_ = -1;
  int64_t current_ = -1;
  Result status_;
};

// Links are made last, once every file and folder is out, and each only after its text is checked
// against the folder and the archive's other links.
Result CreateLinks(int root_fd, const std::vector<PlannedEntry>& plan, const ExtractCallback& callback) {
  std::map<std::string, std::string> links;
  for (size_t i = 0; i < plan.size(); ++i) {
    if (plan[i].kind == PlannedEntry::Kind::kSymlink) links[Join(plan[i].elements)] = callback.LinkText(i);
  }
  for (size_t i = 0; i < plan.size(); ++i) {
    const PlannedEntry& entry = plan[i];
    if (entry.kind != PlannedEntry::Kind::kSymlink) continue;
    const std::string& text = callback.LinkText(i);
    if (!LinkStaysInside(links, entry.elements, text)) {
      return Fail(kErrorBadPathname, fmt::format("link leaves the folder: {} -> {}", entry.name, text));
    }
  }
  for (size_t i = 0; i < plan.size(); ++i) {
    const PlannedEntry& entry = plan[i];
    if (entry.kind != PlannedEntry::Kind::kSymlink) continue;
    int err = 0;
    FdGuard parent(OpenFolders(root_fd, entry.elements, entry.elements.size() - 1, 0755, &err));
    if (parent.fd < 0) return ErrnoFail(err, "cannot create the folder of", entry.name);
    const char* leaf = entry.elements.back().c_str();
    if (::unlinkat(parent.fd, leaf, 0) != 0 && errno != ENOENT) return ErrnoFail(errno, "cannot replace", entry.name);
    if (::symlinkat(callback.LinkText(i).c_str(), parent.fd, leaf) != 0) {
      return ErrnoFail(errno, "cannot create the link", entry.name);
    }
  }
  return {};
}

Result HresultFail(sz::HRESULT hr, const std::string& what) {
  return Fail(kErrorInvalidData, fmt::format("{} (7-Zip result 0x{:08X})", what, static_cast<uint32_t>(hr)));
}

// The plan: every entry listed and checked, and the sum of their declared sizes. `saw_links` is
// set as soon as a link entry is seen (also when a later entry is refused).
QV_CALLS_LIBRARY_OBJECTS Result PlanEntries(sz::IInArchive* archive, const Codec& codec,
                                            std::vector<PlannedEntry>& plan, uint64_t& declared, bool& saw_links) {
  uint32_t count = 0;
  if (archive->GetNumberOfItems(&count) != sz::kOk) return Fail(kErrorInvalidData, "cannot list the archive");
  if (count > kMaxEntries) return Fail(kErrorInvalidData, fmt::format("too many entries: {}", count));
  plan.assign(count, PlannedEntry{});
  declared = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (Result planned = PlanEntry(archive, codec, i, plan[i]); planned.failed()) return planned;
    if (plan[i].kind == PlannedEntry::Kind::kDirectory || plan[i].kind == PlannedEntry::Kind::kSkip) {
      plan[i].size = 0;
    }
    if (plan[i].size > UINT64_MAX - declared) return Fail(kErrorInvalidData, "declared sizes overflow");
    declared += plan[i].size;
    saw_links = saw_links || plan[i].kind == PlannedEntry::Kind::kSymlink;
  }
  return CheckPlan(plan);
}

// The declared unpacked size against the free space of the folder's disk.
Result CheckFreeSpace(int root_fd, const fs::path& root, uint64_t declared) {
  struct statvfs vfs {};
  if (::fstatvfs(root_fd, &vfs) != 0) return ErrnoFail(errno, "cannot read the free space of", root.string());
  const unsigned __int128 free_bytes = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
  if (declared > free_bytes) {
    return Fail(kErrorDiskFull, fmt::format("no space left on the disk of {}: the archive unpacks to {} bytes, "
                                            "{} bytes are free",
                                            root.string(), declared, static_cast<uint64_t>(free_bytes)));
  }
  return {};
}

// The folder entries, with their modes, before any file.
Result CreateFolders(int root_fd, const std::vector<PlannedEntry>& plan) {
  for (const PlannedEntry& entry : plan) {
    if (entry.kind != PlannedEntry::Kind::kDirectory) continue;
    int err = 0;
    FdGuard made(OpenFolders(root_fd, entry.elements, entry.elements.size(), entry.mode, &err));
    if (made.fd < 0) return ErrnoFail(err, "cannot create the folder", entry.name);
  }
  return {};
}

// The library decodes every entry into `callback`. Failed with the first cause: ours (a write, a
// check), a read of the archive, then the library's own result.
QV_CALLS_LIBRARY_OBJECTS Result ExtractEntries(sz::IInArchive* archive, const FileInStream& stream,
                                               const fs::path& archive_path, ExtractCallback& callback) {
  const sz::HRESULT extracted = archive->Extract(nullptr, 0xFFFFFFFFu, 0, &callback);
  if (callback.status().failed()) return callback.status();
  if (stream.read_errno() != 0) return ErrnoFail(stream.read_errno(), "cannot read archive", archive_path.string());
  if (extracted != sz::kOk) return HresultFail(extracted, "extraction failed: " + archive_path.string());
  return {};
}

// Every planned entry came out: the library may end without asking for some of them.
Result VerifyExtracted(const std::vector<PlannedEntry>& plan, const ExtractCallback& callback) {
  for (size_t i = 0; i < plan.size(); ++i) {
    if (plan[i].kind != PlannedEntry::Kind::kSkip && !callback.Done(i)) {
      return Fail(kErrorInvalidData, fmt::format("entry was not extracted: {}", plan[i].name));
    }
  }
  return {};
}

// Plan, create the folders, extract, verify, then make the links.
QV_CALLS_LIBRARY_OBJECTS Result ExtractInto(const ArchiveFile& archive_file, const fs::path& root, bool& saw_links) {
  std::string why;
  const std::optional<Codec> codec = LoadCodec(&why);
  if (!codec) return Fail(kErrorModNotFound, "Failed to load 7-zip library: " + why);

  // The archive is read through the descriptor its holder opened, and that one only.
  const fs::path& archive_path = archive_file.path();
  FileInStream stream(archive_file.fd());
  OpenCallback open_callback;
  void* object = nullptr;
  if (codec->create(&sz::kClsid7z, &sz::kIidInArchive, &object) != sz::kOk || !object) {
    return Fail(kErrorModNotFound, "Failed to load 7-zip library: no 7z handler");
  }
  InArchivePtr archive(static_cast<sz::IInArchive*>(object));
  const uint64_t start_at_zero = 0;
  const sz::HRESULT opened = archive->Open(&stream, &start_at_zero, &open_callback);
  if (stream.read_errno() != 0) return ErrnoFail(stream.read_errno(), "cannot read archive", archive_path.string());
  if (opened != sz::kOk) return HresultFail(opened, "not a 7z archive: " + archive_path.string());

  std::vector<PlannedEntry> plan;
  uint64_t declared = 0;
  if (Result planned = PlanEntries(archive.get(), *codec, plan, declared, saw_links); planned.failed()) return planned;
  FdGuard root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root_fd.fd < 0) return ErrnoFail(errno, "cannot open", root.string());
  if (Result space = CheckFreeSpace(root_fd.fd, root, declared); space.failed()) return space;
  if (Result folders = CreateFolders(root_fd.fd, plan); folders.failed()) return folders;
  ExtractCallback callback(root_fd.fd, plan);
  if (Result extracted = ExtractEntries(archive.get(), stream, archive_path, callback); extracted.failed()) {
    return extracted;
  }
  if (Result verified = VerifyExtracted(plan, callback); verified.failed()) return verified;
  return CreateLinks(root_fd.fd, plan, callback);
}

}  // namespace

Result LoadLibraryFile(std::wstring_view library_path) {
  std::error_code ec;
  const fs::path host = HostPath(library_path);
  if (library_path.empty() || !fs::is_regular_file(host, ec)) {
    return Fail(kErrorModNotFound, fmt::format("Failed to load 7-zip library: {}", host.string()));
  }
  std::string why;
  if (!LoadCodec(&why)) return Fail(kErrorModNotFound, "Failed to load 7-zip library: " + why);
  return {};
}

Result ArchiveFile::Open(const fs::path& host_path, ArchiveFile& out) {
  out = ArchiveFile();
  const fs::path folder = host_path.has_parent_path() ? host_path.parent_path() : fs::path(".");
  SafeDirOptions options;
  SafePlace dir = OpenSafeDir(folder, options);
  if (!dir.ok()) {
    const uint32_t code = dir.error == ENOENT ? kErrorPathNotFound : Win32FromErrno(dir.error != 0 ? dir.error : EACCES);
    return Fail(code, "cannot open archive " + host_path.string() + ": " + dir.cause);
  }
  return OpenAt(dir.fd.get(), host_path.filename().string(), folder, out);
}

Result ArchiveFile::OpenAt(int dir_fd, const std::string& name, const fs::path& shown, ArchiveFile& out) {
  out = ArchiveFile();
  const fs::path host_path = shown / name;
  // Only a plain file of ours that nobody else may write: a link, a FIFO or device (never waited
  // for: the open does not block), another user's file, one others may write or with a second
  // name is refused.
  SafeFileOptions options;
  options.access = O_RDONLY;
  options.owner_only = true;
  SafePlace file = OpenSafeFileAt(dir_fd, name, shown, options);
  if (!file.ok()) {
    // Nothing can stand at a name the file system cannot hold.
    const uint32_t code = file.error == ENOENT || file.error == ENAMETOOLONG ? kErrorFileNotFound : kErrorAccessDenied;
    return Fail(code, "cannot open archive " + file.cause);
  }
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return ErrnoFail(errno, "cannot read archive", host_path.string());
  const int flags = ::fcntl(file.fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return ErrnoFail(errno, "cannot read archive", host_path.string());
  }
  out.fd_ = std::move(file.fd);
  out.path_ = host_path;
  out.size_ = static_cast<uint64_t>(st.st_size);
  out.device_ = st.st_dev;
  out.inode_ = st.st_ino;
  return {};
}

bool ArchiveFile::StillAt(int dir_fd, const std::string& name) const {
  if (!fd_.valid()) return false;
  struct stat now {};
  struct stat named {};
  if (::fstat(fd_.get(), &now) != 0 || ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return now.st_dev == device_ && now.st_ino == inode_ && named.st_dev == device_ && named.st_ino == inode_ &&
         now.st_nlink == 1 && static_cast<uint64_t>(now.st_size) == size_ && S_ISREG(named.st_mode);
}

Result ArchiveFile::ReadAll(uint64_t limit, const std::function<void(std::string_view block)>& sink) const {
  if (!fd_.valid()) return Fail(kErrorInvalidHandle, "no archive is open");
  constexpr size_t kBlock = 64 * 1024;
  std::string block(kBlock, '\0');
  uint64_t total = 0;
  for (;;) {
    const IoResult read = ReadExactlyAt(fd_.get(), block.data(), kBlock, static_cast<off_t>(total));
    if (read.error != 0) return ErrnoFail(read.error, "cannot read archive", path_.string());
    total += read.bytes;
    if (total > limit) {
      return Fail(kErrorFileTooLarge, fmt::format("archive {} holds more than {} bytes", path_.string(), limit));
    }
    if (read.bytes > 0) sink(std::string_view(block.data(), read.bytes));
    if (read.bytes < kBlock) return {};
  }
}

Result Extract(const fs::path& archive, const fs::path& folder) {
  ArchiveFile file;
  if (Result opened = ArchiveFile::Open(archive, file); opened.failed()) return opened;
  return Extract(file, folder);
}

Result Extract(const ArchiveFile& archive, const fs::path& folder) {
  if (!archive.is_open()) return Fail(kErrorInvalidHandle, "no archive is open");
  // The folder and what is missing above it are made by the safe walk, 0755 whatever the umask;
  // a link on its way, or a folder there that another user owns or may write, is refused.
  SafeDirOptions options;
  options.create = true;
  options.mode = 0755;
  options.parent_mode = 0755;
  options.owner_only = true;
  const SafePlace made = OpenSafeDir(folder, options);
  if (!made.ok()) {
    const uint32_t code = made.error == EACCES || made.error == 0 ? kErrorAccessDenied : Win32FromErrno(made.error);
    return Fail(code, "cannot create " + made.cause);
  }
  std::error_code ec;
  // The folder's own path must hold no links, so that the link checks of every entry hold.
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return Fail(Win32FromErrno(ec.value()), ec.message());
  if (!fs::is_directory(root, ec)) return Fail(kErrorPathNotFound, "not a folder: " + root.string());
  bool saw_links = false;
  Result result = ExtractInto(archive, root, saw_links);
  // Also after a failure: no link that leads out of the folder is left behind.
  if (saw_links) {
    Result links = CheckLinks(root);
    if (!result.failed()) result = links;  // the extraction's own failure stays the cause
  }
  return result;
}

Result ExtractArchive(std::wstring_view archive, std::wstring_view folder) {
  return Extract(HostPath(archive), HostPath(folder));
}

Result ExtractArchive(const ArchiveFile& archive, std::wstring_view folder) {
  return Extract(archive, HostPath(folder));
}

}  // namespace platform::archive
