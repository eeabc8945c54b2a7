// A private PulseAudio server with one null sink, for tests that play or adjust sound.
// While the object lives, PULSE_SERVER points this process (and the children it starts) at it.
#pragma once

#include <filesystem>
#include <string>

namespace calvora::test {

class PulseServer {
public:
    PulseServer();   // starts the server; ok() tells whether it came up within 5 s
    ~PulseServer();  // stops it and restores PULSE_SERVER
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool ok() const { return m_ok; }
    const std::string& address() const { return m_address; }  // "unix:<socket>"
    static constexpr const char* SINK_NAME = "calvora_null";
    static constexpr const char* MONITOR_SOURCE = "calvora_null.monitor";

private:
    std::filesystem::path m_dir;
    std::string m_address;
    std::string m_old_server;
    bool m_had_server = false;
    int m_pid = -1;
    bool m_ok = false;
};

}  // namespace calvora::test
