// Small text helpers for matching names and titles the way the detection rules compare them.
#pragma once

#include <string>

namespace calvora::tracker::game {

// Lower case for matching: ASCII letters, and the Kelvin sign (U+212A) as "k" as a full
// Unicode lower-casing would give (it matters for "truck").
std::string lower_text(const std::string& s);
bool contains(const std::string& haystack, const std::string& needle);
void replace_all(std::string& s, const std::string& from, const std::string& to);
// Trims ASCII white space and the information separators (0x1C-0x1F) at both ends.
std::string trim_whitespace(const std::string& s);

}  // namespace calvora::tracker::game
