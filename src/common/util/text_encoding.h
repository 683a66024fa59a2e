// Text encodings of the program and hexadecimal text.
//
// Wide text is the program's std::wstring; narrow UTF-8 is used for JSON, logs, reports and the
// network; the ANSI code page of the machine (setting "/ansi_code_page" of the platform root,
// 936 by default) for the few narrow Windows-style names and command lines.
// None of these functions throws or logs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sys_info {

// UTF-8 to wide text; bad sequences become U+FFFD. Empty in, empty out.
std::wstring Utf8ToWide(std::string_view text);
// Wide text to UTF-8; values that are no character (lone surrogates, beyond U+10FFFF) become U+FFFD.
std::string WideToUtf8(std::wstring_view text);
// Wide text to the ANSI code page; a character the code page lacks becomes "?".
std::string WideToAnsi(std::wstring_view text);
// Text in the ANSI code page to wide text; a byte sequence the code page does not define becomes "?".
std::wstring AnsiToWide(std::string_view text);
// The machine's ANSI code page number (936 unless the platform settings name another).
unsigned AnsiCodePage();

// Two upper-case hexadecimal characters per byte, high nibble first, no separators.
std::string ToHex(const void* data, size_t length);

}  // namespace sys_info
