/*
 * Keeps driver accounts, login tokens, jobs, infractions, live presence, injected faults and
 * published versions in one SQLite database. Opening a Store brings the file's schema up to date;
 * after that, database work runs on the single connection m_db under m_mutex. Methods call one
 * another and transaction() while holding that mutex, so it has to be recursive. Rows are turned
 * into structs by position, which ties the column lists to the read helpers. Times come from the
 * caller as seconds, so expiry and online windows are worked out against the caller's clock.
 */
#include "calvora/standin/standin_store.h"

#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace calvora::tools::standin {

namespace {

// Each entry brings the schema from version i to i + 1. Never edit a shipped entry: append.
const char* const MIGRATIONS[] = {
    // 1: accounts, tokens, jobs, infractions, switches.
    R"sql(
CREATE TABLE drivers (
  id INTEGER PRIMARY KEY,
  username TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash TEXT NOT NULL,
  license_number TEXT NOT NULL DEFAULT '',
  points INTEGER NOT NULL DEFAULT 15,
  clean_km REAL NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'active',
  sanction_message TEXT NOT NULL DEFAULT '',
  is_staff INTEGER NOT NULL DEFAULT 0,
  rank TEXT NOT NULL DEFAULT 'sofer',
  created_at REAL NOT NULL DEFAULT 0);
CREATE TABLE tokens (
  token_hash TEXT PRIMARY KEY,
  driver_id INTEGER NOT NULL REFERENCES drivers(id) ON DELETE CASCADE,
  created_at REAL NOT NULL);
CREATE TABLE jobs (
  id INTEGER PRIMARY KEY,
  driver_id INTEGER NOT NULL REFERENCES drivers(id) ON DELETE CASCADE,
  job_sig TEXT,
  body TEXT NOT NULL,
  status TEXT NOT NULL,
  reply TEXT NOT NULL,
  created_at REAL NOT NULL);
CREATE UNIQUE INDEX jobs_once ON jobs(driver_id, job_sig) WHERE job_sig IS NOT NULL;
CREATE TABLE infractions (
  id INTEGER PRIMARY KEY,
  driver_id INTEGER NOT NULL REFERENCES drivers(id) ON DELETE CASCADE,
  speed REAL NOT NULL,
  body TEXT NOT NULL,
  deducted INTEGER NOT NULL,
  created_at REAL NOT NULL);
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
)sql",
    // 2: live presence, injected faults, published versions.
    R"sql(
CREATE TABLE presence (
  driver_id INTEGER PRIMARY KEY REFERENCES drivers(id) ON DELETE CASCADE,
  last_seen REAL NOT NULL,
  is_in_game INTEGER NOT NULL DEFAULT 0,
  game_mode TEXT NOT NULL DEFAULT 'Standby',
  server_name TEXT NOT NULL DEFAULT '',
  speed INTEGER NOT NULL DEFAULT 0,
  truck_name TEXT NOT NULL DEFAULT '',
  origin_city TEXT NOT NULL DEFAULT '',
  destination_city TEXT NOT NULL DEFAULT '',
  cargo_name TEXT NOT NULL DEFAULT '',
  job_progress REAL NOT NULL DEFAULT 0,
  pos_x REAL,
  pos_z REAL,
  heading REAL NOT NULL DEFAULT 0,
  is_paused INTEGER NOT NULL DEFAULT 0);
CREATE TABLE faults (
  endpoint TEXT PRIMARY KEY,
  delay_ms INTEGER NOT NULL DEFAULT 0,
  drop_connection INTEGER NOT NULL DEFAULT 0,
  status INTEGER NOT NULL DEFAULT 0,
  malformed INTEGER NOT NULL DEFAULT 0,
  body TEXT,
  remaining INTEGER NOT NULL DEFAULT -1);
CREATE TABLE versions (
  id INTEGER PRIMARY KEY,
  version TEXT NOT NULL UNIQUE,
  file TEXT NOT NULL,
  file_name TEXT NOT NULL,
  changelog TEXT NOT NULL DEFAULT '',
  has_signature INTEGER NOT NULL DEFAULT 0,
  published_at REAL NOT NULL);
)sql",
    // 3: an infraction report counts once per signature, however often the tracker resends it.
    R"sql(
