/*
 * Turns request text into JSON, a float or a yes/no for an integer, with an empty optional when
 * the text does not fit. JSON is measured for nesting before it is parsed; the number readers
 * strip blanks first and must use up the whole text.
 */
#include "calvora/companion/request_values.h"

#include <charconv>

#include "calvora/companion/text_utils.h"

namespace calvora::companion {

namespace {

// The deepest nesting of arrays and objects, counted outside strings, stopping early once it
// passes `limit`. The parser sees the same structure for every text it accepts.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            // For [[1]] with limit 1, the second bracket makes depth 2 and the scan ends there.
            if (++depth > deepest && (deepest = depth) > limit) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

std::optional<nlohmann::json> parse_json_bounded(std::string_view text, std::size_t max_depth) {
    if (nesting_depth(text, max_depth) > max_depth) return std::nullopt;
    // The last argument turns exceptions off: bad JSON comes back as a discarded value.
    nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

std::optional<double> parse_python_float(const std::string& text) {
    std::string s = strip_blanks(text);
    if (!s.empty() && s[0] == '+') s.erase(0, 1);
    if (s.empty() || s[0] == '+') return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Trailing text such as 1.5x is refused, and so is 1e999, which is out of range. from_chars
    // does accept inf and nan.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<bool> parse_python_int_nonzero(const std::string& text) {
    std::string s = strip_blanks(text);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.erase(0, 1);
    if (s.empty()) return std::nullopt;
    bool nonzero = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // An underscore may stand only between digits: 1_000 passes, while _1, 1_ and 1__0 fall
        // through to the digit check and are refused.
        if (c == '_' && i > 0 && i + 1 < s.size() && s[i - 1] != '_') continue;
        if (c < '0' || c > '9') return std::nullopt;
        // No number is built, so a long row of digits cannot overflow.
        nonzero = nonzero || c != '0';
    }
    return nonzero;
}

}  // namespace calvora::companion
