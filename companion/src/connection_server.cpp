// The page server's connections on Boost.Asio (see connection_server.h). Every connection is a
// session on one of the I/O threads: it reads into a small buffer, hands the bytes to the
// request reader, judges the head before any body byte, and answers. A deadline per phase
// closes what stalls; a cap on connections and a budget for bodies in flight bound what
// hostile clients can hold. Requests that may wait run on the service threads.
#include "calvora/companion/connection_server.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <thread>
#include <vector>

namespace calvora::companion {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A body from this size on is counted as large: once such bodies are gone, memory is handed back.
constexpr std::size_t LARGE_BODY = 1024 * 1024;
// After a refusal the peer's remaining bytes (up to four bodies' worth) are read away this long,
// so that our close does not reset the connection under an answer it has not read yet.
constexpr std::chrono::milliseconds LINGER{1000};
constexpr char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

class ConnectionServer::Impl {
public:
    Impl(Hooks hooks, ServerLimits limits) : hooks(std::move(hooks)), limits(limits) {}

    int start(const std::function<void(int)>& on_bound);
    void stop();
    void log(const std::string& line) const {
        if (hooks.log) hooks.log(line);
    }
    bool reserve_body(std::size_t n) {
        std::lock_guard lock(budget_mutex);
        if (n > limits.body_budget - budget_used) return false;
        budget_used += n;
        return true;
    }
    void release_body(std::size_t n, bool large);
    // One of max_connections, taken at once by whichever thread accepts.
    bool take_slot() {
        std::size_t n = live.load();
        do {
            if (n >= limits.max_connections) return false;
        } while (!live.compare_exchange_weak(n, n + 1));
        return true;
    }

    const Hooks hooks;
    const ServerLimits limits;
    std::atomic<std::size_t> live{0};
    std::unique_ptr<asio::thread_pool> services;

private:
    // One accepting loop per I/O thread, on the same listening socket: a connection lives on
    // the thread that accepted it, with no hand-over between threads.
    struct Acceptor {
        tcp::acceptor socket;
        asio::steady_timer pause;
        bool failing = false;
    };
    void accept(Acceptor& a);
    void refuse_over_cap(tcp::socket& socket);

    std::vector<std::unique_ptr<asio::io_context>> m_ios;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> m_guards;
    std::vector<std::thread> m_threads;
    std::vector<std::unique_ptr<Acceptor>> m_acceptors;
    std::mutex budget_mutex;
    std::size_t budget_used = 0;
    bool large_in_flight = false;
    bool m_started = false;
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(ConnectionServer::Impl& server, tcp::socket socket)
        : m_server(server), m_limits(server.limits), m_socket(std::move(socket)),
          m_timer(m_socket.get_executor()), m_reader(ReaderLimits{m_limits.max_head, m_limits.max_body}) {}
    ~Session() {
        release_body();
        --m_server.live;
    }

    void start() {
        m_start = Clock::now();
        arm(m_start + m_limits.idle_timeout);
        read();
    }

private:
    enum class Phase { reading, continuing, answering, writing, lingering, closed };

    void read() {
        m_socket.async_read_some(asio::buffer(m_buf), [self = shared_from_this()](auto ec, std::size_t n) {
            self->on_read(ec, n);
        });
    }

    void on_read(const boost::system::error_code& ec, std::size_t n) {
        if (m_phase == Phase::lingering) return linger_read(ec, n);
        if (m_phase != Phase::reading) return;
        if (ec) {
            if (ec != asio::error::eof) return close();
            m_reader.end_of_input();
            if (m_reader.stage() == RequestReader::Stage::refused) return refuse(m_reader.refusal());
            return close();  // left without a word
        }
        if (!m_reader.got_bytes() && n > 0) arm(m_start + m_limits.header_timeout);
        m_in.append(m_buf.data(), n);
        process();
    }

