// The manual dispatcher used by logic tests.
#include "calvora/platform/dispatcher.h"

#include <algorithm>

namespace calvora::platform {

namespace {

// A replaced run is told apart by its generation.
class ScheduledTimer final : public Timer {
public:
    // The callback and its generation live in shared state, which scheduled runs hold only weakly.
    // Destroying the timer therefore turns its pending runs into no-ops.
    ScheduledTimer(Dispatcher& d, std::function<void()> fn)
        : m_dispatcher(d), m_state(std::make_shared<State>(State{std::move(fn), 0})) {}
    void start(int delay_ms) override {
        // Each start outdates the earlier runs: after start(100) and start(200), the first run
        // carries generation 1, finds 2 and does nothing.
        const unsigned long long generation = ++m_state->generation;
        std::weak_ptr<State> weak = m_state;
        m_dispatcher.schedule(delay_ms, [weak, generation] {
            // The locked pointer keeps the state alive during the call, even if the callback
            // destroys its own timer.
            if (auto s = weak.lock(); s && s->generation == generation) s->fn();
        });
    }

private:
    struct State {
        std::function<void()> fn;
        unsigned long long generation;
    };
    Dispatcher& m_dispatcher;
    std::shared_ptr<State> m_state;
};

}  // namespace

std::unique_ptr<Timer> Dispatcher::timer(std::function<void()> fn) {
    return std::make_unique<ScheduledTimer>(*this, std::move(fn));
}

// Has its queued entry removed on restart and on destruction, so no stale entries build up. The
// dispatcher must outlive it, because the destructor calls back into it.
class ManualDispatcher::ManualTimer final : public Timer {
public:
    ManualTimer(ManualDispatcher& d, std::function<void()> fn) : m_dispatcher(d), m_fn(std::move(fn)) {}
    ~ManualTimer() override { m_dispatcher.rearm(this, std::nullopt); }
    void start(int delay_ms) override { m_dispatcher.rearm(this, delay_ms); }
    const std::function<void()>& fn() const { return m_fn; }

private:
    ManualDispatcher& m_dispatcher;
    std::function<void()> m_fn;
};

std::unique_ptr<Timer> ManualDispatcher::timer(std::function<void()> fn) {
    return std::make_unique<ManualTimer>(*this, std::move(fn));
}

// Removes the owner's earlier entry and, if a delay is given, queues a new one; nullopt just
// cancels. The callback is copied, so the timer can be started again.
void ManualDispatcher::rearm(const ManualTimer* owner, std::optional<int> delay_ms) {
    std::lock_guard lock(m_mutex);
    m_timers.erase(std::remove_if(m_timers.begin(), m_timers.end(), [owner](const Due& t) { return t.owner == owner; }),
                   m_timers.end());
    if (delay_ms) m_timers.push_back({m_now_ms + std::max(0, *delay_ms), m_seq++, owner->fn(), owner});
}

void ManualDispatcher::post(std::function<void()> fn) {
    std::lock_guard lock(m_mutex);
    m_posted.push_back(std::move(fn));
}

void ManualDispatcher::schedule(int delay_ms, std::function<void()> fn) {
    std::lock_guard lock(m_mutex);
    m_timers.push_back({m_now_ms + std::max(0, delay_ms), m_seq++, std::move(fn)});
}

// Takes the whole queue under the lock but runs it unlocked, so callbacks may post more work. It
// repeats until nothing is left, so a callback that always posts itself again would keep it from
// returning.
int ManualDispatcher::run_posted() {
    int ran = 0;
    for (;;) {
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard lock(m_mutex);
            batch.swap(m_posted);
        }
        if (batch.empty()) return ran;
        for (auto& fn : batch) {
            fn();
            ++ran;
        }
    }
}

// Runs posted work, then each timer due up to the target, including ones added on the way. From
// time 0, advance(100) with a timer at 40 that reschedules itself by 50 runs it at 40 and 90 and
// leaves the run at 140 queued.
int ManualDispatcher::advance(int ms) {
    int ran = run_posted();
    long long target;
    {
        std::lock_guard lock(m_mutex);
        target = m_now_ms + ms;
    }
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(m_mutex);
            auto due = std::min_element(m_timers.begin(), m_timers.end(), [](const Due& a, const Due& b) {
                // Entries due at the same time run in the order they were queued.
                return a.due_ms != b.due_ms ? a.due_ms < b.due_ms : a.seq < b.seq;
            });
            if (due == m_timers.end() || due->due_ms > target) {
                m_now_ms = target;
                break;
            }
            // Time moves to the due moment before the call, so delays set by the callback count
            // from there.
            m_now_ms = due->due_ms;
            fn = std::move(due->fn);
            m_timers.erase(due);
        }
        fn();
        ++ran;
        // Work posted by a timer runs before the next timer is picked.
        ran += run_posted();
    }
    return ran;
}

std::size_t ManualDispatcher::pending_posted() const {
    std::lock_guard lock(m_mutex);
    return m_posted.size();
}

std::size_t ManualDispatcher::pending_scheduled() const {
    std::lock_guard lock(m_mutex);
    return m_timers.size();
}

}  // namespace calvora::platform
