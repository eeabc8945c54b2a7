// The stand-in backend's SQLite file: drivers, sign-in tokens, jobs, infractions, presence,
// switches (maintenance, speech answers), injected faults and published versions.
// One connection per Store, guarded by a mutex; the server and the admin commands may open the
// same file from different processes at once (WAL, busy timeout), and every read sees the last
// committed write, so admin commands take effect on a running server at its next request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "calvora/shared/sqlite_db.h"
#include "calvora/standin/licence_rules.h"

struct sqlite3;

namespace calvora::tools::standin {

using StoreError = shared::SqliteError;

// Cost of a new password hash. `interactive` for real accounts; `minimal` keeps tests fast
// (the verify step reads the cost from the stored hash, so both kinds verify).
enum class HashCost { interactive, minimal };

struct Driver {
    std::int64_t id = 0;
    std::string username;
    std::string license_number;
    LicenceState licence;
    DriverStatus status = DriverStatus::active;
    std::string sanction_message;
    bool is_staff = false;
    std::string rank = "sofer";
};

struct NewDriver {
    std::string username;
    std::string password;
    int points = FULL_POINTS;
    double clean_km = 0.0;
    std::string license_number;  // empty: "CV-VORA-<id, 4 digits>"
    bool is_staff = false;
    std::string rank = "sofer";
    HashCost cost = HashCost::interactive;
};

// What the driver's last heartbeat and live report said.
struct Presence {
    bool is_in_game = false;
    std::string game_mode = "Standby";
    std::string server_name;
    long long speed = 0;
    std::string truck_name;
    std::string origin_city;
    std::string destination_city;
    std::string cargo_name;
    double job_progress = 0.0;
    std::optional<double> pos_x, pos_z;
    double heading = 0.0;
    bool is_paused = false;
};

struct OnlineDriver {
    std::string username;
    std::string driver_code;
    Presence presence;
    double last_seen = 0.0;
};

struct Fault {
    std::string endpoint;
    int delay_ms = 0;
    bool drop = false;
    int status = 0;          // 0: the endpoint's own status
    bool malformed = false;  // a body that is not JSON
    std::optional<std::string> body;
    int remaining = -1;      // requests it still applies to; -1: until cleared
};

struct PublishedVersion {
    std::string version;
    std::filesystem::path file;
    std::string file_name;
    std::string changelog;
    bool has_signature = false;
};

struct StoredJob {
    std::string status;
    std::string reply_json;
};

class Store {
public:
    // Opens (creating when missing) and brings the schema to the current version.
    // Throws StoreError with a readable reason.
    explicit Store(const std::filesystem::path& file);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    static int current_schema_version();
    int schema_version();
    const std::filesystem::path& file() const { return m_file; }

    // Runs `fn` in one write transaction (BEGIN IMMEDIATE ... COMMIT; rolled back on a throw).
    void transaction(const std::function<void()>& fn);

    // Drivers.
    Driver add_driver(const NewDriver& driver);  // throws when the name exists or is invalid
    std::optional<Driver> find_driver(const std::string& username);
    std::vector<Driver> list_drivers();
    // nullopt for an unknown name or a wrong password; takes about as long either way.
    std::optional<Driver> check_password(const std::string& username, const std::string& password);
    void set_password(const std::string& username, const std::string& password, HashCost cost);
    void set_status(const std::string& username, DriverStatus status, const std::string& message);
    void set_licence(std::int64_t driver_id, LicenceState licence);
    void require_driver(const std::string& username);  // throws StoreError when unknown

    // Tokens: a random bearer token for the driver; only its hash is kept.
    std::string issue_token(std::int64_t driver_id, double now);
    std::optional<Driver> driver_for_token(const std::string& token, double now);

    // Jobs, exactly once per (driver, job_sig).
    std::optional<StoredJob> find_job(std::int64_t driver_id, const std::string& job_sig);
    void insert_job(std::int64_t driver_id, const std::optional<std::string>& job_sig,
                    const std::string& body_json, const std::string& status,
                    const std::string& reply_json, double now);
    int job_count(const std::string& username);
    // Infractions, once per (driver, infraction_sig) when the report carries one.
    bool has_infraction(std::int64_t driver_id, const std::string& infraction_sig);
    void insert_infraction(std::int64_t driver_id, const std::optional<std::string>& infraction_sig, double speed,
                           const std::string& body_json, int deducted, double now);
    int infraction_count(const std::string& username);

    // Presence.
    // A live report: everything it carries.
    void touch_presence(std::int64_t driver_id, const Presence& presence, double now);
    // A heartbeat: game state only; leaving the game also clears the last live details.
    void touch_status(std::int64_t driver_id, bool is_in_game, const std::string& game_mode,
                      const std::string& server_name, double now);
    void remove_presence(std::int64_t driver_id);
    std::vector<OnlineDriver> online_drivers(double now, double window_s = ONLINE_WINDOW_S);

    // Switches.
    std::optional<std::string> setting(const std::string& key);
    void set_setting(const std::string& key, const std::string& value);
    void clear_setting(const std::string& key);

    // Faults: `take_fault` returns the endpoint's fault and uses up one of its counted requests.
    void set_fault(const Fault& fault);
    void clear_fault(const std::string& endpoint);  // "" clears all
    std::vector<Fault> list_faults();
    std::optional<Fault> take_fault(const std::string& endpoint);

    // Versions.
    void publish_version(const PublishedVersion& version, double now);
    std::optional<PublishedVersion> latest_version();
    std::optional<PublishedVersion> find_version(const std::string& version);

private:
    void migrate();
    std::filesystem::path m_file;
    sqlite3* m_db = nullptr;
    std::recursive_mutex m_mutex;
};

// Setting keys.
inline constexpr const char* SETTING_MAINTENANCE = "maintenance";
inline constexpr const char* SETTING_MAINTENANCE_MESSAGE = "maintenance_message";
inline constexpr const char* SETTING_STT_TRANSCRIPT = "stt_transcript";
inline constexpr const char* SETTING_STT_KEY = "stt_key";

}  // namespace calvora::tools::standin
