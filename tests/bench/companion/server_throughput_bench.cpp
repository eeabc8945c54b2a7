// Requests per second of the page server on loopback, for /api/telemetry and a static file,
// side by side with `python3 -m http.server` serving the same file. Both close the connection
// after each answer, so every request pays for its own connection. Run by hand (label bench).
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
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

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

struct Measure {
    double rate = 0;             // requests per second
    double server_cpu_us = 0;    // server CPU time per request
};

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

// The load comes from a child process (two client threads, one request at a time each), so
// the server's CPU time can be told apart from the client's.
Measure measure(int port, const std::string& path, double seconds, const std::function<double()>& server_cpu) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const double cpu0 = server_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        std::atomic<long> done{0}, failed{0};
        std::atomic<bool> stop{false};
        std::thread a([&] { while (!stop) (one_request(port, req) ? done : failed)++; });
        std::thread b([&] { while (!stop) (one_request(port, req) ? done : failed)++; });
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stop = true;
        a.join();
        b.join();
        const long out[2] = {done.load(), failed.load()};
        (void)!::write(fds[1], out, sizeof out);
        ::_exit(0);
    }
    long counts[2] = {0, 0};
    (void)!::read(fds[0], counts, sizeof counts);
    ::waitpid(child, nullptr, 0);
    ::close(fds[0]);
    ::close(fds[1]);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = server_cpu() - cpu0;
    EXPECT_EQ(counts[1], 0) << path;
    return Measure{counts[0] / elapsed, counts[0] > 0 ? cpu / counts[0] * 1e6 : 0};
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
    ::kill(py, SIGTERM);
    ::waitpid(py, nullptr, 0);

    std::printf("load average now           : %s", test::read_text("/proc/loadavg").c_str());
    std::printf("page server /api/telemetry : %8.0f req/s, %6.1f us server CPU per request\n", telemetry.rate,
                telemetry.server_cpu_us);
    std::printf("page server /phone.css     : %8.0f req/s, %6.1f us server CPU per request\n", file.rate,
                file.server_cpu_us);
    std::printf("python3 -m http.server     : %8.0f req/s, %6.1f us server CPU per request (same file)\n",
                python.rate, python.server_cpu_us);
    std::printf("ratio (static file)        : %8.1f x by rate, %.1f x by server CPU\n", file.rate / python.rate,
                python.server_cpu_us / file.server_cpu_us);
    EXPECT_GE(telemetry.rate, 5000.0);
    EXPECT_GE(file.rate, 5000.0);
    EXPECT_GE(file.rate, 10.0 * python.rate);
}

}  // namespace
}  // namespace calvora::companion
