// The one reader of the numbers given on the helper programs' command lines (--port, --threads,
// --timeout-ms, registry values, ...). A value is a number only when the whole text reads as one
// integer of the option's range: "8x", "", " 80", "+80", "1e3", "70000" for a port, and "-1" for a
// count are refused, never cut short, wrapped or taken as 0. Header only; any thread.
//
//   const auto port = tool_args::NumberOrExit<int>("quorvas-collector", "--port", text, 0, 65535, kUsage);
#pragma once

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace tool_args {

// The integer that `text` holds entirely, when it lies in [lo, hi]. Decimal; with `allow_hex`, a
// text starting "0x" or "0X" is hexadecimal. A minus sign is read only for signed types.
template <typename T>
std::optional<T> ParseNumber(std::string_view text, T lo, T hi, bool allow_hex = false) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  int base = 10;
  if (allow_hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
    if (text.front() == '-' || text.front() == '+') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  T value{};
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value, base);
  if (ec != std::errc() || stop != end || value < lo || value > hi) return std::nullopt;
  return value;
}

// The value of `option` for a tool: the number `text` holds, or else "<program>: bad value for
// <option>: "<text>" (a whole number from <lo> to <hi>)" and the usage on standard error, and
// the program ends with exit code 2.
template <typename T>
T NumberOrExit(std::string_view program, std::string_view option, std::string_view text, T lo, T hi,
               std::string_view usage, bool allow_hex = false) {
  if (auto value = ParseNumber<T>(text, lo, hi, allow_hex)) return *value;
  const std::string message = std::string(program) + ": bad value for " + std::string(option) + ": \"" +
                              std::string(text) + "\" (a whole number from " + std::to_string(lo) + " to " +
                              std::to_string(hi) + ")\n";
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fwrite(usage.data(), 1, usage.size(), stderr);
  std::fflush(stderr);
  std::exit(2);
}

}  // namespace tool_args
