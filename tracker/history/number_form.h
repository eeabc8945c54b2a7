// Numbers as the driver reads them in Romanian, the same form the phone page uses: a point
// between groups of three digits and a decimal comma ("1.250 km", "3,5 %", "15.000 €").
#pragma once

#include <string>

namespace calvora::tracker::history {

// Rounded to `decimals` places (half away from zero); "-0" is never shown.
std::string ro_number(double value, int decimals = 0);
// Kilometres are whole, cut towards zero as everywhere in the tracker.
std::string ro_km(double km);
std::string ro_percent(double value);  // one decimal
std::string ro_euro(double value);     // whole euros
// "+2", "-3", "0"
std::string ro_signed(long long value);

}  // namespace calvora::tracker::history
