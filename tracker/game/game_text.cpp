/*
 * Stateless byte-level string helpers that the Steam folder and log parsers build on; replace_all
 * edits its argument in place, the others leave their input alone.
 */
#include "game/game_text.h"

namespace calvora::tracker::game {

std::string lower_text(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (s.compare(i, 3, "\xE2\x84\xAA") == 0) {
            out.push_back('k');
            // The loop's own ++i takes the third byte, so the result can be shorter than the input
            // and positions in it need not match the original.
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    // An empty pattern matches at every position, so the loop below would not end.
    if (from.empty()) return;
    // Going on after the inserted text keeps it from being matched again, even when to contains
    // from.
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
        s.replace(pos, from.size(), to);
    }
}

std::string trim_whitespace(const std::string& s) {
    const auto space = [](char c) {
        return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
    };
    std::size_t b = 0, e = s.size();
    while (b < e && space(s[b])) ++b;
    while (e > b && space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

}  // namespace calvora::tracker::game
