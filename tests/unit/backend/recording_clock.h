// A fake clock that also keeps every sleep, so tests can check each back-off pause.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "calvora/platform/clock.h"

namespace calvora::test {

class RecordingClock final : public platform::Clock {
public:
    // real_pause_ms > 0: each sleep also waits that long for real, so loops driven by this
    // clock do not spin.
    explicit RecordingClock(int real_pause_ms = 0) : m_real_pause_ms(real_pause_ms) {}

    double now() const override { return m_fake.now(); }
    double monotonic() const override { return m_fake.monotonic(); }
    void sleep(double seconds) override {
        {
            std::lock_guard lock(m_mutex);
            m_sleeps.push_back(seconds);
        }
        m_fake.sleep(seconds);
        if (m_real_pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_real_pause_ms));
    }
    void advance(double seconds) { m_fake.advance(seconds); }
    std::vector<double> sleeps() const {
        std::lock_guard lock(m_mutex);
        return m_sleeps;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_sleeps.clear();
    }

private:
    int m_real_pause_ms;
    platform::FakeClock m_fake;
    mutable std::mutex m_mutex;
    std::vector<double> m_sleeps;
};

}  // namespace calvora::test