ALTER TABLE infractions ADD COLUMN infraction_sig TEXT;
CREATE UNIQUE INDEX infractions_once ON infractions(driver_id, infraction_sig) WHERE infraction_sig IS NOT NULL;
)sql",
};
// Follows the array length, so appending a migration raises the version by itself: three entries
// give version 3.
constexpr int SCHEMA_VERSION = static_cast<int>(std::size(MIGRATIONS));

using shared::exec;
using shared::Stmt;

// The static runs sodium_init() once, even when threads race here. A negative result is
// remembered, so later calls throw too; a positive one only means the library was already
// initialised.
void ensure_sodium() {
    static const int rc = sodium_init();
    if (rc < 0) throw StoreError("libsodium could not be initialised");
}

// The order is a contract with read_driver(), which reads by index. New columns belong at the end,
// and then the index of password_hash in check_password() and the list in driver_for_token() must
// move with them.
const char* const DRIVER_COLUMNS =
    "id, username, license_number, points, clean_km, status, sanction_message, is_staff, rank";

// Expects a statement already standing on a row whose first nine columns follow DRIVER_COLUMNS.
// Further columns are ignored, which lets check_password() append one.
Driver read_driver(const Stmt& s) {
    Driver d;
    d.id = s.integer(0);
    d.username = s.text(1);
    d.license_number = s.text(2);
    d.licence.points = static_cast<int>(s.integer(3));
    d.licence.clean_km = s.real(4);
    d.status = parse_driver_status(s.text(5));
    d.sanction_message = s.text(6);
    d.is_staff = s.integer(7) != 0;
    d.rank = s.text(8);
    return d;
}

// The result is a terminated string that carries its own random salt and cost settings.
// Verification therefore needs no extra data, accounts of different cost can coexist, and hashing
// one password twice gives two different strings.
std::string hash_password(const std::string& password, HashCost cost) {
    ensure_sodium();
    char out[crypto_pwhash_STRBYTES];
    const auto ops = cost == HashCost::minimal ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE;
    const auto mem = cost == HashCost::minimal ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE;
    // A non-zero result means the memory demanded by the chosen limit could not be obtained.
    if (crypto_pwhash_str(out, password.data(), password.size(), ops, mem) != 0)
        throw StoreError("out of memory while hashing a password");
    return out;
}

// Unlike a password hash this is unsalted and repeatable, so a presented token can be found by
// equality on the primary key. The 32-byte digest becomes 64 hex digits plus a terminator, hence
// the 65-byte buffer.
std::string token_hash(const std::string& token) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// Length is counted in bytes, from 1 to 64. The lambda takes unsigned char because std::isalnum
// has undefined behaviour for negative values, which a plain char above 127 could produce.
bool valid_username(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-' || c == '.';
    });
}

// Thirty days, or 2,592,000 seconds; the leading double makes the whole product floating point,
// like the stored times.
constexpr double TOKEN_LIFETIME_S = 30.0 * 24 * 3600;

}  // namespace

Store::Store(const std::filesystem::path& file) : m_file(file) {
    ensure_sodium();
    m_db = shared::open_private_db(file);
    // The destructor does not run for an object whose constructor throws, so the connection must
    // be closed here before the error goes on to the caller.
    try {
        // SQLite keeps this setting per connection and ignores changes to it inside a transaction,
        // so it is set at each open and ahead of the migrations. Without it, the REFERENCES and ON
        // DELETE CASCADE clauses may have no effect.
        exec(m_db, "PRAGMA foreign_keys=ON;");
        migrate();
    } catch (...) {
        shared::close_db(m_db);
        m_db = nullptr;
        throw;
    }
}

Store::~Store() { shared::close_db(m_db); }

int Store::current_schema_version() { return SCHEMA_VERSION; }

// Reads the version recorded in the open database, whereas current_schema_version() reports the
// one this code was built for.
int Store::schema_version() {
    std::lock_guard lock(m_mutex);
    return shared::schema_version(m_db);
}

void Store::migrate() { shared::migrate(m_db, MIGRATIONS, m_file); }

