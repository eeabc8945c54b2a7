// Detaching and joining thread launchers.
#include "calvora/platform/thread_launcher.h"

#include <pthread.h>

namespace calvora::platform {

namespace {
// Wraps `fn` so the new thread names itself first; both are captured by value because the thread
// may outlive the caller's arguments.
std::function<void()> named(const std::string& name, std::function<void()> fn) {
    return [name, fn = std::move(fn)] {
        // Linux refuses names over 15 characters plus the null, so a 20-character name is cut by
        // 5.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        fn();
    };
}
}  // namespace

void DetachingLauncher::start(const std::string& name, std::function<void()> fn) {
    std::thread(named(name, std::move(fn))).detach();
}

// Blocks until the threads end: destroying a joinable std::thread would terminate the process.
JoiningLauncher::~JoiningLauncher() { join_all(); }

void JoiningLauncher::start(const std::string& name, std::function<void()> fn) {
    std::lock_guard lock(m_mutex);
    m_threads.emplace_back(named(name, std::move(fn)));
    ++m_started;
}

void JoiningLauncher::join_all() {
    // Threads may start more threads while we join, so drain until none are left.
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(m_mutex);
            // Taken out so the joins run unlocked; a thread calling start() while being joined
            // would otherwise deadlock.
            threads.swap(m_threads);
        }
        if (threads.empty()) return;
        for (auto& t : threads) t.join();
    }
}

std::size_t JoiningLauncher::started() const {
    std::lock_guard lock(m_mutex);
    return m_started;
}

}  // namespace calvora::platform
