// The stand-in's database: schema upgrades, credentials at rest, counted faults.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "calvora/standin/standin_store.h"
#include "test_env.h"

namespace calvora::tools::standin {
namespace {

namespace fs = std::filesystem;

// It returns void because a fatal assertion leaves the function with a plain return. The message
// is copied before SQLite's buffer is freed, and the result is checked only after closing, so a
// failing statement does not leave the file open.
void run_sql(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    const std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// The result is -1 when the query cannot be prepared or gives no row, so a broken query cannot
// pass for a count of 0. The statement is finalized first because SQLite refuses to close a
// connection that still has one.
int count_rows(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    int n = -1;
    if (st && sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

// Only these three fields are set and the rest keep their defaults; the licence number seen in the
// tests is therefore given by the store.
NewDriver quick(const std::string& name, const std::string& password) {
    NewDriver d;
    d.username = name;
    d.password = password;
    d.cost = HashCost::minimal;
    return d;
}

TEST(StandinStore, FirstVersionDatabaseIsUpgradedWithItsData) {
    const fs::path file = test::make_temp_dir("store") / "old.db";
    // The first schema as version 1 shipped it, with one account in it.
    run_sql(file, R"(
CREATE TABLE drivers (id INTEGER PRIMARY KEY, username TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash TEXT NOT NULL, license_number TEXT NOT NULL DEFAULT '', points INTEGER NOT NULL DEFAULT 15,
  clean_km REAL NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT 'active', sanction_message TEXT NOT NULL DEFAULT '',
  is_staff INTEGER NOT NULL DEFAULT 0, rank TEXT NOT NULL DEFAULT 'sofer', created_at REAL NOT NULL DEFAULT 0);
CREATE TABLE tokens (token_hash TEXT PRIMARY KEY, driver_id INTEGER NOT NULL, created_at REAL NOT NULL);
CREATE TABLE jobs (id INTEGER PRIMARY KEY, driver_id INTEGER NOT NULL, job_sig TEXT, body TEXT NOT NULL,
  status TEXT NOT NULL, reply TEXT NOT NULL, created_at REAL NOT NULL);
CREATE UNIQUE INDEX jobs_once ON jobs(driver_id, job_sig) WHERE job_sig IS NOT NULL;
CREATE TABLE infractions (id INTEGER PRIMARY KEY, driver_id INTEGER NOT NULL, speed REAL NOT NULL, body TEXT NOT NULL,
  deducted INTEGER NOT NULL, created_at REAL NOT NULL);
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO drivers(username, password_hash, license_number, points, clean_km) VALUES('vechi', 'x', 'CV-OLD', 9, 321.5);
PRAGMA user_version = 1;
)");
    // Opening is all it takes: the constructor brings the file up to the current schema.
    Store store(file);
    EXPECT_EQ(store.schema_version(), Store::current_schema_version());
    // With a current version of 1 the check above would hold without any upgrade having run.
    EXPECT_GE(Store::current_schema_version(), 2);
    const auto d = store.find_driver("VECHI");  // names compare without case
    ASSERT_TRUE(d);
    EXPECT_EQ(d->license_number, "CV-OLD");
    EXPECT_EQ(d->licence.points, 9);
    EXPECT_DOUBLE_EQ(d->licence.clean_km, 321.5);
    // The tables of later versions exist and work.
    store.touch_status(d->id, true, "TruckersMP", "Simulation 1", 100.0);
    // The times are passed in, not read from a clock: a status touched at 100 still counts as
    // online ten seconds later.
    EXPECT_EQ(store.online_drivers(110.0).size(), 1u);
    // Opening again changes nothing.
    Store again(file);
    EXPECT_EQ(again.schema_version(), Store::current_schema_version());
}

TEST(StandinStore, RefusesADatabaseFromANewerProgram) {
    const fs::path file = test::make_temp_dir("store") / "new.db";
    // The file has no tables at all, so the version number alone must cause the refusal.
    run_sql(file, "PRAGMA user_version = 99;");
    try {
        Store store(file);
        FAIL() << "opened a newer schema";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("schema version 99"), std::string::npos) << e.what();
    }
}

TEST(StandinStore, PasswordsAndTokensAreNotKeptInClear) {
    const fs::path file = test::make_temp_dir("store") / "s.db";
    Store store(file);
    const Driver d = store.add_driver(quick("ion", "parola-secreta"));
    EXPECT_EQ(d.license_number, "CV-VORA-0001");
    EXPECT_TRUE(store.check_password("ion", "parola-secreta"));
    EXPECT_FALSE(store.check_password("ion", "parola-gresita"));
    EXPECT_FALSE(store.check_password("nimeni", "parola-secreta"));
    const std::string token = store.issue_token(d.id, 1000.0);
    EXPECT_EQ(token.size(), 64u);
    // The driver and the time are the same as before, so a token cannot depend on these two alone.
    EXPECT_NE(store.issue_token(d.id, 1000.0), token);
    ASSERT_TRUE(store.driver_for_token(token, 1001.0));
    // One extra character is enough to be refused, so a matching beginning does not count.
    EXPECT_FALSE(store.driver_for_token(token + "0", 1001.0));
    // The token was issued at 1000, and 31 days are 2678400 seconds, so this asks at 2679400.
    EXPECT_FALSE(store.driver_for_token(token, 1000.0 + 31 * 24 * 3600.0));  // expired
    EXPECT_EQ(count_rows(file, "SELECT count(*) FROM drivers WHERE password_hash LIKE '%parola-secreta%'"), 0);
    EXPECT_EQ(count_rows(file, "SELECT count(*) FROM tokens WHERE token_hash = '" + token + "'"), 0);
    // Both tokens have a row. This also shows that the count of 0 just above did not come from an
    // empty table.
    EXPECT_EQ(count_rows(file, "SELECT count(*) FROM tokens"), 2);

    EXPECT_THROW(store.add_driver(quick("ION", "x")), StoreError);      // same name, other case
    EXPECT_THROW(store.add_driver(quick("a b", "x")), StoreError);      // not a name
    EXPECT_THROW(store.add_driver(quick("maria", "")), StoreError);     // no password
    // An unknown name is an error here, not a change that silently touches no row.
    EXPECT_THROW(store.set_status("nimeni", DriverStatus::banned, ""), StoreError);
}

// The file holds password hashes and sign-in tokens' hashes: owner-only from the first byte,
// with the files SQLite makes beside it, whatever the process's umask.
TEST(StandinStore, DatabaseFilesAreOwnerOnly) {
    const fs::path file = test::make_temp_dir("store") / "private.db";
    // The umask belongs to the whole process, so the destructor puts it back even when an
    // assertion leaves the test early. Under 022 a file created with ordinary permissions would be
    // readable by others, which the check would catch.
    struct Umask {
        mode_t old = ::umask(022);
        ~Umask() { ::umask(old); }
    } typical_umask;
    {
        // The store has to stay open during the checks, since SQLite normally removes the -wal and
        // -shm files when the last connection closes. Adding a driver first makes sure that
        // something has been written.
        Store store(file);
        store.add_driver(quick("ion", "parola"));
        for (const char* suffix : {"", "-wal", "-shm"}) {
            struct stat st{};
            ASSERT_EQ(::stat((file.string() + suffix).c_str(), &st), 0) << suffix;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
        }
    }
}

TEST(StandinStore, CountedFaultsWearOut) {
    Store store(test::make_temp_dir("store") / "f.db");
    Fault f;
    f.endpoint = "tracker_status.php";
    f.status = 502;
    f.remaining = 2;
    store.set_fault(f);
    // Asking for another endpoint must not use up the count: both takes below still succeed, and
    // only the third finds nothing.
    EXPECT_FALSE(store.take_fault("tracker_live.php"));
    ASSERT_TRUE(store.take_fault("tracker_status.php"));
    ASSERT_TRUE(store.take_fault("tracker_status.php"));
    EXPECT_FALSE(store.take_fault("tracker_status.php"));
    // A remaining count of -1 means no limit. Setting the fault again also revives it after it
    // wore out, and five takes, more than the earlier count of 2, all succeed.
    f.remaining = -1;
    store.set_fault(f);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(store.take_fault("tracker_status.php"));
    store.clear_fault("");
    EXPECT_TRUE(store.list_faults().empty());
}

}  // namespace
}  // namespace calvora::tools::standin
