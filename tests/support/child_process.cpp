/*
 * Starts a program with posix_spawn, collects its exit status and ends it when its owner lets go.
 * A start goes through terminate() first, so one object holds at most one child at a time. m_pid
 * stays -1 until a spawn succeeds and m_status stays empty until the child has been waited for;
 * the other methods judge the child's state from that pair. Once m_status is set no signal is
 * sent, because the system may have given the pid to another process.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "test_env.h"

extern char** environ;

namespace calvora::test {

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(other.m_pid), m_status(other.m_status), m_error(std::move(other.m_error)) {
    // The moved-from object must forget the pid, or its destructor would end the child that now
    // belongs to this one.
    other.m_pid = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        terminate();
        m_pid = other.m_pid;
        m_status = other.m_status;
        m_error = std::move(other.m_error);
        other.m_pid = -1;
    }
    return *this;
}

bool ChildProcess::start(const Options& o) {
    terminate();
    m_pid = -1;
    m_status.reset();
    m_error.clear();
    if (o.argv.empty()) {
        m_error = "no program";
        return false;
    }
    // The environment: this process's, with the additions replacing same-named entries.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos && o.env.count(entry.substr(0, eq))) continue;
        env_strings.push_back(entry);
    }
    for (const auto& [k, v] : o.env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // envp and argv hold bare pointers into env_strings and args, so both vectors must be complete
    // by then and stay untouched until the spawn.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = o.argv;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = o.out.empty() ? "/dev/null" : o.out.string();
    const std::string err = o.err.empty() ? "/dev/null" : o.err.string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order they were added, so relative output paths resolve against this
    // process's folder, before the child changes to cwd.
    if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Default signal handling in the child, whatever the test process blocks.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        // posix_spawn returns the error number itself instead of setting errno, so rc is what
        // strerror needs.
        m_error = "cannot start " + args[0] + ": " + std::strerror(rc);
        return false;
    }
    m_pid = pid;
    return true;
}

bool ChildProcess::running() { return m_pid > 0 && !wait(std::chrono::milliseconds(0)).has_value(); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    if (m_status) return m_status;
    if (m_pid <= 0) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            // A normal exit gives its own code; death by a signal gives 128 plus its number, so
            // SIGKILL (9) reads as 137.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_status;
        }
        if (r < 0) {  // not our child any more (reaped elsewhere)
            m_status = -1;
            return m_status;
        }
        // Tested after waitpid, so a limit of 0 still polls once, which running() relies on.
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<int> ChildProcess::terminate(std::chrono::milliseconds grace) {
    if (m_pid <= 0) return std::nullopt;
    if (m_status) return m_status;
    ::kill(m_pid, SIGTERM);
    if (auto s = wait(grace)) return s;
    kill();
    return m_status;
}

void ChildProcess::kill() {
    if (m_pid <= 0 || m_status) return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ChildProcess::Result ChildProcess::run(const Options& options, std::chrono::milliseconds limit) {
    Options o = options;
    const fs::path d = make_temp_dir("run");
    if (o.out.empty()) o.out = d / "out";
    if (o.err.empty()) o.err = d / "err";
    Result r;
    ChildProcess p;
    if (!p.start(o)) {
        r.err = p.error();
        return r;
    }
    auto s = p.wait(limit);
    if (!s) {
        p.kill();
        // A timeout reports -1, the same status as a failed start; what the child wrote before the
        // kill is still read below.
        s = -1;
    }
    r.status = *s;
    r.out = read_text(o.out);
    r.err = read_text(o.err);
    return r;
}

}  // namespace calvora::test
