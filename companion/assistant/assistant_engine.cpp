// The shipped assistant engine behind its C interface, loaded by name by the companion: a
// small rule-based Romanian engine (intents in assistant_intents, answers in assistant_answers).
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "assistant_answers.h"

namespace {

char* copy_out(const std::string& s) {
    char* out = static_cast<char*>(std::malloc(s.size() + 1));
    if (out) std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) char* calvora_answer_query(const char* question_utf8,
                                                                             const char* telemetry_json) {
    try {
        nlohmann::json tele = nlohmann::json::parse(telemetry_json ? telemetry_json : "{}", nullptr, false);
        if (tele.is_discarded()) tele = nlohmann::json::object();
        return copy_out(calvora::assistant::answer_question(question_utf8 ? question_utf8 : "", tele, std::time(nullptr)));
    } catch (...) {
        return nullptr;
    }
}

extern "C" __attribute__((visibility("default"))) void calvora_free(char* p) { std::free(p); }
