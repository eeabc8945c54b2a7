/*
 * Fetches spoken audio for a text, and sends recordings to a recognition service. For recognition,
 * to_flac decodes the recording, checks it against limits, mixes it to mono and encodes it in
 * memory; the result is posted and the reply searched for a transcript. Both directions go through
 * http_request, whose callers take status 0 as no answer. Failures of the service throw in
 * fetch_tts_audio but become an error outcome in recognise_speech, where only audio problems and
 * encoder failures are thrown on purpose.
 */
#include "calvora/companion/speech_services.h"

#include <curl/curl.h>
#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <sstream>

#include "calvora/companion/text_utils.h"

namespace calvora::companion {

namespace {

// Curl may call this many times for one body, so it appends. Any return other than the full byte
// count makes curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// libsndfile virtual I/O over a string, for reading and for writing.
struct MemoryFile {
    std::string data;
    // One position serves reads and writes. A seek may put it past the end: a read there gives 0
    // bytes, and a write fills the gap with zeros.
    sf_count_t pos = 0;
};
sf_count_t mem_length(void* u) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(u)->data.size()); }
sf_count_t mem_seek(sf_count_t offset, int whence, void* u) {
    auto* f = static_cast<MemoryFile*>(u);
    // SEEK_END with offset -4 on 100 bytes gives 96. A target below 0 is refused and leaves the
    // position as it was.
    sf_count_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? mem_length(u) : 0;
    const sf_count_t to = base + offset;
    if (to < 0) return -1;
    f->pos = to;
    return f->pos;
}
sf_count_t mem_read(void* ptr, sf_count_t count, void* u) {
    auto* f = static_cast<MemoryFile*>(u);
    const sf_count_t avail = std::max<sf_count_t>(0, mem_length(u) - f->pos);
    const sf_count_t n = std::min(count, avail);
    if (n > 0) std::memcpy(ptr, f->data.data() + f->pos, static_cast<std::size_t>(n));
    f->pos += n;
    return n;
}
sf_count_t mem_write(const void* ptr, sf_count_t count, void* u) {
    auto* f = static_cast<MemoryFile*>(u);
    const auto end = static_cast<std::size_t>(f->pos + count);
    // The string grows but never shrinks: an encoder that seeks back to rewrite its header
    // overwrites it in place and keeps what follows.
    if (f->data.size() < end) f->data.resize(end);
    std::memcpy(f->data.data() + f->pos, ptr, static_cast<std::size_t>(count));
    f->pos += count;
    return count;
}
sf_count_t mem_tell(void* u) { return static_cast<MemoryFile*>(u)->pos; }

}  // namespace

HttpReply http_request(const std::string& method, const std::string& url,
                       const std::vector<std::string>& headers, const std::string& body,
                       double timeout_s) {
    static std::once_flag once;
    // The global set-up must run once before the first handle is made, even if several threads
    // make their first request together.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    HttpReply reply;
    CURL* curl = curl_easy_init();
    if (!curl) {
        reply.error = "curl unavailable";
        return reply;
    }
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for timeouts, which is not reliable in a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Covers the whole transfer, connecting included: 6.0 s becomes 6000. A timeout under 1 ms
    // would be cut to 0, which curl reads as no limit.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_s * 1000));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    // The base address comes from the caller; other schemes curl may know, such as file, are
    // refused.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A method other than POST is sent as curl's default GET, and its body is ignored.
    if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        // The size is given because FLAC bytes may contain zeros, where curl would otherwise stop
        // counting. Curl does not copy the body, so it must live until the transfer ends.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) {
        // A 404 or 500 also arrives here, because curl counts a completed exchange as success.
        // Callers must check the status.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    } else {
        reply.error = curl_easy_strerror(rc);
        // A transfer that broke off may have left part of a body, which must not pass for a whole
        // one.
        reply.body.clear();
    }
    // Curl keeps only a pointer to this list, so it can be freed only after the transfer.
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

