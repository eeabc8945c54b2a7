// Reading values that come with a request: JSON with a nesting limit (nothing recursive ever
// walks a deeper document), and numbers as Python's float() and int() read them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace calvora::companion {

// Deep enough for any frame or question the page sends.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// The JSON value of `text`, or nullopt when it does not parse or nests deeper than max_depth.
std::optional<nlohmann::json> parse_json_bounded(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

// Python's float(): blanks around, an optional sign, decimal or exponent forms, inf and nan.
std::optional<double> parse_python_float(const std::string& text);
// Python's int() truth: nullopt when not a whole number, else whether it is non-zero.
std::optional<bool> parse_python_int_nonzero(const std::string& text);

}  // namespace calvora::companion
