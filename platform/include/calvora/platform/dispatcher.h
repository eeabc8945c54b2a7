// Hands work to the UI thread: post = run soon, schedule = run after a delay.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace calvora::platform {

class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    virtual void post(std::function<void()> fn) = 0;
    virtual void schedule(int delay_ms, std::function<void()> fn) = 0;
};

// Test dispatcher: queues everything; the test runs the queue on its own thread.
class ManualDispatcher final : public Dispatcher {
public:
    void post(std::function<void()> fn) override;
    void schedule(int delay_ms, std::function<void()> fn) override;
    // Runs posted callbacks (and those they post) until the queue is empty; returns how many ran.
    int run_posted();
    // Moves the dispatcher's own time on and runs every scheduled callback that is due, in order.
    int advance(int ms);
    std::size_t pending_posted() const;
    std::size_t pending_scheduled() const;

private:
    struct Timer {
        long long due_ms;
        long long seq;
        std::function<void()> fn;
    };
    mutable std::mutex m_mutex;
    std::vector<std::function<void()>> m_posted;
    std::vector<Timer> m_timers;
    long long m_now_ms = 0;
    long long m_seq = 0;
};

}  // namespace calvora::platform
