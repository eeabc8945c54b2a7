#include "calvora/companion/connection_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>

namespace calvora::companion {

// Every connection gets a thread at once. Threads that finished a connection wait a while for
// the next one instead of ending, which spares a thread start per request; idle ones end
// after 10 s.
class ConnectionServer::Workers {
public:
    void enqueue(std::function<void()> fn) {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(fn));
        if (m_idle >= m_tasks.size()) {
            m_cv.notify_one();
            return;
        }
        reap_locked();
        auto done = std::make_shared<std::atomic<bool>>(false);
        m_threads.push_back({std::thread([this, done] {
                                 work();
                                 done->store(true);
                             }),
                             done});
    }
    void shutdown() {
        std::list<Worker> all;
        {
            std::lock_guard lock(m_mutex);
            m_shutdown = true;
            all.swap(m_threads);
        }
        m_cv.notify_all();
        for (auto& w : all) w.thread.join();
    }

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void work() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_tasks.empty()) {
                ++m_idle;
                const bool woke = m_cv.wait_for(lock, std::chrono::seconds(10),
                                                [this] { return m_shutdown || !m_tasks.empty(); });
                --m_idle;
                if (!woke || m_tasks.empty()) return;  // idle too long, or shutting down
            }
            auto fn = std::move(m_tasks.front());
            m_tasks.pop_front();
            lock.unlock();
            fn();
            lock.lock();
        }
    }
    void reap_locked() {
        for (auto it = m_threads.begin(); it != m_threads.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = m_threads.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_tasks;
    std::size_t m_idle = 0;
    bool m_shutdown = false;
    std::list<Worker> m_threads;
};

ConnectionServer::ConnectionServer(Handler handler, Finisher finish, ConnectionLimits limits)
    : m_handler(std::move(handler)), m_finish(std::move(finish)), m_limits(limits),
      m_workers(std::make_unique<Workers>()) {}

ConnectionServer::~ConnectionServer() { stop(); }

int ConnectionServer::start(const std::function<void(int port)>& on_bound) {
    if (m_listen >= 0) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A connection reaches accept once its request has arrived, so its thread reads it at once.
    int seconds = 5;
    ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    m_listen = fd;
    if (on_bound) on_bound(ntohs(addr.sin_port));
    m_accept = std::thread([this] { accept_loop(); });
    return ntohs(addr.sin_port);
}

void ConnectionServer::stop() {
    if (m_listen < 0) return;
    m_stopping = true;
    ::shutdown(m_listen, SHUT_RDWR);  // wakes the blocked accept
    if (m_accept.joinable()) m_accept.join();
    ::close(m_listen);
    m_listen = -1;
    m_workers->shutdown();
}

void ConnectionServer::accept_loop() {
    while (!m_stopping) {
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (m_stopping) return;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // out of files for a moment
                continue;
            }
            return;
        }
        m_workers->enqueue([this, fd] { serve(fd); });
    }
}

void ConnectionServer::serve(int fd) {
    HttpConnection conn(fd, m_limits);
    ReadOutcome in = conn.read_request();
    HttpResponse res;
    bool head_only = false;
    if (in.request) {
        head_only = in.request->method == "HEAD";
        try {
            m_handler(*in.request, res);
        } catch (...) {
            res.reset(500);  // no failure of a request reaches the server
        }
        if (m_finish) m_finish(&*in.request, res);
    } else if (in.refusal) {
        res.reset(in.refusal);
        if (m_finish) m_finish(nullptr, res);
    }
    if (in.request || in.refusal) {
        conn.write_response(res, head_only);  // a page that went away is not an error
        conn.drain_before_close();
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace calvora::companion
