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
// While the page is unseen and the reader owns the speed, the tracker's file feeds nothing the
// page shows (the peek is the reader's speed): it is read at this pace, and at once when the
// page shows again, that merge pushed, so the whole phone never shows an older file.
inline constexpr double UNSEEN_FILE_PERIOD_READER_OWNS = 2.0;
// The listener is woken by a key change (the key states' own notices) and looks for the
// tracker's flag files at this pace; without key notices it polls at LISTENER_PERIOD at least.
inline constexpr double FLAG_CHECK_PERIOD = 0.2;

struct RelayPasses {
    bool read = false, files = false, listen = false;
    bool shown_again = false;  // the file pass runs because the page shows again: its merge is pushed
};

class RelaySchedule {
public:
    // `seen`: the page shows whole (not hidden, not only its peek in the pocket). `key_waits`:
    // a key change can be waited for, so the listener need not poll the keys.
    static double tick(bool seen, RelayPasses wanted, bool key_waits);
    // The passes of `wanted` due at `now` (monotonic seconds), marked as run. `reader_owns`: the
    // direct reader is active, so the file is not the speed's source.
    RelayPasses due(double now, bool seen, bool key_waits, RelayPasses wanted, bool reader_owns);
    // A listener pass brought by a key change, between two ticks.
    void listened(double now) { m_listen = now; }
    double last_listen() const { return m_listen; }

private:
    double m_read = -1e9, m_files = -1e9, m_listen = -1e9;
    bool m_seen = true;  // as at the last call (the page starts open)
};

}  // namespace calvora::companion
