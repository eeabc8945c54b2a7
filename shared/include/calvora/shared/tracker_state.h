// Every state field of the tracker, shared by the listener, the backend loops and the UI.
// Scalars are atomics, texts and optionals are SharedValue; the job fields live in `job`
// and are read or written only while holding `job_lock`.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "calvora/shared/shared_value.h"

namespace calvora::shared {

inline constexpr const char* CURRENT_VERSION = "7.5.1";

using ordered_json = nlohmann::ordered_json;

// The eleven-key record that exists before the first job start.
ordered_json default_job_data();

// The block's job figures when a job started (see JobFields::_start_marks).
struct JobStartMarks {
    std::array<double, 4> delivered{};  // revenue, XP, distance km, delivery minutes
    double penalty = 0.0;
    double ferry_pay = 0.0, train_pay = 0.0;
    std::optional<bool> delivered_toggle, cancelled_toggle;
    bool operator==(const JobStartMarks&) const = default;
};

// Fields guarded by TrackerState::job_lock.
struct JobFields {
    bool has_active_job = false;
    ordered_json job_data = default_job_data();
    double remaining_route_km = 0.0;
    std::string current_job_route_key;
    std::string current_job_sig;
    double max_speed_reached = 0.0;
    bool is_disqualified_for_speed = false;
    std::set<std::string> submitted_job_sigs;
    // Job-engine bookkeeping kept with the job so one lock covers a whole evaluation.
    std::string last_cancelled_sig;
    double last_cancelled_time = 0.0;
    bool is_teleport_cancelled = false;
    bool _delivery_event_seen = false;
    int _abandon_ticks = 0;
    std::optional<double> _job_start_time;
    std::optional<double> _prev_job_x, _prev_job_y, _prev_job_z;
    double _prev_job_pos_time = 0.0;
    std::optional<double> _last_game_time;
    // Passes since the delivery latch was set: the delivered figures are awaited a few passes.
    int _delivery_wait_passes = 0;
    // A new route or a cancellation seen in one sample, acted on only when the next agrees: the
    // plugin writes without a lock, so a single sample can be torn.
    std::string _pending_route_key;
    bool _pending_cancel = false;
    // What the block said when the active job started; the plugin keeps figures, penalty and
    // fares of earlier events, so only a change since then belongs to this job.
    std::optional<JobStartMarks> _start_marks;
    // The job was restored with its start marks: the first sample checks whether the game
    // delivered or cancelled it while the tracker was closed.
    bool _restore_check = false;
    // Cargo damage of the last pass that still saw the job's own route (the plugin has wiped
    // it to 0 by the delivery pass).
    std::optional<double> _last_hauled_damage;
};

struct TrackerState {
    // Backend account and services.
    SharedValue<std::string> server_url;
    std::atomic<bool> is_logged_in{false};
    SharedValue<std::string> username;
    SharedValue<std::string> password;
    SharedValue<std::string> api_token;
    SharedValue<std::string> license_number;
    std::atomic<int> license_points{15};
    std::atomic<double> clean_recovery_km{0.0};
    std::atomic<bool> heartbeat_active{false};
    std::atomic<bool> live_stream_active{false};
    std::atomic<double> last_sanction_alert_time{0.0};
    std::atomic<double> last_speed_infraction_reported{0.0};
    std::atomic<int> heartbeat_counter{0};
    std::atomic<bool> is_maintenance_paused{false};
    // Moves at every sign-in and sign-out: a reply is applied only while the sign-in that sent
    // its request lasts, so it never reaches another driver's points or dialogs.
    std::atomic<std::uint64_t> sign_in_serial{0};

    // Telemetry and tracking.
    std::atomic<bool> is_tracking{false};
    std::atomic<bool> telemetry_connected{false};
    SharedValue<std::optional<double>> shift_start_time;
    std::atomic<double> current_speed{0.0};
    SharedValue<std::string> current_gear{std::string("N")};
    std::atomic<double> current_fuel{850.0};
    std::atomic<double> current_fuel_cap{0.0};
    std::atomic<double> current_cargo_damage{0.0};
    std::atomic<double> current_truck_damage{0.0};
    std::atomic<double> current_wear_engine{0.0};
    std::atomic<double> current_wear_transmission{0.0};
    std::atomic<double> current_wear_cabin{0.0};
    std::atomic<double> current_wear_chassis{0.0};
    std::atomic<double> current_wear_wheels{0.0};
    std::atomic<double> current_wear_trailer{0.0};
    std::atomic<double> engine_rpm{0.0};
    SharedValue<std::string> current_truck_name;
    SharedValue<std::string> last_truck_name;
    std::atomic<double> last_beep_time{0.0};
    SharedValue<std::optional<double>> pos_x, pos_y, pos_z;
    SharedValue<std::optional<double>> last_known_x, last_known_y, last_known_z;
    std::atomic<double> last_known_heading{0.0};
    std::atomic<double> truck_heading{0.0};
    std::atomic<bool> is_paused{false};
    std::atomic<double> last_odometer{0.0};
    std::atomic<double> _console_opened_time{0.0};

    // HUD overlay and companion.
    std::atomic<bool> overlay_enabled{true};
    SharedValue<std::optional<int>> overlay_pos_x;
    SharedValue<std::optional<int>> overlay_pos_y{std::optional<int>(24)};
    std::atomic<bool> _phone_visible{false};
    std::atomic<double> _last_phone_push_time{0.0};

    // Discord presence (off until the driver turns it on; an empty application id disables it).
    std::atomic<bool> discord_presence{false};
    SharedValue<std::string> discord_app_id;

    // Job fields: hold job_lock for every read or write, never across I/O.
    mutable std::mutex job_lock;
    JobFields job;

    JobFields job_snapshot() const {
        std::lock_guard lock(job_lock);
        return job;
    }
};

}  // namespace calvora::shared
