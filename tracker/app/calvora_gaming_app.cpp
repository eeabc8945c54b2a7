// Construction order, wiring and the closing sequence of the tracker's application object.
#include "app/calvora_gaming_app.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QScreen>
#include <QShortcut>
#include <cmath>
#include <filesystem>

#include "app/qt_prompt.h"
#include "backend/backend_services.h"
#include "backend/online_drivers.h"
#include "backend/self_update.h"
#include "backend/update_check.h"
#include "calvora/platform/beep.h"
#include "calvora/platform/desktop.h"
#include "calvora/shared/atomic_file.h"
#include "calvora/shared/shared_files.h"
#include "core/autostart_entry.h"
#include "core/defaults.h"
#include "core/session_file.h"
#include "core/settings_file.h"
#include "game/game_detection.h"
#include "game/plugin_installer.h"
#include "history/history_recorder.h"
#include "overlay/companion_control.h"
#include "overlay/companion_files.h"
#include "overlay/hotkeys.h"
#include "overlay/hud_controller.h"
#include "overlay/qt/in_game_hud_overlay.h"
#include "overlay/hud_feed.h"
#include "presence/discord_presence.h"
#include "tracking/tracking_engine.h"
#include "ui/look.h"

namespace calvora::tracker::app {

namespace {

// Odometer steps larger than this between two samples (80 ms apart) are jumps, not driving.
constexpr double MAX_ODOMETER_STEP_KM = 1.0;

// Positional copy: the values fill backend::GameStatus as in-game flag, mode and server name, so a
// change in that struct's field order has to be followed here.
backend::GameStatus to_backend(const game::GameStatus& g) {
    return backend::GameStatus{g.is_in_game, g.game_mode, g.server_name};
}

// Reads only the job data it is given. on_app_closing passes a snapshot, so no job lock is held
// while the text is built or the question is on screen.
std::string close_question(const shared::ordered_json& job) {
    using overlay::job_text;
    return "⚠️ AI O CURSĂ ACTIVĂ ÎN DESFĂȘURARE!\n\nRuta: " + job_text(job, "origin") + " ➔ " +
           job_text(job, "destination") + "\nMarfă: " + job_text(job, "cargo") +
           "\n\nDacă închizi tracker-ul în timpul transportului, telemetria nu va putea monitoriza cursa.\n"
           "Pentru validarea cursei și a punctelor, tracker-ul trebuie să ruleze pe toată durata traseului.\n\n"
           "Ești sigur că dorești să închizi aplicația?";
}

// Shown after save_session_state has returned, so keep that order in on_app_closing: the text
// speaks of the save as already done.
std::string saved_message(const shared::ordered_json& job) {
    using overlay::job_text;
    return "💾 CURSĂ SALVATĂ AUTOMAT!\n\nTraseu activ: " + job_text(job, "origin") + " ➔ " +
           job_text(job, "destination") + "\nMarfă: " + job_text(job, "cargo") +
           "\n\nCursa ta a fost salvată pe calculator.\nCând vei redeschide aplicația Calvora Tracker, cursa va fi "
           "reluată automat!";
}

}  // namespace

// Half the spare space goes on each side. A screen 100 pixels narrower than the window would give
// -50, which the clamp turns into 0, so the top left corner stays on the screen.
QPoint centred_position(int screen_width, int screen_height) {
    return {std::max(0, (screen_width - WINDOW_WIDTH) / 2), std::max(0, (screen_height - WINDOW_HEIGHT) / 2)};
}

QString window_title() {
    return QStringLiteral("Calvora Tracker v%1 • TruckersMP & ETS2 Telemetry Companion")
        .arg(QString::fromLatin1(shared::CURRENT_VERSION));
}

// The order of the steps matters. m_ctx comes before the services because they are built on it,
// and the widgets must exist before the saved job is restored. The hooks are lambdas that look up
// members through this when called, so a hook may name a member that is created further down.
CalvoraGamingApp::CalvoraGamingApp(AppOptions options)
    : m_options(std::move(options)), m_dispatcher(this), m_backend_view(*this), m_overlay_buttons(*this), m_drivers_view(*this) {
    // 1. The window: title, size, centred position, minimum size, background.
    setWindowTitle(window_title());
    resize(WINDOW_WIDTH, WINDOW_HEIGHT);
    // Without a screen the pointer is null and the window keeps its default position.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect g = screen->geometry();
        move(centred_position(g.width(), g.height()));
    }
    setMinimumSize(900, 650);
    version = QString::fromLatin1(shared::CURRENT_VERSION);

