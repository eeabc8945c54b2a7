#include "calvora/companion/assistant_client.h"

#include <dlfcn.h>

#include <stdexcept>

namespace calvora::companion {

AssistantClient::~AssistantClient() {
    if (m_handle) ::dlclose(m_handle);
}

void AssistantClient::load_locked() {
    if (m_handle) return;
    std::string reason;
    const std::filesystem::path local = m_install / ASSISTANT_LIBRARY;
    void* h = std::filesystem::exists(local) ? ::dlopen(local.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!h && std::filesystem::exists(local)) reason = ::dlerror();
    if (!h) h = ::dlopen(ASSISTANT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* err = ::dlerror();
        throw std::runtime_error(reason.empty() ? std::string(err ? err : "assistant library not found") : reason);
    }
    auto answer = reinterpret_cast<AnswerFn>(::dlsym(h, "calvora_answer_query"));
    auto release = reinterpret_cast<FreeFn>(::dlsym(h, "calvora_free"));
    if (!answer || !release) {
        ::dlclose(h);
        throw std::runtime_error("assistant library lacks calvora_answer_query/calvora_free");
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
    if (!out) throw std::runtime_error("assistant engine returned no answer");
    std::string text(out);
    release(out);
    return text;
}

}  // namespace calvora::companion
