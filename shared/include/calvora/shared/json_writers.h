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
// Python's round(x, 1): the exact double rounded to one decimal, ties to even; non-finite as is.
double round1(double x);

}  // namespace calvora::shared
