// How a page text is cleaned before it is spoken, and the bounded cache of spoken audio.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace calvora::companion {

inline constexpr std::size_t TTS_MAX_CHARS = 200;
inline constexpr std::size_t TTS_CACHE_MAX = 200;

// Drops markdown marks, spells out km/h, km, ETS2 and % in Romanian, trims and keeps the first
// 200 characters. The result is also the cache key.
std::string clean_tts_text(const std::string& text);

// Audio by cleaned text; fills up to TTS_CACHE_MAX entries, never replaces or evicts.
class SpeechCache {
public:
    std::optional<std::string> find(const std::string& key) const;
    bool store(const std::string& key, const std::string& audio);  // false when full or present
    std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_entries;
};

}  // namespace calvora::companion
