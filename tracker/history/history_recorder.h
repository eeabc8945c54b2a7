// Writes the logbook off the threads that report a job's end: each call only queues the write
// and returns; one short-lived worker (started through the thread launcher when the queue was
// empty) opens the store when first needed and writes what is queued, in order.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "calvora/platform/clock.h"
#include "calvora/platform/thread_launcher.h"
#include "history/history_store.h"

namespace calvora::tracker::history {

class HistoryRecorder {
public:
    // `log`: the event log (any thread). `on_written`: after each batch of writes (worker thread).
    HistoryRecorder(std::filesystem::path file, platform::ThreadLauncher& threads, platform::Clock& clock,
                    std::function<void(const std::string&)> log, std::function<void()> on_written = {});

    // Any thread; queue only.
    void job_ended(JobRecord job);      // never sent: cancelled, abandoned, teleport
    void job_delivered(JobRecord job);  // waits for its verdict
    // The verdict on a delivered job; `fallback`: the facts to use when none were kept.
    void job_verdict(const std::string& job_sig, JobEnding ending, long long points, JobRecord fallback);
    void infraction(const std::string& infraction_sig, long long deducted);

    // The store for reading (opened on first use; nullptr when it cannot be used). Any thread.
    std::shared_ptr<HistoryStore> store();
    const std::filesystem::path& file() const { return m_file; }

private:
    using Write = std::function<void(HistoryStore&)>;
    void queue(Write w);
    void drain();
    void write_one(const Write& w);

    std::filesystem::path m_file;
    platform::ThreadLauncher& m_threads;
    platform::Clock& m_clock;
    std::function<void(const std::string&)> m_log;
    std::function<void()> m_on_written;

    std::mutex m_queue_mutex;
    std::deque<Write> m_queue;
    bool m_draining = false;

    std::mutex m_store_mutex;
    std::shared_ptr<HistoryStore> m_store;
    bool m_opened = false;  // tried once: a logbook that cannot be opened is not retried each job
};

}  // namespace calvora::tracker::history