// Runs fn as one unit: its changes are all committed, or all undone if it throws. fn may call
// other Store methods, since the same thread can lock again, but not ones that open a transaction
// themselves, such as add_driver(), because SQLite rejects a nested BEGIN.
void Store::transaction(const std::function<void()>& fn) {
    std::lock_guard lock(m_mutex);
    // IMMEDIATE claims the write lock at the start, so fn's reads cannot be overtaken by another
    // connection's write before fn writes. It stands outside the try block because a failed BEGIN
    // leaves nothing of its own to roll back.
    exec(m_db, "BEGIN IMMEDIATE");
    try {
        fn();
        exec(m_db, "COMMIT");
    } catch (...) {
        // Called directly with its result ignored, so that a failing rollback cannot replace the
        // exception that caused it.
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

Driver Store::add_driver(const NewDriver& nd) {
    if (!valid_username(nd.username))
        throw StoreError("invalid user name '" + nd.username + "': use 1-64 letters, digits, '_', '-' or '.'");
    if (nd.password.empty()) throw StoreError("the password must not be empty");
    // Hashing is slow by design, so it happens before the lock is taken and other threads can keep
    // using the store.
    const std::string hash = hash_password(nd.password, nd.cost);
    std::lock_guard lock(m_mutex);
    // Gives a readable error instead of a constraint failure. The username column ignores ASCII
    // case, so "Ana" is refused when "ana" exists. The lock is held from here through the insert,
    // which keeps other threads of this Store from taking the name in between.
    if (find_driver(nd.username)) throw StoreError("driver '" + nd.username + "' already exists");
    std::int64_t id = 0;
    transaction([&] {
        Stmt s(m_db,
               "INSERT INTO drivers(username, password_hash, license_number, points, clean_km, is_staff, rank, created_at)"
               " VALUES(?,?,?,?,?,?,?,strftime('%s','now'))");
        s.bind(1, nd.username).bind(2, hash).bind(3, nd.license_number).bind(4, nd.points).bind(5, nd.clean_km);
        s.bind(6, nd.is_staff).bind(7, nd.rank);
        s.run();
        // Must be read straight after the insert, because it reports the latest insert on this
        // connection.
        id = sqlite3_last_insert_rowid(m_db);
        // The default licence number is built from the row id, which exists only after the insert;
        // the shared transaction keeps a half-finished row from being seen.
        if (nd.license_number.empty()) {
            char code[32];
            // Four digits is a minimum width, not a limit: id 7 gives CV-VORA-0007 and id 12345
            // gives CV-VORA-12345. Even a 19-digit id fits into the 32 bytes.
            std::snprintf(code, sizeof code, "CV-VORA-%04lld", static_cast<long long>(id));
            Stmt u(m_db, "UPDATE drivers SET license_number = ? WHERE id = ?");
            u.bind(1, code).bind(2, static_cast<long long>(id));
            u.run();
        }
    });
    return *find_driver(nd.username);
}

// The match ignores ASCII case through the column's collation, while the returned driver carries
// the name as it was stored.
std::optional<Driver> Store::find_driver(const std::string& username) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, (std::string("SELECT ") + DRIVER_COLUMNS + " FROM drivers WHERE username = ?").c_str());
    s.bind(1, username);
    if (!s.step()) return std::nullopt;
    return read_driver(s);
}

std::vector<Driver> Store::list_drivers() {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, (std::string("SELECT ") + DRIVER_COLUMNS + " FROM drivers ORDER BY id").c_str());
    std::vector<Driver> out;
    while (s.step()) out.push_back(read_driver(s));
    return out;
}

// Returns the driver on a match and nothing otherwise, without telling an unknown name from a
// wrong password. Status is not examined, so a caller that wants only active drivers has to check
// it on the result.
std::optional<Driver> Store::check_password(const std::string& username, const std::string& password) {
    std::string hash;
    std::optional<Driver> driver;
    {
        // The lock covers only the read. Verification is as slow as hashing and works on the
        // copied hash, so it runs after this block has released the mutex.
        std::lock_guard lock(m_mutex);
        Stmt s(m_db, (std::string("SELECT ") + DRIVER_COLUMNS + ", password_hash FROM drivers WHERE username = ?").c_str());
        s.bind(1, username);
        if (s.step()) {
            driver = read_driver(s);
            hash = s.text(9);
        }
    }
    if (!driver) {
        // Spend the same effort for an unknown name, so timing does not tell which names exist.
        static const std::string dummy = hash_password("calvora-standin-dummy", HashCost::interactive);
        if (crypto_pwhash_str_verify(dummy.c_str(), password.data(), password.size()) == 0) return std::nullopt;
        return std::nullopt;
    }
    // Zero means a match. Salt and cost are taken from the stored string itself.
    if (crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) != 0) return std::nullopt;
    return driver;
}