    // 2. Icon from the program folder, when it loads.
    const auto icon_path = m_options.folders.program / shared::APP_ICON_NAME;
    // With the error code, a missing or unreadable path just gives false; the other overload may
    // throw and would abort the construction.
    std::error_code ec;
    if (std::filesystem::is_regular_file(icon_path, ec)) {
        QIcon icon(QString::fromStdString(icon_path.string()));
        if (!icon.isNull()) setWindowIcon(icon);
    }

    // 3. State fields start at their initial values (TrackerState's own); the context.
    state.server_url = std::string(DEFAULT_API_URL);
    // The caller may supply its own prompt, thread launcher and key source. Gaps are filled with
    // members of this object before m_ctx is built, since m_ctx takes them by dereferencing these
    // pointers. m_options holds plain pointers and owns none of them.
    if (!m_options.prompt) {
        m_own_prompt = std::make_unique<QtPrompt>(this);
        m_options.prompt = m_own_prompt.get();
    }
    if (!m_options.threads) m_options.threads = &m_detaching;
    if (!m_options.keys) m_options.keys = &m_system_keys;
    m_ctx.reset(new AppContext{state, platform::SystemClock::instance(), m_dispatcher, *m_options.threads,
                               *m_options.prompt, m_options.folders});
    // Set before the services are built: the history recorder is handed m_ctx->log as a
    // constructor argument further down and would otherwise get an empty function.
    m_ctx->log = [this](const std::string& text) { log(text); };
    // Temporaries a save killed half-way left beside our files; nothing writes them yet.
    for (const auto& file : {m_ctx->config_file(), m_ctx->session_file(),
                             m_options.folders.program / shared::OUTBOX_FILE_NAME})
        shared::remove_stale_temporaries(file);
    m_ctx->play_warning_sound = [this](bool over) { platform::play_warning_sound(over, m_ctx->threads); };

    // 4. Settings file.
    m_settings = std::make_unique<core::SettingsFile>(*m_ctx);
    m_session = std::make_unique<core::SessionFile>(*m_ctx);
    // Has to run after the default server address is set, or the default would replace a stored
    // one, and before the HUD, the presence and the credentials below, which read the loaded
    // values from state.
    m_settings->load_config();

    // 5. HUD overlay at the stored position.
    overlay::InGameHudHooks hud_hooks;
    hud_hooks.is_ets2_foreground = [](platform::WindowId own) { return game::is_ets2_foreground(own); };
    hud_hooks.save_config = [this] { m_settings->save_config(); };
    // Only y gets a fallback here, HUD_DEFAULT_Y when no position is stored; x is passed on as
    // state holds it.
    m_hud = std::make_unique<overlay::InGameHUDOverlay>(*m_ctx, hud_hooks, state.overlay_pos_x.get(),
                                                        state.overlay_pos_y.get().value_or(overlay::HUD_DEFAULT_Y),
                                                        this);

    // Companion files and control (used by the hotkeys and the first sync).
    overlay::CompanionFilesHooks files_hooks;
    // A constant is enough, because m_hud was created unconditionally just above.
    files_hooks.hud_exists = [] { return true; };
    files_hooks.update_hud = [this](const overlay::HudData& data) {
        if (m_hud) m_hud->update_data(data);
    };
    files_hooks.game_mode = [] { return std::optional<std::string>(game::detect_game_and_mode(false).game_mode); };
    m_companion_files = std::make_unique<overlay::CompanionFiles>(*m_ctx, files_hooks);

    overlay::CompanionHooks companion_hooks;
    companion_hooks.sync_hud_overlay = [this] { sync_hud_overlay(); };
    // An empty result means there is no HUD to toggle, which keeps that case apart from the bool
    // that toggle() returns.
    companion_hooks.toggle_hud = [this]() -> std::optional<bool> {
        if (!m_hud) return std::nullopt;
        return m_hud->toggle();
    };
    companion_hooks.save_config = [this] { m_settings->save_config(); };
    m_companion = std::make_unique<overlay::CompanionControl>(*m_ctx, m_overlay_buttons, companion_hooks);

    // 6. Global hotkey poll (first poll at once, then every 60 ms on the UI thread).
    state._phone_visible = false;
    // These hooks end in m_companion, so it has to exist before the poller starts: the very first
    // poll may already find a hotkey pressed. The phone flag is reset before that for the same
    // reason.
    overlay::HotkeyHooks hotkey_hooks;
    hotkey_hooks.toggle_cabphone = [this] { toggle_cabphone(); };
    hotkey_hooks.toggle_overlay = [this] { toggle_overlay(); };
    m_hotkeys = std::make_unique<overlay::HotkeyPoller>(m_dispatcher, *m_options.keys, hotkey_hooks);
    m_hotkeys->start_global_hotkey_listener();