std::string fetch_tts_audio(const std::string& base, const std::string& cleaned_text) {
    std::string root = base;
    while (!root.empty() && root.back() == '/') root.pop_back();
    const std::string url = root + "/translate_tts?ie=UTF-8&tl=ro&client=tw-ob&q=" + percent_encode(cleaned_text);
    const HttpReply r = http_request(
        "GET", url, {std::string("User-Agent: ") + TTS_USER_AGENT, "Referer: " + root + "/"}, {}, 6.0);
    if (r.status == 0) throw std::runtime_error("speech service unreachable: " + r.error);
    if (r.status >= 400) throw std::runtime_error("speech service answered " + std::to_string(r.status));
    return r.body;
}

namespace {

// Bytes one sample takes in the file for the plain sample formats; 0 where it varies
// (compressed containers and codecs), which only the duration limit bounds.
int stored_sample_bytes(int format) {
    // The container is looked at first: a FLAC file may name PCM_16 as its subformat although its
    // samples are stored compressed.
    const int container = format & SF_FORMAT_TYPEMASK;
    if (container == SF_FORMAT_FLAC || container == SF_FORMAT_OGG) return 0;
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: case SF_FORMAT_ULAW: case SF_FORMAT_ALAW: return 1;
    case SF_FORMAT_PCM_16: return 2;
    case SF_FORMAT_PCM_24: return 3;
    case SF_FORMAT_PCM_32: case SF_FORMAT_FLOAT: return 4;
    case SF_FORMAT_DOUBLE: return 8;
    default: return 0;
    }
}

struct SndFile {
    SNDFILE* f = nullptr;
    // Closes the handle also when to_flac throws. Code that closes it earlier must set f to null,
    // or it would be closed twice.
    ~SndFile() {
        if (f) sf_close(f);
    }
};

}  // namespace

FlacAudio to_flac(const std::string& audio_file) {
    // One table serves the input and the output; the pointer passed to sf_open_virtual selects the
    // MemoryFile.
    SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
    // Declared before src so that it outlives the handle that reads from it.
    MemoryFile in{audio_file, 0};
    SF_INFO info{};
    SndFile src{sf_open_virtual(&io, SFM_READ, &info, &in)};
    if (!src.f) throw AudioUnreadable(std::string("audio file not readable: ") + sf_strerror(nullptr));
    if (info.channels <= 0 || info.samplerate <= 0) throw AudioUnreadable("audio file has no samples");
    // The header's promises are checked before anything is allocated from them: a rate or a
    // channel count no microphone gives, a recording longer than the page ever takes, or more
    // plain samples than the body holds are refused.
    if (info.samplerate > MAX_STT_RATE || info.channels > MAX_STT_CHANNELS) {
        throw AudioRefused("audio format out of range");
    }
    // Frames count once for all channels, so only the rate matters: 60 s at 16000 Hz would be
    // 960000 frames. The wide type is chosen before multiplying.
    const sf_count_t max_frames = static_cast<sf_count_t>(MAX_STT_SECONDS) * info.samplerate;
    const bool length_known = info.frames != SF_COUNT_MAX;  // a stream may leave it open
    if (length_known && info.frames > max_frames) throw AudioRefused("recording longer than allowed");
    const int sample_bytes = stored_sample_bytes(info.format);
    // 1000 frames of 16-bit stereo need 1000 * 2 * 2 = 4000 bytes, so a 3000-byte file is refused.
    // The file's own header is not subtracted, which makes this a coarse upper bound.
    if (length_known && sample_bytes > 0 && info.frames > 0 &&
        static_cast<unsigned long long>(info.frames) * static_cast<unsigned>(info.channels) * static_cast<unsigned>(sample_bytes) >
            audio_file.size()) {
        throw AudioRefused("audio header promises more samples than the file holds");
    }
    // Decoded a block at a time, mixed to mono as it comes: memory follows what is really
    // decoded, never what the header says.
    constexpr sf_count_t BLOCK = 4096;
    std::vector<short> block(static_cast<std::size_t>(BLOCK * info.channels));
    std::vector<short> mono;
    for (;;) {
        // Holds the duration limit also for streams of unknown length. With 10000 frames allowed,
        // the reads ask for 4096, 4096 and 1808, then the loop ends.
        const sf_count_t want = std::min<sf_count_t>(BLOCK, max_frames - static_cast<sf_count_t>(mono.size()));
        if (want <= 0) break;
        const sf_count_t got = sf_readf_short(src.f, block.data(), want);
        if (got <= 0) break;
        for (sf_count_t i = 0; i < got; ++i) {
            long sum = 0;
            for (int c = 0; c < info.channels; ++c) sum += block[static_cast<std::size_t>(i * info.channels + c)];
            // The mean of shorts fits a short again, while the sum may not, hence the long. Stereo
            // samples 100 and -50 give 25; the channel count was checked above zero earlier.
            mono.push_back(static_cast<short>(sum / info.channels));
        }
    }
    MemoryFile out;
    SF_INFO oinfo{};
    oinfo.samplerate = info.samplerate;
    oinfo.channels = 1;
    oinfo.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SndFile dst{sf_open_virtual(&io, SFM_WRITE, &oinfo, &out)};
    if (!dst.f) throw std::runtime_error(std::string("FLAC encoder: ") + sf_strerror(nullptr));
    sf_writef_short(dst.f, mono.data(), static_cast<sf_count_t>(mono.size()));
    // Closing makes the encoder write out what it still holds through mem_write, so it must happen
    // before out.data is moved away.
    sf_close(dst.f);
    dst.f = nullptr;
    return FlacAudio{std::move(out.data), info.samplerate};
}

