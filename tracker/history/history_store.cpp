/*
 * Keeps ended jobs, deliveries waiting for a verdict and confirmed infractions in one SQLite file,
 * and answers the logbook's list, totals and export from it. A jobs row with a NULL ending is a
 * delivery still waiting, and the lists and totals skip it until a verdict fills the ending in. An
 * infraction may come before or after its job's finished row: writing the row sums the ones
 * already stored, and a later one adjusts the row, so it counts once in either order. Methods that
 * use the connection hold the one mutex while they run.
 */
#include "history/history_store.h"

#include <sqlite3.h>

#include <cmath>
#include <iterator>

#include "calvora/shared/sqlite_db.h"

namespace calvora::tracker::history {

using shared::exec;
using shared::SqliteError;
using shared::Stmt;

namespace {

// Each entry brings the schema from version i to i + 1. Never edit a shipped entry: append.
const char* const MIGRATIONS[] = {
    // 1: ended jobs (a delivered job waits for its verdict with no ending yet), confirmed infractions.
    R"sql(
CREATE TABLE jobs (
  id INTEGER PRIMARY KEY,
  job_sig TEXT NOT NULL UNIQUE,
  started_at REAL NOT NULL,
  ended_at REAL NOT NULL,
  origin TEXT NOT NULL,
  destination TEXT NOT NULL,
  cargo TEXT NOT NULL,
  market TEXT NOT NULL,
  km REAL NOT NULL,
  earnings REAL NOT NULL,
  damage REAL NOT NULL,
  max_speed REAL NOT NULL,
  disqualified INTEGER NOT NULL,
  ending TEXT,
  points INTEGER NOT NULL,
  infractions INTEGER NOT NULL);
CREATE INDEX jobs_newest ON jobs(ended_at, id) WHERE ending IS NOT NULL;
CREATE TABLE infractions (
  infraction_sig TEXT PRIMARY KEY,
  job_sig TEXT NOT NULL,
  deducted INTEGER NOT NULL);
CREATE INDEX infractions_of_job ON infractions(job_sig);
)sql",
};

// bind_facts, read_facts and the SELECTs that put id in front all depend on this order. A column
// added here also moves ending, points and infractions from 13, 14 and 15 in read_row, and
// insert_job spells the same list out in its own SQL.
const char* const JOB_COLUMNS =
    "job_sig, started_at, ended_at, origin, destination, cargo, market, km, earnings, damage, max_speed, disqualified";

// SQLite stores a NaN as NULL, which the NOT NULL columns refuse, and INSERT OR IGNORE would then
// drop the whole job without an error.
double finite(double v) { return std::isfinite(v) ? v : 0.0; }

// Binds the twelve facts of JOB_COLUMNS from position 1.
void bind_facts(Stmt& s, const JobRecord& j) {
    s.bind(1, j.job_sig).bind(2, finite(j.started_at)).bind(3, finite(j.ended_at)).bind(4, j.origin);
    s.bind(5, j.destination).bind(6, j.cargo).bind(7, j.market).bind(8, finite(j.km)).bind(9, finite(j.earnings));
    s.bind(10, finite(j.damage)).bind(11, finite(j.max_speed)).bind(12, j.disqualified);
}

// Reads the twelve facts from column `c`.
void read_facts(const Stmt& s, int c, JobRecord& j) {
    // Result columns count from 0 while bound parameters count from 1: with c = 1, after the id,
    // job_sig is column 1 and disqualified column 12.
    j.job_sig = s.text(c);
    j.started_at = s.real(c + 1);
    j.ended_at = s.real(c + 2);
    j.origin = s.text(c + 3);
    j.destination = s.text(c + 4);
    j.cargo = s.text(c + 5);
    j.market = s.text(c + 6);
    j.km = s.real(c + 7);
    j.earnings = s.real(c + 8);
    j.damage = s.real(c + 9);
    j.max_speed = s.real(c + 10);
    j.disqualified = s.integer(c + 11) != 0;
}

// A row: id, the facts, ending, points, infractions.
JobRow read_row(const Stmt& s) {
    JobRow r;
    r.id = s.integer(0);
    read_facts(s, 1, r.job);
    // An ending word the table does not know reads as abandoned, so one odd row does not stop a
    // whole listing.
    r.job.ending = ending_from_key(s.text(13)).value_or(JobEnding::abandoned);
    r.job.points = s.integer(14);
    r.job.infractions = s.integer(15);
    return r;
}

// A write transaction tied to a scope: leaving without a finished commit() rolls back. Create it
// after taking the mutex, so that the rollback still runs under the lock; SQLite does not nest
// BEGIN on one connection.
class Transaction {
public:
    // IMMEDIATE takes the write lock at the start, so a conflict with another connection shows
    // here and not between two statements of a method.
    explicit Transaction(sqlite3* db) : m_db(db) { exec(db, "BEGIN IMMEDIATE"); }
    ~Transaction() {
        // The result is dropped because this may run while an exception unwinds, when a second
        // throw would end the program.
        if (!m_done) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        exec(m_db, "COMMIT");
        // Not reached when COMMIT throws, so the destructor still rolls back.
        m_done = true;
    }

private:
    sqlite3* m_db;
    bool m_done = false;
};

}  // namespace