    // 7. HUD enabled flag and the first full sync.
    if (m_hud) m_hud->set_enabled(state.overlay_enabled.load());
    sync_hud_overlay();

    // Subsystems whose widgets the layout must know about before the restore.
    m_tracking_view = std::make_unique<WindowTrackingView>(*this, [this](bool visible) {
        if (!m_hud) return;
        if (visible)
            m_hud->show();
        else
            m_hud->hide();
    });

    // The driver's logbook: written by its own worker, read by its view.
    m_history = std::make_unique<history::HistoryRecorder>(
        m_options.folders.program / history::HISTORY_FILE_NAME, m_ctx->threads, m_ctx->clock, m_ctx->log,
        [this] { m_dispatcher.post([this] { on_history_written(); }); });

    // The tracking engine reaches the rest of the application through these hooks. Those that use
    // m_backend test it first, because it is created only after the engine; m_session, m_history
    // and m_companion_files already exist by now.
    tracking::TrackingHooks th;
    th.is_ets2_running = [] { return game::is_ets2_running(); };
    // The engine takes ownership of this reader at the end of the block. The hook below captures
    // the raw pointer before the move; moving the unique_ptr leaves the object where it is, so the
    // pointer stays good as long as the engine keeps the reader.
    auto reader = std::make_unique<platform::ShmTelemetryReader>();
    // Asked on the listener thread right after the reader's init failed there: what that
    // look-up met stays put until the listener's next init.
    th.telemetry_waiting_detail = [look = reader.get()] {
        return game::telemetry_waiting_text(game::game_plugin_files(), look->block_source());
    };
    th.is_ets2_foreground = [] { return game::is_ets2_foreground(); };
    // The engine decides whether detection is forced; the other callers of detect_game_and_mode
    // here pass false.
    th.detect_game_and_mode = [](bool force) {
        const game::GameStatus g = game::detect_game_and_mode(force);
        return tracking::GameModeInfo{g.game_mode, g.server_name};
    };
    // Captures the pointer itself, so the key source, whether the caller's or m_system_keys, has
    // to outlive the engine.
    th.keys_down = [keys = m_options.keys](std::span<const int> vks, std::span<bool> down) { keys->read(vks, down); };
    th.save_session_state = [this] { m_session->save_session_state(); };
    th.clear_session_state = [this] { m_session->clear_session_state(); };
    th.submit_completed_job = [this](const std::string& job_sig) {
        if (m_backend) m_backend->submit_completed_job(job_sig);
    };
    th.report_speed_infraction = [this](double speed) {
        if (m_backend) m_backend->report_speed_infraction(speed);
    };
    th.keep_delivered_job = [this](const std::string& job_sig) {
        if (m_backend) m_backend->keep_delivered_job(job_sig);
    };
    th.record_ended_job = [this](const history::JobRecord& job) { m_history->job_ended(job); };
    th.record_delivered_job = [this](const history::JobRecord& job) { m_history->job_delivered(job); };
    // Without a backend there is no outbox to ask, and the answer is false.
    th.is_job_waiting = [this](const std::string& job_sig) { return m_backend && m_backend->outbox().contains(job_sig); };
    th.send_game_exit_notice = [this] {
        if (m_backend) m_backend->send_game_exit_notice();
    };
    th.sync_hud_overlay = [this] { sync_hud_overlay(); };
    // Only speed and gear are filled in; the other arguments keep their defaults, unlike the full
    // set that update_live_ui sends.
    th.push_phone_telemetry = [this](double speed, const std::string& gear) {
        overlay::PhoneTelemetryArgs a;
        a.speed = speed;
        a.gear = gear;
        m_companion_files->push_phone_telemetry(a);
    };
    th.update_live_ui = [this](const tracking::LiveSample& s) { update_live_ui(s); };
    // Reads back the flag that update_live_ui stores with each sample, so the value is the one
    // from the last refresh.
    th.live_ui_unseen = [this] { return m_live_unseen.load(); };
    th.beep = [](int hz, int ms) { platform::play_tones({platform::Tone{hz, ms, 0}}); };
    m_tracking = std::make_unique<tracking::TrackingEngine>(*m_ctx, th, *m_tracking_view, std::move(reader));

