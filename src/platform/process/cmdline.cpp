/*
 * Turns a wide-text argument list into typed option values. ReadDecimal is the one number reader
 * behind the three Parse functions, which then check the sign and the range of their type. A
 * Parser keeps its options in a map by name plus a list in registration order. Parse resets every
 * option to its default, walks the arguments once, and hands each value to SetValue, which picks
 * the number parser from the type of the default. ProcessArguments supplies the list from
 * /proc/self/cmdline.
 */
#include "platform/process/cmdline.h"

#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

#include <limits>

#include "platform/base/fd_io.h"
#include "platform/base/text.h"

namespace cmdline {

namespace {

bool IsBlank(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

// Sign and magnitude of a decimal text: leading blanks, an optional sign, at least one digit,
// nothing after. None on any other text or when the magnitude exceeds 64 bits.
struct Decimal {
  bool negative = false;
  uint64_t magnitude = 0;
};

// Trailing blanks fail too: the digit loop rejects any non-digit, so "12 " and "1x" give none.
std::optional<Decimal> ReadDecimal(std::wstring_view text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  Decimal result;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
    result.negative = text[i] == L'-';
    ++i;
  }
  const size_t first_digit = i;
  for (; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c < L'0' || c > L'9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - L'0');
    // Checks before multiplying: magnitude*10+digit exceeds the 64-bit maximum exactly when
    // magnitude > (max-digit)/10, so "18446744073709551615" is read and "18446744073709551616" is
    // none.
    if (result.magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    result.magnitude = result.magnitude * 10 + digit;
  }
  // No digit at all: an empty text, blanks only, or a lone sign such as "-".
  if (i == first_digit) return std::nullopt;
  return result;
}

}  // namespace

std::optional<int32_t> ParseInt32(std::wstring_view text) {
  auto decimal = ReadDecimal(text);
  if (!decimal) return std::nullopt;
  if (decimal->negative) {
    // A negative value may reach one more than the maximum: "-2147483648" has magnitude 2147483648
    // and is accepted.
    if (decimal->magnitude > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) + 1) {
      return std::nullopt;
    }
    // Negated in 64 bits, where 2147483648 fits, before narrowing to int32_t.
    return static_cast<int32_t>(-static_cast<int64_t>(decimal->magnitude));
  }
  if (decimal->magnitude > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<int32_t>(decimal->magnitude);
}

std::optional<uint32_t> ParseUint32(std::wstring_view text) {
  auto decimal = ReadDecimal(text);
  // A minus sign fails even for "-0".
  if (!decimal || decimal->negative) return std::nullopt;
  if (decimal->magnitude > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(decimal->magnitude);
}

std::optional<uint64_t> ParseUint64(std::wstring_view text) {
  auto decimal = ReadDecimal(text);
  if (!decimal || decimal->negative) return std::nullopt;
  return decimal->magnitude;
}

std::vector<std::wstring> ProcessArguments() {
  // The kernel takes at most 6 MiB of arguments and environment together, so this never cuts one.
  constexpr size_t kMaxCommandLine = 8u << 20;
  std::vector<std::wstring> args;
  const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  // An open failure returns an empty list, with no program name.
  if (fd < 0) return args;
  std::string data;
  (void)platform::ReadAll(fd, data, kMaxCommandLine);  // a failed read: the arguments read before it
  ::close(fd);
  size_t start = 0;
  while (start < data.size()) {
    // Each argument ends with a NUL; the final NUL makes start reach data.size(), so no empty
    // argument follows the last one, while two adjacent NULs give an empty argument.
    size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    args.push_back(platform::FromUtf8(std::string_view(data).substr(start, end - start)));
    start = end + 1;
  }
  return args;
}

void Parser::AddValue(const std::wstring& name, Value default_value, bool required) {
  // A name already registered is left as it was: the first registration's type, default and
  // requirement stay.
  if (options_.count(name)) return;
  Option option;
  option.value = default_value;
  option.default_value = std::move(default_value);
  option.required = required;
  options_.emplace(name, std::move(option));
  // order_ serves the required-option check and Names().
  order_.push_back(name);
}

const Parser::Option* Parser::FindOption(const std::wstring& name) const {
  auto it = options_.find(name);
  return it == options_.end() ? nullptr : &it->second;
}

bool Parser::SetValue(Option& option, const std::wstring& text) {
  // The current alternative always has the default's type, since only values of that type are
  // stored, so it selects the number parser; the wstring alternative takes the text as it is.
  if (std::holds_alternative<int32_t>(option.value)) {
    auto value = ParseInt32(text);
    // On a parse failure neither the value nor given changes, so a valid earlier occurrence of the
    // option survives.
    if (!value) return false;
    option.value = *value;
  } else if (std::holds_alternative<uint32_t>(option.value)) {
    auto value = ParseUint32(text);
    if (!value) return false;
    option.value = *value;
  } else if (std::holds_alternative<uint64_t>(option.value)) {
    auto value = ParseUint64(text);
    if (!value) return false;
    option.value = *value;
  } else {
    option.value = text;
  }
  option.given = true;
  return true;
}

bool Parser::Parse(const std::vector<std::wstring>& args) {
  errors_.clear();
  rest_.clear();
  ignored_.clear();
  using Kind = IgnoredArgument::Kind;
  // Resetting first makes each Parse independent of any earlier one.
  for (auto& [name, option] : options_) {
    option.value = option.default_value;
    option.given = false;
  }
  program_ = args.empty() ? std::wstring() : args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const std::wstring& arg = args[i];
    // A lone "-" or an empty argument is positional too, since it is shorter than two characters.
    if (arg.size() < 2 || arg[0] != L'-') {
      rest_.push_back(arg);
      ignored_.push_back({Kind::kPositional, std::wstring(), arg});
      continue;
    }
    if (arg[1] != L'-') {
      errors_.push_back(L"short options are not supported: " + arg);
      ignored_.push_back({Kind::kSingleDash, std::wstring(), arg});
      continue;
    }
    // "--" alone yields an empty name, which is reported as an undefined option unless an option
    // was registered under that name.
    const size_t eq = arg.find(L'=', 2);
    const std::wstring name = arg.substr(2, eq == std::wstring::npos ? std::wstring::npos : eq - 2);
    auto it = options_.find(name);
    if (it == options_.end()) {
      errors_.push_back(L"undefined option: --" + name);
      ignored_.push_back({Kind::kUnknownOption, name, std::wstring()});
      continue;
    }
    std::wstring value;
    if (eq != std::wstring::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is consumed as the value whatever it looks like, so "--mode --x" gives
      // mode the value "--x" and skips it.
      value = args[++i];
    } else {
      errors_.push_back(L"option needs a value: --" + name);
      ignored_.push_back({Kind::kMissingValue, name, std::wstring()});
      continue;
    }
    if (!SetValue(it->second, value)) {
      errors_.push_back(L"option value is invalid: --" + name + L"=" + value);
      ignored_.push_back({Kind::kBadValue, name, std::move(value)});
    }
  }
  // Walks order_ so missing required options are reported in registration order; they go to
  // errors_ but not to ignored_.
  for (const auto& name : order_) {
    const Option& option = options_.at(name);
    if (option.required && !option.given) errors_.push_back(L"need option: --" + name);
  }
  return errors_.empty();
}

bool Parser::Exist(const std::wstring& name) const {
  const Option* option = FindOption(name);
  // False for an unknown name and for an option whose every value failed to parse.
  return option && option->given;
}

}  // namespace cmdline
