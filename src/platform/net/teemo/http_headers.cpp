/*
 * Turns the header lines libcurl delivers into the few fields a ranged request checks, and
 * strictly parses Content-Range values. All numbers go through one digit-only parser that refuses
 * a value rather than letting it overflow.
 */
#include "platform/net/teemo/http_headers.h"

namespace teemo {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Trailing CR and LF are stripped along with blanks, because libcurl passes each header line
  // with its line end.
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                           text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

bool ParseDecimal(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // The check runs before multiplying: past (INT64_MAX-9)/10, the next step v*10+9 could exceed
    // int64.
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void ReadHeaderLine(std::string_view line, ResponseFields& fields) {
  if (line.substr(0, 5) == "HTTP/") {
    fields.Clear();
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  // The name is lowered so it matches in any case. Other headers are ignored, and a repeated one
  // replaces the earlier value.
  const std::string name = AsciiLower(Trim(line.substr(0, colon)));
  const std::string_view value = Trim(line.substr(colon + 1));
  if (name == "content-range") {
    fields.content_range = value;
  } else if (name == "etag") {
    fields.etag = value;
  } else if (name == "last-modified") {
    fields.last_modified = value;
  }
}

bool ParseContentRange(std::string_view text, ContentRange& out) {
  text = Trim(text);
  if (AsciiLower(text.substr(0, 6)) != "bytes ") return false;
  text = Trim(text.substr(6));
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view span = text.substr(0, slash), size = text.substr(slash + 1);
  ContentRange r;
  if (size != "*" && !ParseDecimal(size, r.total)) return false;
  if (span != "*") {
    const auto dash = span.find('-');
    if (dash == std::string_view::npos) return false;
    if (!ParseDecimal(span.substr(0, dash), r.first) || !ParseDecimal(span.substr(dash + 1), r.last) ||
        r.first > r.last) {
      return false;
    }
  }
  // On failure, `out` is left untouched.
  out = r;
  return true;
}

}  // namespace teemo
