// UTF-8 text helpers the page services need: code points, Python-like blanks and word
// characters, query percent-encoding, and JSON with non-ASCII left as UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace calvora::companion {

// Invalid bytes become U+FFFD.
std::u32string utf8_decode(const std::string& text);
std::string utf8_encode(const std::u32string& text);

// What Python's str.strip() strips.
bool is_blank(char32_t cp);
// A letter, digit or underscore of any script (the \w of a Unicode regex).
bool is_word_char(char32_t cp);

std::u32string strip_blanks(const std::u32string& text);
std::string strip_blanks(const std::string& text);

// Percent-encodes UTF-8 bytes, leaving letters, digits, "_.-~" and "/" as they are.
std::string percent_encode(const std::string& text);

// %XX sequences as the bytes they stand for; anything else, a lone "%" too, as it is.
std::string percent_decode(std::string_view text);

// The query of a request target read as Python's parse_qs does: "+" is a blank, %XX bytes
// are decoded (invalid UTF-8 replaced), fields with an empty value are left out. Values of a
// key keep their order.
std::vector<std::pair<std::string, std::string>> parse_query(const std::string& target);
// The first value of `key`, or nullopt.
std::optional<std::string> first_query_value(const std::vector<std::pair<std::string, std::string>>& query,
                                             const std::string& key);

// One-line JSON as Python's json.dumps writes it, with ensure_ascii on (\u escapes) or off.
std::string compact_json(const nlohmann::ordered_json& value, bool ensure_ascii);

}  // namespace calvora::companion