// An UPDATE that matches no row still succeeds in SQLite, so set_password() and set_status() call
// this first to turn an unknown name into an error.
void Store::require_driver(const std::string& username) {
    if (!find_driver(username)) throw StoreError("no driver named '" + username + "'");
}

void Store::set_password(const std::string& username, const std::string& password, HashCost cost) {
    if (password.empty()) throw StoreError("the password must not be empty");
    require_driver(username);
    // The new cost may differ from the old one, since it is stored within the hash. As in
    // add_driver(), the slow step comes before the lock.
    const std::string hash = hash_password(password, cost);
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "UPDATE drivers SET password_hash = ? WHERE username = ?");
    s.bind(1, hash).bind(2, username);
    s.run();
}

// The message is overwritten along with the status, so passing an empty one removes an earlier
// sanction text. Holding the lock before require_driver() joins the check and the update for other
// threads of this Store.
void Store::set_status(const std::string& username, DriverStatus status, const std::string& message) {
    std::lock_guard lock(m_mutex);
    require_driver(username);
    Stmt s(m_db, "UPDATE drivers SET status = ?, sanction_message = ? WHERE username = ?");
    s.bind(1, to_string(status)).bind(2, message).bind(3, username);
    s.run();
}

// Stores absolute values, not changes. A caller that derives them from a licence it has just read
// should do both inside transaction(), or a concurrent update can be lost. An unknown id changes
// nothing and raises no error here.
void Store::set_licence(std::int64_t driver_id, LicenceState licence) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "UPDATE drivers SET points = ?, clean_km = ? WHERE id = ?");
    s.bind(1, licence.points).bind(2, licence.clean_km).bind(3, static_cast<long long>(driver_id));
    s.run();
}

// Draws 32 random bytes and returns them as 64 hex digits. The table receives only the hash, so
// the return value is the one chance to hand the token out; it cannot be read back later. The
// driver must exist, because driver_id is a foreign key.
std::string Store::issue_token(std::int64_t driver_id, double now) {
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    char hex[sizeof raw * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    const std::string token = hex;
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "INSERT INTO tokens(token_hash, driver_id, created_at) VALUES(?,?,?)");
    s.bind(1, token_hash(token)).bind(2, static_cast<long long>(driver_id)).bind(3, now);
    s.run();
    return token;
}

// Hashes the presented token and joins the matching row to its driver, so points and status are
// current rather than those at issue time. A suspended driver is returned as well; judging the
// status is left to the caller.
std::optional<Driver> Store::driver_for_token(const std::string& token, double now) {
    if (token.empty()) return std::nullopt;
    std::lock_guard lock(m_mutex);
    // Must keep the order of DRIVER_COLUMNS, because read_driver() decodes this row too.
    Stmt s(m_db, "SELECT d.id, d.username, d.license_number, d.points, d.clean_km, d.status, d.sanction_message,"
                 " d.is_staff, d.rank FROM tokens t JOIN drivers d ON d.id = t.driver_id"
                 " WHERE t.token_hash = ? AND t.created_at > ?");
    // Expiry is decided at lookup. With now at 3,000,000 the cutoff is 408,000, and as the
    // comparison is strict, a token created at exactly 408,000 has already expired.
    s.bind(1, token_hash(token)).bind(2, now - TOKEN_LIFETIME_S);
    if (!s.step()) return std::nullopt;
    return read_driver(s);
}

// Finds an earlier submission with the same signature together with the reply stored for it. Jobs
// saved without a signature cannot be found this way, because NULL never equals a bound value.
std::optional<StoredJob> Store::find_job(std::int64_t driver_id, const std::string& job_sig) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "SELECT status, reply FROM jobs WHERE driver_id = ? AND job_sig = ?");
    s.bind(1, static_cast<long long>(driver_id)).bind(2, job_sig);
    if (!s.step()) return std::nullopt;
    return StoredJob{s.text(0), s.text(1)};
}

