// When the phone's relay passes run. One thread carries the direct reader, the tracker's file
// poller and the hotkey and flag listener: a thread's wake-up costs more than any of these passes
// does, so they share the wake-ups. The reader's period is the tick; the other passes run on the
// first tick on which their own period is due (within half a tick), so they never add a wake-up.
#pragma once

namespace calvora::companion {

inline constexpr double DIRECT_READER_PERIOD = 0.035, FILE_POLLER_PERIOD = 0.09, LISTENER_PERIOD = 0.06;
// While the window is hidden nobody sees the frame: the reader and the file poller keep it fresh
// for the catch-up push at a slower pace (the reader still inside DIRECT_ACTIVE_FOR, so the
// file's precedence does not change). The listener is not slowed: it is what shows the window.
inline constexpr double HIDDEN_DIRECT_READER_PERIOD = 0.2, HIDDEN_FILE_POLLER_PERIOD = 0.45;
// The listener is woken by a key change (the key states' own notices) and looks for the
// tracker's flag files at this pace; without key notices it polls at LISTENER_PERIOD at least.
inline constexpr double FLAG_CHECK_PERIOD = 0.2;

struct RelayPasses {
    bool read = false, files = false, listen = false;
};

class RelaySchedule {
public:
    // `seen`: the page shows whole (not hidden, not only its peek in the pocket). `key_waits`:
    // a key change can be waited for, so the listener need not poll the keys.
    static double tick(bool seen, RelayPasses wanted, bool key_waits);
    // The passes of `wanted` due at `now` (monotonic seconds), marked as run.
    RelayPasses due(double now, bool seen, bool key_waits, RelayPasses wanted);
    // A listener pass brought by a key change, between two ticks.
    void listened(double now) { m_listen = now; }
    double last_listen() const { return m_listen; }

private:
    double m_read = -1e9, m_files = -1e9, m_listen = -1e9;
};

}  // namespace calvora::companion
