// A real process that looks like the game to the detection: any image name (argv[0]), with
// files of any name mapped as its loaded modules. Ended when the object goes away.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_env.h"

namespace calvora::test {

class FakeGame {
public:
    // `modules` are created (small files) under a fresh folder and mapped by the process.
    explicit FakeGame(const std::string& image_name, const std::vector<std::string>& modules = {}) {
        const auto dir = make_temp_dir("modules");
        std::vector<std::string> args = {image_name};
        for (const auto& m : modules) {
            write_text(dir / m, std::string(4096, 'M'));
            args.push_back((dir / m).string());
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe(out) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execv(FAKE_GAME_PROCESS_PATH, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        char buf[8] = {};
        const ssize_t n = ::read(out[0], buf, sizeof buf - 1);  // "ready": modules are mapped
        ::close(out[0]);
        if (n <= 0) stop();
    }
    ~FakeGame() { stop(); }
    FakeGame(const FakeGame&) = delete;
    FakeGame& operator=(const FakeGame&) = delete;

    int pid() const { return m_pid; }
    bool running() const { return m_pid > 0; }
    void stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    int m_pid = -1;
};

}  // namespace calvora::test
