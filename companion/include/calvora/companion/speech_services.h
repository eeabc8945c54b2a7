// The outside services the page's speech endpoints use: text to speech (MP3 by HTTPS GET),
// speech recognition (the audio re-encoded as FLAC and POSTed), and the small HTTP client
// they share.
#pragma once

#include <string>
#include <vector>

#include "calvora/companion/page_server.h"

namespace calvora::companion {

struct HttpReply {
    long status = 0;        // 0 when nothing was received
    std::string body;
    std::string error;      // transport error text when status is 0
};

HttpReply http_request(const std::string& method, const std::string& url,
                       const std::vector<std::string>& headers, const std::string& body,
                       double timeout_s);

inline constexpr const char* TTS_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36";

// GET <base>/translate_tts?ie=UTF-8&tl=ro&client=tw-ob&q=<text>; throws on any failure.
std::string fetch_tts_audio(const std::string& base, const std::string& cleaned_text);

// Limits of the audio the page may send for recognition (it records 5 s).
inline constexpr int MAX_STT_SECONDS = 60;
inline constexpr int MAX_STT_RATE = 192000;
inline constexpr int MAX_STT_CHANNELS = 8;

// Audio of any format libsndfile reads, mixed to mono and written as 16-bit FLAC.
// Throws AudioUnreadable when the input cannot be decoded, AudioRefused when its header asks
// for more than the limits above or than the file holds.
struct FlacAudio {
    std::string bytes;
    int sample_rate = 0;
};
FlacAudio to_flac(const std::string& audio_file);

// The recognition reply: JSON lines whose result[].alternative[].transcript is the text.
SttOutcome parse_recognition_reply(const std::string& body);

// Whole speech-to-text exchange for "ro-RO" against <base>/speech-api/v2/recognize.
SttOutcome recognise_speech(const std::string& base, const std::string& key, const std::string& audio_file);

}  // namespace calvora::companion
