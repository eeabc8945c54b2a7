// GET /api/tts: the cleaned text spoken as MP3, from the cache or the speech service.
#include "calvora/companion/page_services.h"
#include "calvora/companion/text_utils.h"

namespace calvora::companion {

// Blank text is answered with 400 before any cleaning. A missing speech service is raised as an
// exception, so it ends in the same 500 as a failed fetch.
void serve_tts(ServiceCall& call, const PageServices& services, SpeechCache& cache) {
    const std::string text = query_value(call.req, "text").value_or("");
    if (strip_blanks(text).empty()) {
        call.res.reset(400);
        return;
    }
    try {
        const std::string cleaned = clean_tts_text(text);
        std::string audio;
        // The cleaned text is the key, so requests that differ only in removed marks share one
        // entry.
        if (auto cached = cache.find(cleaned)) {
            audio = std::move(*cached);
        } else {
            if (!services.fetch_tts) throw std::runtime_error("no speech service");
            audio = services.fetch_tts(cleaned);
            // Reached only when the fetch did not throw. The result is ignored because a full
            // cache must not stop the answer.
            cache.store(cleaned, audio);
        }
        call.res.status = 200;
        call.res.set_content(std::move(audio), "audio/mpeg");
        call.res.add_header("Access-Control-Allow-Origin", call.allow_origin);
        call.res.add_header("Cache-Control", "public, max-age=86400");
    } catch (const std::exception&) {
        call.res.reset(500);
    }
}

}  // namespace calvora::companion
