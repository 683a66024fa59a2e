// GUIDs as CoCreateGuid makes them: 16 random bytes of version 4 (RFC 4122 variant) from the
// kernel's random source, and their text form "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (upper-case;
// the first three fields are little-endian numbers, the last eight bytes in order). Safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

using GuidBytes = std::array<uint8_t, 16>;

// A new random GUID; none when the random source fails.
std::optional<GuidBytes> NewGuid();
// The 36-character text of a GUID.
std::string FormatGuid(const uint8_t bytes[16]);

}  // namespace platform
