// The page server's connections: a listening socket on 127.0.0.1, an accept loop on a thread
// of its own, and a thread per connection, so a slow assistant or recognition call never holds
// up another request. One request per connection, then the connection closes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "calvora/companion/http_connection.h"

namespace calvora::companion {

class ConnectionServer {
public:
    using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
    // Called for requests that could not be read, with the refusal status already set.
    using Finisher = std::function<void(const HttpRequest*, HttpResponse&)>;

    ConnectionServer(Handler handler, Finisher finish, ConnectionLimits limits = {});
    ~ConnectionServer();  // stops and joins every thread
    ConnectionServer(const ConnectionServer&) = delete;
    ConnectionServer& operator=(const ConnectionServer&) = delete;

    // Binds 127.0.0.1 on a port the system chooses, tells `on_bound` the port, then starts
    // accepting; the port, or -1.
    int start(const std::function<void(int port)>& on_bound = {});
    void stop();

private:
    class Workers;
    void accept_loop();
    void serve(int fd);

    Handler m_handler;
    Finisher m_finish;
    ConnectionLimits m_limits;
    int m_listen = -1;
    std::atomic<bool> m_stopping{false};
    std::thread m_accept;
    std::unique_ptr<Workers> m_workers;
};

}  // namespace calvora::companion
