/*
 * Converts between UTF-8, UTF-16 and wide text one code point at a time: DecodeUtf8 and
 * DecodeUtf16 read code points, and AppendUtf8 and ToUtf16's surrogate split write them. A bad
 * sequence becomes U+FFFD, and the decoders' flag lets IsValidUtf8 and FromUtf16Strict tell
 * whether any replacement happened.
 */
#include "platform/base/text.h"

#include <algorithm>

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`; advances `i`. Returns kReplacement for a bad sequence.
char32_t DecodeUtf8(std::string_view s, size_t& i, bool* ok) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2; cp = b0 & 0x1F; min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3; cp = b0 & 0x0F; min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4; cp = b0 & 0x07; min = 0x10000;
  } else {
    // A stray continuation byte (0x80..0xBF) or a lead of 0xF8 and above is one bad byte, and only
    // it is skipped.
    ++i;
    if (ok) *ok = false;
    return kReplacement;
  }
  // A truncated or broken sequence skips only its lead byte, so the next byte is decoded afresh: a
  // three-byte lead followed by 'A' yields U+FFFD, then 'A'.
  if (i + len > s.size()) {
    ++i;
    if (ok) *ok = false;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      if (ok) *ok = false;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // A well-formed but forbidden value skips its whole length: the overlong pair C0 80 decodes to
  // 0, below min 0x80, and consumes both bytes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    i += len;
    if (ok) *ok = false;
    return kReplacement;
  }
  i += len;
  return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
  // Lone surrogates and values past U+10FFFF are written as U+FFFD, so the output is always valid
  // UTF-8.
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    AppendUtf8(out, kReplacement);
  }
}

// Appends the characters of `text` to `out`, a lone surrogate as U+FFFD. False when there was one.
bool DecodeUtf16(std::u16string_view text, std::wstring& out) {
  bool ok = true;
  out.reserve(out.size() + text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    // A pair combines as 0x10000 + (high - 0xD800) * 1024 + (low - 0xDC00): D83D DE00 gives
    // 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      const char32_t cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      out.push_back(static_cast<wchar_t>(cp));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out.push_back(static_cast<wchar_t>(kReplacement));
      ok = false;
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return ok;
}

}  // namespace

std::string ToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) AppendUtf8(out, static_cast<char32_t>(c));
  return out;
}

std::wstring FromUtf8(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) out.push_back(static_cast<wchar_t>(DecodeUtf8(text, i, nullptr)));
  return out;
}

bool IsValidUtf8(std::string_view text) {
  bool ok = true;
  size_t i = 0;
  while (i < text.size() && ok) DecodeUtf8(text, i, &ok);
  return ok;
}

std::string Utf8Head(std::string_view text, size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  size_t i = 0;
  while (i < text.size()) {
    const size_t before = out.size();
    AppendUtf8(out, DecodeUtf8(text, i, nullptr));
    // Each character is encoded before the bound is checked and taken back if it passed it: with
    // max_bytes 4, "aé€" keeps "aé" (3 bytes), because the euro sign would make 6.
    if (out.size() > max_bytes) {
      out.resize(before);
      break;
    }
  }
  return out;
}

std::string LogSafeText(std::string_view text, size_t max_bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  std::string piece;
  size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = DecodeUtf8(text, i, nullptr);
    piece.clear();
    // C0 controls, DEL and C1 become a four-byte escape, ESC (0x1B) as \x1b; the U+FFFD from a bad
    // sequence lies above this range and is kept as a character.
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
      piece = {'\\', 'x', kHex[(cp >> 4) & 0xF], kHex[cp & 0xF]};
    } else {
      AppendUtf8(piece, cp);
    }
    // A piece that would cross the bound is dropped whole, so an escape or a character is never
    // split; the marker with the input's full byte count follows.
    if (out.size() + piece.size() > max_bytes) {
      out += "\xE2\x80\xA6(" + std::to_string(text.size()) + " bytes)";
      break;
    }
    out += piece;
  }
  return out;
}

std::u16string ToUtf16(std::wstring_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    auto cp = static_cast<char32_t>(wc);
    // Above the BMP the value is split: 0x1F600 less 0x10000 is 0xF600, giving high 0xD800 + 0x3D
    // and low 0xDC00 + 0x200.
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else if (cp > 0x10FFFF) {
      out.push_back(static_cast<char16_t>(kReplacement));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::wstring FromUtf16(std::u16string_view text) {
  std::wstring out;
  // The replacement flag is ignored here; FromUtf16Strict uses it to refuse the text.
  DecodeUtf16(text, out);
  return out;
}

std::optional<std::wstring> FromUtf16Strict(std::u16string_view text) {
  std::wstring out;
  if (!DecodeUtf16(text, out)) return std::nullopt;
  return out;
}

}  // namespace platform
