// GET /api/volume: the companion's level and mute, answered with the level as read.
#include <cmath>

#include "calvora/companion/page_services.h"
#include "calvora/companion/request_values.h"

namespace calvora::companion {

void serve_volume(ServiceCall& call, const PageServices& services) {
    const auto level = parse_python_float(query_value(call.req, "level").value_or("1.0"));
    const auto muted = parse_python_int_nonzero(query_value(call.req, "mute").value_or("0"));
    // A level that is not finite cannot be applied or written as JSON: it counts as unreadable.
    if (!level || !muted || !std::isfinite(*level)) {
        call.res.reset(500);
        return;
    }
    try {
        if (services.set_audio_volume) services.set_audio_volume(*level, *muted);
        nlohmann::ordered_json body;
        body["status"] = "ok";
        body["level"] = *level;
        body["muted"] = *muted;
        answer_json(call, body, true);
    } catch (const std::exception&) {
        call.res.reset(500);
    }
}

}  // namespace calvora::companion
