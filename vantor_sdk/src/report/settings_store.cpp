#include "report/settings_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "platform/base/fd_io.h"
#include "platform/process/process.h"
#include "platform/files/root.h"
#include "platform/files/safe_path.h"
#include "platform/base/text.h"
#include "report/utils/vantorutils.h"
#include "report/vantor_config.h"

namespace ini_file {
namespace {

std::wstring Trim(const std::wstring& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == L' ' || text[begin] == L'\t')) ++begin;
  while (end > begin && (text[end - 1] == L' ' || text[end - 1] == L'\t' || text[end - 1] == L'\r'))
    --end;
  return text.substr(begin, end - begin);
}

bool SameName(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

std::vector<std::wstring> ReadLines(const std::wstring& file) {
  std::vector<std::wstring> lines;
  std::ifstream in(platform::HostPath(file), std::ios::binary);
  if (!in) return lines;
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string bytes = buffer.str();
  std::wstring text;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string units;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    text = platform::FromUtf16(units);
  } else {
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
    text = platform::FromUtf8(bytes);
  }
  std::wstring line;
  for (wchar_t c : text) {
    if (c == L'\n') {
      lines.push_back(Trim(line));
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) lines.push_back(Trim(line));
  return lines;
}

// A section line: "[" name "]". The name runs to the last "]" of the line, so a name that holds
// "]" itself (a program saved as "QuorvasInstaller[1]") reads back as it was written.
bool IsSection(const std::wstring& line, std::wstring* name) {
  if (line.size() < 2 || line.front() != L'[') return false;
  const size_t close = line.rfind(L']');
  if (close == std::wstring::npos || close == 0) return false;
  *name = Trim(line.substr(1, close - 1));
  return true;
}

// The name a section is looked up and written under: blanks at its ends do not count (a file's
// "[ name ]" is the section "name", as the name "name " is), and a line break or another control
// character, which would end or split the section's line, is written as "?".
std::wstring SectionName(const std::wstring& section) {
  std::wstring name = Trim(section);
  for (wchar_t& c : name) {
    if (c < 0x20 || c == 0x7f) c = L'?';
  }
  return name;
}

// Of the folder's entries, at most this many are looked at by one sweep, and at most this many
// temporaries removed.
constexpr size_t kMaxSweptEntries = 4096;
constexpr size_t kMaxSweptTemporaries = 64;

// The process id of the writer that made `name`, when it is a temporary of ReplaceFile for the file
// named `file`: "<file>.<pid>-<count>-<16 hex digits>.tmp"; 0 when it is not.
pid_t TemporaryWriter(std::string_view name, const std::string& file) {
  const std::string_view suffix = ".tmp";
  if (name.size() <= file.size() + 1 + suffix.size() || name.compare(0, file.size(), file) != 0 ||
      name[file.size()] != '.' || name.substr(name.size() - suffix.size()) != suffix) {
    return 0;
  }
  std::string_view middle = name.substr(file.size() + 1, name.size() - file.size() - 1 - suffix.size());
  const auto digits = [&middle](size_t most, bool hex) {
    size_t n = 0;
    while (n < middle.size() && n < most &&
           ((middle[n] >= '0' && middle[n] <= '9') || (hex && middle[n] >= 'a' && middle[n] <= 'f'))) {
      ++n;
    }
    const std::string_view taken = middle.substr(0, n);
    middle.remove_prefix(n);
    return taken;
  };
  const std::string_view pid = digits(10, false);
  if (pid.empty() || middle.empty() || middle.front() != '-') return 0;
  middle.remove_prefix(1);
  if (digits(20, false).empty() || middle.empty() || middle.front() != '-') return 0;
  middle.remove_prefix(1);
  if (digits(16, true).size() != 16 || !middle.empty()) return 0;
  uint64_t value = 0;
  for (const char c : pid) value = value * 10 + static_cast<uint64_t>(c - '0');
  return value > 0 && value <= INT32_MAX ? static_cast<pid_t>(value) : 0;
}

// Removes the temporaries that writers of `host` which have ended left beside it (a writer killed
// between its write and its rename): never one of this process or of a process still running.
// Through the safe form; a bounded look at the folder.
void SweepEndedWriters(const std::filesystem::path& host) {
  const platform::SafePlace folder = platform::OpenSafeDir(host.parent_path());
  if (!folder.ok()) return;
  const int listing = ::dup(folder.fd.get());
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return;
  }
  const std::string file = host.filename().string();
  const pid_t self = ::getpid();
  std::vector<std::string> ended;
  size_t looked = 0;
  while (looked++ < kMaxSweptEntries && ended.size() < kMaxSweptTemporaries) {
    const struct dirent* entry = ::readdir(dir);
    if (!entry) break;
    const pid_t writer = TemporaryWriter(entry->d_name, file);
    if (writer == 0 || writer == self) continue;
    if (platform::Process::Open(static_cast<uint32_t>(writer)) != nullptr) continue;  // still writing
    ended.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : ended) platform::RemoveEntryAt(folder.fd.get(), name);
}