HistoryStore::HistoryStore(const std::filesystem::path& file) : m_file(file) {
    m_db = shared::open_private_db(file);
    try {
        shared::migrate(m_db, MIGRATIONS, file);
    } catch (...) {
        // The destructor does not run for an object whose constructor threw; without this the
        // connection would leak.
        shared::close_db(m_db);
        throw;
    }
}

HistoryStore::~HistoryStore() { shared::close_db(m_db); }

// The version is the number of entries, so appending a migration raises it by one.
int HistoryStore::current_schema_version() { return static_cast<int>(std::size(MIGRATIONS)); }

int HistoryStore::schema_version() {
    std::lock_guard lock(m_mutex);
    return shared::schema_version(m_db);
}

// The caller holds the mutex and an open Transaction. An aggregate without GROUP BY gives one row
// even when no infraction matches, so the job is inserted then too. With 5 points and stored
// deductions of 1 and 2, the row gets points 2 and infractions 2; the record's own infractions
// value is not used.
bool HistoryStore::insert_job(const JobRecord& j) {
    // The infractions confirmed before the row counts in it.
    Stmt s(m_db,
           "INSERT OR IGNORE INTO jobs(job_sig, started_at, ended_at, origin, destination, cargo, market, km, earnings,"
           " damage, max_speed, disqualified, ending, points, infractions)"
           " SELECT ?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13, ?14 - IFNULL(SUM(deducted), 0), COUNT(*)"
           " FROM infractions WHERE job_sig = ?1");
    bind_facts(s, j);
    s.bind(13, ending_key(j.ending)).bind(14, j.points);
    s.run();
    // An ignored insert changes 0 rows, which is how a signature already present, waiting or
    // finished, gives false.
    return sqlite3_changes(m_db) > 0;
}

bool HistoryStore::add_ended(const JobRecord& job) {
    std::lock_guard lock(m_mutex);
    Transaction t(m_db);
    const bool added = insert_job(job);
    t.commit();
    return added;
}

void HistoryStore::add_delivered(const JobRecord& job) {
    std::lock_guard lock(m_mutex);
    // The NULL ending marks the row as waiting. Points and infractions start at 0 because
    // add_verdict computes both from the infractions table.
    Stmt s(m_db, (std::string("INSERT OR IGNORE INTO jobs(") + JOB_COLUMNS +
                  ", ending, points, infractions) VALUES(?,?,?,?,?,?,?,?,?,?,?,?, NULL, 0, 0)")
                     .c_str());
    bind_facts(s, job);
    s.run();
}

