// A child program for end-to-end tests: started with its own arguments, environment additions
// and working folder, its output in files, waited for with a limit, ended with SIGTERM and,
// when it does not leave, SIGKILL. The destructor ends a child that still runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace calvora::test {

class ChildProcess {
public:
    struct Options {
        std::vector<std::string> argv;                    // argv[0] is the program's path
        std::map<std::string, std::string> env;           // added to (or replacing in) this environment
        std::filesystem::path cwd;                        // empty: this process's folder
        std::filesystem::path out;                        // standard output file (empty: /dev/null)
        std::filesystem::path err;                        // standard error file (empty: /dev/null)
    };

    ChildProcess() = default;
    explicit ChildProcess(const Options& options) { start(options); }
    ~ChildProcess() { terminate(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;

    // False when the program could not be started (the reason in error()).
    bool start(const Options& options);
    const std::string& error() const { return m_error; }
    pid_t pid() const { return m_pid; }
    bool running();

    // The exit status (128 + signal when killed by one), or nothing when it still runs after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit);
    // SIGTERM, then SIGKILL after `grace`; returns the exit status (nothing when never started).
    std::optional<int> terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
    // SIGKILL at once.
    void kill();

    // Runs a program to its end (or kills it after `limit`) and returns its exit status and output.
    struct Result {
        int status = -1;
        std::string out, err;
    };
    static Result run(const Options& options, std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
    std::string m_error;
};

}  // namespace calvora::test
