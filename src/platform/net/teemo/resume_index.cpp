#include "platform/net/teemo/resume_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/base/bounded_json.h"
#include "platform/base/fd_io.h"
#include "platform/files/safe_path.h"
#include "platform/base/text.h"

namespace teemo {
namespace {

constexpr int kIndexVersion = 1;
constexpr std::size_t kMaxIndexBytes = 1 << 20;
constexpr std::size_t kMaxIndexDepth = 4;
constexpr long long kMaxInt64 = std::numeric_limits<int64_t>::max();

// Opens the folder of `path` for the path forms: the caller named it.
platform::UniqueFd OpenParent(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  return platform::UniqueFd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool ReadSmallFileAt(int dir_fd, const std::string& name, std::string& out) {
  platform::SafeFileOptions options;
  options.access = O_RDONLY;
  options.owner_only = true;
  platform::SafePlace file = platform::OpenSafeFileAt(dir_fd, name, ".", options);
  if (!file.ok()) {
    // Not a plain file of ours (a link, a FIFO, another user's): gone, so nothing reads it later.
    if (file.error == EACCES) platform::RemoveEntryAt(dir_fd, name);
    return false;
  }
  // A file of more than kMaxIndexBytes is refused (EFBIG), one of exactly that many is read.
  return platform::ReadAll(file.fd.get(), out, kMaxIndexBytes).error == 0;
}

// A validator as the index keeps it: as text when it is UTF-8, else as "<name>_hex".
std::string TextField(const char* name, const std::string& value) {
  if (platform::IsValidUtf8(value)) return fmt::format(R"("{}":{})", name, nlohmann::json(value).dump());
  std::string hex;
  hex.reserve(value.size() * 2);
  for (const unsigned char c : value) hex += fmt::format("{:02x}", c);
  return fmt::format(R"("{}_hex":"{}")", name, hex);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

const nlohmann::json* Member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool StringMember(const nlohmann::json& object, const char* name, std::string& out) {
  const nlohmann::json* v = Member(object, name);
  if (!v || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// A validator: its text, or its bytes from "<name>_hex" (never both).
bool ValidatorMember(const nlohmann::json& object, const char* name, std::string& out) {
  const std::string hex_name = std::string(name) + "_hex";
  const nlohmann::json* hex = Member(object, hex_name.c_str());
  if (!hex) return StringMember(object, name, out);
  if (Member(object, name) || !hex->is_string()) return false;
  const std::string& text = hex->get_ref<const std::string&>();
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
  }
  return true;
}

}  // namespace

std::optional<std::vector<SliceProgress>> LoadResumeIndex(const std::filesystem::path& path,
                                                          const IndexIdentity& identity) {
  const platform::UniqueFd dir = OpenParent(path);
  if (!dir.valid()) return std::nullopt;
  return LoadResumeIndexAt(dir.get(), path.filename().string(), identity);
}

int SaveResumeIndex(const std::filesystem::path& path, const IndexIdentity& identity,
                    const std::vector<SliceProgress>& slices) {
  const platform::UniqueFd dir = OpenParent(path);
  if (!dir.valid()) return errno;
  return SaveResumeIndexAt(dir.get(), path.filename().string(), identity, slices);
}

std::optional<std::vector<SliceProgress>> LoadResumeIndexAt(int dir_fd, const std::string& name,
                                                            const IndexIdentity& identity) {
  std::string text;
  if (!ReadSmallFileAt(dir_fd, name, text)) return std::nullopt;
  auto doc = platform::ParseBoundedJson(text, kMaxIndexDepth, kMaxIndexBytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  const nlohmann::json& j = *doc;

  const nlohmann::json* version = Member(j, "version");
  const nlohmann::json* total = Member(j, "total");
  if (!version || !total) return std::nullopt;
  auto v = platform::BoundedInteger(*version, kIndexVersion, kIndexVersion);
  auto t = platform::BoundedInteger(*total, 0, kMaxInt64);
  if (!v || !t || *t != identity.total) return std::nullopt;
  std::string url, etag, last_modified;
  if (!ValidatorMember(j, "url", url) || !ValidatorMember(j, "etag", etag) ||
      !ValidatorMember(j, "last_modified", last_modified)) {
    return std::nullopt;
  }
  if (url != identity.url || etag != identity.etag || last_modified != identity.last_modified) {
    return std::nullopt;
  }

  const nlohmann::json* list = Member(j, "slices");
  if (!list || !list->is_array() || list->empty() || list->size() > kMaxIndexSlices) {
    return std::nullopt;
  }
  std::vector<SliceProgress> slices;
  slices.reserve(list->size());
  int64_t expect = 0;
  for (const nlohmann::json& item : *list) {
    if (!item.is_array() || item.size() != 3) return std::nullopt;
    auto begin = platform::BoundedInteger(item[0], 0, identity.total);
    auto end = platform::BoundedInteger(item[1], 0, identity.total);
    if (!begin || !end || *begin != expect || *end <= *begin) return std::nullopt;
    auto done = platform::BoundedInteger(item[2], 0, *end - *begin);
    if (!done) return std::nullopt;
    slices.push_back({*begin, *end, *done});
    expect = *end;
  }
  if (expect != identity.total) return std::nullopt;
  return slices;
}

int SaveResumeIndexAt(int dir_fd, const std::string& name, const IndexIdentity& identity,
                      const std::vector<SliceProgress>& slices) {
  // The text is written out directly (keys in the order a JSON object dump gives them): a tree of
  // JSON values allocates while it is destroyed, which ends the process when memory runs out.
  std::string text = fmt::format(R"({{{},{},"slices":[)", TextField("etag", identity.etag),
                                 TextField("last_modified", identity.last_modified));
  for (size_t i = 0; i < slices.size(); ++i) {
    text += fmt::format("{}[{},{},{}]", i == 0 ? "" : ",", slices[i].begin, slices[i].end, slices[i].done);
  }
  text += fmt::format(R"(],"total":{},{},"version":{}}})", identity.total, TextField("url", identity.url),
                      kIndexVersion);

  // The temporary file is made afresh: whatever stands at its name (a link, a FIFO, a file left
  // by a killed save) goes first, and the new one is made without following anything.
  const std::string tmp = name + ".tmp";
  if (int error = platform::RemoveEntryAt(dir_fd, tmp); error != 0) return error;
  platform::SafeFileOptions options;
  options.access = O_WRONLY;
  options.create = true;
  options.mode = 0600;
  platform::SafePlace file = platform::OpenSafeFileAt(dir_fd, tmp, ".", options);
  if (!file.ok()) return file.error != 0 ? file.error : EACCES;
  if (!file.created) {
    // Made by someone else between the removal and the creation: not ours to write.
    return EEXIST;
  }
  const platform::IoResult written = platform::WriteAll(file.fd.get(), text.data(), text.size());
  int error = 0;
  if (written.bytes != text.size()) error = written.error != 0 ? written.error : ENOSPC;
  if (close(file.fd.release()) != 0 && error == 0) error = errno;
  if (error == 0 && renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) error = errno;
  if (error != 0) unlinkat(dir_fd, tmp.c_str(), 0);
  return error;
}

}  // namespace teemo
