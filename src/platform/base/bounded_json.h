// The one parse of JSON text that comes from outside the process (IPC packets, backend answers,
// cached files, settings, stored rows, resume indexes). Any thread.
//
// Guarantees: text longer than `max_bytes`, nesting deeper than `max_depth`, or text that could
// build more than `max_values` values (elements, members and containers) is refused before a
// document is built (the check is one non-recursive pass), so nothing later walks or copies a
// document deeper than the limit, and what a parse builds stays within a small multiple of
// kJsonMaxBytes whatever the text's shape (a built value takes at most about 100 bytes, while three
// bytes of text, "{},", can ask for one); invalid JSON is refused, also text with a NUL byte anywhere (the
// parser alone would stop at one and ignore what follows); nothing throws.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform {

constexpr std::size_t kJsonMaxDepth = 64;
constexpr std::size_t kJsonMaxBytes = 64u * 1024 * 1024;
constexpr std::size_t kJsonMaxValues = 1u << 20;

// The document, or nullopt with the cause in `*error` (when given): "json text too large",
// "json nested too deeply", "json has too many values", "parse error at line L, column C: a NUL byte in the text", or the JSON
// parser's own message.
std::optional<nlohmann::json> ParseBoundedJson(std::string_view text,
                                               std::size_t max_depth = kJsonMaxDepth,
                                               std::size_t max_bytes = kJsonMaxBytes,
                                               std::string* error = nullptr,
                                               std::size_t max_values = kJsonMaxValues);

// The same for code that handles failures as exceptions: throws nlohmann::json::parse_error
// (a nlohmann::json::exception) whose text holds the cause.
nlohmann::json ParseOutsideJson(std::string_view text);

// An integer held by `value` that lies in [lo, hi]: integral JSON numbers only (a float with no
// fraction counts), so 1e27, 2^32+5 for a 32-bit field, 1.5 and "7" are refused.
std::optional<long long> BoundedInteger(const nlohmann::json& value, long long lo, long long hi);

}  // namespace platform