    // Feeds what has arrived to the reader and acts on each stage it reaches.
    void process() {
        for (;;) {
            const std::size_t used = m_reader.feed(std::string_view(m_in).substr(m_pos));
            m_pos += used;
            switch (m_reader.stage()) {
            case RequestReader::Stage::refused: return refuse(m_reader.refusal());
            case RequestReader::Stage::head: break;
            case RequestReader::Stage::body:
            case RequestReader::Stage::done:
                if (!m_judged) {
                    m_judged = true;
                    if (!judge_head()) return;
                    if (m_phase == Phase::continuing) return;  // resumes when "100 Continue" is out
                }
                if (!charge_body()) return;
                if (m_reader.stage() == RequestReader::Stage::done) return answer();
                break;
            }
            if (used == 0 || m_pos == m_in.size()) break;
        }
        m_in.erase(0, m_pos);
        m_pos = 0;
        read();
    }

    // The head is read: who asks, and whether the body fits, are decided now.
    bool judge_head() {
        const HttpRequest& req = m_reader.request();
        if (const int status = m_server.hooks.judge_head ? m_server.hooks.judge_head(req) : 0) {
            refuse(status);
            return false;
        }
        const std::size_t announced = static_cast<std::size_t>(m_reader.announced_length().value_or(0));
        if (!m_server.reserve_body(announced)) {
            refuse(503);
            return false;
        }
        m_reserved = announced;
        m_large = announced >= LARGE_BODY;
        if (m_reader.stage() == RequestReader::Stage::body) {
            arm(body_deadline());
            if (m_reader.expects_continue()) {
                m_phase = Phase::continuing;
                asio::async_write(m_socket, asio::buffer(CONTINUE, sizeof CONTINUE - 1),
                                  [self = shared_from_this()](auto ec, std::size_t) {
                                      if (ec || self->m_phase != Phase::continuing) return self->close();
                                      self->m_phase = Phase::reading;
                                      self->process();
                                  });
            }
        }
        return true;
    }

    // Chunked bodies are counted against the budget as they arrive; every body moves the
    // deadline by what it brought.
    bool charge_body() {
        const std::size_t got = m_reader.body_received();
        if (got > m_reserved) {
            if (!m_server.reserve_body(got - m_reserved)) {
                refuse(503);
                return false;
            }
            m_reserved = got;
            m_large = m_large || got >= LARGE_BODY;
        }
        if (m_reader.stage() == RequestReader::Stage::body) arm(body_deadline());
        return true;
    }

    Clock::time_point body_deadline() const {
        const auto extra = std::chrono::milliseconds(m_reader.body_received() * 1000 / std::max<std::size_t>(1, m_limits.min_body_rate));
        return m_start + m_limits.request_timeout + extra;
    }

    void answer() {
        m_phase = Phase::answering;
        m_deadline = Clock::time_point::max();
        auto req = std::make_shared<HttpRequest>(m_reader.take_request());
        const auto& hooks = m_server.hooks;
        if (hooks.may_wait && hooks.may_wait(*req)) {
            asio::post(*m_server.services, [self = shared_from_this(), req]() mutable {
                auto res = self->run_handler(std::move(req));
                asio::post(self->m_socket.get_executor(),
                           [self, res = std::move(res)]() mutable { self->write(std::move(res)); });
            });
        } else {
            write(run_handler(std::move(req)));
        }
    }

    // The answer and its head; a failure of the service is a 500, one of memory ends this
    // connection only.
    std::shared_ptr<std::pair<std::string, std::string>> run_handler(std::shared_ptr<HttpRequest> req) {
        try {
            HttpResponse res;
            try {
                m_server.hooks.handle(*req, res);
            } catch (const std::bad_alloc&) {
                throw;
            } catch (...) {
                res.reset(500);  // no failure of a request reaches the server
            }
            if (m_server.hooks.finish) m_server.hooks.finish(req.get(), res);
            const bool head_only = req->method == "HEAD";
            req.reset();  // the body is gone before the answer goes out
            release_body();
            auto out = std::make_shared<std::pair<std::string, std::string>>(response_head(res), std::string());
            if (!head_only) out->second = std::move(res.body);
            return out;
        } catch (const std::bad_alloc&) {
            m_server.log("Page server: out of memory answering a request; connection closed");
            req.reset();
            release_body();
            return nullptr;
        }
    }