// The jobs_once index rejects a second row with the same driver and signature, so find_job()
// should be asked first, ideally within one transaction(). An absent signature falls outside the
// index, so such jobs may repeat freely.
void Store::insert_job(std::int64_t driver_id, const std::optional<std::string>& job_sig, const std::string& body_json,
                       const std::string& status, const std::string& reply_json, double now) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "INSERT INTO jobs(driver_id, job_sig, body, status, reply, created_at) VALUES(?,?,?,?,?,?)");
    s.bind(1, static_cast<long long>(driver_id)).bind(2, job_sig).bind(3, body_json).bind(4, status);
    s.bind(5, reply_json).bind(6, now);
    s.run();
}

int Store::job_count(const std::string& username) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "SELECT count(*) FROM jobs j JOIN drivers d ON d.id = j.driver_id WHERE d.username = ?");
    s.bind(1, username);
    // The result of step() can be ignored, as count(*) yields one row even when nothing matches;
    // an unknown name simply counts as 0.
    s.step();
    return static_cast<int>(s.integer(0));
}

// The existence of a row is the whole answer, so the selected constant is never read.
bool Store::has_infraction(std::int64_t driver_id, const std::string& infraction_sig) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "SELECT 1 FROM infractions WHERE driver_id = ? AND infraction_sig = ?");
    s.bind(1, static_cast<long long>(driver_id)).bind(2, infraction_sig);
    return s.step();
}

// Only records how many points were deducted; the driver's balance changes through set_licence(),
// and both calls belong in one transaction() to stay in step. Signatures follow the same rule as
// for jobs: unique per driver when given, unrestricted when absent.
void Store::insert_infraction(std::int64_t driver_id, const std::optional<std::string>& infraction_sig, double speed,
                              const std::string& body_json, int deducted, double now) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "INSERT INTO infractions(driver_id, infraction_sig, speed, body, deducted, created_at)"
                 " VALUES(?,?,?,?,?,?)");
    s.bind(1, static_cast<long long>(driver_id)).bind(2, infraction_sig).bind(3, speed).bind(4, body_json);
    s.bind(5, deducted).bind(6, now);
    s.run();
}

// Counts every stored report for the driver, including those that deducted nothing.
int Store::infraction_count(const std::string& username) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "SELECT count(*) FROM infractions i JOIN drivers d ON d.id = i.driver_id WHERE d.username = ?");
    s.bind(1, username);
    s.step();
    return static_cast<int>(s.integer(0));
}

// Replaces the driver's whole row, so nothing from an earlier report survives. A column later
// added to presence must be listed here too, or each call would reset it to its default.
void Store::touch_presence(std::int64_t driver_id, const Presence& p, double now) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db,
           "INSERT OR REPLACE INTO presence(driver_id, last_seen, is_in_game, game_mode, server_name, speed, truck_name,"
           " origin_city, destination_city, cargo_name, job_progress, pos_x, pos_z, heading, is_paused)"
           " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    s.bind(1, static_cast<long long>(driver_id)).bind(2, now).bind(3, p.is_in_game).bind(4, p.game_mode);
    s.bind(5, p.server_name).bind(6, p.speed).bind(7, p.truck_name).bind(8, p.origin_city);
    s.bind(9, p.destination_city).bind(10, p.cargo_name).bind(11, p.job_progress).bind(12, p.pos_x);
    s.bind(13, p.pos_z).bind(14, p.heading).bind(15, p.is_paused);
    s.run();
}

// A lighter update than touch_presence(): on an existing row it changes only the four listed
// values, so speed, truck and route from the last full report remain while the driver is in game.
// A first report creates the row with the table's defaults for the rest.
void Store::touch_status(std::int64_t driver_id, bool is_in_game, const std::string& game_mode,
                         const std::string& server_name, double now) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db,
           "INSERT INTO presence(driver_id, last_seen, is_in_game, game_mode, server_name) VALUES(?,?,?,?,?)"
           " ON CONFLICT(driver_id) DO UPDATE SET last_seen = excluded.last_seen,"
           " is_in_game = excluded.is_in_game, game_mode = excluded.game_mode, server_name = excluded.server_name");
    s.bind(1, static_cast<long long>(driver_id)).bind(2, now).bind(3, is_in_game).bind(4, game_mode);
    s.bind(5, server_name);
    s.run();
    // Out of the game, the old trip no longer applies, so it is blanked to keep online_drivers()
    // from listing it. Position and heading are left as they were.
    if (!is_in_game) {
        Stmt c(m_db, "UPDATE presence SET speed = 0, truck_name = '', origin_city = '', destination_city = '',"
                     " cargo_name = '', job_progress = 0, is_paused = 0 WHERE driver_id = ?");
        c.bind(1, static_cast<long long>(driver_id));
        c.run();
    }
}

