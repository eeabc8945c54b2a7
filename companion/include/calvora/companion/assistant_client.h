// The assistant engine, a shared library found by name at run time (install folder first,
// then the library path) with the C entry points
//   char* calvora_answer_query(const char* question_utf8, const char* telemetry_json);
//   void calvora_free(char*);
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace calvora::companion {

inline constexpr const char* ASSISTANT_LIBRARY = "libcalvora_assistant.so";

class AssistantClient {
public:
    explicit AssistantClient(std::filesystem::path install_dir) : m_install(std::move(install_dir)) {}
    ~AssistantClient();
    AssistantClient(const AssistantClient&) = delete;
    AssistantClient& operator=(const AssistantClient&) = delete;

    // The engine's answer; throws std::runtime_error with the reason when the library is
    // missing, lacks the entry points, or returns nothing.
    std::string answer_query(const std::string& question, const nlohmann::json& telemetry);

private:
    using AnswerFn = char* (*)(const char*, const char*);
    using FreeFn = void (*)(char*);
    void load_locked();

    std::filesystem::path m_install;
    std::mutex m_mutex;
    void* m_handle = nullptr;
    AnswerFn m_answer = nullptr;
    FreeFn m_free = nullptr;
};

}  // namespace calvora::companion
