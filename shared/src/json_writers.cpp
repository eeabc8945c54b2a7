// Byte-exact equivalents of Python's json.dumps for the two forms our files use.
#include "calvora/shared/json_writers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace calvora::shared {

namespace {

using json = nlohmann::ordered_json;

// Decodes one UTF-8 sequence at s[i]; invalid input yields U+FFFD and consumes one byte.
char32_t next_code_point(const std::string& s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // min is the smallest value that needs this length, used below to refuse overlong forms. C3 A9
    // gives 3, then 3 << 6 | 0x29 = 0xE9.
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    else { ++i; return 0xFFFD; }
    // Checked before the loop reads ahead, so a sequence cut off at the end of s is not read past
    // it.
    if (i + len > s.size()) { ++i; return 0xFFFD; }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) { ++i; return 0xFFFD; }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, values beyond Unicode and lone surrogates. As just one byte is
    // consumed, C0 80 comes out as two U+FFFD, one for each byte.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return 0xFFFD; }
    i += len;
    return cp;
}

// v must fit in 16 bits: six characters and the NUL then fit in buf. Larger code points arrive as
// two surrogates.
void append_u_escape(std::string& out, unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", v);
    out += buf;
}

void write_string(std::string& out, const std::string& s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const char32_t cp = next_code_point(s, i);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                // 0x7F is escaped too, so the output is printable ASCII whatever the input.
                if (cp < 0x20 || cp > 0x7E) {
                    if (cp >= 0x10000) {
                        const char32_t v = cp - 0x10000;
                        append_u_escape(out, 0xD800 + (v >> 10));
                        append_u_escape(out, 0xDC00 + (v & 0x3FF));
                    } else {
                        append_u_escape(out, cp);
                    }
                } else {
                    out += static_cast<char>(cp);
                }
        }
    }
    out += '"';
}

// With a negative indent, newline is not used and item_sep must bring its own space.
struct Style {
    int indent;  // < 0: one line
    const char* item_sep;
    const char* key_sep;
    const char* newline;
};

// depth is the level of v itself: its items are indented one level deeper and its closing bracket
// returns to depth. Each nested container costs one recursive call.
void write_value(std::string& out, const json& v, const Style& st, int depth) {
    auto line_break = [&](int d) {
        out += st.newline;
        out.append(static_cast<std::size_t>(st.indent * d), ' ');
    };
    switch (v.type()) {
        case json::value_t::null: out += "null"; break;
        case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
        // Kept apart from the signed case, as values above the int64 maximum would otherwise come
        // out negative.
        case json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
        case json::value_t::number_float: out += python_float_repr(v.get<double>()); break;
        case json::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
        case json::value_t::array:
        case json::value_t::object: {
            const bool is_obj = v.is_object();
            // Leaves before any line break, so an empty container stays on one line even in the
            // pretty form.
            if (v.empty()) { out += is_obj ? "{}" : "[]"; break; }
            out += is_obj ? '{' : '[';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += st.item_sep;
                first = false;
                if (st.indent >= 0) line_break(depth + 1);
                if (is_obj) {
                    write_string(out, it.key());
                    out += st.key_sep;
                }
                write_value(out, it.value(), st, depth + 1);
            }
            if (st.indent >= 0) line_break(depth);
            out += is_obj ? '}' : ']';
            break;
        }
        default: out += "null"; break;  // binary and discarded values never occur in our files
    }
}

}  // namespace

std::string python_float_repr(double v) {
    // NaN and the infinities have no JSON number form.
    if (!std::isfinite(v)) return "0.0";
    if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
    // Shortest round-trip digits in scientific form, then laid out the way Python's repr does.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    const bool negative = sci[0] == '-';
    // The sign is put aside so that digits.size() counts digits alone in the layout below.
    if (negative) sci.erase(0, 1);
    const auto e_pos = sci.find('e');
    std::string digits = sci.substr(0, e_pos);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int exp = std::stoi(sci.substr(e_pos + 1));
    std::string out = negative ? "-" : "";
    // Plain notation covers 1e-4 up to, but not including, 1e16. 0.00012 has digits 12 and exp -4:
    // three zeros follow the point. 1500 has digits 15 and exp 3: two zeros are added, then ".0".
    // 123.45 has exp 2, so the point goes after the third digit.
    if (exp >= -4 && exp < 16) {
        if (exp < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        } else if (static_cast<int>(digits.size()) <= exp + 1) {
            out += digits;
            out.append(static_cast<std::size_t>(exp + 1 - static_cast<int>(digits.size())), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(exp + 1));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(exp + 1));
        }
    } else {
        out += digits.substr(0, 1);
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        char e[16];
        // At least two exponent digits: 1e-05 and 1e+16, but 1e+100.
        std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out += e;
    }
    return out;
}

// Two spaces per level and CRLF line ends, with none after the last bracket. The comma carries no
// space because a line break follows it.
std::string to_pretty_json(const nlohmann::ordered_json& value) {
    std::string out;
    write_value(out, value, Style{2, ",", ": ", "\r\n"}, 0);
    return out;
}

std::string to_compact_json(const nlohmann::ordered_json& value) {
    std::string out;
    write_value(out, value, Style{-1, ", ", ": ", ""}, 0);
    return out;
}

double round_to(double x, int decimals) {
    static constexpr double SCALE[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    if (!std::isfinite(x)) return x;
    // Keeps the index inside SCALE; a request for 12 decimals is treated as 9.
    decimals = std::clamp(decimals, 0, 9);
    // Scaled, the product's rounding can only matter next to a tie: away from one, the nearest
    // whole step is the exact value's. Ties and huge values go through printf, which rounds the
    // exact binary value, ties to even.
    const double scale = SCALE[decimals];
    const double y = x * scale;
    const double below = std::floor(y);
    const double part = y - below;
    // Below 1e9 neighbouring doubles are at most about 1.2e-7 apart, finer than the 1e-6 margin.
    // 2.346 to two decimals gives y = 234.6 and steps = 235, so 2.35. 2.675 lands beside a tie and
    // goes to printf, which gives 2.67.
    if (std::fabs(y) < 1e9 && std::fabs(part - 0.5) > 1e-6) {
        const double steps = part < 0.5 ? below : below + 1.0;
        // -0.001 to two decimals has below = -1 and steps = 0.0; copysign restores the sign,
        // giving -0.0.
        return steps == 0.0 ? std::copysign(0.0, x) : steps / scale;
    }
    // Room for the longest case: 309 integer digits, sign, point, nine decimals and the NUL.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    return std::strtod(buf, nullptr);
}

}  // namespace calvora::shared
