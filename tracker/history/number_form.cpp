/*
 * Formats numbers as Romanian text; ro_number does the rounding, grouping and sign for kilometres,
 * percentages and euros.
 */
#include "history/number_form.h"

#include <cmath>
#include <cstdio>

namespace calvora::tracker::history {

std::string ro_number(double value, int decimals) {
    if (!std::isfinite(value)) value = 0.0;
    const double scale = std::pow(10.0, decimals);
    // Rounded before printing, as "%.*f" alone may turn 2.5 into 2.
    const double rounded = std::round(std::fabs(value) * scale) / scale;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, rounded);
    std::string text(buf);
    const auto dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    std::string out;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // In "15000" three digits remain at i = 2, so the point goes there: "15.000".
        if (i > 0 && (whole.size() - i) % 3 == 0) out.push_back('.');
        out.push_back(whole[i]);
    }
    if (dot != std::string::npos) out += "," + text.substr(dot + 1);
    // Testing the rounded value keeps -0.04 at one decimal as "0,0".
    return (value < 0 && rounded != 0.0 ? "-" : "") + out;
}

// Cut first, or 12.9 would show as 13.
std::string ro_km(double km) { return ro_number(std::trunc(std::isfinite(km) ? km : 0.0)) + " km"; }
std::string ro_percent(double value) { return ro_number(value, 1) + " %"; }
std::string ro_euro(double value) { return ro_number(value) + " €"; }
std::string ro_signed(long long value) { return value > 0 ? "+" + std::to_string(value) : std::to_string(value); }

}  // namespace calvora::tracker::history
