/*
 * Converts wide text to and from UTF-8 through the platform helpers and to and from the ANSI code
 * page through iconv, and writes bytes as hexadecimal. Each ANSI call reads the code page setting,
 * turns it into an iconv name and runs a scoped descriptor; its Convert writes a replacement for
 * each unit it cannot convert. When iconv rejects the name, ASCII passes through and every other
 * character becomes "?".
 */
#include "common/util/text_encoding.h"

#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/files/root.h"
#include "platform/files/settings.h"
#include "platform/base/text.h"

namespace sys_info {
namespace {

constexpr unsigned kDefaultAnsiCodePage = 936;

// The iconv name of a Windows code page number.
std::string IconvName(unsigned code_page) {
  // Any other code page becomes "CP" and its number, so 1252 gives "CP1252"; a name iconv rejects
  // sends the callers to their ASCII fallback.
  switch (code_page) {
    case 65001: return "UTF-8";
    case 20127: return "ASCII";
    case 54936: return "GB18030";
    default: return "CP" + std::to_string(code_page);
  }
}

class Iconv {
 public:
  Iconv(const std::string& to, const std::string& from) : cd_(::iconv_open(to.c_str(), from.c_str())) {}
  ~Iconv() {
    if (ok()) ::iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  // iconv_open returns (iconv_t)-1 on failure, so the destructor closes only a descriptor that
  // opened, and copying is deleted so that no descriptor is closed twice.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts `in`; an input unit that cannot be converted (`unit` bytes wide) is skipped and
  // `replacement` is written in its place.
  std::string Convert(const char* in, size_t in_size, size_t unit, std::string_view replacement) {
    std::string out;
    std::vector<char> buf(4096);
    char* src = const_cast<char*>(in);
    size_t left = in_size;
    while (left > 0) {
      char* dst = buf.data();
      size_t room = buf.size();
      const size_t rc = ::iconv(cd_, &src, &left, &dst, &room);
      out.append(buf.data(), buf.size() - room);
      // A result other than -1 means all input was converted. E2BIG only means the 4096-byte
      // buffer filled, and the bytes it holds were already appended.
      if (rc != static_cast<size_t>(-1)) break;
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL (an incomplete sequence at the end): replace one unit and go on.
      out.append(replacement);
      // No more than the remaining bytes are skipped, so a truncated unit at the end is dropped
      // whole. The all-null call then resets the shift state.
      const size_t skip = left < unit ? left : unit;
      src += skip;
      left -= skip;
      ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
  }

 private:
  iconv_t cd_;
};

}  // namespace

unsigned AnsiCodePage() {
  // 1 to 99999, also given as its digits (settings.h).
  return static_cast<unsigned>(platform::WholeSetting("/ansi_code_page").value_or(kDefaultAnsiCodePage));
}

std::wstring Utf8ToWide(std::string_view text) {
  if (text.empty()) return {};
  return platform::FromUtf8(text);
}

std::string WideToUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  return platform::ToUtf8(text);
}

std::string WideToAnsi(std::wstring_view text) {
  if (text.empty()) return {};
  // The input is the raw wchar_t bytes, and a unit of sizeof(wchar_t) makes each character the
  // code page lacks cost exactly one "?".
  Iconv cd(IconvName(AnsiCodePage()), "WCHAR_T");
  if (!cd.ok()) {
    // An unknown code page: keep ASCII, everything else is the default character.
    std::string out;
    for (wchar_t c : text) out.push_back(c >= 0 && c < 0x80 ? static_cast<char>(c) : '?');
    return out;
  }
  return cd.Convert(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t),
                    sizeof(wchar_t), "?");
}

std::wstring AnsiToWide(std::string_view text) {
  if (text.empty()) return {};
  Iconv cd("WCHAR_T", IconvName(AnsiCodePage()));
  if (!cd.ok()) {
    std::wstring out;
    for (char c : text) out.push_back(static_cast<unsigned char>(c) < 0x80 ? static_cast<wchar_t>(c) : L'?');
    return out;
  }
  // The replacement is the bytes of one wide "?", so it stays aligned among the wchar_t units;
  // each skipped input byte gives one.
  const wchar_t question = L'?';
  const std::string bytes = cd.Convert(
      text.data(), text.size(), 1,
      std::string_view(reinterpret_cast<const char*>(&question), sizeof(question)));
  std::wstring out(bytes.size() / sizeof(wchar_t), L'\0');
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(wchar_t));
  return out;
}

std::string ToHex(const void* data, size_t length) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Null data gives the empty text whatever the length; the bytes {0x0F, 0xA0} give "0FA0".
  if (!data) return out;
  out.reserve(length * 2);
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace sys_info
