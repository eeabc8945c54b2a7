// Requests per second of the page server on loopback, for /api/telemetry and a static file,
// side by side with `python3 -m http.server` serving the same file, under the same load
// generator, and /api/telemetry again while 200 slow connections are held open. Both close the
// connection after each answer, so every request pays for its own connection. Run by hand (label bench); on a busy machine the rates follow the neighbours,
// the CPU per request much less.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "calvora/companion/page_server.h"
#include "test_env.h"

extern char** environ;

namespace calvora::companion {
namespace {

namespace fs = std::filesystem;

// One GET on a fresh connection; true on a 200 answer read to the end.
bool one_request(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size());
    std::string got;
    char buf[16384];
    ssize_t n;
    while (ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return ok && got.rfind("HTTP/1.", 0) == 0 && got.compare(9, 3, "200") == 0;
}

// A connection that sent the start of a head and then nothing: what a slow hostile client holds.
constexpr int HELD_CONNECTIONS = 200;
int hold_connection(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) (void)!::send(fd, "GET / HTTP/1.1\r\n", 16, 0);
    return fd;
}

// Requests kept in flight at once by the load generator, for both servers alike: as many as
// the page's browser opens to one server while it loads the page (Chromium: six per host).
constexpr int IN_FLIGHT = 6;

double own_cpu_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(f);
        if (i == 15) break;
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The load generator: one thread that keeps `in_flight` requests going at once, each on a
// connection of its own, driven by epoll. A thread per connection would spend more CPU on
// waking threads than the server under test spends on a request, and on two cores the
// generator and the server share the machine.
struct Load {
    long done = 0;
    long failed = 0;
    double cpu_seconds = 0;  // the generator's own CPU
};

Load generate_load(int port, const std::string& request, double seconds, int in_flight) {
    struct Conn {
        int fd = -1;
        std::size_t sent = 0;
        std::string got;
    };
    Load load;
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Conn> conns(static_cast<std::size_t>(in_flight));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto open_conn = [&](std::size_t i) {
        Conn& c = conns[i];
        c = Conn{};
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // EINPROGRESS
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    };
    const auto finish = [&](std::size_t i, bool ok) {
        Conn& c = conns[i];
        ok = ok && c.got.rfind("HTTP/1.", 0) == 0 && c.got.size() > 12 && c.got.compare(9, 3, "200") == 0;
        (ok ? load.done : load.failed)++;
        ::close(c.fd);  // also leaves the epoll set
    };
    const double cpu0 = own_cpu_seconds();
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (std::size_t i = 0; i < conns.size(); ++i) open_conn(i);
    epoll_event events[64];
    char buf[16384];
    bool stopping = false;
    std::size_t open = conns.size();
    while (open > 0) {
        const int n = ::epoll_wait(ep, events, 64, 1000);
        if (!stopping && std::chrono::steady_clock::now() >= end) stopping = true;
        for (int k = 0; k < n; ++k) {
            const std::size_t i = events[k].data.u64;
            Conn& c = conns[i];
            bool closed = false, ok = true;
            if (c.sent < request.size() && (events[k].events & EPOLLOUT)) {
                const ssize_t w = ::send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
                if (w > 0) c.sent += static_cast<std::size_t>(w);
                if (w < 0 && errno != EAGAIN) closed = true, ok = false;
                if (c.sent == request.size()) {
                    epoll_event ev{};
                    ev.events = EPOLLIN;
                    ev.data.u64 = i;
                    ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
                }
            }
            if (!closed && (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
                for (;;) {
                    const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
                    if (r > 0) {
                        c.got.append(buf, static_cast<std::size_t>(r));
                        continue;
                    }
                    if (r == 0) closed = true;
                    else if (errno != EAGAIN) closed = true, ok = false;
                    break;
                }
            }
            if (closed) {
                finish(i, ok);
                if (stopping) --open;
                else open_conn(i);
            }
        }
    }
    ::close(ep);
    load.cpu_seconds = own_cpu_seconds() - cpu0;
    return load;
}

struct Measure {
    double rate = 0;           // requests per second
    double server_cpu_us = 0;  // server CPU time per request
    double client_cpu_us = 0;  // load generator CPU time per request
};

// The load comes from a child process, so the server's CPU time can be told apart from the
// generator's.
Measure measure(int port, const std::string& path, double seconds, const std::function<double()>& server_cpu) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const double cpu0 = server_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        const Load load = generate_load(port, req, seconds, IN_FLIGHT);
        (void)!::write(fds[1], &load, sizeof load);
        ::_exit(0);
    }
    Load load;
    (void)!::read(fds[0], &load, sizeof load);
    ::waitpid(child, nullptr, 0);
    ::close(fds[0]);
    ::close(fds[1]);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = server_cpu() - cpu0;
    EXPECT_EQ(load.failed, 0) << path;
    if (load.done == 0) return {};
    return Measure{load.done / elapsed, cpu / load.done * 1e6, load.cpu_seconds / load.done * 1e6};
}

