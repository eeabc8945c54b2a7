/*
 * Converts text between UTF-8 bytes, UTF-32 code points, URL escapes and compact JSON. Character
 * tests work on the UTF-32 form, so bytes are decoded before a test and encoded again after it.
 * Unreadable input does not stop the decoding: a bad UTF-8 byte becomes U+FFFD and a bad percent
 * escape stays as typed. Query parsing joins these steps by splitting the raw target first and
 * unescaping each piece afterwards. The functions share no state.
 */
#include "calvora/companion/text_utils.h"

#include <algorithm>

#include "calvora/shared/json_writers.h"
#include "calvora/shared/utf8.h"

namespace calvora::companion {

// Decodes one sequence at a time: the lead byte gives the length, the first payload bits and the
// smallest value that length may carry. E2 82 AC, for example, gives 0x2, then 0x82, then 0x20AC.
std::u32string utf8_decode(const std::string& text) {
    std::u32string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        int len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07, min = 0x10000;
        }
        // A stray continuation byte or an invalid lead byte leaves len at 0 and fails here, as
        // does a sequence cut off by the end of the text, so the loop below never reads past it.
        bool ok = len > 0 && i + len <= n;
        for (int k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Refuses overlong forms, values above the Unicode range and surrogates. C0 80 decodes to
        // 0, which is below the minimum of 0x80 for two bytes.
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok) {
            out.push_back(cp);
            i += len;
        } else {
            out.push_back(0xFFFD);
            // Moves on by a single byte, so a valid character right after a broken lead byte is
            // still read. C0 80 therefore yields two U+FFFD.
            ++i;
        }
    }
    return out;
}

std::string utf8_encode(const std::u32string& text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) shared::append_utf8(out, cp);
    return out;
}

// Covers the Unicode spaces and also 0x1C to 0x1F, which isspace in the C locale leaves out. The
// zero-width space U+200B does not count as blank.
bool is_blank(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool is_word_char(char32_t cp) {
    if (cp < 0x80) {
        return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
               cp == '_';
    }
    // Outside ASCII nearly every code point in the scripts a driver types is a letter or digit;
    // the ranges below are the punctuation, symbols, marks and spaces that are not.
    if (cp <= 0xBF) {
        // The ordinal signs, superscript digits, micro sign and fractions count as word
        // characters; the rest of this block does not.
        return cp == 0xAA || cp == 0xB2 || cp == 0xB3 || cp == 0xB5 || cp == 0xB9 || cp == 0xBA ||
               (cp >= 0xBC && cp <= 0xBE);
    }
    if (cp == 0xD7 || cp == 0xF7) return false;
    if (cp >= 0x0300 && cp <= 0x036F) return false;  // combining marks
    if (cp == 0x037E || cp == 0x0387 || (cp >= 0x055A && cp <= 0x055F) || cp == 0x0589) return false;
    if (cp >= 0x05BE && cp <= 0x05C6 && cp != 0x05BF) return false;
    if (cp == 0x060C || cp == 0x061B || cp == 0x061F || cp == 0x066A || cp == 0x06D4) return false;
    if (cp == 0x1680) return false;
    if (cp >= 0x2000 && cp <= 0x206F) return false;  // general punctuation and spaces
    if (cp >= 0x20A0 && cp <= 0x20FF) return false;  // currency, combining symbols
    if (cp >= 0x2190 && cp <= 0x245F) return false;  // arrows, maths, technical
    if (cp >= 0x2500 && cp <= 0x2775) return false;  // boxes, shapes, dingbats
    if (cp >= 0x2794 && cp <= 0x2BFF) return false;
    if (cp >= 0x2E00 && cp <= 0x2E7F) return false;
    // U+3005 to U+3007 stay word characters although the block around them is punctuation.
    if (cp >= 0x3000 && cp <= 0x303F && !(cp >= 0x3005 && cp <= 0x3007)) return false;
    if (cp >= 0xFE00 && cp <= 0xFE6F) return false;
    // The gaps between these ranges keep the full-width digits and letters as word characters.
    if ((cp >= 0xFF00 && cp <= 0xFF0F) || (cp >= 0xFF1A && cp <= 0xFF20) ||
        (cp >= 0xFF3B && cp <= 0xFF40) || (cp >= 0xFF5B && cp <= 0xFF65))
        return false;
    if (cp >= 0xFFF0 && cp <= 0xFFFF) return false;
    if (cp >= 0x1F000 && cp <= 0x1FAFF) return false;  // emoji and pictographs
    if (cp >= 0xE0000) return false;
    return true;
}

// Text made up only of blanks ends with b equal to e and gives an empty string.
std::u32string strip_blanks(const std::u32string& text) {
    std::size_t b = 0, e = text.size();
    while (b < e && is_blank(text[b])) ++b;
    while (e > b && is_blank(text[e - 1])) --e;
    return text.substr(b, e - b);
}

std::string strip_blanks(const std::string& text) { return utf8_encode(strip_blanks(utf8_decode(text))); }

// Works byte by byte, so a non-ASCII character becomes several escapes: U+00E9 is written %C3%A9.
// A slash is kept, which suits whole paths, and a space becomes %20 rather than a plus.
std::string percent_encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
            c == '.' || c == '-' || c == '~' || c == '/') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool read_u_escape(const std::string& s, std::size_t at, char32_t& out) {
    if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return false;
    char32_t v = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
        const int h = hex_value(s[k]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<char32_t>(h);
    }
    out = v;
    return true;
}
}  // namespace