    backend::BackendHooks bh;
    bh.sync_hud_overlay = [this] { sync_hud_overlay(); };
    bh.save_config = [this] { m_settings->save_config(); };
    bh.save_session_state = [this](std::optional<bool> force) { m_session->save_session_state(force); };
    bh.clear_session_state = [this] { m_session->clear_session_state(); };
    bh.close_phone_process = [this] { m_companion->close_phone_process(); };
    bh.start_auto_tracking = [this] { m_tracking->start_auto_tracking(); };
    // Both conditions are needed: the flag can already be cleared while the listener is still on
    // its way to its next check, and a set flag alone does not show that a listener runs.
    bh.is_tracking_running = [this] { return state.is_tracking.load() && m_tracking->listener_running(); };
    bh.fetch_online_drivers_list = [this] { fetch_online_drivers_list(); };
    bh.detect_game_and_mode = [] { return to_backend(game::detect_game_and_mode(false)); };
    bh.set_speed_disqualified_alert = [this](bool on) { m_tracking->jobs().set_speed_disqualified_alert(on); };
    bh.settle_submitted_job = [this](const std::string& sig, bool close_job) {
        return m_tracking->jobs().settle_submitted_job(sig, close_job);
    };
    bh.route_progress = [this] { return route_progress(); };
    // A second reader, separate from the one the engine owns. Shared ownership lets the hook and
    // copies of it keep the reader alive.
    bh.read_telemetry = backend::snapshot_hook(std::make_shared<platform::ShmTelemetryReader>());
    bh.record_job_verdict = [this](const std::string& sig, const backend::JobVerdict& v, const history::JobRecord& facts) {
        m_history->job_verdict(sig, v.ending, v.points, facts);
    };
    bh.record_infraction = [this](const std::string& sig, long long deducted) { m_history->infraction(sig, deducted); };
    m_backend = std::make_unique<backend::BackendServices>(*m_ctx, m_backend_view, bh);

    m_plugins = std::make_unique<game::PluginInstaller>(*m_ctx);
    m_drivers = std::make_unique<backend::OnlineDriversFetcher>(*m_ctx, m_drivers_view);

    backend::SelfUpdateConfig update_config = backend::SelfUpdateConfig::for_running_program();
    // The download shows a busy bar in the window for as long as it runs.
    update_config.fetch = [this, fetch = update_config.fetch](const std::string& url, std::size_t max_bytes) {
        // The wrapper's capture copied the previous fetch function before the assignment replaced
        // it, so calling fetch does not call the wrapper again. The download runs on the caller's
        // thread, while both bar changes are posted because widgets may be touched only on the UI
        // thread.
        m_dispatcher.post([this] { show_download_progress(true); });
        backend::Download d = fetch ? fetch(url, max_bytes) : backend::Download{std::nullopt, "no downloader"};
        m_dispatcher.post([this] { show_download_progress(false); });
        return d;
    };
    backend::SelfUpdateHooks update_hooks;
    update_hooks.save_session_state = [this](bool force) { m_session->save_session_state(force); };
    update_hooks.start_swap_script = [](const std::filesystem::path& script) {
        return backend::start_detached_shell_script(script);
    };
    update_hooks.quit_application = [this](int code) {
        // Set before anything else so that a close event arriving from here on is accepted by
        // closeEvent without asking about the active job.
        m_closing = true;
        hide();
        if (m_options.end_process)
            m_options.end_process(code);
        else
            QCoreApplication::exit(code);
    };
    m_updater = std::make_unique<backend::SelfUpdater>(*m_ctx, update_config, update_hooks);
    // Possible only once m_updater exists, since it supplies the two paths.
    shared::remove_stale_temporaries(m_updater->new_file());  // a download's half-written copy
    shared::remove_stale_temporaries(m_updater->script_file());
    m_update_check = std::make_unique<backend::UpdateChecker>(*m_ctx, *m_updater);

    presence::PresenceHooks presence_hooks;
    presence_hooks.game_status = [] {
        const game::GameStatus g = game::detect_game_and_mode(false);
        return presence::GameFacts{g.is_in_game, g.game_mode, g.server_name};
    };
    m_presence = std::make_unique<presence::DiscordPresence>(*m_ctx, presence_hooks);
    if (state.discord_presence.load()) m_presence->start();
    // A path given by the caller wins; otherwise it is worked out from the environment. If it is
    // still empty, autostart is unavailable: the checkbox is disabled below and set_autostart
    // refuses the change.
    if (m_options.autostart_file.empty())
        m_options.autostart_file = core::autostart_file([](const char* n) { return std::getenv(n); }).value_or("");

