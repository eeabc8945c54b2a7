// The one-loop guard of a background loop (heartbeat, live stream). Its flag says "should
// run"; a start after a stop takes a new generation, so an old loop that has not yet seen its
// flag cleared ends at its next check instead of running beside the new one, and only the
// current loop clears the flag when it ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace calvora::tracker::backend {

class LoopSlot {
public:
    LoopSlot(std::atomic<bool>& active, const std::atomic<bool>& signed_in) : m_active(active), m_signed_in(signed_in) {}

    // Sets the flag and returns the new loop's generation; nullopt when a loop already runs.
    // The new loop counts as running from here, before its thread gets going, so the count
    // never rises again once the old loops have left.
    std::optional<std::uint64_t> claim() {
        std::lock_guard lock(m_mutex);
        if (m_active) return std::nullopt;
        m_active = true;
        ++m_running;
        return ++m_generation;
    }
    // The loop's test before each pass and each wait step.
    bool current(std::uint64_t generation) const {
        std::lock_guard lock(m_mutex);
        return generation == m_generation && m_active && m_signed_in;
    }
    // The loop ends: clear the flag unless a newer loop owns it.
    void leave(std::uint64_t generation) {
        {
            std::lock_guard lock(m_mutex);
            if (generation == m_generation) m_active = false;
        }
        --m_running;
    }
    int running() const { return m_running.load(); }

private:
    std::atomic<bool>& m_active;
    const std::atomic<bool>& m_signed_in;
    mutable std::mutex m_mutex;
    std::uint64_t m_generation = 0;
    std::atomic<int> m_running{0};
};

}  // namespace calvora::tracker::backend