// Writes `bytes` to a temporary file of this writer's own next to `host` and renames it over
// `host`, so that a reader never sees half a file, or an empty one, even while other processes
// write the same file: each writer makes its own temporary name (process id, a count and random
// bits) with O_EXCL, never through a link, and removes it again when the write fails. What writers
// that ended before their rename left is swept first.
bool ReplaceFile(const std::filesystem::path& host, const std::string& bytes) {
  SweepEndedWriters(host);
  static std::atomic<uint64_t> count{0};
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    uint64_t random = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof(random)) != 1) random = 0;
    temp = host;
    temp += fmt::format(".{}-{}-{:016x}.tmp", ::getpid(), count.fetch_add(1), random);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = platform::WriteAll(fd, bytes.data(), bytes.size()).bytes == bytes.size();
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), host.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

bool IsKey(const std::wstring& line, std::wstring* key, std::wstring* value) {
  const size_t eq = line.find(L'=');
  if (eq == std::wstring::npos || line.empty() || line[0] == L';') return false;
  *key = Trim(line.substr(0, eq));
  *value = Trim(line.substr(eq + 1));
  return true;
}

}  // namespace

std::wstring ReadString(const std::wstring& file, const std::wstring& section,
                        const std::wstring& key, const std::wstring& default_value,
                        size_t buffer_chars) {
  std::wstring result = default_value;
  if (!file.empty()) {
    const std::wstring wanted = SectionName(section);
    bool in_section = false;
    for (const std::wstring& line : ReadLines(file)) {
      std::wstring name, k, v;
      if (IsSection(line, &name)) {
        in_section = SameName(name, wanted);
      } else if (in_section && IsKey(line, &k, &v) && SameName(k, key)) {
        if (v.size() >= 2 && ((v.front() == L'"' && v.back() == L'"') ||
                              (v.front() == L'\'' && v.back() == L'\''))) {
          v = v.substr(1, v.size() - 2);
        }
        result = v;
        break;
      }
    }
  }
  // The buffer holds the text and its terminator, counted in UTF-16 units.
  if (buffer_chars == 0) return std::wstring();
  std::u16string units = platform::ToUtf16(result);
  if (units.size() > buffer_chars - 1) {
    units.resize(buffer_chars - 1);
    if (!units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
    result = platform::FromUtf16(units);
  }
  return result;
}

bool WriteString(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                 const std::wstring& value) {
  if (file.empty()) return false;
  const std::wstring wanted = SectionName(section);
  std::vector<std::wstring> lines = ReadLines(file);
  const std::wstring entry = key + L"=" + value;
  bool in_section = false;
  bool done = false;
  size_t section_end = std::wstring::npos;
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    std::wstring name, k, v;
    if (IsSection(lines[i], &name)) {
      if (in_section) break;
      in_section = SameName(name, wanted);
      if (in_section) section_end = i + 1;
    } else if (in_section) {
      if (IsKey(lines[i], &k, &v) && SameName(k, key)) {
        lines[i] = entry;
        done = true;
      } else if (!lines[i].empty()) {
        section_end = i + 1;
      }
    }
  }
  if (!done) {
    if (section_end == std::wstring::npos) {
      lines.push_back(L"[" + wanted + L"]");
      lines.push_back(entry);
    } else {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(section_end), entry);
    }
  }
  std::wstring text;
  for (const std::wstring& line : lines) text += line + L"\r\n";
  const std::string bytes = platform::ToUtf8(text);
  return ReplaceFile(platform::HostPath(file), bytes);
}

}  // namespace ini_file

IniStore& IniStore::Instance() {
  static IniStore* store = new IniStore();
  return *store;
}

std::wstring IniStore::Get(const std::wstring& file, const std::wstring& section,
                           const std::wstring& key, const std::wstring& default_value) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto f = cache_.find(file);
  if (f != cache_.end()) {
    auto s = f->second.find(section);
    if (s != f->second.end()) {
      auto k = s->second.find(key);
      if (k != s->second.end()) return k->second;
    }
  }
  std::wstring value = ini_file::ReadString(file, section, key, default_value, 259);
  cache_[file][section][key] = value;
  return value;
}

void IniStore::Set(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                   const std::wstring& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  cache_[file][section][key] = value;
}

void IniStore::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [file, sections] : cache_) {
    if (file.empty()) continue;
    for (const auto& [section, keys] : sections) {
      for (const auto& [key, value] : keys) ini_file::WriteString(file, section, key, value);
    }
  }
}

void IniStore::ClearForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  cache_.clear();
}

namespace utils {
namespace {

std::wstring BuildIniPath(const wchar_t* folder) {
  const std::string& app_key = StoredVantorConfig().app_key;
  const std::wstring key = Utf8ToWide(app_key);
  if (key.empty() || !IsSafeKey(app_key)) return std::wstring();
  std::wstring dir = GetAppDataDir();
  AppendBackslash(dir);
  dir += folder;
  std::wstring path = dir + key + L".ini";
  CreateParentDirectories(path);
  return path;
}

}  // namespace

const std::wstring& GetVantorConfigIniPath() {
  static const std::wstring path = BuildIniPath(L"Halcyte\\VantorConfig\\");
  return path;
}

const std::wstring& GetQxConfigIniPath() {
  static const std::wstring path = BuildIniPath(L"Halcyte\\QxConfig\\");
  return path;
}

std::wstring GetQxSeqTimestamp() {
  return IniStore::Instance().Get(GetQxConfigIniPath(), L"seq_time", L"timestamp", L"");
}

}  // namespace utils