    // 8. The window's content, from the loaded settings.
    stored_username = QString::fromStdString(state.username.get());
    // The stored_ fields are filled before build_ui_layout so that the values are there when the
    // widgets are made.
    stored_password = QString::fromStdString(state.password.get());
    stored_server_url = QString::fromStdString(state.server_url.get());
    build_ui_layout();
    settings_view->show_discord_presence(state.discord_presence.load(), !state.discord_app_id.get().empty());
    // The tick comes from the autostart entry itself and not from the settings file, so it follows
    // an entry that was changed outside the tracker.
    settings_view->chk_autostart->setChecked(core::autostart_enabled(m_options.autostart_file));
    settings_view->chk_autostart->setEnabled(!m_options.autostart_file.empty());

    // 9. Ctrl+O anywhere in the window toggles the HUD.
    auto* ctrl_o = new QShortcut(QKeySequence(QStringLiteral("Ctrl+O")), this);
    // Limits the shortcut to times when this window is active.
    ctrl_o->setContext(Qt::WindowShortcut);
    QObject::connect(ctrl_o, &QShortcut::activated, this, [this] { toggle_overlay(); });

    // 10. Restore the saved job; this may sign in at once.
    apply_restore_plan();

    // 11. Automatic sign-in with the stored credentials.
    if (!state.is_logged_in.load() && !state.username.get().empty() && !state.password.get().empty())
        m_dispatcher.schedule(400, [this] { do_login(true); });

    // 12. The close button runs on_app_closing (closeEvent). 13. Bring the window up once,
    // unless the desktop session started it to wait minimised.
    if (!m_options.start_minimized) m_dispatcher.schedule(200, [this] { _ensure_window_shown(); });

    // 14. Plugin check and silent update check, each on its own thread.
    if (m_options.start_background_checks) {
        m_plugins->start_auto_check();
        check_for_updates(true);
    }
}

CalvoraGamingApp::~CalvoraGamingApp() {
    // Loops stop on their flags; tests join them through their own launcher before this.
    state.is_tracking = false;
    // on_app_closing clears the same flags; repeating it here covers a window that is destroyed
    // without going through that sequence.
    state.heartbeat_active = false;
    state.live_stream_active = false;
    if (m_presence) m_presence->stop();
}

// The plan has two independent parts, a dashboard to refill and a sign-in to perform; either may
// be absent. It needs the widgets, m_tracking and m_backend, so it cannot run earlier in the
// constructor.
void CalvoraGamingApp::apply_restore_plan() {
    const core::SessionRestorePlan plan = m_session->load_session_state();
    if (plan.dashboard) {
        const core::RestoredDashboard& d = *plan.dashboard;
        // The label's present colour is read and passed back, so only the text changes.
        ui::set_text_colour(dashboard->lbl_route_path, QString::fromStdString(d.route_text), ui::fg_of(dashboard->lbl_route_path));
        dashboard->lbl_cargo_meta->setText(QString::fromStdString(d.cargo_text));
        dashboard->badge_market->setText(QString::fromStdString(d.market_text));
        ui::set_bg(dashboard->badge_market, QString::fromStdString(d.market_bg));
        ui::set_fg(dashboard->badge_market, QString::fromStdString(d.market_fg));
        set_route_progress(d.route_progress);
        ui::set_text_colour(dashboard->lbl_max_speed, QString::fromStdString(d.max_speed_text),
                            QString::fromStdString(d.max_speed_colour));
        m_tracking->jobs().set_speed_disqualified_alert(d.speed_alert);
        log(d.log_line);
        // Title and text are copied into the lambda because the plan is a local that is gone when
        // the delay ends.
        m_dispatcher.schedule(d.dialog_delay_ms, [this, title = d.dialog_title, text = d.dialog_text] {
            m_ctx->prompt.show_info(title, text);
        });
    }
    if (plan.sign_in) {
        // The fields must be filled before do_login, which takes the credentials from these
        // widgets and has no parameters for them.
        login_screen->login_user_in->setText(QString::fromStdString(plan.sign_in->username));
        login_screen->login_pass_in->setText(QString::fromStdString(plan.sign_in->password));
        do_login(plan.sign_in->auto_resume_tracking);
    }
}

void CalvoraGamingApp::_ensure_window_shown() {
    try {
        // Raising the window is a convenience. An exception is swallowed because this runs as a
        // scheduled callback, with no caller that could deal with it.
        bring_window_to_front(this, 400);
    } catch (...) {
    }
}

