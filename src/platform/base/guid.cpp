/*
 * Fills 16 bytes from getrandom, stamps the version and variant bits into them, and formats any 16
 * bytes as GUID text whose first three fields are read little-endian.
 */
#include "platform/base/guid.h"

#include <sys/random.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/base/fd_io.h"

namespace platform {

std::optional<GuidBytes> NewGuid() {
  GuidBytes bytes{};
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop asks again for the rest; any failure
  // other than an interrupt gives no GUID.
  while (got < bytes.size()) {
    const ssize_t n =
        RetryOnEintr([&] { return ::getrandom(bytes.data() + got, bytes.size() - got, 0); });
    if (n < 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  bytes[7] = static_cast<uint8_t>((bytes[7] & 0x0F) | 0x40);  // version 4 (data3's high byte)
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return bytes;
}

std::string FormatGuid(const uint8_t b[16]) {
  const uint32_t data1 = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  const uint16_t data2 = static_cast<uint16_t>(b[4] | (b[5] << 8));
  const uint16_t data3 = static_cast<uint16_t>(b[6] | (b[7] << 8));
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", data1,
                     data2, data3, b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace platform