// A percent sign without two hex digits after it is copied literally. The result is raw bytes and
// need not be valid UTF-8.
std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    return bytes;
}

namespace {
std::string unquote_plus(std::string text) {
    // Must come before the percent decoding, otherwise an escaped plus, %2B, would also turn into
    // a space.
    std::replace(text.begin(), text.end(), '+', ' ');
    // The round trip through UTF-32 replaces bytes that are not valid UTF-8 with U+FFFD.
    return utf8_encode(utf8_decode(percent_decode(text)));
}
}  // namespace

// Keeps the fields in order, duplicates included, and drops those without an equals sign or with
// an empty value: "?a=1&b=&c" gives just a=1. Splitting happens before decoding, so an escaped &
// or = stays inside its key or value.
std::vector<std::pair<std::string, std::string>> parse_query(const std::string& target) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::size_t q = target.find('?');
    if (q == std::string::npos) return out;
    std::string query = target.substr(q + 1);
    const std::size_t hash = query.find('#');
    if (hash != std::string::npos) query.resize(hash);
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string field = query.substr(start, end - start);
        const std::size_t eq = field.find('=');
        if (eq != std::string::npos && eq + 1 < field.size()) {
            out.emplace_back(unquote_plus(field.substr(0, eq)), unquote_plus(field.substr(eq + 1)));
        }
        // When no & is left, end is the query size, so start passes it and the loop ends.
        start = end + 1;
    }
    return out;
}

// With a repeated key the earliest value wins.
std::optional<std::string> first_query_value(const std::vector<std::pair<std::string, std::string>>& query,
                                             const std::string& key) {
    for (const auto& [k, v] : query) {
        if (k == key) return v;
    }
    return std::nullopt;
}

std::string compact_json(const nlohmann::ordered_json& value, bool ensure_ascii) {
    const std::string text = shared::to_compact_json(value);
    if (ensure_ascii) return text;
    // Turn the \u escapes of non-ASCII characters back into UTF-8; control characters, quotes
    // and backslashes stay escaped, as json.dumps(ensure_ascii=False) leaves them.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        char32_t cp = 0;
        // Escapes below 0x80 fall through and stay escaped; decoding them could put a bare quote
        // or control character into the JSON.
        if (read_u_escape(text, i, cp) && cp >= 0x80) {
            std::size_t used = 6;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                char32_t low = 0;
                if (read_u_escape(text, i + 6, low) && low >= 0xDC00 && low <= 0xDFFF) {
                    // Joins a surrogate pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
                    // 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    used = 12;
                }
            }
            // A surrogate half without its partner has no UTF-8 form, so its escape is left in the
            // output.
            if (cp < 0xD800 || cp > 0xDFFF) {
                out += utf8_encode(std::u32string(1, cp));
                // One less than the length used, because the loop adds the last step itself.
                i += used - 1;
                continue;
            }
        }
        // Any other escape is copied whole so "\\u00e9" (a backslash, then text) stays as it is.
        out.push_back('\\');
        if (i + 1 < text.size()) out.push_back(text[++i]);
    }
    return out;
}

}  // namespace calvora::companion
