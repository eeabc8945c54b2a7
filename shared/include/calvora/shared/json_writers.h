// The two JSON forms the programs write, byte-identical to Python's json.dumps:
// the tracker's pretty files (indent 2, \u escapes, CRLF) and the one-line companion files.
// Numbers: whole numbers as integers, doubles in Python repr form, non-finite as 0.0.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace calvora::shared {

// json.dumps(v, indent=2) with every "\n" turned into "\r\n".
std::string to_pretty_json(const nlohmann::ordered_json& value);
// json.dumps(v): ", " and ": " separators on one line.
std::string to_compact_json(const nlohmann::ordered_json& value);
// Python's repr() of a float.
std::string python_float_repr(double v);
// The one rounding rule of every file and body: Python's round(x, decimals), the exact double
// rounded to `decimals` (0 to 9) places, ties to even; non-finite as is.
double round_to(double x, int decimals);
inline double round1(double x) { return round_to(x, 1); }

}  // namespace calvora::shared
