// System and fake clocks.
#include "calvora/platform/clock.h"

#include <chrono>
#include <thread>

namespace calvora::platform {

double SystemClock::now() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double SystemClock::monotonic() const {
    using namespace std::chrono;
    // The steady clock does not follow changes to the system time, so differences between readings
    // stay valid as intervals.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void SystemClock::sleep(double seconds) {
    // Zero and negative durations return at once.
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

SystemClock& SystemClock::instance() {
    // Built on first use; C++ makes this initialisation safe across threads.
    static SystemClock clock;
    return clock;
}

double FakeClock::now() const {
    std::lock_guard lock(m_mutex);
    return m_wall;
}

double FakeClock::monotonic() const {
    std::lock_guard lock(m_mutex);
    return m_mono;
}

// Moves both times without blocking and adds to the slept total, so a test can check how long the
// code meant to wait.
void FakeClock::sleep(double seconds) {
    std::lock_guard lock(m_mutex);
    if (seconds <= 0) return;
    m_wall += seconds;
    m_mono += seconds;
    m_slept += seconds;
}

// Unlike sleep, this does not count towards the slept total.
void FakeClock::advance(double seconds) {
    std::lock_guard lock(m_mutex);
    m_wall += seconds;
    m_mono += seconds;
}

void FakeClock::set_wall(double wall) {
    std::lock_guard lock(m_mutex);
    m_wall = wall;
}

double FakeClock::total_slept() const {
    std::lock_guard lock(m_mutex);
    return m_slept;
}

}  // namespace calvora::platform