bool HistoryStore::add_verdict(const std::string& job_sig, JobEnding ending, long long points, double ended_at,
                               const JobRecord& fallback) {
    std::lock_guard lock(m_mutex);
    Transaction t(m_db);
    // The kept delivery takes its verdict; the infractions confirmed so far count in it.
    Stmt(m_db,
         "UPDATE jobs SET ending = ?1, points = ?2 - (SELECT IFNULL(SUM(deducted), 0) FROM infractions WHERE job_sig = ?3),"
         " infractions = (SELECT COUNT(*) FROM infractions WHERE job_sig = ?3) WHERE job_sig = ?3 AND ending IS NULL")
        .bind(1, ending_key(ending))
        .bind(2, points)
        .bind(3, job_sig)
        .run();
    // The ending IS NULL condition lets a verdict finish a row once. With 10 points and deductions
    // of 3 and 1 the row ends at 6 points and 2 infractions. It keeps the ended_at of its
    // delivery; the argument serves the fallback row alone.
    bool added = sqlite3_changes(m_db) > 0;
    if (!added) {
        // Either no delivery was kept or this is a resend. In the second case insert_job meets the
        // finished row and ignores the insert, so the first verdict stands and the result is
        // false.
        JobRecord job = fallback;
        job.job_sig = job_sig;
        job.ended_at = ended_at;
        job.ending = ending;
        job.points = points;
        added = insert_job(job);
    }
    t.commit();
    return added;
}

void HistoryStore::add_infraction(const std::string& infraction_sig, long long deducted) {
    const std::string job_sig = job_sig_of_infraction(infraction_sig);
    if (job_sig.empty()) return;
    std::lock_guard lock(m_mutex);
    Transaction t(m_db);
    Stmt(m_db, "INSERT OR IGNORE INTO infractions(infraction_sig, job_sig, deducted) VALUES(?,?,?)")
        .bind(1, infraction_sig)
        .bind(2, job_sig)
        .bind(3, deducted)
        .run();
    // A repeated signature changes 0 rows and deducts nothing. A job still waiting, or without a
    // row, is not touched here: its infractions are summed from the table when the verdict or the
    // row is written.
    if (sqlite3_changes(m_db) > 0)
        Stmt(m_db, "UPDATE jobs SET infractions = infractions + 1, points = points - ? WHERE job_sig = ? AND ending IS NOT NULL")
            .bind(1, deducted)
            .bind(2, job_sig)
            .run();
    t.commit();
}

std::vector<JobRow> HistoryStore::page(std::size_t limit, std::optional<PageCursor> after) {
    std::lock_guard lock(m_mutex);
    const std::string head =
        std::string("SELECT id, ") + JOB_COLUMNS + ", ending, points, infractions FROM jobs WHERE ending IS NOT NULL";
    const std::string tail = " ORDER BY ended_at DESC, id DESC LIMIT ?";
    // The pair is compared in order, so jobs with the same end time are split by id and none is
    // repeated or skipped. After the cursor (100, 7), the row (100, 5) follows and (100, 9) does
    // not.
    Stmt s(m_db, (after ? head + " AND (ended_at, id) < (?, ?)" + tail : head + tail).c_str());
    int i = 1;
    if (after) {
        s.bind(i++, after->ended_at);
        s.bind(i++, after->id);
    }
    s.bind(i, static_cast<long long>(limit));
    std::vector<JobRow> rows;
    rows.reserve(limit);
    while (s.step()) rows.push_back(read_row(s));
    return rows;
}

PeriodSummary HistoryStore::summary(double from, double to) {
    std::lock_guard lock(m_mutex);
    // A CASE without ELSE gives NULL, which SUM, AVG and COUNT skip: credited damages of 2 and 4
    // beside a cancelled job with 90 average 3. The end is exclusive, so adjoining periods do not
    // share a job.
    Stmt s(m_db,
           "SELECT IFNULL(SUM(CASE WHEN ending = 'credited' THEN km END), 0),"
           " COUNT(CASE WHEN ending = 'credited' THEN 1 END),"
           " IFNULL(SUM(CASE WHEN ending = 'credited' THEN earnings END), 0),"
           " IFNULL(AVG(CASE WHEN ending = 'credited' THEN damage END), 0),"
           " IFNULL(SUM(points), 0), COUNT(*)"
           " FROM jobs WHERE ending IS NOT NULL AND ended_at >= ? AND ended_at < ?");
    s.bind(1, from).bind(2, to);
    PeriodSummary p;
    if (s.step()) {
        p.km = s.real(0);
        p.credited = s.integer(1);
        p.earnings = s.real(2);
        p.avg_damage = s.real(3);
        p.points = s.integer(4);
        p.jobs = s.integer(5);
    }
    return p;
}

