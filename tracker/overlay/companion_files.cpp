// Writers of the companion data files.
#include "overlay/companion_files.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "calvora/shared/json_writers.h"
#include "calvora/shared/protected_secret.h"
#include "calvora/shared/shared_files.h"

namespace calvora::tracker::overlay {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

// fs::equivalent sees through links and other spellings of one directory. It reports false with an
// error when a path cannot be read, and then the plain text comparison decides, so /a/./b still
// matches /a/b.
bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec)) return true;
    return a.lexically_normal() == b.lexically_normal();
}

}  // namespace

CompanionFiles::CompanionFiles(AppContext& ctx, CompanionFilesHooks hooks)
    : m_ctx(ctx), m_hooks(std::move(hooks)) {}

// Builds the record from one job snapshot, so the active flag and the job data belong together,
// plus single state fields read one by one. A remaining distance that cannot be read ends it with
// nullopt before anything else is gathered, and both writers then leave the files as they are.
std::optional<ordered_json> CompanionFiles::telemetry_record(const PhoneTelemetryArgs& a, bool fast) const {
    const shared::TrackerState& s = m_ctx.state;
    const shared::JobFields job = s.job_snapshot();
    const auto remaining = remaining_km_for(job);
    if (!remaining) return std::nullopt;

    std::string gear = a.gear ? *a.gear : s.current_gear.get();
    // Only an empty gear from the state becomes N; an empty gear passed in by the caller is kept.
    if (!a.gear && gear.empty()) gear = "N";
    std::string username = s.username.get();
    if (username.empty()) username = "Sofer";
    double fuel_cap = a.fuel_cap ? *a.fuel_cap : s.current_fuel_cap.load();
    // Before the first sample the fast writer shows a full-size tank rather than none.
    if (fast && !a.fuel_cap && fuel_cap == 0.0) fuel_cap = 1000.0;
    // The current truck name wins, then the last known one, then a fixed text, so the member is
    // never empty.
    std::string truck = s.current_truck_name.get();
    if (truck.empty()) truck = s.last_truck_name.get();
    if (truck.empty()) truck = "Camion Flotă";
    // A missing coordinate is written as 0.0, which a reader cannot tell from a real zero.
    const auto coord = [](const std::optional<double>& v) { return round1(v.value_or(0.0)); };
    const auto pick = [](const std::optional<double>& given, const std::atomic<double>& field) {
        return given ? *given : field.load();
    };
    // A negative speed is written as 0, for example -12 becomes 0. With 0.0 as the first argument
    // of max, a NaN ends as 0.0 as well.
    const double speed = std::max(0.0, a.speed ? *a.speed : s.current_speed.load());

    ordered_json r;
    r["speed"] = speed;
    r["gear"] = gear;
    r["username"] = username;
    r["points"] = s.license_points.load();
    r["cargo"] = job.has_active_job ? job_text(job.job_data, "cargo") : "";
    r["origin"] = job.has_active_job ? job_text(job.job_data, "origin") : "";
    r["destination"] = job.has_active_job ? job_text(job.job_data, "destination") : "";
    r["remaining_km"] = *remaining;
    r["has_job"] = job.has_active_job;
    r["fuel"] = round1(pick(a.fuel, s.current_fuel));
    r["fuel_capacity"] = round1(fuel_cap);
    r["cargo_damage"] = round1(pick(a.damage, s.current_cargo_damage));
    r["truck_damage"] = round1(s.current_truck_damage.load());
    r["coord_x"] = coord(s.pos_x.get());
    r["coord_y"] = coord(s.pos_y.get());
    r["coord_z"] = coord(s.pos_z.get());
    r["truck_name"] = truck;
    r["wear_engine"] = round1(pick(a.we, s.current_wear_engine));
    r["wear_transmission"] = round1(pick(a.wt, s.current_wear_transmission));
    r["wear_cabin"] = round1(pick(a.wc, s.current_wear_cabin));
    r["wear_chassis"] = round1(pick(a.wch, s.current_wear_chassis));
    r["wear_wheels"] = round1(pick(a.ww, s.current_wear_wheels));
    r["wear_trailer"] = round1(pick(a.wtr, s.current_wear_trailer));
    r["sdk_connected"] = s.telemetry_connected.load();
    // The job's own totals, after the members every reader knows: the phone measures progress
    // and answers earnings from them.
    const auto planned = [&](const char* key) {
        // The order of the tests matters: operator[] on a const JSON object must not be asked for
        // a key that is absent, so contains comes first. Without an active job, or with a missing
        // or non-numeric value, the result is 0.0.
        const auto& d = job.job_data;
        return job.has_active_job && d.is_object() && d.contains(key) && d[key].is_number() ? d[key].get<double>() : 0.0;
    };
    r["job_distance_km"] = round1(planned("distance"));
    // Converting a double beyond the range of long long is undefined, so the value is clamped
    // first. The cast then drops the fraction: 1234.9 becomes 1234.
    r["job_earnings"] = static_cast<long long>(std::clamp(planned("earnings"), -1e15, 1e15));
    return r;
}

