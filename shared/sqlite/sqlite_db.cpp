/*
 * Opens SQLite files, brings their schema up to date and runs prepared statements, turning failed
 * SQLite calls into SqliteError. A connection comes from open_private_db, goes through migrate and
 * ends in close_db. In between, a Stmt is bound, stepped until step() returns false, and reset
 * before it is used again. Column readers are valid only while step() has just returned true.
 * Parameters count from 1, columns from 0.
 */
#include "calvora/shared/sqlite_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace calvora::shared {

namespace {

// The mask turns an extended code into its primary one: 267 (SQLITE_CORRUPT_VTAB) & 0xff is 11,
// SQLITE_CORRUPT, which is what damaged() compares with.
[[noreturn]] void fail(sqlite3* db, int rc) {
    throw SqliteError(std::string("database error: ") + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)), rc & 0xff);
}

}  // namespace

bool SqliteError::damaged() const { return m_code == SQLITE_CORRUPT || m_code == SQLITE_NOTADB; }

sqlite3* open_private_db(const std::filesystem::path& file) {
    if (file.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
    }
    // Created here first because SQLite would give a new file wider permissions; an existing file
    // keeps its mode. A failure is left for sqlite3_open_v2 to report.
    if (const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
        // A failed open can still hand back a handle that must be closed; closing null does
        // nothing.
        sqlite3_close(db);
        throw SqliteError("cannot open database " + file.string() + ": " + msg, rc & 0xff);
    }
    try {
        // Set before the first statement, so that the switch to WAL also waits up to 10 s for
        // another process's lock.
        sqlite3_busy_timeout(db, 10000);
        exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    } catch (...) {
        sqlite3_close(db);
        throw;
    }
    return db;
}

// Destroy every Stmt on db first: sqlite3_close refuses while one is not finalized.
void close_db(sqlite3* db) { sqlite3_close(db); }

void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err); rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db);
        sqlite3_free(err);
        throw SqliteError("database error: " + msg, sqlite3_extended_errcode(db) & 0xff);
    }
}

int schema_version(sqlite3* db) {
    Stmt s(db, "PRAGMA user_version");
    s.step();
    return static_cast<int>(s.integer(0));
}

// migrations[v] takes the schema from version v to v + 1. With three entries and a file at version
// 1, entries 1 and 2 run and the version ends at 3. The entries share one transaction, so none may
// begin or commit its own.
void migrate(sqlite3* db, std::span<const char* const> migrations, const std::filesystem::path& name) {
    const int latest = static_cast<int>(migrations.size());
    // Another process may be migrating the same file: take the write lock, then look.
    exec(db, "BEGIN IMMEDIATE");
    try {
        int version = schema_version(db);
        if (version > latest)
            throw SqliteError("database " + name.string() + " has schema version " + std::to_string(version) +
                              ", newer than this program knows (" + std::to_string(latest) + ")");
        for (; version < latest; ++version) {
            exec(db, migrations[static_cast<std::size_t>(version)]);
            exec(db, ("PRAGMA user_version = " + std::to_string(version + 1)).c_str());
        }
        exec(db, "COMMIT");
    } catch (...) {
        // Called directly, since exec could throw here and hide the original error.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

Stmt::Stmt(sqlite3* db, const char* sql) : m_db(db) {
    if (const int rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr); rc != SQLITE_OK) fail(db, rc);
}

Stmt::~Stmt() { sqlite3_finalize(m_stmt); }

Stmt& Stmt::bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so v may be a temporary.
    check(sqlite3_bind_text(m_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
}

Stmt& Stmt::bind(int i, long long v) {
    check(sqlite3_bind_int64(m_stmt, i, v));
    return *this;
}

Stmt& Stmt::bind(int i, double v) {
    check(sqlite3_bind_double(m_stmt, i, v));
    return *this;
}

Stmt& Stmt::bind(int i, const std::optional<double>& v) {
    if (v) return bind(i, *v);
    check(sqlite3_bind_null(m_stmt, i));
    return *this;
}

Stmt& Stmt::bind(int i, const std::optional<std::string>& v) {
    if (v) return bind(i, *v);
    check(sqlite3_bind_null(m_stmt, i));
    return *this;
}

bool Stmt::step() {
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(m_db, rc);
}

// sqlite3_reset alone keeps the old values; clearing makes parameters that are not bound again
// NULL.
void Stmt::reset() {
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

std::string Stmt::text(int col) const {
    // The text is fetched before its byte count, because fetching may convert the value. NULL
    // reads as an empty string; is_null tells the two apart.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, col))) : std::string();
}

long long Stmt::integer(int col) const { return sqlite3_column_int64(m_stmt, col); }
double Stmt::real(int col) const { return sqlite3_column_double(m_stmt, col); }
bool Stmt::is_null(int col) const { return sqlite3_column_type(m_stmt, col) == SQLITE_NULL; }

void Stmt::check(int rc) {
    if (rc != SQLITE_OK) fail(m_db, rc);
}

}  // namespace calvora::shared