TEST(CompanionBench, ServerAgainstPythonHttpServer) {
    const fs::path root = test::make_temp_dir("bench-root");
    const fs::path css = test::build_bin_dir() / "phone" / "phone.css";
    fs::copy_file(css, root / "phone.css");
    PageServices s;
    s.telemetry = [] {
        nlohmann::ordered_json f;
        for (const char* k : {"speed", "fuel", "fuel_capacity", "cargo_damage", "truck_damage", "remaining_km",
                              "coord_x", "coord_y", "coord_z", "wear_engine", "wear_transmission", "wear_cabin",
                              "wear_chassis", "wear_wheels", "wear_trailer"}) {
            f[k] = 123.4;
        }
        f["gear"] = "D12";
        f["username"] = "ion.popescu";
        f["points"] = 12;
        f["cargo"] = "Oțel laminat";
        f["origin"] = "Arad";
        f["destination"] = "Cluj-Napoca";
        f["has_job"] = true;
        f["truck_name"] = "Volvo FH16";
        f["sdk_connected"] = true;
        return f;
    };
    PageServer server(root, s);
    const int port = server.start();
    ASSERT_GT(port, 0);

    // The reference server on a port of its own.
    const int py_port = port + 1 < 65535 ? port + 1 : port - 1;
    std::vector<std::string> args = {"python3", "-m", "http.server", std::to_string(py_port), "--bind",
                                     "127.0.0.1", "--directory", root.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t py = -1;
    ASSERT_EQ(posix_spawnp(&py, "python3", &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    const std::string probe = "GET /phone.css HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_TRUE(test::wait_until([&] { return one_request(py_port, probe); }, std::chrono::seconds(10)));

    const auto ours = [] { return own_cpu_seconds(); };
    const auto theirs = [py] { return process_cpu_seconds(py); };
    measure(port, "/api/telemetry", 0.5, ours);  // warm up
    const Measure telemetry = measure(port, "/api/telemetry", 3.0, ours);
    const Measure file = measure(port, "/phone.css", 3.0, ours);
    const Measure python = measure(py_port, "/phone.css", 3.0, theirs);
    // The same load while a hostile local program holds connections open with heads that never
    // end (well below the connection cap, so the page is still served).
    std::vector<int> held;
    for (int i = 0; i < HELD_CONNECTIONS; ++i) held.push_back(hold_connection(port));
    const Measure telemetry_held = measure(port, "/api/telemetry", 3.0, ours);
    for (const int fd : held) ::close(fd);
    ::kill(py, SIGTERM);
    ::waitpid(py, nullptr, 0);

    std::printf("load average now           : %s", test::read_text("/proc/loadavg").c_str());
    std::printf("load generator             : one epoll thread, %d requests in flight, a connection each\n",
                IN_FLIGHT);
    const auto line = [](const char* name, const Measure& m, const char* note) {
        std::printf("%s: %8.0f req/s, %6.1f us server CPU, %5.1f us generator CPU per request%s\n", name, m.rate,
                    m.server_cpu_us, m.client_cpu_us, note);
    };
    line("page server /api/telemetry ", telemetry, "");
    line("page server /phone.css     ", file, "");
    line("python3 -m http.server     ", python, " (same file)");
    line("/api/telemetry, held conns ", telemetry_held, "");
    std::printf("held connections           : %d, each with an unfinished head\n", HELD_CONNECTIONS);
    std::printf("ratio (static file)        : %8.1f x by rate, %.1f x by server CPU\n", file.rate / python.rate,
                python.server_cpu_us / file.server_cpu_us);
    EXPECT_GE(telemetry.rate, 5000.0);
    EXPECT_GE(file.rate, 5000.0);
    EXPECT_GE(file.rate, 10.0 * python.rate);
    EXPECT_GE(telemetry_held.rate, 5000.0);
}

}  // namespace
}  // namespace calvora::companion