// The bounds must ascend. One query covers the whole span and the loop sorts its rows into
// periods; fewer than two bounds give an empty result.
std::vector<double> HistoryStore::km_between(const std::vector<double>& bounds) {
    std::vector<double> out(bounds.size() > 1 ? bounds.size() - 1 : 0, 0.0);
    if (out.empty()) return out;
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "SELECT ended_at, km FROM jobs WHERE ending = 'credited' AND ended_at >= ? AND ended_at < ?");
    s.bind(1, bounds.front()).bind(2, bounds.back());
    while (s.step()) {
        const double at = s.real(0);
        // A job on an inner bound belongs to the later period: with bounds 0, 10 and 20, one that
        // ended at 10 adds to out[1].
        for (std::size_t i = 0; i < out.size(); ++i)
            if (at >= bounds[i] && at < bounds[i + 1]) {
                out[i] += s.real(1);
                break;
            }
    }
    return out;
}

long long HistoryStore::count() {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "SELECT COUNT(*) FROM jobs WHERE ending IS NOT NULL");
    s.step();
    return s.integer(0);
}

long long HistoryStore::awaiting_verdict() {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "SELECT COUNT(*) FROM jobs WHERE ending IS NULL");
    s.step();
    return s.integer(0);
}

// `fn` runs with the mutex held and must not call this store again: the mutex is not recursive.
void HistoryStore::each(const std::function<void(const JobRecord&)>& fn) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, (std::string("SELECT id, ") + JOB_COLUMNS + ", ending, points, infractions FROM jobs WHERE ending IS NOT NULL ORDER BY ended_at, id").c_str());
    while (s.step()) fn(read_row(s).job);
}

std::optional<std::filesystem::path> set_aside(const std::filesystem::path& file, double now) {
    const std::string stamp = ".broken-" + std::to_string(static_cast<long long>(finite(now)));
    std::filesystem::path aside = file;
    aside += stamp;
    std::error_code ec;
    std::filesystem::rename(file, aside, ec);
    // The main file moves first, so on failure its side files are still beside it.
    if (ec) return std::nullopt;
    // The write-ahead log belongs to the damaged file; the shared-memory index is rebuilt.
    for (const char* suffix : {"-wal", "-journal"}) {
        std::filesystem::path side = file;
        side += suffix;
        // SQLite finds the log by the database's name plus the suffix, so the suffix goes after
        // the stamp: "x.broken-17-wal" belongs to "x.broken-17".
        std::filesystem::path side_aside = aside;
        side_aside += suffix;
        if (std::filesystem::exists(side, ec)) std::filesystem::rename(side, side_aside, ec);
    }
    std::filesystem::path shm = file;
    shm += "-shm";
    std::filesystem::remove(shm, ec);
    return aside;
}

std::unique_ptr<HistoryStore> open_history_store(const std::filesystem::path& file, double now,
                                                 const std::function<void(const std::string&)>& log,
                                                 bool known_damaged) {
    if (!known_damaged) try {
        return std::make_unique<HistoryStore>(file);
    } catch (const SqliteError& e) {
        if (!e.damaged()) {
            log("⚠️ Jurnalul de bord nu poate fi deschis (" + std::string(e.what()) +
                "): cursele de acum nu vor fi păstrate în el.");
            return nullptr;
        }
    }
    // Reached when the caller knew of the damage or the first try reported it.
    const auto aside = set_aside(file, now);
    if (!aside) {
        log("⚠️ Jurnalul de bord " + file.filename().string() +
            " este deteriorat și nu a putut fi mutat deoparte: cursele de acum nu vor fi păstrate în el.");
        return nullptr;
    }
    log("⚠️ Jurnalul de bord era deteriorat: a fost păstrat ca " + aside->filename().string() +
        " și s-a început unul nou.");
    // One more try, now without the damaged file in the way; a failure here is final, so there is
    // no loop.
    try {
        return std::make_unique<HistoryStore>(file);
    } catch (const std::exception& e) {
        log("⚠️ Jurnalul de bord nu poate fi deschis (" + std::string(e.what()) +
            "): cursele de acum nu vor fi păstrate în el.");
        return nullptr;
    }
}

}  // namespace calvora::tracker::history
