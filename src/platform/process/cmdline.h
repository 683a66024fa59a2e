// A small command-line parser for long options of wide text: options are registered with a type
// (signed 32-bit, unsigned 32-bit, unsigned 64-bit or wide text), parsed from an argument list,
// then looked up. Single-threaded: the owner parses, then reads.
//
//   cmdline::Parser parser;
//   parser.Add<int32_t>(L"mode", 0);
//   parser.Add<std::wstring>(L"app-id", L"");
//   parser.Parse(args);                   // args[0] is the program
//   if (parser.Exist(L"mode")) mode = parser.Get<int32_t>(L"mode");
//
// Syntax: "--name=value" sets an option; "--name" alone takes the next argument as its value
// (even when that argument starts with "--"). A number must read entirely as a decimal number of
// the option's type (leading blanks allowed; an unsigned option rejects a minus sign, and a number
// outside the type's range is no number of it, never wrapped); otherwise the argument is an error
// and the option keeps its earlier state. Unknown names, arguments with a single dash and
// arguments not starting with "-" are not options (they are recorded as errors or positional
// arguments). An option given twice keeps the last valid value. Every argument that was not
// applied is also listed in Ignored(), so the caller can say which and why.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace cmdline {

// Reads a whole decimal number; none when the text is not exactly one number of the type.
std::optional<int32_t> ParseInt32(std::wstring_view text);
std::optional<uint32_t> ParseUint32(std::wstring_view text);
std::optional<uint64_t> ParseUint64(std::wstring_view text);

// Reads /proc/self/cmdline (the process's own argument list, program first) as wide texts.
std::vector<std::wstring> ProcessArguments();

class Parser {
 public:
  using Value = std::variant<int32_t, uint32_t, uint64_t, std::wstring>;

  // An argument that the parse did not apply, in command-line order.
  struct IgnoredArgument {
    enum class Kind {
      kUnknownOption,  // "--name" that is not registered; `name` holds it
      kSingleDash,     // "-x..."; `value` holds the whole argument
      kMissingValue,   // a registered "--name" last, with nothing after it
      kBadValue,       // a value that is no number of the option's type; `name` and `value`
      kPositional,     // an argument not starting with "-"; `value` holds it
    };
    Kind kind;
    std::wstring name;
    std::wstring value;
  };

  template <typename T>
  void Add(const std::wstring& name, const T& default_value, bool required = true) {
    static_assert(std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t> ||
                  std::is_same_v<T, uint64_t> || std::is_same_v<T, std::wstring>);
    AddValue(name, Value(default_value), required);
  }
  void Add(const std::wstring& name, const wchar_t* default_value, bool required = true) {
    AddValue(name, Value(std::wstring(default_value)), required);
  }

  // Parses `args` (args[0] is the program name). True when there was no error (unknown option,
  // bad value, missing value, or a required option that was not given).
  bool Parse(const std::vector<std::wstring>& args);

  // Whether the option was given with a valid value.
  bool Exist(const std::wstring& name) const;
  // The option's value (its default when not given). T must be the registered type.
  template <typename T>
  T Get(const std::wstring& name) const {
    const Option* option = FindOption(name);
    if (!option) return T{};
    if (const T* value = std::get_if<T>(&option->value)) return *value;
    return T{};
  }

  const std::wstring& ProgramName() const { return program_; }
  const std::vector<std::wstring>& Rest() const { return rest_; }
  const std::vector<std::wstring>& Errors() const { return errors_; }
  // The arguments the last parse did not apply (absent required options are not listed).
  const std::vector<IgnoredArgument>& Ignored() const { return ignored_; }
  // Option names in registration order.
  const std::vector<std::wstring>& Names() const { return order_; }

 private:
  struct Option {
    Value value;
    Value default_value;
    bool required = true;
    bool given = false;
  };

  void AddValue(const std::wstring& name, Value default_value, bool required);
  const Option* FindOption(const std::wstring& name) const;
  bool SetValue(Option& option, const std::wstring& text);

  std::map<std::wstring, Option> options_;
  std::vector<std::wstring> order_;
  std::wstring program_;
  std::vector<std::wstring> rest_;
  std::vector<std::wstring> errors_;
  std::vector<IgnoredArgument> ignored_;
};

}  // namespace cmdline
