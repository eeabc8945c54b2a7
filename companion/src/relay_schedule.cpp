/*
 * Works out how long the relay may sleep between passes and which passes to run when it wakes. due
 * calls tick with the same arguments and uses the result as tolerance for its period checks. It
 * also records run times and the last seen flag, so each call changes what the next one returns.
 */
#include "calvora/companion/relay_schedule.h"

#include <algorithm>

namespace calvora::companion {

double RelaySchedule::tick(bool seen, RelayPasses wanted, bool key_waits) {
    const double listen = key_waits ? FLAG_CHECK_PERIOD : LISTENER_PERIOD;
    if (!wanted.read && !wanted.files) return listen;
    const double read = seen ? DIRECT_READER_PERIOD : HIDDEN_DIRECT_READER_PERIOD;
    return wanted.listen && !key_waits ? std::min(read, LISTENER_PERIOD) : read;
}

RelayPasses RelaySchedule::due(double now, bool seen, bool key_waits, RelayPasses wanted, bool reader_owns) {
    const double tick = RelaySchedule::tick(seen, wanted, key_waits);
    // A listener that cannot wait for keys polls them on every tick (never slower than its period).
    const double listen_period = key_waits ? FLAG_CHECK_PERIOD : tick;
    const auto take = [&](bool want, double& last, double period) {
        // Half a tick early counts as due, or a slightly early wake-up would delay the pass by a
        // whole tick. With period 1.0 and tick 0.5, 0.75 s is enough.
        if (!want || now - last < period - tick / 2) return false;
        last = now;
        return true;
    };
    const bool shown_again = seen && !m_seen;
    m_seen = seen;
    const double files_period = seen          ? FILE_POLLER_PERIOD
                                : reader_owns ? UNSEEN_FILE_PERIOD_READER_OWNS
                                              : HIDDEN_FILE_POLLER_PERIOD;
    RelayPasses run;
    run.read = take(wanted.read, m_read, seen ? DIRECT_READER_PERIOD : HIDDEN_DIRECT_READER_PERIOD);
    run.files = take(wanted.files, m_files, shown_again ? 0.0 : files_period);
    run.shown_again = run.files && shown_again;
    run.listen = take(wanted.listen, m_listen, listen_period);
    return run;
}

}  // namespace calvora::companion
