// The sample values the listener and the job evaluation judge, derived from one telemetry
// snapshot with the tracker's defaults and units (km/h, per cent, degrees, km).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "calvora/platform/telemetry_reader.h"
#include "calvora/shared/json_writers.h"
#include "core/whole_number.h"

namespace calvora::tracker::tracking {

using platform::TelemetrySnapshot;

// A value the pass cannot judge (not a finite number): the pass ends early.
class BadSample : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string trim(const std::string& s);
// Lower case for ASCII and the Latin, Romanian and Cyrillic letters our maps use.
std::string to_lower(const std::string& s);
// A game id in display form: "_" becomes a blank, each run of letters is capitalised.
std::string display_id(const std::string& id);
std::string format_game_name(const std::optional<std::string>& raw_name, const std::optional<std::string>& raw_id,
                             const std::string& fallback);
// "D<n>", "R<n>" or "N".
std::string gear_text(std::int64_t gear);

struct PositionValues {
    double cx = 0.0, cy = 0.0, cz = 0.0;
    double heading = 0.0;  // degrees, 0 to under 360
    // The plugin reports (0, y, 0) before a truck exists; such a position is not used.
    bool valid() const;
};

struct DriveValues {
    double speed_kmh = 0.0;
    double damage = 0.0;  // cargo damage, per cent
    bool is_cargo_loaded = false;
    bool on_job = false;
    std::string gear_str = "N";
    double fuel = 850.0;
    double fuel_cap = 1000.0;
    double rpm = 0.0;
    double wear_engine = 0.0, wear_transmission = 0.0, wear_cabin = 0.0, wear_chassis = 0.0,
           wear_wheels = 0.0, wear_trailer = 0.0;  // per cent
};

struct RouteNames {
    std::string city_src, city_dst, comp_src, comp_dst, cargo, truck_full;
};

struct RouteDistances {
    double income = 0.0;
    double planned_km = 0.0;
    double route_dist_km = 0.0;
};

struct JobSignals {
    std::string job_market_raw;
    bool trailer_attached = false;
    bool job_cancelled = false, job_finished = false, job_delivered = false;
    double earned_revenue = 0.0, earned_xp = 0.0, delivered_time = 0.0, cancelled_penalty = 0.0;
    double delivered_km = 0.0;
    double delivered_damage = 0.0;  // the delivery event's own cargo damage, per cent
    // The raw event toggles, when the source has them (a restored job compares them).
    std::optional<bool> delivered_toggle, cancelled_toggle;
    double cur_game_time = 0.0;
    bool ferry = false, train = false;
    double ferry_pay = 0.0, train_pay = 0.0;
};

// Each throws BadSample for a value that is not a finite number.
PositionValues position_values(const TelemetrySnapshot& s);
DriveValues drive_values(const TelemetrySnapshot& s);
double odometer_value(const TelemetrySnapshot& s);
RouteNames route_names(const TelemetrySnapshot& s);
RouteDistances route_distances(const TelemetrySnapshot& s);
JobSignals job_signals(const TelemetrySnapshot& s);

// Everything at once (tests, benchmarks, tools).
struct TelemetrySample {
    bool is_paused = false;
    PositionValues position;
    DriveValues drive;
    double odometer = 0.0;
    RouteNames names;
    RouteDistances distances;
    JobSignals job;
};
TelemetrySample sample_from_snapshot(const TelemetrySnapshot& s);

using shared::round1;

using core::whole_clamped;

}  // namespace calvora::tracker::tracking