// The companion, tracking and backend hooks all come through this wrapper, so a throwing sync
// cannot interrupt the work that asked for it.
void CalvoraGamingApp::sync_hud_overlay() {
    try {
        m_companion_files->sync_hud_overlay();
    } catch (...) {
        // A failed sync leaves the last files and HUD values in place.
    }
}

// Takes one sample through state, gauge, companion files, HUD and dashboard. The state fields are
// written first because hud_feed reads state and would otherwise mix the new speed with older
// values. It changes widgets, so it belongs on the UI thread.
void CalvoraGamingApp::update_live_ui(const tracking::LiveSample& s) {
    // 1. Latest-sample fields.
    state.current_speed = s.speed;
    state.current_gear = s.gear;
    state.current_fuel = s.fuel;
    state.current_fuel_cap = s.fuel_cap;
    state.current_cargo_damage = s.damage;
    // Truck damage is the worst of the five truck parts, not their sum or average: 0.02, 0.05,
    // 0.01, 0.03 and 0.04 give 0.05. Trailer wear is kept apart and never raises this figure.
    state.current_truck_damage =
        std::max({s.wear_engine, s.wear_transmission, s.wear_cabin, s.wear_chassis, s.wear_wheels});
    state.current_wear_engine = s.wear_engine;
    state.current_wear_transmission = s.wear_transmission;
    state.current_wear_cabin = s.wear_cabin;
    state.current_wear_chassis = s.wear_chassis;
    state.current_wear_wheels = s.wear_wheels;
    state.current_wear_trailer = s.wear_trailer;
    state.engine_rpm = s.rpm;

    // 2. Gauge.
    show_gauge(s.speed, s.gear);

    // 3. Companion telemetry (throttled by the writer).
    overlay::PhoneTelemetryArgs a;
    a.speed = s.speed;
    a.gear = s.gear;
    a.fuel = s.fuel;
    a.fuel_cap = s.fuel_cap;
    a.damage = s.damage;
    a.we = s.wear_engine;
    a.wt = s.wear_transmission;
    a.wc = s.wear_cabin;
    a.wch = s.wear_chassis;
    a.ww = s.wear_wheels;
    a.wtr = s.wear_trailer;
    m_companion_files->push_phone_telemetry(a);

    // 4. HUD feed, only while the HUD shows. Whether anybody sees the live values at all
    // tells the listener how often to wake this thread for them.
    const bool hud_shows = m_hud && m_hud->visible();
    // A minimised window with the HUD showing still counts as seen; only minimised and no HUD
    // gives true.
    m_live_unseen = isMinimized() && !hud_shows;
    if (hud_shows) {
        // Passed as a function, so detection runs only if hud_feed calls it.
        const overlay::GameModeFn mode = [] {
            return std::optional<std::string>(game::detect_game_and_mode(false).game_mode);
        };
        m_hud->update_data(overlay::hud_feed(state, mode, s.speed));
    }

    // 5-10. Dashboard boxes, from one copy of the job fields.
    ui::LiveRefresh v;
    {
        // The block ends the lock before the widgets are updated. The reference f must not be used
        // beyond it, so whatever the dashboard needs is copied into v here.
        std::lock_guard lock(state.job_lock);
        const shared::JobFields& f = state.job;
        v.has_active_job = f.has_active_job;
        // The key is tested first because f is const, and reading a missing key from a const JSON
        // object is not allowed. Without a distance, total_km keeps its default.
        if (f.job_data.contains("distance")) v.total_km = overlay::python_float(f.job_data["distance"]);
        v.remaining_km = f.remaining_route_km;
        v.job_truck = overlay::job_text(f.job_data, "truck");
        v.max_speed_reached = f.max_speed_reached;
        v.is_disqualified_for_speed = f.is_disqualified_for_speed;
    }
    v.speed = s.speed;
    v.gear = s.gear;
    v.fuel = s.fuel;
    v.fuel_cap = s.fuel_cap;
    v.damage = s.damage;
    v.rpm = s.rpm;
    // The order has to match what apply_live_refresh expects in v.wear, with the trailer last.
    const double wear[6] = {s.wear_engine, s.wear_transmission, s.wear_cabin,
                            s.wear_chassis, s.wear_wheels,      s.wear_trailer};
    std::copy(std::begin(wear), std::end(wear), std::begin(v.wear));
    // The returned name becomes the input for the next sample, so the refresh can compare the
    // truck with the one before.
    m_last_truck_name = apply_live_refresh(v, m_last_truck_name);
    state.last_truck_name = m_last_truck_name;

    count_shift_distance();
}

