// Time source for every loop, timer and stored timestamp; tests inject a fake.
#pragma once

#include <atomic>
#include <mutex>

namespace calvora::platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since the Unix epoch: for everything stored or shown.
    virtual double now() const = 0;
    // Seconds from an arbitrary start that never steps: for intervals kept in memory.
    virtual double monotonic() const = 0;
    virtual void sleep(double seconds) = 0;
};

class SystemClock final : public Clock {
public:
    double now() const override;
    double monotonic() const override;
    void sleep(double seconds) override;
    static SystemClock& instance();
};

// Test clock: time moves only when told to, or when a thread sleeps on it.
class FakeClock final : public Clock {
public:
    explicit FakeClock(double wall_start = 1'700'000'000.0, double mono_start = 1000.0)
        : m_wall(wall_start), m_mono(mono_start) {}
    double now() const override;
    double monotonic() const override;
    void sleep(double seconds) override;  // advances both times, returns at once
    void advance(double seconds);
    void set_wall(double wall);  // a wall-clock step; monotonic time stays
    double total_slept() const;

private:
    mutable std::mutex m_mutex;
    double m_wall;
    double m_mono;
    double m_slept = 0.0;
};

}  // namespace calvora::platform
