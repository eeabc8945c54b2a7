#include "calvora/companion/assistant_client.h"

#include <dlfcn.h>

#include <stdexcept>

namespace calvora::companion {

AssistantClient::~AssistantClient() {
    if (m_handle) ::dlclose(m_handle);
}

void AssistantClient::load_locked() {
    if (m_handle) return;
    // The reasons reach the driver as the answer text: in Romanian, naming the library, not
    // the loader's own English message.
    const std::filesystem::path local = m_install / ASSISTANT_LIBRARY;
    const bool present = std::filesystem::exists(local);
    void* h = present ? ::dlopen(local.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!h) h = ::dlopen(ASSISTANT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        throw std::runtime_error(present ? std::string("asistentul nu poate fi încărcat (") + ASSISTANT_LIBRARY + ")"
                                         : std::string("asistentul nu este instalat (lipsește ") + ASSISTANT_LIBRARY + ")");
    }
    auto answer = reinterpret_cast<AnswerFn>(::dlsym(h, "calvora_answer_query"));
    auto release = reinterpret_cast<FreeFn>(::dlsym(h, "calvora_free"));
    if (!answer || !release) {
        ::dlclose(h);
        throw std::runtime_error(std::string("asistentul instalat nu este compatibil (") + ASSISTANT_LIBRARY + ")");
    }
    m_handle = h;
    m_answer = answer;
    m_free = release;
}

std::string AssistantClient::answer_query(const std::string& question, const nlohmann::json& telemetry) {
    AnswerFn answer;
    FreeFn release;
    {
        std::lock_guard lock(m_mutex);
        load_locked();
        answer = m_answer;
        release = m_free;
    }
    // The engine runs on the request's thread, outside the lock: other questions need not wait.
    const std::string tele = telemetry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    char* out = answer(question.c_str(), tele.c_str());
    if (!out) throw std::runtime_error("asistentul nu a dat niciun răspuns");
    std::string text(out);
    release(out);
    return text;
}

}  // namespace calvora::companion
