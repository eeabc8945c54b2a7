/*
 * Records job events in the logbook without making the caller wait for the disk. Each public
 * method wraps its data in a closure and queues it; queue starts a background drain when none is
 * active, and drain hands the writes one by one, in arrival order, to write_one, which runs them
 * on the store. m_queue_mutex guards the queue and m_draining, m_store_mutex the store pointer and
 * m_opened, and neither is held while a write runs. The thread works on this object, so the
 * recorder must outlive it.
 */
#include "history/history_recorder.h"

#include <utility>

#include "calvora/shared/sqlite_db.h"

namespace calvora::tracker::history {

HistoryRecorder::HistoryRecorder(std::filesystem::path file, platform::ThreadLauncher& threads,
                                 platform::Clock& clock, std::function<void(const std::string&)> log,
                                 std::function<void()> on_written)
    : m_file(std::move(file)), m_threads(threads), m_clock(clock), m_log(std::move(log)),
      m_on_written(std::move(on_written)) {}

void HistoryRecorder::job_ended(JobRecord job) {
    queue([job = std::move(job)](HistoryStore& s) { s.add_ended(job); });
}

void HistoryRecorder::job_delivered(JobRecord job) {
    queue([job = std::move(job)](HistoryStore& s) { s.add_delivered(job); });
}

void HistoryRecorder::job_verdict(const std::string& job_sig, JobEnding ending, long long points, JobRecord fallback) {
    // Taken when the verdict arrives, so time spent waiting in the queue does not shift it.
    const double at = m_clock.now();
    queue([job_sig, ending, points, at, fallback = std::move(fallback)](HistoryStore& s) {
        s.add_verdict(job_sig, ending, points, at, fallback);
    });
}

void HistoryRecorder::infraction(const std::string& infraction_sig, long long deducted) {
    queue([infraction_sig, deducted](HistoryStore& s) { s.add_infraction(infraction_sig, deducted); });
}

void HistoryRecorder::queue(Write w) {
    {
        std::lock_guard lock(m_queue_mutex);
        m_queue.push_back(std::move(w));
        // The active drain will pick this write up, since it clears m_draining only when it sees
        // the queue empty under this same lock.
        if (m_draining) return;
        m_draining = true;
    }
    m_threads.start("history-writer", [this] { drain(); });
}

void HistoryRecorder::drain() {
    for (;;) {
        Write w;
        {
            std::lock_guard lock(m_queue_mutex);
            if (m_queue.empty()) {
                // Cleared under the lock that saw the queue empty; otherwise a write queued in
                // between would find m_draining set and wait with no thread to take it.
                m_draining = false;
                break;
            }
            w = std::move(m_queue.front());
            m_queue.pop_front();
        }
        write_one(w);
    }
    // Runs once for each emptied queue rather than for each write, and also when writes have
    // failed.
    if (m_on_written) m_on_written();
}

void HistoryRecorder::write_one(const Write& w) {
    auto failed = [this](const std::exception& e) {
        m_log(std::string("⚠️ Jurnalul de bord: cursa nu a putut fi scrisă (") + e.what() + ").");
    };
    // The shared pointer keeps this store alive while w uses it outside m_store_mutex.
    auto s = store();
    if (!s) return;
    try {
        w(*s);
        return;
    } catch (const shared::SqliteError& e) {
        // Without damage the error is logged and this write dropped; drain goes on with the next
        // one.
        if (!e.damaged()) return failed(e);
    } catch (const std::exception& e) {
        return failed(e);
    }
    // Damaged while in use: kept aside, a new logbook started, the write tried there once.
    {
        std::lock_guard lock(m_store_mutex);
        // Replaces the store only if it is still the one that failed; otherwise the retry uses the
        // one now in place.
        if (m_store == s) {
            m_store.reset();
            m_store = open_history_store(m_file, m_clock.now(), m_log, true);
        }
        s = m_store;
    }
    if (!s) return;
    try {
        w(*s);
    } catch (const std::exception& e) {
        failed(e);
    }
}

std::shared_ptr<HistoryStore> HistoryRecorder::store() {
    std::lock_guard lock(m_store_mutex);
    if (!m_opened) {
        // Set before opening, so when no store results, later writes get the null pointer instead
        // of trying to open it each time.
        m_opened = true;
        m_store = open_history_store(m_file, m_clock.now(), m_log);
    }
    return m_store;
}

}  // namespace calvora::tracker::history
