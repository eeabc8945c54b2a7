/*
 * Runs a presence server on a Unix socket from one background thread and records what its clients
 * send. start() opens the listener and launches serve(), which in each pass sends queued bytes,
 * accepts at most one connection, reads every client and hands complete frames to on_frame(). Test
 * threads never write to a socket themselves: they leave work in the outbox or the flood deadline,
 * and read the records as copies. m_mutex guards that shared state, and serve() releases it while
 * it waits in poll.
 */
#include "fake_discord.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace calvora::test {

namespace {

// Reads four bytes, lowest first, by starting from the highest: 08 01 00 00 gives 0x108, which is
// 264. The caller must make sure that at + 3 lies inside the string.
std::uint32_t le32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

}  // namespace

FakeDiscord::FakeDiscord(std::filesystem::path socket_path, Answer answer)
    : m_path(std::move(socket_path)), m_answer(answer) {}

FakeDiscord::~FakeDiscord() { stop(); }

// Eight bytes, both numbers lowest byte first: opcode 1 with length 5 becomes 01 00 00 00 05 00 00
// 00. The length is written as given, which lets a caller announce more than it sends.
std::string FakeDiscord::frame_header(std::uint32_t opcode, std::uint32_t length) {
    std::string out;
    for (std::uint32_t v : {opcode, length})
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
}

std::string FakeDiscord::frame(std::uint32_t opcode, const std::string& payload) {
    return frame_header(opcode, static_cast<std::uint32_t>(payload.size())) + payload;
}

bool FakeDiscord::start() {
    stop();
    std::error_code ec;
    std::filesystem::create_directories(m_path.parent_path(), ec);
    // A socket file left at the path would make bind fail with "address in use".
    std::filesystem::remove(m_path, ec);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, hence >= and not >; this also keeps the
    // strcpy below within sun_path.
    if (m_path.native().size() >= sizeof(addr.sun_path)) return false;
    std::strcpy(addr.sun_path, m_path.c_str());
    m_listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listen_fd < 0) return false;
    if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(m_listen_fd, 8) != 0) {
        ::close(m_listen_fd);
        m_listen_fd = -1;
        return false;
    }
    m_running = true;
    m_thread = std::thread([this] { serve(); });
    return true;
}

void FakeDiscord::stop() {
    m_running = false;
    // Joined before the lock is taken: serve() needs the same mutex to finish its pass, so the
    // other order could deadlock. After the join no thread uses the descriptors closed below. The
    // records and the connection count are kept, so they run on across a restart.
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard lock(m_mutex);
    for (Client& c : m_clients) ::close(c.fd);
    m_clients.clear();
    m_outbox.clear();
    if (m_listen_fd >= 0) {
        ::close(m_listen_fd);
        m_listen_fd = -1;
        std::error_code ec;
        std::filesystem::remove(m_path, ec);
    }
}

void FakeDiscord::set_answer(Answer answer) {
    std::lock_guard lock(m_mutex);
    m_answer = answer;
}

void FakeDiscord::send_raw(const std::string& bytes) {
    std::lock_guard lock(m_mutex);
    // Only queued here; the next pass of serve() writes it to the clients connected by then and
    // empties the outbox, so with no client the bytes are dropped.
    m_outbox.push_back(bytes);
}

void FakeDiscord::send_ping(const nlohmann::json& payload) { send_raw(frame(3, payload.dump())); }

void FakeDiscord::flood(double seconds) {
    std::lock_guard lock(m_mutex);
    m_flood_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

int FakeDiscord::connections() const {
    std::lock_guard lock(m_mutex);
    return m_connections;
}
int FakeDiscord::open_connections() const {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_clients.size());
}
std::vector<std::string> FakeDiscord::client_ids() const {
    std::lock_guard lock(m_mutex);
    return m_client_ids;
}
std::vector<nlohmann::json> FakeDiscord::activities() const {
    std::lock_guard lock(m_mutex);
    return m_activities;
}
std::vector<nlohmann::json> FakeDiscord::pongs() const {
    std::lock_guard lock(m_mutex);
    return m_pongs;
}
std::vector<int> FakeDiscord::pids() const {
    std::lock_guard lock(m_mutex);
    return m_pids;
}

// Sends until everything is out, two seconds have passed or the socket fails. It reports nothing,
// so a slow client may have received only part of a frame.
void FakeDiscord::write_all(int fd, const std::string& bytes) {
    // Bounded: a client that stops reading (or left) must not hang the fake.
    std::size_t done = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (done < bytes.size() && std::chrono::steady_clock::now() < until) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The socket buffer is full: wait up to 20 ms for room, then try again.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 20);
        } else {
            return;
        }
    }
}

