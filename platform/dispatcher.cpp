// The manual dispatcher used by logic tests.
#include "calvora/platform/dispatcher.h"

#include <algorithm>

namespace calvora::platform {

void ManualDispatcher::post(std::function<void()> fn) {
    std::lock_guard lock(m_mutex);
    m_posted.push_back(std::move(fn));
}

void ManualDispatcher::schedule(int delay_ms, std::function<void()> fn) {
    std::lock_guard lock(m_mutex);
    m_timers.push_back({m_now_ms + std::max(0, delay_ms), m_seq++, std::move(fn)});
}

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
            auto due = std::min_element(m_timers.begin(), m_timers.end(), [](const Timer& a, const Timer& b) {
                return a.due_ms != b.due_ms ? a.due_ms < b.due_ms : a.seq < b.seq;
            });
            if (due == m_timers.end() || due->due_ms > target) {
                m_now_ms = target;
                break;
            }
            m_now_ms = due->due_ms;
            fn = std::move(due->fn);
            m_timers.erase(due);
        }
        fn();
        ++ran;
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