    void refuse(int status) {
        try {
            HttpResponse res;
            res.reset(status);
            const bool read_head = m_reader.stage() != RequestReader::Stage::head && !m_reader.request().method.empty();
            if (m_server.hooks.finish) m_server.hooks.finish(read_head ? &m_reader.request() : nullptr, res);
            m_refused = true;
            write(std::make_shared<std::pair<std::string, std::string>>(response_head(res), std::string()));
        } catch (const std::bad_alloc&) {
            close();
        }
    }

    void write(std::shared_ptr<std::pair<std::string, std::string>> out) {
        if (!out || m_phase == Phase::closed) return close();
        m_phase = Phase::writing;
        arm(Clock::now() + m_limits.write_timeout);
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(out->first), asio::buffer(out->second)};
        asio::async_write(m_socket, buffers, [self = shared_from_this(), out](auto ec, std::size_t) {
            if (ec || self->m_phase != Phase::writing) return self->close();
            self->finish_connection();
        });
    }

    // A request read whole with nothing after it closes at once; otherwise what the peer still
    // sends is read away a while first, so the close does not reset the connection under the
    // answer.
    void finish_connection() {
        boost::system::error_code ec;
        if (!m_refused && m_socket.available(ec) == 0 && !ec) return close();
        m_socket.shutdown(tcp::socket::shutdown_send, ec);
        m_phase = Phase::lingering;
        arm(Clock::now() + LINGER);
        read();
    }

    void linger_read(const boost::system::error_code& ec, std::size_t n) {
        m_lingered += n;
        if (ec || m_lingered > 4 * m_limits.max_body) return close();
        read();
    }

    void on_deadline() {
        if (m_phase == Phase::reading && m_reader.got_bytes()) return refuse(408);
        close();  // silent before any byte; a peer that does not take its answer; lingering done
    }

    void close() {
        m_phase = Phase::closed;
        boost::system::error_code ec;
        m_socket.close(ec);
        m_timer.cancel();
    }

    void release_body() {
        if (m_reserved == 0) return;
        m_server.release_body(m_reserved, m_large);
        m_reserved = 0;
    }

    // One timer per connection: its deadline only moves on a phase change or later.
    void arm(Clock::time_point deadline) {
        m_deadline = deadline;
        if (m_waiting && deadline >= m_timer.expiry()) return;
        m_timer.expires_at(deadline);
        wait();
    }
    void wait() {
        m_waiting = true;
        m_timer.async_wait([self = shared_from_this(), generation = ++m_generation](auto) {
            if (generation != self->m_generation) return;  // replaced by a nearer deadline
            self->m_waiting = false;
            if (self->m_phase == Phase::closed) return;
            if (Clock::now() < self->m_deadline) {
                self->m_timer.expires_at(self->m_deadline);
                return self->wait();
            }
            self->on_deadline();
        });
    }

    ConnectionServer::Impl& m_server;
    const ServerLimits& m_limits;
    tcp::socket m_socket;
    asio::steady_timer m_timer;
    RequestReader m_reader;
    std::array<char, 8192> m_buf{};
    std::string m_in;
    std::size_t m_pos = 0;
    Phase m_phase = Phase::reading;
    bool m_judged = false;
    bool m_refused = false;
    bool m_large = false;
    bool m_waiting = false;
    unsigned m_generation = 0;
    std::size_t m_reserved = 0;
    std::size_t m_lingered = 0;
    Clock::time_point m_start, m_deadline;
};

}  // namespace

void ConnectionServer::Impl::release_body(std::size_t n, bool large) {
    bool hand_back = false;
    {
        std::lock_guard lock(budget_mutex);
        budget_used -= std::min(n, budget_used);
        large_in_flight = large_in_flight || large;
        if (budget_used == 0 && large_in_flight) {
            large_in_flight = false;
            hand_back = true;
        }
    }
    if (hand_back && hooks.bodies_released) asio::post(*services, hooks.bodies_released);
}