// Called by serve() with m_mutex held, so it changes the records directly and must not call a
// method that locks. Text that is not JSON parses to a discarded value instead of throwing, and
// the is_object() tests catch it.
void FakeDiscord::on_frame(Client& c, std::uint32_t opcode, const std::string& payload) {
    const nlohmann::json doc = nlohmann::json::parse(payload, nullptr, false);
    if (opcode == 0) {
        m_client_ids.push_back(doc.is_object() ? doc.value("client_id", "") : "");
        switch (m_answer) {
            case Answer::ready:
                write_all(c.fd, frame(1, nlohmann::json{{"cmd", "DISPATCH"}, {"evt", "READY"}, {"nonce", nullptr},
                                                        {"data", {{"v", 1}, {"user", {{"id", "1"}, {"username", "fake"}}},
                                                                  {"config", nlohmann::json::object()}}}}
                                             .dump()));
                break;
            case Answer::refuse:
                write_all(c.fd, frame(2, R"({"code":4000,"message":"Invalid Client ID"})"));
                break;
            case Answer::oversized_length:
                // The header announces 4294967295 bytes but only seven follow, and the connection
                // stays open.
                write_all(c.fd, frame_header(1, 0xFFFFFFFFu) + "{\"cmd\":");
                break;
            case Answer::not_json:
                write_all(c.fd, frame(1, "READY? not json {"));
                break;
            case Answer::huge_json: {
                // Valid JSON with a padding text of 1 << 20, that is 1048576, characters.
                nlohmann::json big = {{"cmd", "DISPATCH"}, {"evt", "READY"}, {"data", {{"pad", std::string(1 << 20, 'x')}}}};
                write_all(c.fd, frame(1, big.dump()));
                break;
            }
            case Answer::silent: break;
        }
    } else if (opcode == 1 && doc.is_object() && doc.value("cmd", "") == "SET_ACTIVITY") {
        const nlohmann::json args = doc.value("args", nlohmann::json::object());
        // A missing activity is stored as null, so the list still gains one entry per
        // SET_ACTIVITY.
        m_activities.push_back(args.value("activity", nlohmann::json()));
        m_pids.push_back(args.value("pid", 0));
        write_all(c.fd, frame(1, nlohmann::json{{"cmd", "SET_ACTIVITY"}, {"evt", nullptr},
                                                {"data", args.value("activity", nlohmann::json())},
                                                {"nonce", doc.value("nonce", nlohmann::json())}}
                                     .dump()));
    } else if (opcode == 3) {
        write_all(c.fd, frame(4, payload));
    } else if (opcode == 4) {
        m_pongs.push_back(doc);
    }
}

void FakeDiscord::serve() {
    while (m_running) {
        std::vector<pollfd> fds;
        {
            std::lock_guard lock(m_mutex);
            for (const std::string& bytes : m_outbox)
                for (Client& c : m_clients) write_all(c.fd, bytes);
            m_outbox.clear();
            if (std::chrono::steady_clock::now() < m_flood_until) {
                // Far more frames than one read takes, written whole: the socket never runs dry
                // while the flood lasts.
                std::string burst;
                for (int i = 0; i < 2000; ++i) burst += frame(1, R"({"cmd":"DISPATCH","evt":"ACTIVITY_JOIN","data":{}})");
                for (Client& c : m_clients) write_all(c.fd, burst);
            }
            // The listener always comes first, so fds[0] below is the one that signals a new
            // connection.
            fds.push_back({m_listen_fd, POLLIN, 0});
            for (const Client& c : m_clients) fds.push_back({c.fd, POLLIN, 0});
        }
        ::poll(fds.data(), fds.size(), 20);
        std::lock_guard lock(m_mutex);
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                m_clients.push_back(Client{fd, {}});
                ++m_connections;
            }
        }
        // Every client is tried, whatever poll reported: MSG_DONTWAIT returns at once when nothing
        // is there, and a client accepted just above is not in fds yet.
        for (std::size_t i = 0; i < m_clients.size();) {
            Client& c = m_clients[i];
            char buf[4096];
            bool gone = false;
            for (;;) {
                const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) {
                    c.in.append(buf, static_cast<std::size_t>(n));
                    continue;
                }
                // Zero means that the peer closed; EAGAIN only means that everything available has
                // been read.
                gone = n == 0 || (errno != EAGAIN && errno != EINTR);
                break;
            }
            while (c.in.size() >= 8) {
                const std::uint32_t op = le32(c.in, 0), len = le32(c.in, 4);
                // The cast keeps the sum out of 32 bits, where a length of 0xFFFFFFFF plus 8 would
                // wrap to 7 and pass for a complete frame. With 20 bytes buffered and a length of
                // 5, 13 are consumed and the other 7 wait for more.
                if (c.in.size() < 8 + static_cast<std::size_t>(len)) break;
                const std::string payload = c.in.substr(8, len);
                c.in.erase(0, 8 + static_cast<std::size_t>(len));
                on_frame(c, op, payload);
            }
            // Handled after the frames, so what a client sent just before closing is still
            // recorded.
            if (gone) {
                ::close(c.fd);
                // The next client moves into slot i, so i must not advance here.
                m_clients.erase(m_clients.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }
}

}  // namespace calvora::test
