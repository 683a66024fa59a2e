#include "platform/base/bounded_json.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform {
namespace {

// Counts nesting without building anything; stops at the first level past the limit.
class DepthCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit DepthCheck(std::size_t max_depth) : max_depth_(max_depth) {}
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return Enter(); }
  bool end_object() override { --depth_; return true; }
  bool start_array(std::size_t) override { return Enter(); }
  bool end_array() override { --depth_; return true; }
  bool key(string_t&) override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    message_ = e.what();
    return false;
  }
  const std::string& message() const { return message_; }
  bool too_deep() const { return too_deep_; }

 private:
  bool Enter() {
    if (++depth_ > max_depth_) {
      too_deep_ = true;
      return false;
    }
    return true;
  }
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::string message_;
};

void SetError(std::string* error, const char* text) {
  if (error) *error = text;
}

// What one cheap pass over the bytes tells before anything is built: the deepest nesting of
// brackets outside strings, and an upper bound on the values a parse would build (every value is
// the whole document or an element or member of a container, and each container holds one more
// than the commas directly in it, so the values are at most 1 + containers + commas). The pass
// stops once past either limit. For text the parser accepts the depth is exactly its nesting; for
// other text the parser fails no deeper than this count reaches (it reads strings the same way up
// to its error).
struct Shape {
  std::size_t depth = 0;
  std::size_t values = 0;
};
Shape TextShape(std::string_view text, std::size_t max_depth, std::size_t max_values) {
  Shape shape;
  shape.values = 1;
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, whatever it is
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++shape.values > max_values) return shape;
        if (++depth > shape.depth) {
          shape.depth = depth;
          if (shape.depth > max_depth) return shape;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case ',':
        if (++shape.values > max_values) return shape;
        break;
      default:
        break;
    }
  }
  return shape;
}

// "parse error at line L, column C: ..." for the first NUL byte of `text`, the parser's own form; ""
// when there is none. JSON text never holds a raw NUL (in a string it must be escaped), but the
// parser takes one outside a string for the end of the input and would ignore what follows it.
std::string NulByteError(std::string_view text) {
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return "";
  const std::size_t line_start = text.rfind('\n', at);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n'));
  const std::size_t column = line_start == std::string_view::npos ? at + 1 : at - line_start;
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
         ": a NUL byte in the text";
}

}  // namespace

std::optional<nlohmann::json> ParseBoundedJson(std::string_view text, std::size_t max_depth,
                                               std::size_t max_bytes, std::string* error,
                                               std::size_t max_values) {
  if (text.size() > max_bytes) {
    SetError(error, "json text too large");
    return std::nullopt;
  }
  if (const std::string nul = NulByteError(text); !nul.empty()) {
    if (error) *error = nul;
    return std::nullopt;
  }
  const Shape shape = TextShape(text, max_depth, max_values);
  if (shape.values > max_values && shape.depth <= max_depth) {
    // Refused before anything is built: the document would take far more memory than its text.
    SetError(error, "json has too many values");
    return std::nullopt;
  }
  if (shape.depth <= max_depth) {
    // Within the limit: one parse builds the document (nothing is thrown on the way).
    nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (!doc.is_discarded()) return doc;
    // Invalid: the checking pass below fails at the same place and names the cause.
  }
  // Brackets past the limit, or invalid text: the checking pass (which builds nothing) tells
  // whether the text fails earlier or really nests too deeply.
  DepthCheck check(max_depth);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &check,
                                            nlohmann::json::input_format_t::json, true);
  if (!ok) {
    if (check.too_deep()) {
      SetError(error, "json nested too deeply");
    } else {
      SetError(error, check.message().empty() ? "invalid json" : check.message().c_str());
    }
    return std::nullopt;
  }
  // Not reached (text the parser accepts nests as deep as its brackets); kept so that no document
  // deeper than the limit can ever be built.
  SetError(error, "invalid json");
  return std::nullopt;
}

namespace {

// The parser's own message ("[json.exception.parse_error.101] parse error at line 1, ...") without
// its tag and "parse error", which the exception thrown with it puts in front once more.
std::string WithoutParseErrorTag(const std::string& message) {
  constexpr std::string_view kTag = "[json.exception.parse_error.";
  constexpr std::string_view kWords = "parse error";
  if (message.rfind(kTag, 0) != 0) return message;
  const size_t close = message.find("] ", kTag.size());
  if (close == std::string::npos) return message;
  std::string_view rest = std::string_view(message).substr(close + 2);
  if (rest.rfind(kWords, 0) == 0) rest.remove_prefix(kWords.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == ':')) rest.remove_prefix(1);
  return std::string(rest);
}

}  // namespace

nlohmann::json ParseOutsideJson(std::string_view text) {
  std::string error;
  std::optional<nlohmann::json> doc = ParseBoundedJson(text, kJsonMaxDepth, kJsonMaxBytes, &error);
  if (!doc) throw nlohmann::json::parse_error::create(101, 0, WithoutParseErrorTag(error), nullptr);
  return std::move(*doc);
}

std::optional<long long> BoundedInteger(const nlohmann::json& value, long long lo, long long hi) {
  if (value.is_number_integer()) {
    const long long v = value.get<long long>();
    if (value.is_number_unsigned() &&
        value.get<unsigned long long>() > static_cast<unsigned long long>(
                                              std::numeric_limits<long long>::max())) {
      return std::nullopt;
    }
    if (v < lo || v > hi) return std::nullopt;
    return v;
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
    if (d < static_cast<double>(lo) || d > static_cast<double>(hi)) return std::nullopt;
    return static_cast<long long>(d);
  }
  return std::nullopt;
}

}  // namespace platform
