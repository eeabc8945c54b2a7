/*
 * Turns numbers into Romanian text, with one formatter doing the rounding, grouping and sign for
 * percentages and counts alike.
 */
#include "romanian_numbers.h"

#include <cmath>
#include <cstdio>

namespace calvora::assistant {

std::string format_number(double value, int decimals) {
    if (!std::isfinite(value)) value = 0.0;
    const double scale = std::pow(10.0, decimals);
    double rounded = std::round(std::fabs(value) * scale) / scale;  // half away from zero
    // Caps the digits so that the text fits `buf` at small `decimals`.
    if (rounded > 1e15) rounded = 1e15;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, rounded);
    std::string digits = buf, fraction;
    if (const auto dot = digits.find('.'); dot != std::string::npos) {
        fraction = "," + digits.substr(dot + 1);
        digits.erase(dot);
    }
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // For "1250" the point goes in at i = 1, with three digits left.
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += '.';
        grouped += digits[i];
    }
    // Tested after rounding: -0.04 with one decimal gives "0,0", not "-0,0".
    const bool negative = value < 0 && rounded != 0.0;
    return (negative ? "-" : "") + grouped + fraction;
}

std::string format_percent(double value) { return format_number(value, 1) + " %"; }

std::string count_phrase(long long n, const std::string& one, const std::string& many) {
    if (n == 1) return "1 " + one;
    const long long rest = std::llabs(n) % 100;
    // The last two digits decide: 119 goes without "de", 120 and 200 with it.
    const bool with_de = std::llabs(n) >= 20 && (rest == 0 || rest >= 20);
    return format_number(static_cast<double>(n)) + (with_de ? " de " : " ") + many;
}

}  // namespace calvora::assistant