void CalvoraGamingApp::count_shift_distance() {
    // Kilometres driven this session, from the odometer; a jump (teleport, ferry, a truck
    // change) or a step back is not driving and is left out.
    const double odo = state.last_odometer.load();
    // The first positive reading has nothing to be compared with and only sets the baseline. A
    // reading of 0 neither counts nor replaces the baseline.
    if (m_prev_odometer && odo > 0.0) {
        const double step = odo - *m_prev_odometer;
        // From 1000.0 to 1000.3 adds 0.3 km. A jump to 1450.0 is a step of 449.7 and adds nothing,
        // as does a negative step after changing to a truck with a lower odometer.
        if (step > 0.0 && step <= MAX_ODOMETER_STEP_KM) {
            m_shift_km += step;
            shift_view->lbl_shift_km->setText(QStringLiteral("🛣️ Kilometri Înregistrați în Sesiune: %1 KM")
                                      .arg(QString::number(m_shift_km, 'f', 1)));
        }
    }
    // The baseline moves even when the step was rejected. After the jump to 1450.0, a reading of
    // 1450.2 therefore counts 0.2 km; with the old baseline, each later step would look like a
    // jump too.
    if (odo > 0.0) m_prev_odometer = odo;
}

// The global hotkey and Ctrl+O both arrive here and so take the same path through m_companion.
void CalvoraGamingApp::toggle_overlay() { m_companion->toggle_overlay(); }
void CalvoraGamingApp::toggle_cabphone() { m_companion->toggle_cabphone(); }

void CalvoraGamingApp::play_warning_sound(bool over_limit) { m_ctx->play_warning_sound(over_limit); }

void CalvoraGamingApp::check_for_updates(bool silent) {
    if (silent) {
        // Start-up: the silent check runs on its own thread.
        m_ctx->threads.start("update-check", [this] { m_update_check->check_for_updates(true); });
    } else {
        m_update_check->check_for_updates(false);
    }
}

// Must run on the UI thread, as it creates and deletes widgets; the fetch wrapper gets here by
// posting to the dispatcher.
void CalvoraGamingApp::show_download_progress(bool shown) {
    if (!shown) {
        // deleteLater leaves the deletion to the event loop, so the box is not destroyed in the
        // middle of its own event handling.
        if (m_download_progress) m_download_progress->deleteLater();
        return;
    }
    // A second request while a box is up changes nothing, so there is one box at a time.
    if (m_download_progress) return;
    auto* box = ui::make_frame(this, QStringLiteral("#080e1a"), 12, 1, QStringLiteral("#0284c7"));
    auto* lay = new QVBoxLayout(box);
    lay->setContentsMargins(18, 14, 18, 14);
    lay->addWidget(ui::make_label(box, QStringLiteral("🔄 Se descarcă actualizarea..."), ui::ui_font(12, true),
                                  QStringLiteral("#38bdf8")));
    auto* bar = new QProgressBar(box);
    bar->setRange(0, 0);  // busy: the download reports no size on the way
    bar->setTextVisible(false);
    bar->setFixedHeight(11);
    ui::Look look;
    look.fg = QStringLiteral("#38bdf8");
    look.bg = QStringLiteral("#040711");
    look.radius = 5;
    ui::set_look(bar, look);
    lay->addWidget(bar);
    // Width and height are settled before the move because the centring reads the box's size. In a
    // window 1000 pixels wide the 360 pixel box starts at x = 320. The box is in no layout, so it
    // is not centred again when the window is resized.
    box->setFixedWidth(360);
    box->adjustSize();
    box->move((width() - box->width()) / 2, (height() - box->height()) / 2);
    // A child added to a window that is already visible stays hidden until it is shown; raise()
    // then puts it above its siblings.
    box->show();
    box->raise();
    m_download_progress = box;
}

void CalvoraGamingApp::manual_install_plugin() { m_plugins->manual_install_plugin(); }

void CalvoraGamingApp::open_website() { platform::open_url(PORTAL_URL); }

// Once the login screen exists, its fields decide, even for the automatic sign-in at start-up;
// state supplies the credentials only before that. Without the screen, remember keeps its default.
void CalvoraGamingApp::do_login(bool auto_resume_tracking) {
    backend::LoginFields fields;
    fields.user = login_screen ? login_screen->login_user_in->text().toStdString() : state.username.get();
    fields.password = login_screen ? login_screen->login_pass_in->text().toStdString() : state.password.get();
    if (login_screen) fields.remember = login_screen->chk_remember_me->isChecked();
    m_backend->do_login(auto_resume_tracking, fields);
}