void Store::remove_presence(std::int64_t driver_id) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "DELETE FROM presence WHERE driver_id = ?");
    s.bind(1, static_cast<long long>(driver_id));
    s.run();
}

// Absence is judged by age: old rows stay in the table and are merely filtered out. The bound is
// inclusive, so with now at 1000 and a window of 60, a driver last seen at 940 is listed and one
// at 939 is not. Drivers whose status is not active are left out, however recent.
std::vector<OnlineDriver> Store::online_drivers(double now, double window_s) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db,
           "SELECT d.username, d.license_number, p.last_seen, p.is_in_game, p.game_mode, p.server_name, p.speed,"
           " p.truck_name, p.origin_city, p.destination_city, p.cargo_name, p.job_progress, p.pos_x, p.pos_z,"
           " p.heading, p.is_paused FROM presence p JOIN drivers d ON d.id = p.driver_id"
           " WHERE p.last_seen >= ? AND d.status = 'active' ORDER BY p.last_seen DESC, d.username");
    s.bind(1, now - window_s);
    std::vector<OnlineDriver> out;
    while (s.step()) {
        OnlineDriver o;
        o.username = s.text(0);
        o.driver_code = s.text(1);
        o.last_seen = s.real(2);
        o.presence.is_in_game = s.integer(3) != 0;
        o.presence.game_mode = s.text(4);
        o.presence.server_name = s.text(5);
        o.presence.speed = s.integer(6);
        o.presence.truck_name = s.text(7);
        o.presence.origin_city = s.text(8);
        o.presence.destination_city = s.text(9);
        o.presence.cargo_name = s.text(10);
        o.presence.job_progress = s.real(11);
        // The position columns may be NULL, and reading them as optional keeps an unknown position
        // distinct from the coordinate 0.
        o.presence.pos_x = s.opt_real(12);
        o.presence.pos_z = s.opt_real(13);
        o.presence.heading = s.real(14);
        o.presence.is_paused = s.integer(15) != 0;
        out.push_back(std::move(o));
    }
    return out;
}

// An empty result means the key is absent, which differs from a key stored with an empty value;
// clear_setting() restores the absent state.
std::optional<std::string> Store::setting(const std::string& key) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "SELECT value FROM settings WHERE key = ?");
    s.bind(1, key);
    if (!s.step()) return std::nullopt;
    return s.text(0);
}

void Store::set_setting(const std::string& key, const std::string& value) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "INSERT OR REPLACE INTO settings(key, value) VALUES(?,?)");
    s.bind(1, key).bind(2, value);
    s.run();
}

void Store::clear_setting(const std::string& key) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "DELETE FROM settings WHERE key = ?");
    s.bind(1, key);
    s.run();
}

namespace {
// The order must match the indexes in read_fault().
const char* const FAULT_COLUMNS = "endpoint, delay_ms, drop_connection, status, malformed, body, remaining";
Fault read_fault(const Stmt& s) {
    Fault f;
    f.endpoint = s.text(0);
    f.delay_ms = static_cast<int>(s.integer(1));
    f.drop = s.integer(2) != 0;
    f.status = static_cast<int>(s.integer(3));
    f.malformed = s.integer(4) != 0;
    // A NULL body leaves the optional unset, so "no body given" stays distinct from an empty body.
    if (!s.is_null(5)) f.body = s.text(5);
    f.remaining = static_cast<int>(s.integer(6));
    return f;
}
}  // namespace

// There is one fault per endpoint, so setting another replaces all its values and restarts the
// countdown. A negative remaining count means no limit; a positive one is the number of times
// take_fault() will hand it out.
void Store::set_fault(const Fault& f) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "INSERT OR REPLACE INTO faults(endpoint, delay_ms, drop_connection, status, malformed, body, remaining)"
                 " VALUES(?,?,?,?,?,?,?)");
    s.bind(1, f.endpoint).bind(2, f.delay_ms).bind(3, f.drop).bind(4, f.status).bind(5, f.malformed);
    s.bind(6, f.body).bind(7, f.remaining);
    s.run();
}

