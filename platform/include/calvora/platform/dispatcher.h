// Hands work to the UI thread: post = run soon, schedule = run after a delay.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace calvora::platform {

// A one-shot timer that can be moved on: start() (re)arms it and replaces the pending run, so
// a deadline that other work keeps pushing back never wakes the thread.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void start(int delay_ms) = 0;
};

class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    virtual void post(std::function<void()> fn) = 0;
    virtual void schedule(int delay_ms, std::function<void()> fn) = 0;
    // A timer running `fn` on this dispatcher's thread; made, started and dropped on that thread.
    // By default on schedule(): a replaced run still wakes the thread, then does nothing.
    virtual std::unique_ptr<Timer> timer(std::function<void()> fn);
};

// Test dispatcher: queues everything; the test runs the queue on its own thread.
class ManualDispatcher final : public Dispatcher {
public:
    void post(std::function<void()> fn) override;
    void schedule(int delay_ms, std::function<void()> fn) override;
    std::unique_ptr<Timer> timer(std::function<void()> fn) override;
    // Runs posted callbacks (and those they post) until the queue is empty; returns how many ran.
    int run_posted();
    // Moves the dispatcher's own time on and runs every scheduled callback that is due, in order.
    int advance(int ms);
    std::size_t pending_posted() const;
    std::size_t pending_scheduled() const;

private:
    class ManualTimer;
    struct Due {
        long long due_ms;
        long long seq;
        std::function<void()> fn;
        const ManualTimer* owner = nullptr;  // a timer's pending run, replaced when it starts again
    };
    // Drops the timer's pending run and, with a delay, queues a new one.
    void rearm(const ManualTimer* owner, std::optional<int> delay_ms);
    mutable std::mutex m_mutex;
    std::vector<std::function<void()>> m_posted;
    std::vector<Due> m_timers;
    long long m_now_ms = 0;
    long long m_seq = 0;
};

}  // namespace calvora::platform