void CalvoraGamingApp::do_logout() { m_backend->do_logout(); }

void CalvoraGamingApp::fetch_online_drivers_list() { m_drivers->fetch_online_drivers_list(); }

// Gives null while there is no recorder, so callers have to check the result.
std::shared_ptr<history::HistoryStore> CalvoraGamingApp::history_store() {
    return m_history ? m_history->store() : nullptr;
}

void CalvoraGamingApp::save_settings_from_view() {
    const QString address = ui::normalise_api_address(settings_view->settings_api_in->text());
    // An empty result from the normaliser means there is no usable address: nothing is changed,
    // saved or reported.
    if (address.isEmpty()) return;
    state.server_url = address.toStdString();
    m_settings->save_config();
    m_ctx->prompt.show_info("Salvat", "Setările au fost salvate cu succes!");
    log("Server API setat la: " + address.toStdString());
}

void CalvoraGamingApp::set_discord_presence(bool on) {
    // Without an application id the presence cannot be switched on. The request is turned into off
    // before it is stored, so the settings and the log line both say off.
    if (state.discord_app_id.get().empty()) on = false;
    state.discord_presence = on;
    m_settings->save_config();
    // Off: the running loop clears the presence and ends at its next wake.
    if (on) m_presence->start();
    log(on ? "Prezența în Discord a fost pornită." : "Prezența în Discord a fost oprită.");
}

void CalvoraGamingApp::set_autostart(bool on) {
    const auto program = m_options.folders.install / shared::TRACKER_PROGRAM;
    // With an empty path the first test ends the condition and nothing is written.
    if (m_options.autostart_file.empty() || !core::set_autostart(m_options.autostart_file, on, program)) {
        // On failure the box is set back from the entry itself, so it shows what is really in
        // force and not what was clicked.
        settings_view->chk_autostart->setChecked(core::autostart_enabled(m_options.autostart_file));
        m_ctx->prompt.show_warning("Pornire automată", "Intrarea de pornire automată nu a putut fi modificată.");
        return;
    }
    log(on ? "Trackerul va porni odată cu sesiunea." : "Trackerul nu mai pornește odată cu sesiunea.");
}

// Returns false when the user chooses to stay, and closeEvent then keeps the window open. True
// means the end of the process has been requested.
bool CalvoraGamingApp::on_app_closing() {
    // 1. End the companion this tracker started.
    m_companion->end_phone_process();
    // 2. An active job: ask, then keep it in the session file.
    const shared::JobFields job = state.job_snapshot();
    // Works on a snapshot, so the dialogs do not hold the job lock while they wait, and the
    // question and the later message describe the same job even if tracking changes it meanwhile.
    if (job.has_active_job) {
        // Asked before the loop flags are cleared: after a no, tracking, heartbeat and live stream
        // carry on as before.
        if (!m_ctx->prompt.ask_yes_no("Atenție: Cursă Activă în Desfășurare!", close_question(job.job_data)))
            return false;
        m_session->save_session_state();
        m_ctx->prompt.show_info("Cursă Salvată", saved_message(job.job_data));
    } else {
        // 3. No job: the settings file.
        m_settings->save_config();
    }
    // 4. Loops stop at their next check.
    state.heartbeat_active = false;
    state.live_stream_active = false;
    state.is_tracking = false;
    m_presence->stop();
    // 5. Offline notice; waits for the answer and ignores it.
    try {
        // A failure here must not keep the application open, so exceptions are dropped and the
        // closing goes on.
        m_backend->send_offline_notice();
    } catch (...) {
    }
    // 6. Away with the window and the process.
    m_closing = true;
    // m_closing is already set at this point, so a further close event does not start the sequence
    // a second time. The caller's end_process, when given, takes the place of leaving the event
    // loop.
    hide();
    if (m_options.end_process)
        m_options.end_process(0);
    else
        QCoreApplication::exit(0);
    return true;
}

void CalvoraGamingApp::closeEvent(QCloseEvent* event) {
    // The flag is tested first, so once closing is under way the event is accepted without
    // repeating the questions, the save and the offline notice.
    if (m_closing || on_app_closing())
        event->accept();
    else
        event->ignore();
}

}  // namespace calvora::tracker::app
