// GET /api/telemetry: a copy of the latest frame, non-ASCII as UTF-8.
#include "calvora/companion/page_services.h"

namespace calvora::companion {

void serve_telemetry(ServiceCall& call, const PageServices& services) {
    try {
        const nlohmann::ordered_json frame =
            services.telemetry ? services.telemetry() : nlohmann::ordered_json::object();
        answer_json(call, frame, false);
    } catch (const std::exception&) {
        call.res.reset(500);
    }
}

}  // namespace calvora::companion
