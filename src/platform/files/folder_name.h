// Which folder names the emulated system can hold: the one check for a folder a user or a caller
// chooses (the window's folder picker, the folder options of the command line). Windows refuses
// in a name the characters " < > | ? * :, the control characters U+0001..U+001F, a name that ends
// with a dot or a space, the device names CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9 and COM/LPT
// with a superscript ¹ ² ³ (also with an extension, "nul.txt"), and a name longer than 255
// characters (UTF-16 code units), or than the 255 bytes of UTF-8 a name on the host disk takes; a
// folder named so could not be made there, and a quoted command that holds it would split at its
// quote. Pure text check, any thread.
//
//   if (std::string why = platform::FolderPathProblem(L"C:\\Games\\a\"b"); !why.empty()) ...
//   // why == "the name \"a\"b\" holds '\"', which Windows does not allow in a name"
#pragma once

#include <string>
#include <string_view>

namespace platform {

// "" when every element of the Windows path text `path` ("X:\a\b", "\" or "/" between elements)
// is a name Windows takes; else why not, one line with the element written as LogSafeText writes
// it. A text that is not a full path on a drive ("X:\...") is refused too.
std::string FolderPathProblem(std::wstring_view path);

}  // namespace platform
