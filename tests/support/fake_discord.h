// A stand-in for the Discord client in tests: a real Unix-socket server speaking the local
// presence protocol. It answers the handshake (READY, a refusal, or a malformed frame), echoes
// SET_ACTIVITY with the caller's nonce, answers PING, can ping the client itself, and can quit
// and come back like a restarted Discord. It records what the client sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace calvora::test {

class FakeDiscord {
public:
    // How the handshake is answered.
    enum class Answer { ready, refuse, oversized_length, not_json, huge_json, silent };

    explicit FakeDiscord(std::filesystem::path socket_path, Answer answer = Answer::ready);
    ~FakeDiscord();
    FakeDiscord(const FakeDiscord&) = delete;
    FakeDiscord& operator=(const FakeDiscord&) = delete;

    // Listens at the path (creating its folder); false when that failed.
    bool start();
    // Discord quits: the listener and every connection close and the socket file goes.
    void stop();
    void set_answer(Answer answer);

    // Sends raw bytes / a PING to every open connection.
    void send_raw(const std::string& bytes);
    void send_ping(const nlohmann::json& payload);
    // Sends event frames nobody asked for, as fast as the client takes them, for `seconds`.
    void flood(double seconds);

    int connections() const;
    int open_connections() const;
    std::vector<std::string> client_ids() const;
    // args.activity of each SET_ACTIVITY in arrival order (null for a clear).
    std::vector<nlohmann::json> activities() const;
    std::vector<nlohmann::json> pongs() const;
    std::vector<int> pids() const;

    const std::filesystem::path& path() const { return m_path; }

    // A frame of the protocol, as bytes.
    static std::string frame(std::uint32_t opcode, const std::string& payload);
    static std::string frame_header(std::uint32_t opcode, std::uint32_t length);

private:
    struct Client {
        int fd = -1;
        std::string in;
    };
    void serve();
    void on_frame(Client& c, std::uint32_t opcode, const std::string& payload);
    static void write_all(int fd, const std::string& bytes);

    std::filesystem::path m_path;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
    int m_listen_fd = -1;

    mutable std::mutex m_mutex;
    Answer m_answer;
    std::vector<Client> m_clients;
    std::vector<std::string> m_outbox;  // raw bytes for every client, sent by the server thread
    std::chrono::steady_clock::time_point m_flood_until{};
    int m_connections = 0;
    std::vector<std::string> m_client_ids;
    std::vector<nlohmann::json> m_activities;
    std::vector<nlohmann::json> m_pongs;
    std::vector<int> m_pids;
};

}  // namespace calvora::test
