// The one small SQLite wrapper of the project (the stand-in backend's store and the driver's
// logbook): an owner-only database file in WAL mode, prepared statements with bound values,
// and the schema brought up to date by an append-only list of migrations.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace calvora::shared {

class SqliteError : public std::runtime_error {
public:
    explicit SqliteError(const std::string& what, int code = 1 /* SQLITE_ERROR */)
        : std::runtime_error(what), m_code(code) {}
    // SQLite's primary result code of the failure (SQLITE_CORRUPT, SQLITE_NOTADB ...).
    int code() const { return m_code; }
    // The file is not a database or its pages are damaged.
    bool damaged() const;

private:
    int m_code;
};

// Opens `file` read-write, creating it owner-only (0600) first: SQLite gives its -wal, -shm and
// -journal files the database's own mode, so no copy of the data is readable by others. The
// connection is serialised, waits up to 10 s for another writer and runs in WAL mode.
// Throws SqliteError; nothing stays open then.
sqlite3* open_private_db(const std::filesystem::path& file);
void close_db(sqlite3* db);

void exec(sqlite3* db, const char* sql);

// Each entry of `migrations` brings the schema (PRAGMA user_version) from version i to i + 1,
// all in one write transaction. A file of a newer schema is refused with a readable reason.
void migrate(sqlite3* db, std::span<const char* const> migrations, const std::filesystem::path& name);
int schema_version(sqlite3* db);

class Stmt {
public:
    Stmt(sqlite3* db, const char* sql);
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int i, const std::string& v);
    Stmt& bind(int i, const char* v) { return bind(i, std::string(v)); }
    Stmt& bind(int i, long long v);
    Stmt& bind(int i, int v) { return bind(i, static_cast<long long>(v)); }
    Stmt& bind(int i, bool v) { return bind(i, v ? 1LL : 0LL); }
    Stmt& bind(int i, double v);
    Stmt& bind(int i, const std::optional<double>& v);
    Stmt& bind(int i, const std::optional<std::string>& v);
    // true: a row is ready; false: done.
    bool step();
    void run() {
        while (step()) {
        }
    }
    // Ready to run again with new values.
    void reset();
    std::string text(int col) const;
    long long integer(int col) const;
    double real(int col) const;
    bool is_null(int col) const;
    std::optional<double> opt_real(int col) const {
        return is_null(col) ? std::nullopt : std::optional<double>(real(col));
    }

private:
    void check(int rc);
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

}  // namespace calvora::shared
