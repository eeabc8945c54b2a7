// The page server's connections on Boost.Asio: a listening socket on 127.0.0.1 and a fixed,
// small number of threads whatever the number of connections. Each connection is read without
// blocking a thread, under deadlines and caps, so no local program can hold, starve or fill
// the server. One request per connection, then the connection closes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "calvora/companion/http_message.h"
#include "calvora/companion/request_reader.h"

namespace calvora::companion {

struct ServerLimits {
    std::size_t max_connections = 512;  // open at once; over it: 503 and close
    std::size_t max_head = MAX_REQUEST_HEAD;      // request line and headers; over it: 431
    std::size_t max_body = MAX_REQUEST_BODY;      // one request's body; over it: 413
    std::size_t body_budget = 64u * 1024 * 1024;  // all bodies in flight together; over it: 503
    // A connection that has sent nothing yet is closed after this, without an answer.
    std::chrono::milliseconds idle_timeout{5000};
    // The whole head must arrive within this from the connection's start (over it: 408).
    std::chrono::milliseconds header_timeout{10000};
    // The whole request within this from its start, plus one second for every
    // `min_body_rate` bytes of body received: an upload that keeps moving may take longer,
    // one that stalls is closed (408).
    std::chrono::milliseconds request_timeout{30000};
    std::size_t min_body_rate = 64 * 1024;  // bytes per second
    // The answer must be taken by the peer within this, or the connection is closed.
    std::chrono::milliseconds write_timeout{10000};
    int io_threads = 2;       // read, write, and answer the quick requests
    int service_threads = 4;  // answer the requests that may wait on the network or the engine
};

class ConnectionServer {
public:
    struct Hooks {
        // Fills the answer to a request read whole; may throw (answered 500).
        std::function<void(const HttpRequest&, HttpResponse&)> handle;
        // Judges a request on its head, before any body byte is read: 0 admits it, else the
        // status that refuses it.
        std::function<int(const HttpRequest&)> judge_head;
        // Requests whose answer may wait (network, engine) run on the service threads.
        std::function<bool(const HttpRequest&)> may_wait;
        // Adds the headers every answer ends with; `req` is null for a request not read.
        std::function<void(const HttpRequest* req, HttpResponse&)> finish;
        // Where a failure that refused a connection is told.
        std::function<void(const std::string&)> log;
        // Called when the bodies in flight have all gone after a large one, so the memory they
        // took can be handed back.
        std::function<void()> bodies_released;
    };

    ConnectionServer(Hooks hooks, ServerLimits limits = {});
    ~ConnectionServer();  // stops and joins every thread
    ConnectionServer(const ConnectionServer&) = delete;
    ConnectionServer& operator=(const ConnectionServer&) = delete;

    // Binds 127.0.0.1 on a port the system chooses, tells `on_bound` the port, then starts
    // accepting; the port, or -1.
    int start(const std::function<void(int port)>& on_bound = {});
    void stop();
    // Connections open now (for tests and the product check).
    std::size_t open_connections() const;

    class Impl;  // the Asio side, kept out of this header

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace calvora::companion
