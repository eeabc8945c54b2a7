// Starts background threads. The programs detach them (they end with the process);
// tests keep them joinable so no thread outlives its fixture.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace calvora::platform {

class ThreadLauncher {
public:
    virtual ~ThreadLauncher() = default;
    virtual void start(const std::string& name, std::function<void()> fn) = 0;
};

class DetachingLauncher final : public ThreadLauncher {
public:
    void start(const std::string& name, std::function<void()> fn) override;
};

class JoiningLauncher final : public ThreadLauncher {
public:
    ~JoiningLauncher() override;
    void start(const std::string& name, std::function<void()> fn) override;
    void join_all();
    std::size_t started() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_threads;
    std::size_t m_started = 0;
};

}  // namespace calvora::platform