ordered_json CompanionFiles::identity_record() const {
    const shared::TrackerState& s = m_ctx.state;
    ordered_json r;
    r["api_url"] = s.server_url.get();
    // The token passes through protect_secret before it goes into the record; the other members
    // are stored as the state holds them.
    r["token"] = shared::protect_secret(s.api_token.get());
    r["username"] = s.username.get();
    r["driver_code"] = s.license_number.get();
    r["points"] = s.license_points.load();
    r["logged_in"] = s.is_logged_in.load();
    return r;
}

// The feed is computed before the lock is taken and handed over after it is released, so neither
// hook holds up a fast write on another thread. The HUD gets its feed even when no telemetry
// record could be built.
void CompanionFiles::sync_hud_overlay() {
    if (m_hooks.hud_exists && !m_hooks.hud_exists()) return;
    HudData feed;
    try {
        feed = hud_feed(m_ctx.state, m_hooks.game_mode);
    } catch (...) {
        // A failing game detection must not stop the files from being written.
        feed = HudData{};
    }
    {
        std::lock_guard lock(m_write_lock);
        // Not the fast form: a tank capacity of 0 stays 0 here, where push_phone_telemetry would
        // show 1000.
        const auto telemetry = telemetry_record({}, false);
        if (telemetry) {
            const std::string telemetry_text = shared::to_compact_json(*telemetry);
            m_last_phone_text = telemetry_text;  // what the file holds now, for the fast writer
            m_last_phone_write = m_ctx.clock.monotonic();
            // Counts as a program folder copy, so the fast writer leaves that folder alone for the
            // next second unless its temporary copy fails.
            m_last_program_copy = m_last_phone_write;
            const std::string identity_text = shared::to_compact_json(identity_record());
            const auto& f = m_ctx.folders;
            // With no temporary folder, or one that is the program folder itself, the loop below
            // stops after its first write instead of replacing the same files twice.
            const bool one_folder = f.temp.empty() || same_folder(f.program, f.temp);
            for (const fs::path& dir : {f.program, f.temp}) {
                if (dir.empty()) continue;
                // A failed copy abandons the rest of that folder only.
                if (m_writer.write(dir / shared::PHONE_TELEMETRY_FILE_NAME, telemetry_text)) {
                    m_writer.write(dir / shared::PHONE_IDENTITY_FILE_NAME, identity_text);
                }
                if (one_folder) break;
            }
        }
    }
    if (m_hooks.update_hud) m_hooks.update_hud(feed);
}

// Three gates come before any write: the throttle, a usable record, and text that differs or is
// old enough. With calls at 0.00, 0.05 and 0.10 s the second is dropped without moving
// m_last_push, so the third is accepted.
void CompanionFiles::push_phone_telemetry(const PhoneTelemetryArgs& args) {
    std::lock_guard lock(m_write_lock);
    const double now = m_ctx.clock.monotonic();
    // The tolerance keeps a call exactly 0.1 s later from losing to rounding.
    if (m_last_push && now - *m_last_push < 0.1 - 1e-9) return;
    m_last_push = now;  // counted before writing: a failed write still counts
    m_ctx.state._last_phone_push_time = now;
    const auto record = telemetry_record(args, true);
    if (!record) return;
    const std::string text = shared::to_compact_json(*record);
    // The same values again (parked, paused) are written once a second, which keeps the file
    // younger than the age at which the phone takes it as stale, instead of ten times.
    if (text == m_last_phone_text && now - m_last_phone_write < PHONE_SAME_TEXT_REWRITE_S) return;
    // Remembered before the write, so the same text waits out the rewrite interval even if this
    // write fails.
    m_last_phone_text = text;
    m_last_phone_write = now;
    const auto& f = m_ctx.folders;
    // The temporary copy goes first because its result decides whether the program folder may
    // wait.
    const bool temp_written = !f.temp.empty() && m_writer.write(f.temp / shared::PHONE_TELEMETRY_FILE_NAME, text);
    if (f.program.empty()) return;
    // With temporary writes succeeding from 5.0 s on, a program copy made at 5.0 is next due at
    // 6.0. When the temporary write fails, this return is skipped and the program folder takes the
    // text at once.
    if (temp_written && m_last_program_copy && now - *m_last_program_copy < PHONE_PROGRAM_COPY_EVERY_S) return;
    m_last_program_copy = now;
    // If both paths name one folder, the write above already replaced the file. The time is noted
    // even then, so the folder comparison runs about once a second, not on every push.
    if (!temp_written || !same_folder(f.program, f.temp)) m_writer.write(f.program / shared::PHONE_TELEMETRY_FILE_NAME, text);
}

}  // namespace calvora::tracker::overlay
