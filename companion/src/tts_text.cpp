/*
 * Prepares text for speech and keeps spoken audio in memory. Cleaning decodes to code points,
 * drops markup characters, spells out units and the percent sign, then trims and shortens the
 * result. The cache guards its map with one mutex and takes no new entries once it is full.
 */
#include "calvora/companion/tts_text.h"

#include "calvora/companion/text_utils.h"

namespace calvora::companion {

namespace {

char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Replaces `word` (lower-case ASCII) where it stands as a whole word, in any letter case.
std::u32string replace_whole_word(const std::u32string& s, const std::u32string& word,
                                  const std::u32string& replacement) {
    std::u32string out;
    const std::size_t n = word.size();
    std::size_t i = 0;
    while (i < s.size()) {
        // The neighbours are tested in the source text, not in the output. In "50km" the 0 is a
        // word character, so km is left alone there, while "50 km" matches.
        bool match = (i == 0 || !is_word_char(s[i - 1])) && i + n <= s.size() &&
                     (i + n == s.size() || !is_word_char(s[i + n]));
        for (std::size_t k = 0; match && k < n; ++k) {
            if (ascii_lower(s[i + k]) != word[k]) match = false;
        }
        if (match) {
            out += replacement;
            i += n;
        } else {
            out.push_back(s[i++]);
        }
    }
    return out;
}

}  // namespace

std::string clean_tts_text(const std::string& text) {
    std::u32string s;
    for (char32_t c : utf8_decode(text)) {
        // Goes first because an underscore counts as a word character: "_km_" would otherwise not
        // match as a word.
        if (c != '*' && c != '_' && c != '#' && c != '`' && c != '~') s.push_back(c);
    }
    // Has to run before the plain km rule. The slash is not a word character, so that rule would
    // turn "km/h" into "kilometri/h".
    s = replace_whole_word(s, U"km/h", U"kilometri pe or\u0103");
    s = replace_whole_word(s, U"km", U"kilometri");
    s = replace_whole_word(s, U"ets2", U"Euro Truck Simulator");
    std::u32string spelled;
    for (char32_t c : s) {
        if (c == '%') spelled += U" la sut\u0103";
        else spelled.push_back(c);
    }
    // Also removes the space that a leading percent sign brings in.
    s = strip_blanks(spelled);
    // The limit counts code points, so the cut cannot split a UTF-8 sequence.
    if (s.size() > TTS_MAX_CHARS) s.resize(TTS_MAX_CHARS);
    return utf8_encode(s);
}

std::optional<std::string> SpeechCache::find(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) return std::nullopt;
    return it->second;
}

// Returns false when the cache is full or the key is already present; an existing entry is not
// overwritten and nothing is evicted.
bool SpeechCache::store(const std::string& key, const std::string& audio) {
    std::lock_guard lock(m_mutex);
    if (m_entries.size() >= TTS_CACHE_MAX) return false;
    return m_entries.emplace(key, audio).second;
}

std::size_t SpeechCache::size() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

}  // namespace calvora::companion
