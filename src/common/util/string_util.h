// Text and path helpers of the installer: path parents, text replacement and the command lines
// handed to the product's own programs ("--key "value" " pairs).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace util {

// The parent of a Windows path. "\" and "/" both separate. The root name (drive letter with its
// colon, or a UNC / device prefix) and the root separators are kept; of the rest the last element
// and every separator before it are dropped. A path with no relative part comes back whole; a
// single relative element gives the empty text.
//   C:\a\b.txt -> C:\a     C:\a.txt -> C:\     a.txt -> ""     C:\a\b\ -> C:\a\b
std::wstring PathParent(std::wstring_view path);

// A copy of `text` with every occurrence of `from` replaced by `to`, searched left to right and
// continuing after each inserted replacement. An empty `from` changes nothing.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
std::wstring ReplaceAllW(std::wstring_view text, std::wstring_view from, std::wstring_view to);

// A program path as the first element of a command line (registry commands, uninstall strings):
// in double quotes, so that a blank ("C:\Program Files\...") stays inside it. The first element
// takes no escapes, and a Windows path cannot hold a double quote.
std::wstring QuoteProgramPath(std::wstring_view path);

// One command-line value: backslashes doubled, then double quotes escaped with a backslash, the
// result in double quotes and followed by a blank. An empty value gives "" and a blank. The
// narrow form takes UTF-8.
std::wstring QuoteArgument(std::string_view value);
std::wstring QuoteArgumentW(std::wstring_view value);

// For each entry in ascending key order: "--" key, a blank, then the quoted value. An empty map
// gives the empty text. The narrow form takes UTF-8 keys and values.
std::wstring BuildCommandLine(const std::map<std::string, std::string>& args);
std::wstring BuildCommandLineW(const std::map<std::wstring, std::wstring>& args);

}  // namespace util
