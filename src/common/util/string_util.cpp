/*
 * Path, replacement and quoting helpers: RootNameLength gives the prefix that PathParent never
 * cuts, ReplaceAllImpl does every substitution, EscapeValue's included, and the command-line
 * builders put escaped, quoted values after "--key " prefixes.
 */
#include "common/util/string_util.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "common/util/text_encoding.h"

namespace util {
namespace {

bool IsSlash(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// Length of the root name: "X:", a "\\?\" / "\\.\" / "\??\" device prefix, or "\\server".
size_t RootNameLength(std::wstring_view p) {
  const size_t n = p.size();
  if (n < 2) return 0;
  if (IsDriveLetter(p[0]) && p[1] == L':') return 2;
  if (!IsSlash(p[0])) return 0;
  if (n >= 4 && IsSlash(p[3]) && (n == 4 || !IsSlash(p[4])) &&
      ((IsSlash(p[1]) && (p[2] == L'?' || p[2] == L'.')) || (p[1] == L'?' && p[2] == L'?'))) {
    return 3;
  }
  // A UNC root name runs up to the next separator: "\\srv\share\f" gives 5, the length of "\\srv".
  if (n >= 3 && IsSlash(p[1]) && !IsSlash(p[2])) {
    size_t i = 3;
    while (i < n && !IsSlash(p[i])) ++i;
    return i;
  }
  return 0;
}

template <typename Char>
std::basic_string<Char> ReplaceAllImpl(std::basic_string_view<Char> text,
                                       std::basic_string_view<Char> from,
                                       std::basic_string_view<Char> to) {
  std::basic_string<Char> out(text);
  // An empty `from` matches at every position, so with an empty `to` the position would never
  // advance.
  if (from.empty()) return out;
  size_t pos = 0;
  while ((pos = out.find(from, pos)) != std::basic_string<Char>::npos) {
    out.replace(pos, from.size(), to);
    // Resuming after the inserted text keeps it from being searched again: replacing "a" with "aa"
    // in "aa" gives "aaaa" and stops.
    pos += to.size();
  }
  return out;
}

template <typename Char>
std::basic_string<Char> EscapeValue(std::basic_string_view<Char> value) {
  const Char backslash[] = {Char('\\'), Char(0)};
  const Char two_backslashes[] = {Char('\\'), Char('\\'), Char(0)};
  const Char quote[] = {Char('"'), Char(0)};
  const Char escaped_quote[] = {Char('\\'), Char('"'), Char(0)};
  std::basic_string<Char> out = ReplaceAllImpl<Char>(value, backslash, two_backslashes);
  return ReplaceAllImpl<Char>(out, quote, escaped_quote);
}

}  // namespace

std::wstring PathParent(std::wstring_view path) {
  const size_t root_name = RootNameLength(path);
  // Root separators are skipped so that no trim reaches them: "\\srv\share" has root name 5 and
  // relative 6, end falls back to 6, and the result is "\\srv\".
  size_t relative = root_name;
  while (relative < path.size() && IsSlash(path[relative])) ++relative;
  // With a trailing separator the last element is empty, so only the second loop moves.
  size_t end = path.size();
  while (end > relative && !IsSlash(path[end - 1])) --end;
  while (end > relative && IsSlash(path[end - 1])) --end;
  return std::wstring(path.substr(0, end));
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  return ReplaceAllImpl<char>(text, from, to);
}

std::wstring ReplaceAllW(std::wstring_view text, std::wstring_view from, std::wstring_view to) {
  return ReplaceAllImpl<wchar_t>(text, from, to);
}

std::wstring QuoteProgramPath(std::wstring_view path) { return L"\"" + std::wstring(path) + L"\""; }

std::wstring QuoteArgument(std::string_view value) {
  if (value.empty()) return L"\"\" ";
  return sys_info::Utf8ToWide(fmt::format("\"{}\" ", EscapeValue<char>(value)));
}

std::wstring QuoteArgumentW(std::wstring_view value) {
  if (value.empty()) return L"\"\" ";
  return fmt::format(L"\"{}\" ", EscapeValue<wchar_t>(value));
}

std::wstring BuildCommandLine(const std::map<std::string, std::string>& args) {
  std::wstring out;
  // std::map gives the keys in ascending order, and each key goes in unquoted: {"b":"x","a":""}
  // gives --a "" --b "x" with a blank at the end.
  for (const auto& [key, value] : args) {
    out += sys_info::Utf8ToWide(fmt::format("--{} ", key));
    out += QuoteArgument(value);
  }
  return out;
}

std::wstring BuildCommandLineW(const std::map<std::wstring, std::wstring>& args) {
  std::wstring out;
  for (const auto& [key, value] : args) {
    out += fmt::format(L"--{} ", key);
    out += QuoteArgumentW(value);
  }
  return out;
}

}  // namespace util
