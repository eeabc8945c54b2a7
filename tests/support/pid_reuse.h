// A process that takes over a given pid, for tests of what happens when the pid of an ended
// process is given to another one. Needs the right to choose pids (root): without it the
// helper says so and the test skips.
#pragma once

#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

namespace calvora::test {

// Starts a child of ours with exactly `pid`, which waits until it is killed. The pid may still
// be held for a moment by the ended process until its parent reaps it, so this tries for up to
// two seconds. -1 when the pid could not be had (no right to choose pids, or still taken).
inline pid_t spawn_with_pid(pid_t pid) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        pid_t wanted = pid;
        clone_args args{};
        args.exit_signal = SIGCHLD;
        args.set_tid = reinterpret_cast<std::uintptr_t>(&wanted);
        args.set_tid_size = 1;
        const long got = ::syscall(SYS_clone3, &args, sizeof args);
        if (got == 0) {
            for (;;) ::pause();
        }
        if (got > 0) return static_cast<pid_t>(got);
        if (errno != EEXIST || std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace calvora::test
