// Conversions between the project's wide text (std::wstring, UTF-32 on Linux), UTF-8 and UTF-16.
// Invalid input never throws: bad sequences become U+FFFD, except in FromUtf16Strict, which
// refuses them. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::string ToUtf8(std::wstring_view text);
std::wstring FromUtf8(std::string_view text);
// Strict UTF-8 check (no overlongs, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);
// The leading characters of `text` that fit in `max_bytes` bytes of valid UTF-8: the cut never
// falls inside a character, and a bad sequence becomes U+FFFD (counted as its 3 bytes). Reads no
// further than the bound needs, so it suits outside text of any size bound for a log or an event.
std::string Utf8Head(std::string_view text, size_t max_bytes);
// Text from outside as one line of a log or of stderr shows it: each control character (C0 with
// tab, CR and LF among them; DEL; C1, U+0080..U+009F) written as \xNN with two lower-case hex
// digits, each bad UTF-8 sequence as U+FFFD; the result is valid UTF-8 and holds no control
// character, so a value can neither start a line of its own nor drive a terminal. At most
// `max_bytes` bytes of that result, cut between characters (never inside an escape); a text that
// does not fit is followed by "…(N bytes)", N being its full length. Reads no further than the
// bound needs. Backslashes are kept as they are.
std::string LogSafeText(std::string_view text, size_t max_bytes);
std::u16string ToUtf16(std::wstring_view text);
std::wstring FromUtf16(std::u16string_view text);
// Every surrogate must be half of a pair (a high one, then a low one): otherwise nothing, for
// text whose meaning would change with a replaced character (a file name).
std::optional<std::wstring> FromUtf16Strict(std::u16string_view text);

}  // namespace platform
