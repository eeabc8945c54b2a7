// POST /api/stt: one audio file recognised as Romanian speech. A body that is empty is refused
// (400), as is audio the decoder refuses before decoding (a header that lies about its length,
// a recording longer than allowed); audio it cannot read at all is a 500.
#include "calvora/companion/page_services.h"

namespace calvora::companion {

void serve_stt(ServiceCall& call, const PageServices& services) {
    if (call.req.body.empty()) {  // a missing Content-Length counts as 0
        call.res.reset(400);
        return;
    }
    try {
        if (!services.recognise) throw std::runtime_error("no recogniser");
        const SttOutcome out = services.recognise(call.req.body);
        nlohmann::ordered_json body;
        switch (out.kind) {
        case SttOutcome::Kind::recognised:
            body["status"] = "ok";
            body["text"] = out.text;
            break;
        case SttOutcome::Kind::unrecognized:
            body["status"] = "unrecognized";
            body["text"] = "";
            break;
        case SttOutcome::Kind::error:
            body["status"] = "error";
            body["error"] = out.error;
            break;
        }
        answer_json(call, body, true);
    } catch (const AudioRefused&) {
        call.res.reset(400);
    } catch (const std::exception&) {
        call.res.reset(500);
    }
}

}  // namespace calvora::companion
