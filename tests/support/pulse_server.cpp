/*
 * Runs a pulseaudio process in a temporary folder of its own. The constructor builds the child's
 * environment, spawns it, polls its socket and then points PULSE_SERVER at it; the destructor puts
 * the variable back, stops the process and deletes the folder. The variable is process-wide, so
 * objects whose lives overlap must end in reverse order of creation.
 */
#include "pulse_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "test_env.h"

extern char** environ;

namespace calvora::test {

namespace {
// Tries a real connection, because the socket's file can exist without a server listening on it.
bool socket_accepts(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}
}  // namespace

PulseServer::PulseServer() {
    m_dir = make_temp_dir("pulse");
    const std::filesystem::path socket = m_dir / "native";
    m_address = "unix:" + socket.string();
    // The server keeps its state under HOME and XDG_RUNTIME_DIR: give it its own.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        // Dropped so that the values added below are the only ones, and no PULSE_ setting of the
        // caller's reaches the server.
        if (v.rfind("HOME=", 0) == 0 || v.rfind("XDG_RUNTIME_DIR=", 0) == 0 || v.rfind("PULSE_", 0) == 0) continue;
        env_text.push_back(v);
    }
    env_text.push_back("HOME=" + m_dir.string());
    env_text.push_back("XDG_RUNTIME_DIR=" + m_dir.string());
    // -n skips the default startup script, so the modules to load are named here.
    std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                     "--disable-shm=yes", "--use-pid-file=no", "--system=no",
                                     "--log-target=stderr", "--log-level=error",
                                     "-L", "module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1",
                                     "-L", std::string("module-null-sink sink_name=") + SINK_NAME};
    // These arrays point into the strings of args and env_text, which must stay unchanged until
    // the spawn.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) return;
    m_pid = pid;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end && !socket_accepts(socket)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_ok = socket_accepts(socket);
    if (const char* old = std::getenv("PULSE_SERVER")) {
        m_had_server = true;
        m_old_server = old;
    }
    ::setenv("PULSE_SERVER", m_address.c_str(), 1);
}

PulseServer::~PulseServer() {
    if (m_had_server) ::setenv("PULSE_SERVER", m_old_server.c_str(), 1);
    else ::unsetenv("PULSE_SERVER");
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        // Up to 100 waits of 20 ms, about 2 s, for a normal end. Once this loop has reaped the
        // child, the waitpid below returns -1, not 0, and SIGKILL is skipped.
        for (int i = 0; i < 100 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (::waitpid(m_pid, &status, WNOHANG) == 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

}  // namespace calvora::test
