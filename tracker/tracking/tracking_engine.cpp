// Tracking control: starting the listener once per sign-in, and what the dashboard, the HUD
// and the backend learn when the game's telemetry comes and goes.
#include "tracking/tracking_engine.h"

namespace calvora::tracker::tracking {

// The members are built in their declared order, so the hooks, reader and job engine exist before
// the listener, which takes all three. The reader must not be null, because it is dereferenced
// here. The two callbacks capture this engine, so it has to stay at the same address; the header
// deletes copying.
TrackingEngine::TrackingEngine(AppContext& ctx, TrackingHooks hooks, TrackingView& view,
                               std::unique_ptr<platform::TelemetryReader> reader)
    : m_ctx(ctx),
      m_hooks(std::move(hooks)),
      m_view(view),
      m_reader(std::move(reader)),
      m_jobs(ctx, m_hooks, view),
      m_listener(ctx, m_hooks, view, m_jobs, *m_reader, [this] { on_game_started(); },
                 [this] { on_game_stopped(); }) {}

void TrackingEngine::start_auto_tracking() {
    auto& state = m_ctx.state;
    // Without a sign-in nothing changes: no tracking flag, no shift start, no listener.
    if (!state.is_logged_in.load()) return;
    state.is_tracking = true;
    // A shift start of 0.0 counts as unset, just like an absent one. Any other stored time is
    // kept, so a second call in mid-shift does not restart the driving clock.
    if (const auto shift = state.shift_start_time.get(); !shift || *shift == 0.0)
        state.shift_start_time = std::optional<double>(m_ctx.clock.now());

    // The test and the start are one step: two callers never start two listeners.
    std::lock_guard lock(m_start_mutex);
    if (m_listener_running.load()) return;
    // Set before the thread is started, so a caller that gets the mutex next already sees a
    // running listener even if the new thread has not yet been scheduled.
    m_listener_running = true;
    m_ctx.threads.start("telemetry-listener", [this] {
        try {
            m_listener.real_telemetry_listener_loop();
        } catch (...) {
        }
        // Reached after a normal return and after an exception alike, because the handler above
        // swallows it. A later start_auto_tracking can then start a new listener.
        m_listener_running = false;
    });
    // The posted closure holds its own copy of the log callable. The line appears only when a
    // listener was really started, since a repeated call returns above.
    auto log = m_ctx.log;
    m_ctx.ui.post([log] { log("🛡️ Telemetrie continuă automată activată! Se monitorizează memoria ETS2 în fundal."); });
}

void TrackingEngine::on_game_started() {
    auto& state = m_ctx.state;
    GameModeInfo game;
    try {
        game = m_hooks.detect_game_and_mode(true);
    } catch (...) {
        // A failed detection must not stop the handler. "None" does not match the test below, so
        // the connection is then shown with the singleplayer texts.
        game = GameModeInfo{"None", ""};
    }
    // The header's link label otherwise keeps the state of the last sign-in.
    m_view.set_link_state(true);
    if (to_lower(game.game_mode) == "truckersmp") {
        m_view.set_connection_state("● TRUCKERSMP CONECTAT", "#00f0ff", "#00f0ff");
        m_view.set_mode_pill("#082f49", "#0284c7", "🌐", "TruckersMP", "#38bdf8");
        m_ctx.log("✓ Conexiune telemetrie stabilită cu Euro Truck Simulator 2 (" +
                  (game.server_name.empty() ? std::string("TruckersMP") : game.server_name) + ")!");
    } else {
        m_view.set_connection_state("● SINGLEPLAYER CONECTAT", "#10b981", "#10b981");
        m_view.set_mode_pill("#064e3b", "#059669", "🕹️", "Singleplayer", "#34d399");
        m_ctx.log("✓ Conexiune telemetrie stabilită cu Euro Truck Simulator 2 (Singleplayer)!");
    }
    if (state.overlay_enabled.load()) {
        m_view.set_hud_visible(true);
        m_hooks.sync_hud_overlay();
        m_view.set_hud_button("🖥️ HUD [ACTIV]", "#064e3b", "#34d399");
        m_ctx.log("🖥️ In-Game HUD Overlay activat în colțul din dreapta sus al ecranului de joc [F9].");
    }
    bool active;
    std::string route_line;
    {
        std::lock_guard lock(state.job_lock);
        active = state.job.has_active_job;
        const auto& rec = state.job.job_data;
        // value() throws on a JSON record that is not an object, hence the order of the tests. A
        // missing key yields null, which is not a string, so the route line stays empty and the
        // label is left alone.
        if (active && rec.is_object() && rec.value("origin", nlohmann::ordered_json()).is_string() &&
            rec.value("destination", nlohmann::ordered_json()).is_string())
            route_line = "📍 " + rec["origin"].get<std::string>() + "  ➔  🏁 " + rec["destination"].get<std::string>();
    }
    // The game is back mid-job: the route line shows the job again, whatever was there.
    if (!route_line.empty()) m_view.set_route_line(route_line, std::nullopt);
    // Uses the flag copied under job_lock; the lock is already released, so no view call or hook
    // runs while it is held.
    if (!active) {
        m_ctx.ui.post([this] {
            m_view.set_route_line("Conectat la ETS2. Așteptare preluare cursă / Conducere liberă", std::string("#38bdf8"));
            m_view.set_cargo_line("Fără încărcătură  |  Camion liber de cursă  |  Radar activ", std::string("#7a8fa9"));
            m_view.set_market_badge("Conducere Liberă", "#1e293b", "#94a3b8");
            m_view.set_route_progress(0.0);
            m_hooks.sync_hud_overlay();
        });
    }
}

// Puts the header, gauge and HUD into standby but leaves the job, the route and cargo lines and
// is_tracking untouched. The overlay_enabled flag also stays as it is, so on_game_started can
// bring the HUD back.
void TrackingEngine::on_game_stopped() {
    m_view.set_connection_state("⏸️ DOAR APLICAȚIE (STANDBY)", "#f59e0b", "#f59e0b");
    m_view.set_mode_pill("#2e1e0a", "#b45309", "⏸️", "Standby", "#f59e0b");
    m_view.set_link_state(false);
    // Without this the dial would keep the last speed and gear the game reported.
    m_view.set_gauge(0.0, "N");
    m_ctx.log("Euro Truck Simulator 2 s-a închis. Tracker-ul rămâne activ în mod standby (doar aplicație).");
    m_view.set_hud_visible(false);
    m_hooks.sync_hud_overlay();
    m_view.set_hud_button("🖥️ HUD [F9]", "#1f293d", "#38bdf8");

    m_hooks.send_game_exit_notice();
}

}  // namespace calvora::tracker::tracking