void Store::clear_fault(const std::string& endpoint) {
    std::lock_guard lock(m_mutex);
    // An empty endpoint is the signal to remove all faults, not a name to look up.
    if (endpoint.empty()) {
        exec(m_db, "DELETE FROM faults");
        return;
    }
    Stmt s(m_db, "DELETE FROM faults WHERE endpoint = ?");
    s.bind(1, endpoint);
    s.run();
}

std::vector<Fault> Store::list_faults() {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, (std::string("SELECT ") + FAULT_COLUMNS + " FROM faults ORDER BY endpoint").c_str());
    std::vector<Fault> out;
    while (s.step()) out.push_back(read_fault(s));
    return out;
}

// Returns the fault to apply to one request and uses up one of its remaining turns. It may open a
// transaction, so it must not be called from inside transaction().
std::optional<Fault> Store::take_fault(const std::string& endpoint) {
    std::lock_guard lock(m_mutex);
    // Most requests meet no fault: look first, and take the write lock only to count one down.
    {
        Stmt s(m_db, (std::string("SELECT ") + FAULT_COLUMNS + " FROM faults WHERE endpoint = ?").c_str());
        s.bind(1, endpoint);
        if (!s.step()) return std::nullopt;
        // An unlimited fault has no counter to change, so it is returned without writing.
        if (read_fault(s).remaining < 0) return read_fault(s);
    }
    std::optional<Fault> fault;
    transaction([&] {
        // Read again under the write lock: m_mutex holds back only this Store, and another
        // connection may have changed or removed the row since the first look.
        Stmt s(m_db, (std::string("SELECT ") + FAULT_COLUMNS + " FROM faults WHERE endpoint = ?").c_str());
        s.bind(1, endpoint);
        if (!s.step()) return;
        fault = read_fault(s);
        if (fault->remaining < 0) return;
        // The caller gets the count from before this turn. A fault set to 3 is returned with 3, 2
        // and 1, and the row is deleted on the last of these instead of being stored as 0.
        if (fault->remaining <= 1) {
            Stmt d(m_db, "DELETE FROM faults WHERE endpoint = ?");
            d.bind(1, endpoint);
            d.run();
        } else {
            Stmt u(m_db, "UPDATE faults SET remaining = remaining - 1 WHERE endpoint = ?");
            u.bind(1, endpoint);
            u.run();
        }
        // A row already at 0 has no turns left: it is deleted above, and the caller is told there
        // is no fault.
        if (fault->remaining == 0) fault.reset();
    });
    return fault;
}

// Publishing an existing version again updates its row in place and keeps its id, but renews
// published_at, so it can become the latest once more.
void Store::publish_version(const PublishedVersion& v, double now) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "INSERT INTO versions(version, file, file_name, changelog, has_signature, published_at)"
                 " VALUES(?,?,?,?,?,?) ON CONFLICT(version) DO UPDATE SET file = excluded.file,"
                 " file_name = excluded.file_name, changelog = excluded.changelog,"
                 " has_signature = excluded.has_signature, published_at = excluded.published_at");
    s.bind(1, v.version).bind(2, v.file.string()).bind(3, v.file_name).bind(4, v.changelog);
    s.bind(5, v.has_signature).bind(6, now);
    s.run();
}

namespace {
const char* const VERSION_COLUMNS = "version, file, file_name, changelog, has_signature";
// Fills the struct by position, so the member order of PublishedVersion and VERSION_COLUMNS have
// to agree.
PublishedVersion read_version(const Stmt& s) {
    return PublishedVersion{s.text(0), s.text(1), s.text(2), s.text(3), s.integer(4) != 0};
}
}  // namespace

std::optional<PublishedVersion> Store::latest_version() {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, (std::string("SELECT ") + VERSION_COLUMNS + " FROM versions ORDER BY published_at DESC, id DESC LIMIT 1").c_str());
    if (!s.step()) return std::nullopt;
    return read_version(s);
}

// Versions are compared as exact text, so "1.2" does not find "1.2.0".
std::optional<PublishedVersion> Store::find_version(const std::string& version) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, (std::string("SELECT ") + VERSION_COLUMNS + " FROM versions WHERE version = ?").c_str());
    s.bind(1, version);
    if (!s.step()) return std::nullopt;
    return read_version(s);
}

}  // namespace calvora::tools::standin
