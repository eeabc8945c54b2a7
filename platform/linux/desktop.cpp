// Browser and detached process start: fork/exec with an argument vector, never a shell.
#include "calvora/platform/desktop.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>

namespace calvora::platform {

namespace {

bool starts_with_nocase(const std::string& s, const std::string& prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    }
    return true;
}

bool read_full(int fd, void* buf, std::size_t len) {
    auto* p = static_cast<char*>(buf);
    while (len > 0) {
        const ssize_t n = ::read(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool open_url(const std::string& url) {
    if (!starts_with_nocase(url, "http://") && !starts_with_nocase(url, "https://")) return false;
    // A line break or other control character has no place in an address handed to a handler.
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) return false;
    return start_detached("xdg-open", {url}) > 0;
}

namespace {

// Double fork: the program runs in a session of its own and is never our child, so nothing of
// ours has to reap it. With `held`, the new process waits before it runs the program until we
// hold it by a pidfd: it cannot end before that, so the handle can only ever name it.
int launch_detached(const std::string& exe, const std::vector<std::string>& args,
                    std::unique_ptr<ProcessHandle>* held) {
    if (exe.empty()) return -1;
    // Everything the children need is prepared here: after fork only async-signal-safe calls.
    std::vector<std::string> argv_store;
    argv_store.reserve(args.size() + 1);
    argv_store.push_back(exe);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    const bool search_path = exe.find('/') == std::string::npos;

    // The pipe carries the grandchild's pid, then (only if exec fails) its errno.
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    // The gate: one byte from us lets the grandchild go on; end of file makes it leave.
    int gate[2] = {-1, -1};
    if (held && ::pipe2(gate, O_CLOEXEC) != 0) {
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return -1;
    }
    const auto close_gate = [&gate] {
        for (int& fd : gate) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    };
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        close_gate();
        return -1;
    }
    if (child == 0) {
        ::close(pipefd[0]);
        if (gate[1] >= 0) ::close(gate[1]);
        ::setsid();  // no controlling terminal, out of our process group
        const pid_t grandchild = ::fork();
        if (grandchild != 0) {
            const int value = grandchild;  // -1 when the second fork failed
            (void)!::write(pipefd[1], &value, sizeof value);
            ::_exit(0);
        }
        if (gate[0] >= 0) {
            char go = 0;
            if (!read_full(gate[0], &go, 1)) ::_exit(127);
        }
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            if (devnull > 2) ::close(devnull);
        }
#ifdef SYS_close_range
        // Nothing of ours (sockets, lock files) leaks into the new program.
        ::syscall(SYS_close_range, 3u, UINT_MAX, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
        if (search_path) ::execvp(argv[0], argv.data());
        else ::execv(argv[0], argv.data());
        const int err = errno;
        (void)!::write(pipefd[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(pipefd[1]);
    if (gate[0] >= 0) ::close(gate[0]);
    gate[0] = -1;
    int pid = -1;
    int exec_errno = 0;
    const bool got_pid = read_full(pipefd[0], &pid, sizeof pid);
    if (held && got_pid && pid > 0) {
        // The grandchild waits at the gate, so this pid is still it.
        if (const auto who = process_identity(pid)) *held = ProcessHandle::open(*who);
        if (*held) (void)!::write(gate[1], "1", 1);
    }
    close_gate();  // without the byte, the grandchild leaves at once
    const bool exec_failed = got_pid && read_full(pipefd[0], &exec_errno, sizeof exec_errno);
    ::close(pipefd[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!got_pid || pid <= 0 || exec_failed || (held && !*held)) {
        if (held) held->reset();
        return -1;
    }
    return pid;
}

}  // namespace

int start_detached(const std::string& exe, const std::vector<std::string>& args) {
    return launch_detached(exe, args, nullptr);
}

std::unique_ptr<ProcessHandle> start_held(const std::string& exe, const std::vector<std::string>& args) {
    std::unique_ptr<ProcessHandle> held;
    launch_detached(exe, args, &held);
    return held;
}

}  // namespace calvora::platform
