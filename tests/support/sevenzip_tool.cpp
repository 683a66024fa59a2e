/*
 * Runs the 7zz archiver and rewrites the plain header of a 7z archive in place. PatchPlainHeader
 * reads the whole file, finds the header through the start header, lets a patch change bytes there
 * without changing their count, then rewrites both CRCs and the file.
 */
#include "support/sevenzip_tool.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/process/process.h"
#include "platform/files/root.h"

namespace fs = std::filesystem;

namespace quorvas_test {

namespace {

uint32_t Le32(const std::string& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
uint64_t Le64(const std::string& b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}
void PutLe32(std::string& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
uint32_t Crc(const std::string& b, size_t at, size_t size) {
  return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(b.data() + at), static_cast<uInt>(size)));
}

// The plain header of a 7z archive made with "-mhc=off", changed in place by `patch` (which
// returns false when it found nothing to change); both header CRCs are mended.
template <typename Patch>
bool PatchPlainHeader(const fs::path& archive, Patch patch) {
  std::string b;
  {
    std::ifstream in(archive, std::ios::binary);
    b.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The start header: signature (6), version (2), its CRC (4), next header offset, size, CRC.
  if (b.size() < 32) return false;
  // Start header layout: CRC at 8, then next-header offset at 12, size at 20 and CRC at 28; the
  // offset counts from the end of the 32-byte start header.
  const uint64_t header_at = 32 + Le64(b, 12);
  const uint64_t header_size = Le64(b, 20);
  // Written as a subtraction so a huge size cannot wrap the bounds check.
  if (header_at > b.size() || header_size > b.size() - header_at) return false;
  if (!patch(b, static_cast<size_t>(header_at), static_cast<size_t>(header_size))) return false;
  // The header CRC goes first because the start-header CRC over bytes 12..31 covers it.
  PutLe32(b, 28, Crc(b, header_at, header_size));
  PutLe32(b, 8, Crc(b, 12, 20));
  std::ofstream out(archive, std::ios::binary | std::ios::trunc);
  out.write(b.data(), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(out.flush());
}

std::string Utf16Le(std::u16string_view text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    // Low byte then high byte, e.g. u'A' (0x0041) becomes 0x41, 0x00.
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

}  // namespace

bool Have7zz() {
  uint32_t error = 0;
  // An empty resolved path means 7zz is not on the search path.
  return !platform::ResolveProgram(L"7zz", &error).empty();
}

uint32_t Run7zz(const fs::path& directory, const std::vector<std::wstring>& arguments) {
  platform::StartOptions options;
  options.program = L"7zz";
  options.arguments = arguments;
  options.directory = platform::WinPath(directory);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  options.output_fd = null_fd;
  uint32_t error = 0;
  auto child = platform::Process::Start(options, &error);
  // Closed here once Start returns, whether or not it succeeded.
  if (null_fd >= 0) ::close(null_fd);
  if (!child) return error;
  // Waits without limit; the exit code is only read after the child ends.
  child->Wait(platform::kInfinite);
  return child->ExitCode();
}

bool KeepOnlyWindowsAttributes(const fs::path& archive) {
  return PatchPlainHeader(archive, [](std::string& b, size_t header_at, size_t header_size) {
    int patched = 0;
    for (size_t i = header_at; i + 4 <= header_at + header_size; ++i) {
      const uint32_t v = Le32(b, i);
      // FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_UNIX_EXTENSION with a regular file's mode above.
      if ((v & 0xFFFF) == 0x8020 && ((v >> 16) & 0170000) == 0100000) {
        // E.g. 0x81A48020: low half 0x8020, high half 0100644 is a regular file, so the value
        // becomes 0x20.
        PutLe32(b, i, 0x20);
        ++patched;
        // Skips the rest of the four rewritten bytes so no match overlaps them.
        i += 3;
      }
    }
    return patched > 0;
  });
}

bool ReplaceInNames(const fs::path& archive, std::u16string_view from, std::u16string_view to) {
  // Equal lengths keep the header size, and so every offset in the archive, unchanged.
  if (from.empty() || from.size() != to.size()) return false;
  const std::string old_bytes = Utf16Le(from);
  const std::string new_bytes = Utf16Le(to);
  return PatchPlainHeader(archive, [&](std::string& b, size_t header_at, size_t header_size) {
    int patched = 0;
    const size_t end = header_at + header_size;
    for (size_t at = b.find(old_bytes, header_at); at != std::string::npos && at + old_bytes.size() <= end;
         at = b.find(old_bytes, at + old_bytes.size())) {
      b.replace(at, new_bytes.size(), new_bytes);
      ++patched;
    }
    return patched > 0;
  });
}

}  // namespace quorvas_test