SttOutcome parse_recognition_reply(const std::string& body) {
    std::istringstream lines(body);
    std::string line;
    while (std::getline(lines, line)) {
        if (strip_blanks(line).empty()) continue;
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        // The reply is read as one JSON value per line. A line that does not parse gives a
        // discarded value, which is no object, so it is skipped like a line without results.
        if (!j.is_object() || !j.contains("result") || !j["result"].is_array()) continue;
        for (const auto& result : j["result"]) {
            if (!result.is_object() || !result.contains("alternative") || !result["alternative"].is_array()) continue;
            for (const auto& alt : result["alternative"]) {
                if (alt.is_object() && alt.contains("transcript") && alt["transcript"].is_string() &&
                    !alt["transcript"].get<std::string>().empty()) {
                    // The first transcript with text wins, in the order the service sent them. An
                    // earlier line with an empty result list does not end the search.
                    return SttOutcome{SttOutcome::Kind::recognised, alt["transcript"].get<std::string>(), {}};
                }
            }
        }
    }
    // An empty body or one without a transcript ends here too: nothing understood is an outcome of
    // its own, not an error.
    return SttOutcome{SttOutcome::Kind::unrecognized, {}, {}};
}

SttOutcome recognise_speech(const std::string& base, const std::string& key, const std::string& audio_file) {
    // Runs before any network use, so refused audio is never sent; its exceptions pass through to
    // the caller.
    const FlacAudio flac = to_flac(audio_file);
    std::string root = base;
    while (!root.empty() && root.back() == '/') root.pop_back();
    const std::string url = root + "/speech-api/v2/recognize?output=json&lang=ro-RO&key=" + percent_encode(key);
    // The rate in the header must match the encoded audio. to_flac keeps the input's rate, so the
    // value comes from its result.
    const HttpReply r = http_request(
        "POST", url, {"Content-Type: audio/x-flac; rate=" + std::to_string(flac.sample_rate)}, flac.bytes, 30.0);
    // The driver reads this text: in Romanian, without the network library's own words.
    if (r.status == 0) {
        return SttOutcome{SttOutcome::Kind::error, {}, "serviciul de recunoaștere vocală nu poate fi contactat"};
    }
    if (r.status >= 400) {
        return SttOutcome{SttOutcome::Kind::error, {}, "serviciul de recunoaștere vocală a refuzat cererea (HTTP " + std::to_string(r.status) + ")"};
    }
    return parse_recognition_reply(r.body);
}

}  // namespace calvora::companion
