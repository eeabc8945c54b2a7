// Numbers as a Romanian driver reads them: a decimal comma, thousands grouped with a point,
// a blank before the percent sign, "de" before the nouns of counts from 20 on ("245 de km").
// One form for every answer of the assistant (the phone page writes the same).
#pragma once

#include <string>

namespace calvora::assistant {

// 1250.0 -> "1.250"; 3.14 with 1 decimal -> "3,1"; not finite -> "0".
std::string format_number(double value, int decimals = 0);
// 1.25 -> "1,3 %" (one decimal, rounded half away from zero as a driver expects).
std::string format_percent(double value);
// A whole count with its noun: (1, "litru", "litri") -> "1 litru"; 12 -> "12 litri";
// 300 -> "300 de litri"; 1250 -> "1.250 de litri".
std::string count_phrase(long long n, const std::string& one, const std::string& many);

}  // namespace calvora::assistant
