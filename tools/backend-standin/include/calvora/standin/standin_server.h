// The stand-in backend's HTTP service: every tracker endpoint (also under "/api"), the
// version downloads, and the two speech services the phone companion uses.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "calvora/standin/speech_synth.h"

namespace calvora::tools::standin {

struct ServerConfig {
    std::string host = "127.0.0.1";
    int port = 8787;  // 0: the system chooses; see StandinServer::port()
    std::filesystem::path database;
    // Base address written into the version manifest's download links; empty: http://<host>:<port>.
    std::string public_url;
    // Written with the bound port (decimal, one line) once the server listens; empty: none.
    std::filesystem::path port_file;
    SpeechTools speech;
    // Wall time in seconds; tests may move it.
    std::function<double()> now;
    // One line per request; null: no request log.
    std::function<void(const std::string&)> log;
};

class StandinServer {
public:
    explicit StandinServer(ServerConfig config);
    ~StandinServer();
    StandinServer(const StandinServer&) = delete;
    StandinServer& operator=(const StandinServer&) = delete;

    // Opens the database and binds; throws std::runtime_error with the reason on failure.
    // Then serves on a thread of its own until stop().
    void start();
    int port() const;
    std::string base_url() const;  // http://<host>:<port>
    void stop();
    // Blocks until the serving thread ends (after stop()).
    void wait();

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// Endpoint names that the fault switches accept, in the order --help lists them.
const std::vector<std::string>& fault_endpoint_names();

}  // namespace calvora::tools::standin
