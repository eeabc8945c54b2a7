// The driver's logbook file `tracker_history.sqlite`: one row per job the tracker ended, written
// once per job signature however often a verdict arrives, the facts of delivered jobs while
// they wait for their verdict, and the speed infractions of each job.
//
// One connection, guarded by a mutex: the writer's worker and the logbook view may use one
// store from different threads.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "history/job_history.h"

struct sqlite3;

namespace calvora::tracker::history {

inline constexpr const char* HISTORY_FILE_NAME = "tracker_history.sqlite";

// Totals of a period.
struct PeriodSummary {
    double km = 0.0;            // credited jobs
    long long credited = 0;
    double earnings = 0.0;      // credited jobs
    double avg_damage = 0.0;    // credited jobs, per cent
    long long points = 0;       // won minus lost, every job of the period
    long long jobs = 0;         // every ending
};

// Where a page of the list ends: the next page starts after it.
struct PageCursor {
    double ended_at = 0.0;
    long long id = 0;
};

struct JobRow {
    long long id = 0;
    JobRecord job;
};

class HistoryStore {
public:
    // Opens (creating when missing) and brings the schema up to date. Throws shared::SqliteError.
    explicit HistoryStore(const std::filesystem::path& file);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    static int current_schema_version();
    int schema_version();
    const std::filesystem::path& file() const { return m_file; }

    // A job that ended without being sent (cancelled, abandoned, teleport). False when a row of
    // its signature is already there.
    bool add_ended(const JobRecord& job);
    // A delivered job's facts, kept until its verdict (a second delivery of a signature keeps
    // the first facts).
    void add_delivered(const JobRecord& job);
    // The backend's verdict on a delivered job: its row is written from the kept facts (or from
    // `fallback` when none were kept, e.g. a job delivered by an older version). False when the
    // signature has its row already (a resend).
    bool add_verdict(const std::string& job_sig, JobEnding ending, long long points, double ended_at,
                     const JobRecord& fallback);
    // An infraction the backend confirmed, once per infraction signature; counted on its job's
    // row (now or when the row is written).
    void add_infraction(const std::string& infraction_sig, long long deducted);

    // Newest first: `limit` rows after `after` (from the newest when nullopt).
    std::vector<JobRow> page(std::size_t limit, std::optional<PageCursor> after = std::nullopt);
    PeriodSummary summary(double from, double to);
    // Credited kilometres per period between consecutive `bounds` (bounds.size() - 1 values).
    std::vector<double> km_between(const std::vector<double>& bounds);
    long long count();
    long long awaiting_verdict();
    // Every row, oldest first (the CSV export).
    void each(const std::function<void(const JobRecord&)>& fn);

private:
    bool insert_job(const JobRecord& job);
    std::filesystem::path m_file;
    sqlite3* m_db = nullptr;
    std::mutex m_mutex;
};

// Opens the logbook. A damaged file is renamed aside ("<name>.broken-<time>", with its -wal) and
// logged in Romanian, and a new one is started; a file that cannot be used otherwise (a newer
// schema, a folder without rights) is left as it is and logged. nullptr: no logbook this time.
// `known_damaged`: a store in use found the file damaged; it is set aside without a first try.
std::unique_ptr<HistoryStore> open_history_store(const std::filesystem::path& file, double now,
                                                 const std::function<void(const std::string&)>& log,
                                                 bool known_damaged = false);
// Renames a damaged logbook aside; the path it now has, or nullopt when it could not be moved.
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& file, double now);

}  // namespace calvora::tracker::history
