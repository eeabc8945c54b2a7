// Calls from job tracking into other subsystems, wired by the application object. Every hook
// has a do-nothing default so tests set only what they watch.
#pragma once

#include <algorithm>
#include <functional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "history/job_history.h"

namespace calvora::tracker::tracking {

// What the game start handler needs of the game status record.
struct GameModeInfo {
    std::string game_mode;    // "TruckersMP", "Singleplayer" or "None"
    std::string server_name;  // may be empty
};

// One live refresh, in the order update_live_ui takes them (km/h, litres, per cent, rpm).
struct LiveSample {
    double speed = 0.0;
    std::string gear = "N";
    double fuel = 0.0, fuel_cap = 0.0, damage = 0.0, rpm = 0.0;
    double wear_engine = 0.0, wear_transmission = 0.0, wear_cabin = 0.0, wear_chassis = 0.0, wear_wheels = 0.0,
           wear_trailer = 0.0;
};

struct TrackingHooks {
    // Game detection: is_ets2_running (cached), is_ets2_foreground without an overlay window,
    // detect_game_and_mode(force).
    std::function<bool()> is_ets2_running = [] { return false; };
    std::function<bool()> is_ets2_foreground = [] { return false; };
    std::function<GameModeInfo(bool force)> detect_game_and_mode = [](bool) { return GameModeInfo{"None", ""}; };
    // While the game runs without its telemetry block: a more precise waiting line (a game under
    // Proton missing a plugin file); empty for the usual one. Listener thread, once a second.
    std::function<std::string()> telemetry_waiting_detail = [] { return std::string(); };
    // Key states by Windows virtual-key code, all read at one instant: true while down.
    std::function<void(std::span<const int> vks, std::span<bool> down)> keys_down =
        [](std::span<const int>, std::span<bool> down) { std::fill(down.begin(), down.end(), false); };

    // Session file: save with the current tracking flag; clear also resets the speed record.
    std::function<void()> save_session_state = [] {};
    std::function<void()> clear_session_state = [] {};
    // Backend. submit_completed_job runs on the UI thread (posted) with the delivered job's
    // signature, which the backend uses to drop a duplicate; report_speed_infraction runs on
    // the listener thread and starts its own worker.
    std::function<void(const std::string& job_sig)> submit_completed_job = [](const std::string&) {};
    // Listener thread, at the delivery and before the session file is cleared: the delivered
    // job is written where it waits until the backend's verdict.
    std::function<void(const std::string& job_sig)> keep_delivered_job = [](const std::string&) {};
    std::function<void(double speed_kmh)> report_speed_infraction = [](double) {};
    // The driver's logbook (listener thread; only queues the write): a job that ended without
    // being sent, and a delivered job, whose row waits for the backend's verdict.
    std::function<void(const history::JobRecord&)> record_ended_job = [](const history::JobRecord&) {};
    std::function<void(const history::JobRecord&)> record_delivered_job = [](const history::JobRecord&) {};
    // A delivered job of this signature already waits to be sent (listener thread).
    std::function<bool(const std::string& job_sig)> is_job_waiting = [](const std::string&) { return false; };
    // The game has closed: the backend builds its game-exit notice and sends it on a thread of
    // its own (UI thread; returns at once).
    std::function<void()> send_game_exit_notice = [] {};

    // HUD and companion files: full sync (UI thread) and the fast writer with speed and gear
    // only (listener thread, while no game telemetry is there).
    std::function<void()> sync_hud_overlay = [] {};
    std::function<void(double speed_kmh, const std::string& gear)> push_phone_telemetry = [](double, const std::string&) {};
    // The dashboard's live refresh (UI thread, posted once per sample).
    std::function<void(const LiveSample&)> update_live_ui = [](const LiveSample&) {};
    // True while nobody sees the live values (window minimised, HUD hidden); any thread.
    std::function<bool()> live_ui_unseen = [] { return false; };
    // A plain tone (any thread; blocks for its duration).
    std::function<void(int frequency_hz, int duration_ms)> beep = [](int, int) {};
};

}  // namespace calvora::tracker::tracking
