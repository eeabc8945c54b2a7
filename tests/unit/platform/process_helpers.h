// Small child-process helpers for the platform tests (fork/exec without a shell).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace calvora::test {

// Copies a harmless binary under `name` into `dir`, so a process shows that image name.
inline std::filesystem::path copy_binary(const std::filesystem::path& dir, const std::string& name,
                                         const std::filesystem::path& from = "/bin/sleep") {
    const auto to = dir / name;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms::owner_all);
    return to;
}

// Starts `exe args...` as our child; `before_exec` runs in the child (signal dispositions etc.).
inline pid_t spawn(const std::filesystem::path& exe, std::vector<std::string> args,
                   void (*before_exec)() = nullptr) {
    std::vector<std::string> store{exe.string()};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (before_exec) before_exec();
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Runs `fn` in a forked child which then waits to be killed; returns once the child has
// written its ready byte. The child never returns into the test.
inline pid_t fork_holding(const std::function<bool()>& fn) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const char ok = fn() ? '1' : '0';
        (void)!::write(fds[1], &ok, 1);
        for (;;) ::pause();
    }
    ::close(fds[1]);
    char ready = 0;
    const bool got = ::read(fds[0], &ready, 1) == 1 && ready == '1';
    ::close(fds[0]);
    if (!got) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

inline int kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

}  // namespace calvora::test