int ConnectionServer::Impl::start(const std::function<void(int)>& on_bound) {
    if (m_started) return -1;
    try {
        const int io_threads = std::max(1, limits.io_threads);
        for (int i = 0; i < io_threads; ++i) {
            m_ios.push_back(std::make_unique<asio::io_context>());
            m_guards.push_back(asio::make_work_guard(*m_ios.back()));
        }
        tcp::acceptor listener(*m_ios[0]);
        listener.open(tcp::v4());
        listener.set_option(tcp::acceptor::reuse_address(true));
        listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        listener.listen(asio::socket_base::max_listen_connections);
        const int port = listener.local_endpoint().port();
        for (std::size_t i = 0; i < m_ios.size(); ++i) {
            tcp::acceptor own(*m_ios[i]);
            if (i == 0) {
                own = std::move(listener);
            } else {
                const int fd = ::dup(m_acceptors[0]->socket.native_handle());
                if (fd < 0) throw std::system_error(errno, std::generic_category(), "dup");
                own.assign(tcp::v4(), fd);
            }
            m_acceptors.push_back(std::make_unique<Acceptor>(Acceptor{std::move(own), asio::steady_timer(*m_ios[i])}));
        }
        if (on_bound) on_bound(port);
        services = std::make_unique<asio::thread_pool>(static_cast<std::size_t>(std::max(1, limits.service_threads)));
        m_started = true;
        for (auto& a : m_acceptors) accept(*a);
        for (auto& io : m_ios) {
            m_threads.emplace_back([this, ctx = io.get()] {
                for (;;) {
                    try {
                        ctx->run();
                        return;
                    } catch (const std::exception& e) {
                        log(std::string("Page server: ") + e.what());  // the loop goes on
                    }
                }
            });
        }
        return port;
    } catch (const std::exception& e) {
        log(std::string("Page server did not start: ") + e.what());
        stop();
        return -1;
    }
}

void ConnectionServer::Impl::accept(Acceptor& a) {
    a.socket.async_accept([this, &a](const boost::system::error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !a.socket.is_open()) return;
        if (ec) {
            // Out of files or memory for a moment: said once until an accept succeeds again,
            // tried again shortly.
            if (!a.failing) log("Page server: accept failed: " + ec.message());
            a.failing = true;
            a.pause.expires_after(std::chrono::milliseconds(50));
            a.pause.async_wait([this, &a](const boost::system::error_code& e) {
                if (!e) accept(a);
            });
            return;
        }
        a.failing = false;
        if (!take_slot()) {
            refuse_over_cap(socket);
        } else {
            try {
                std::make_shared<Session>(*this, std::move(socket))->start();  // gives the slot back when it ends
            } catch (const std::exception& e) {
                --live;
                log(std::string("Page server: connection refused: ") + e.what());
            }
        }
        accept(a);
    });
}

// Over the cap no session is made: what arrived is read away (so the close is clean), a 503
// is written if the socket takes it at once, and the connection closes.
void ConnectionServer::Impl::refuse_over_cap(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    std::array<char, 8192> scratch;
    for (int i = 0; i < 8 && socket.read_some(asio::buffer(scratch), ec) > 0;) ++i;
    HttpResponse res;
    res.reset(503);
    if (hooks.finish) hooks.finish(nullptr, res);
    const std::string head = response_head(res);
    socket.write_some(asio::buffer(head), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
}

void ConnectionServer::Impl::stop() {
    for (auto& io : m_ios) io->stop();
    for (auto& t : m_threads) t.join();
    m_threads.clear();
    if (services) services->join();
    m_guards.clear();
    m_acceptors.clear();
    m_ios.clear();  // pending sessions go with their contexts
    services.reset();
}

ConnectionServer::ConnectionServer(Hooks hooks, ServerLimits limits)
    : m_impl(std::make_unique<Impl>(std::move(hooks), limits)) {}

ConnectionServer::~ConnectionServer() { stop(); }

int ConnectionServer::start(const std::function<void(int port)>& on_bound) { return m_impl->start(on_bound); }

void ConnectionServer::stop() { m_impl->stop(); }

std::size_t ConnectionServer::open_connections() const { return m_impl->live.load(); }

}  // namespace calvora::companion
