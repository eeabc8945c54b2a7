// What every page service uses: its JSON answer and the values of its query.
#include "calvora/companion/page_services.h"
#include "calvora/companion/text_utils.h"

namespace calvora::companion {

void answer_json(ServiceCall& call, const nlohmann::ordered_json& body, bool ensure_ascii) {
    call.res.status = 200;
    call.res.set_content(compact_json(body, ensure_ascii), JSON_TYPE);
    call.res.add_header("Access-Control-Allow-Origin", call.allow_origin);
}

std::optional<std::string> query_value(const HttpRequest& req, const char* key) {
    return first_query_value(parse_query(req.target), key);
}

}  // namespace calvora::companion
