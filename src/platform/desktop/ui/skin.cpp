/*
 * Holds one process-wide in-memory ZIP of skin resources and serves reads from it, or from
 * absolute host paths, as byte vectors. SetResourceZip copies the archive into a shared buffer,
 * opens it with libzip over that buffer and drops cached images. Read looks entries up under the
 * same mutex, so an entry is never read while the archive is being swapped. Both read paths refuse
 * anything over kMaxSkinEntryBytes before allocating.
 */
#include "platform/desktop/ui/skin.h"

#include <zip.h>

#include <fstream>
#include <mutex>

#include "platform/desktop/ui/image.h"
#include "platform/desktop/ui/log.h"

namespace ui {
namespace {

struct ZipState {
  std::mutex mutex;
  std::vector<uint8_t> blob;  // the archive's bytes; the source reads from here
  // Null when nothing is loaded; non-null only while blob holds the bytes it was opened over.
  zip_t* archive = nullptr;
};

ZipState& State() {
  static ZipState* state = new ZipState();  // never destroyed: window threads may read late
  return *state;
}

std::optional<std::vector<uint8_t>> ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // Checked before any allocation; a failed tellg gives -1, which size < 0 also catches.
  if (size < 0 || size > static_cast<std::streamoff>(kMaxSkinEntryBytes)) {
    detail::Log("skin: file {} refused: size {} over {} bytes", path, static_cast<long long>(size),
                kMaxSkinEntryBytes);
    return std::nullopt;
  }
  in.seekg(0, std::ios::beg);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  // An empty file yields an empty vector without a read.
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size)) return std::nullopt;
  return bytes;
}

}  // namespace

bool Skin::SetResourceZip(std::span<const uint8_t> zip) {
  ZipState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The old archive and its cached images go first, so a failed or empty new archive leaves
  // nothing loaded.
  if (s.archive) {
    zip_discard(s.archive);
    s.archive = nullptr;
  }
  s.blob.clear();
  detail::ClearImageCache();
  if (zip.empty()) return true;
  s.blob.assign(zip.begin(), zip.end());
  zip_error_t error;
  zip_error_init(&error);
  // With flag 0 libzip does not free blob, so the buffer must outlive the archive, which is why it
  // sits in the shared state.
  zip_source_t* source = zip_source_buffer_create(s.blob.data(), s.blob.size(), 0, &error);
  if (source) {
    s.archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    // A source the failed open did not take is freed here.
    if (!s.archive) zip_source_free(source);
  }
  if (!s.archive) {
    detail::Log("skin: the resource archive ({} bytes) is not a readable ZIP: {}", s.blob.size(),
                zip_error_strerror(&error));
    s.blob.clear();
  }
  zip_error_fini(&error);
  return s.archive != nullptr;
}

bool Skin::Loaded() {
  ZipState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.archive != nullptr;
}

std::optional<std::vector<uint8_t>> Skin::Read(std::string_view ref) {
  if (ref.empty()) return std::nullopt;
  // Paths starting with '/' bypass the lock and the archive, and work whether or not a ZIP is
  // loaded.
  if (ref.front() == '/') return ReadHostFile(std::string(ref));
  ZipState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.archive) return std::nullopt;
  const std::string name(ref);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(s.archive, name.c_str(), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    return std::nullopt;
  }
  if (st.size > kMaxSkinEntryBytes) {
    detail::Log("skin: entry {} refused: size {} over {} bytes", name,
                static_cast<unsigned long long>(st.size), kMaxSkinEntryBytes);
    return std::nullopt;
  }
  zip_file_t* file = zip_fopen(s.archive, name.c_str(), 0);
  if (!file) return std::nullopt;
  std::vector<uint8_t> bytes(static_cast<size_t>(st.size));
  size_t got = 0;
  // zip_fread may return fewer bytes than asked; loop until whole, stopping on end or error (n <=
  // 0).
  while (got < bytes.size()) {
    const zip_int64_t n = zip_fread(file, bytes.data() + got, bytes.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  zip_fclose(file);
  if (got != bytes.size()) {
    detail::Log("skin: entry {} could not be read whole ({} of {} bytes)", name, got, bytes.size());
    return std::nullopt;
  }
  return bytes;
}

}  // namespace ui
