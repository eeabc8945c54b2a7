// GET and POST /api/siri: the question and the telemetry handed to the assistant engine. The
// page's telemetry is read with the nesting limit, so no request can make anything recurse
// deeply (copies, comparisons and the text handed to the engine all do).
#include "calvora/companion/page_services.h"
#include "calvora/companion/request_values.h"
#include "calvora/companion/text_utils.h"

namespace calvora::companion {

namespace {

void answer(ServiceCall& call, const PageServices& services, const std::string& question, const nlohmann::json& tele) {
    std::string text;
    try {
        if (!services.answer_query) throw std::runtime_error("asistentul nu este disponibil");
        text = services.answer_query(question, tele);
    } catch (const std::exception& e) {
        text = std::string("Eroare procesare Siri: ") + e.what();
    }
    nlohmann::ordered_json body;
    body["status"] = "ok";
    body["answer"] = text;
    answer_json(call, body, false);
}

bool empty_telemetry(const nlohmann::json& t) {
    return t.is_null() || t.empty() || t == false || t == 0 || t == "";
}

}  // namespace

void serve_assistant_get(ServiceCall& call, const PageServices& services) {
    try {
        nlohmann::json tele = nlohmann::json::object();
        if (const auto raw = query_value(call.req, "telemetry")) {
            tele = parse_json_bounded(*raw).value_or(nlohmann::json::object());
        }
        answer(call, services, strip_blanks(query_value(call.req, "q").value_or("")), tele);
    } catch (const std::exception&) {
        call.res.reset(500);
    }
}

void serve_assistant_post(ServiceCall& call, const PageServices& services) {
    try {
        const auto parsed = parse_json_bounded(call.req.body.empty() ? std::string_view("{}") : call.req.body);
        if (!parsed || !parsed->is_object()) throw std::runtime_error("not a JSON object");
        const nlohmann::json& data = *parsed;
        auto text_member = [&](const char* key) -> std::string {
            if (!data.contains(key) || data[key].is_null()) return {};
            return data[key].get<std::string>();  // anything but text is a failure
        };
        std::string question = text_member("q");
        if (question.empty()) question = text_member("query");
        nlohmann::json tele = data.contains("telemetry") ? data["telemetry"] : nlohmann::json();
        if (empty_telemetry(tele)) tele = nlohmann::json::object();
        answer(call, services, strip_blanks(question), tele);
    } catch (const std::exception&) {
        call.res.reset(500);
    }
}

}  // namespace calvora::companion
