// The effects of each pass's job decision and the handlers of its transitions. Job fields
// change only under job_lock; session writes, posts and hooks happen with the lock released.
#include "tracking/job_engine.h"

#include <mutex>
#include <optional>

#include "tracking/ended_job.h"

namespace calvora::tracker::tracking {

using shared::ordered_json;

namespace {

const char* SPEED_ALERT_TITLE = "⛔ LIMITĂ DEPĂȘITĂ (>95 KM/H):";
const char* SPEED_ALERT_TEXT = "Viteza regulamentară a fost depășită. Această cursă este invalidată pentru clasament.";

long long whole(double v) { return whole_clamped(v); }

// A cleared or null record is no object, so contains() is false and the index after it is not
// reached.
bool has_text(const ordered_json& rec, const char* key) { return rec.contains(key) && rec[key].is_string(); }
bool has_number(const ordered_json& rec, const char* key) { return rec.contains(key) && rec[key].is_number(); }

// A value of another type counts as missing: a number under the key gives the fallback, not an
// exception.
std::string text_or(const ordered_json& rec, const char* key, const std::string& fallback) {
    return has_text(rec, key) ? rec[key].get<std::string>() : fallback;
}

// What the driver is told of a job restored at start once the game's block has judged it: the
// start already said it was recovered, so every other end says what really happened.
struct RestoredVerdictTexts {
    // Head and tail enclose the route in the log line, as in head + "(A ➔ B)" + tail, so the
    // spaces at their inner ends matter.
    const char* log_head;
    const char* log_tail;
    const char* title;  // nullptr: no dialog
    const char* heading;
    const char* body;
};

// Deliver and Forget share their texts because in both the game recorded the delivery; they differ
// in whether the job still has to be handed over. Resume gives a log line without a dialog. The
// default serves Drop, the remaining transition that decide_job marks as restored.
RestoredVerdictTexts restored_verdict_texts(JobTransition t) {
    switch (t) {
        case JobTransition::Deliver:
        case JobTransition::Forget:
            return {"📦 Cursa restaurată ",
                    " a fost livrată în joc cât timp tracker-ul era închis. Se trimite pe server cu cifrele livrării.",
                    "Cursă Livrată", "📦 CURSĂ LIVRATĂ CÂT TIMP TRACKER-UL ERA ÎNCHIS",
                    "Jocul a înregistrat livrarea acestei curse. Cursa este trimisă pe server cu cifrele livrării."};
        case JobTransition::Cancel:
            return {"⚠️ Cursa restaurată ",
                    " a fost anulată în joc cât timp tracker-ul era închis. NU a fost transmisă pe server.",
                    "Cursă Anulată", "⚠️ CURSĂ ANULATĂ CÂT TIMP TRACKER-UL ERA ÎNCHIS",
                    "Cursa a fost anulată în joc. NU a fost transmisă pe server."};
        case JobTransition::Resume:
            return {"🔄 Cursa restaurată ", " este încă în joc. Monitorizarea continuă.", nullptr, nullptr, nullptr};
        default:
            return {"⚠️ Cursa restaurată ",
                    " s-a încheiat cât timp tracker-ul era închis, fără o livrare pe care jocul să o poată dovedi. NU a "
                    "fost transmisă pe server.",
                    "Cursă Neconfirmată", "⚠️ CURSĂ NECONFIRMATĂ",
                    "Cursa s-a încheiat cât timp tracker-ul era închis, dar jocul nu mai păstrează dovada livrării ei "
                    "(de exemplu, după mai multe curse încheiate între timp). NU a fost transmisă pe server."};
    }
}

}  // namespace

// Writes the whole part with a comma between groups of three digits: 1234567 becomes "1,234,567",
// and -1500 becomes "-1,500".
std::string group_thousands(double value) {
    const long long v = whole(value);
    // The magnitude is taken in unsigned arithmetic, since negating the smallest long long would
    // overflow.
    std::string digits = std::to_string(v < 0 ? 0 - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v));
    std::string out;
    const std::size_t n = digits.size();
    for (std::size_t i = 0; i < n; ++i) {
        // A comma goes in where the digits left are a multiple of three. With 7 digits that is
        // before index 1 (6 left) and index 4 (3 left); i > 0 keeps one from leading "123456".
        if (i > 0 && (n - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return v < 0 ? "-" + out : out;
}

JobEngine::JobEngine(AppContext& ctx, const TrackingHooks& hooks, TrackingView& view)
    : m_ctx(ctx), m_hooks(hooks), m_view(view) {}

// The logger and the text are captured by copy, so the posted call needs neither this engine nor
// the caller's string.
void JobEngine::post_log(const std::string& text) {
    auto log = m_ctx.log;
    m_ctx.ui.post([log, text] { log(text); });
}

// Runs one sample in three steps: gather the moment, decide under job_lock, then apply the effects
// without it. Whatever the effects need from the fields is copied out inside the lock, because a
// posted handler or the next pass may change them.
EvalOutcome JobEngine::evaluate(const JobSample& s) {
    auto& state = m_ctx.state;
    JobMoment moment;
    moment.now = m_ctx.clock.monotonic();
    moment.wall_now = m_ctx.clock.now();
    moment.paused = state.is_paused.load();
    moment.console_opened_time = state._console_opened_time.load();
    moment.already_waiting = m_hooks.is_job_waiting;
    JobDecision d;
    ordered_json record;
    std::optional<history::JobRecord> ended;
    {
        std::lock_guard lock(state.job_lock);
        // Taken before the decision, which clears the signature when it ends the job. It stays
        // empty without an active job, and then nothing goes to the logbook.
        const std::string sig = state.job.has_active_job ? state.job.current_job_sig : std::string();
        // Another route seen while a job runs may replace its record in this pass: read it first.
        std::optional<history::JobRecord> replaced;
        // A route must show in two samples before it replaces the job. The first sets the pending
        // key; the second finds it set, so the old record is read here before start_job overwrites
        // it. In a pass without a pending key no replacement can happen.
        if (!sig.empty() && !state.job._pending_route_key.empty())
            replaced = job_record(state.job, sig, moment.wall_now, history::JobEnding::abandoned);
        d = decide_job(state.job, s, moment);
        if (d.restored) record = state.job.job_data;  // the ended job's, before a handler clears it
        if (!sig.empty()) ended = ended_job(d, state.job, sig, std::move(replaced), moment.wall_now);
    }
    // Told from the copied record, so the route and cargo are still known after on_job_cancelled
    // has emptied the fields.
    if (d.restored) tell_restored_verdict(d.transition, record);
    // A delivery has its own logbook hook; every other recorded end goes to the second one.
    // Forget, Start and Continue leave `ended` empty.
    if (ended) (d.transition == JobTransition::Deliver ? m_hooks.record_delivered_job : m_hooks.record_ended_job)(*ended);
    // Effects with the job lock released: files, posts and hooks may take their own locks.
    switch (d.transition) {
        case JobTransition::Deliver: {
            // Nothing delivered is lost: the job is kept on disk before the session forgets it.
            m_hooks.keep_delivered_job(d.job_sig);
            m_hooks.clear_session_state();
            auto submit = m_hooks.submit_completed_job;
            // The hook and the signature are copied into the call, which may run after this pass
            // has returned.
            m_ctx.ui.post([submit, sig = d.job_sig] { submit(sig); });
            break;
        }
        case JobTransition::Forget:
            // The job was handed over before, so the session is cleared without keeping or
            // submitting it a second time.
            m_hooks.clear_session_state();
            break;
        case JobTransition::Cancel:
        case JobTransition::Abandon:
        case JobTransition::Drop:
            m_hooks.clear_session_state();
            // The decision has already closed the job, but its record stays until this handler
            // clears it.
            m_ctx.ui.post([this] { on_job_cancelled(); });
            break;
        // The old job gets its log line, then the new route is saved and announced like any other
        // start.
        case JobTransition::RouteChange:
            post_log("⚠️ Cursa anterioară a fost schimbată fără finalizare.");
            [[fallthrough]];
        case JobTransition::Start:
            m_hooks.save_session_state();
            m_ctx.ui.post([this] { on_job_started(); });
            break;
        case JobTransition::Teleport:
            // Unlike the other ends, the decision leaves the job active here. The handler closes
            // it, and its own check makes a second post for the same job harmless.
            m_ctx.ui.post([this, reason = d.reason] { on_teleport_detected(reason); });
            break;
        case JobTransition::TeleportHold:
            // The cancelled route is still within its hold of ROUTE_BLOCK_SECONDS, so a live
            // refresh would draw over the cancellation shown on the dashboard.
            return EvalOutcome::SkipLiveRefresh;
        case JobTransition::None:
        case JobTransition::Continue:
        case JobTransition::Resume:
            break;
    }
    return EvalOutcome::Continue;
}

void JobEngine::tell_restored_verdict(JobTransition t, const ordered_json& record) {
    const RestoredVerdictTexts texts = restored_verdict_texts(t);
    const std::string origin = text_or(record, "origin", "Plecare");
    const std::string destination = text_or(record, "destination", "Destinație");
    post_log(texts.log_head + ("(" + origin + " ➔ " + destination + ")") + texts.log_tail);
    // Resume ends here: the job goes on and the log line is enough.
    if (!texts.title) return;
    const std::string message = std::string(texts.heading) + "\n\nTraseu: " + origin + " ➔ " + destination +
                                "\nMarfă: " + text_or(record, "cargo", "") + "\n\n" + texts.body;
    // The prompt is captured by reference and must outlive the posted call; the texts are copied.
    auto& prompt = m_ctx.prompt;
    m_ctx.ui.post([&prompt, title = std::string(texts.title), message] { prompt.show_info(title, message); });
}

bool JobEngine::settle_submitted_job(const std::string& job_sig, bool close_job) {
    std::lock_guard lock(m_ctx.state.job_lock);
    // The qualifier is needed: inside the class the plain name means this method, which would call
    // itself.
    return tracking::settle_submitted_job(m_ctx.state.job, job_sig, close_job);
}

// Must be called without job_lock, because resetting the speed alert takes that lock to read the
// market. The order counts too: the teleport reset comes second and leaves the hidden banner with
// the speed texts. Callers that want another badge set it afterwards.
void JobEngine::clear_alerts() {
    set_speed_disqualified_alert(false);
    set_teleport_disqualified_alert(false);
    m_view.set_max_speed_label("0.0 KM/H", "#ffffff");
}

// Runs after the pass that started the job, so it reads the record afresh. The values are copied
// under the lock and shown once it is released.
void JobEngine::on_job_started() {
    auto& state = m_ctx.state;
    std::string origin, destination, cargo, market;
    double distance = 0.0, earnings = 0.0;
    {
        std::lock_guard lock(state.job_lock);
        auto& f = state.job;
        const ordered_json& rec = f.job_data;
        // The record may already be gone (a cancellation came first): then nothing changes.
        if (!rec.is_object() || !has_text(rec, "origin") || !has_text(rec, "destination") || !has_text(rec, "cargo") ||
            !has_number(rec, "distance") || !has_number(rec, "earnings") || !has_text(rec, "market"))
            return;
        origin = rec["origin"];
        destination = rec["destination"];
        cargo = rec["cargo"];
        distance = rec["distance"];
        earnings = rec["earnings"];
        market = rec["market"];
        // This also forgets the last position, so the jump test has nothing to compare until a
        // further sample has set it.
        restart_job_marks(f);
    }
    clear_alerts();
    const std::string km = std::to_string(whole(distance));
    m_view.set_route_line("📍 " + origin + "  ➔  🏁 " + destination, std::nullopt);
    m_view.set_cargo_line("Marfă: " + cargo + "  |  Distanță: " + km + " km  |  Recompensă: €" + group_thousands(earnings),
                          std::nullopt);
    m_view.set_market_badge(market, "#212836", "#f59e0b");
    m_view.set_route_progress(0.15);
    m_ctx.log("📦 Cursă nouă detectată: " + origin + " ➔ " + destination + " | Marfă: " + cargo + " (" + km +
              " km) | Monitorizare resetată.");
    m_hooks.sync_hud_overlay();
    // The session was saved once when the job started; this save carries the speed marks reset
    // since then.
    m_hooks.save_session_state();
}

void JobEngine::on_job_cancelled() {
    auto& state = m_ctx.state;
    {
        std::lock_guard lock(state.job_lock);
        clear_cancelled_job(state.job);
    }
    // Comes after the record is cleared and the lock released. The market badge it restores is
    // replaced by the abandoned one below.
    clear_alerts();
    m_view.set_route_line("⚠️ Cursă abandonată în joc. Așteptare misiune nouă...", std::nullopt);
    m_view.set_cargo_line("Cursa a fost anulată. NU a fost transmisă pe server.", std::nullopt);
    m_view.set_market_badge("Cursă Abandonată", "#450a0a", "#ef4444");
    m_view.set_route_progress(0.0);
    m_ctx.log("⚠️ Cursă abandonată/anulată în joc! Cursa NU a fost trimisă pe site.");
    m_hooks.sync_hud_overlay();
    m_hooks.save_session_state();
}

void JobEngine::on_teleport_detected(const std::string& reason) {
    auto& state = m_ctx.state;
    std::string origin, destination;
    {
        std::lock_guard lock(state.job_lock);
        auto& f = state.job;
        // An earlier post or another end may have closed the job before this runs; then neither
        // the dashboard nor the session is touched.
        if (!f.has_active_job) return;
        // Read before the cancellation below, which empties the record.
        origin = text_or(f.job_data, "origin", "Plecare");
        destination = text_or(f.job_data, "destination", "Destinație");
        // The monotonic clock, because decide_job compares this time with its own monotonic `now`
        // to end the route's hold.
        cancel_for_teleport(f, m_ctx.clock.monotonic());
    }
    m_hooks.clear_session_state();
    m_view.set_route_line("🚨 CURSĂ ANULATĂ: Tentativă de teleportare / consolă detectată!", std::string("#ef4444"));
    m_view.set_cargo_line("Cursa a fost anulată pentru teleportare/consolă. NU a fost transmisă pe server.",
                          std::string("#f87171"));
    m_view.set_route_progress(0.0);
    set_teleport_disqualified_alert(true, "A fost detectată o tentativă de teleportare/consolă (" + reason +
                                              "). Cursa curentă a fost invalidată și anulată automat.");
    m_ctx.log("🚨 CURSĂ ANULATĂ: A fost detectată o tentativă de teleportare / utilizare a consolei (" + reason +
              ")! Cursa curentă (" + origin + " ➔ " + destination +
              ") a fost invalidată și anulată automat. NU a fost transmisă pe site.");
    auto beep = m_hooks.beep;
    auto& clock = m_ctx.clock;
    // The tones and the pause between them run on their own thread, so the handler does not wait
    // for them. The hook is copied, but the clock is a reference and must outlive the thread. A
    // beep that fails is dropped, as the job is cancelled by then.
    m_ctx.threads.start("teleport-beep", [beep, &clock] {
        try {
            beep(1200, 250);
            clock.sleep(0.08);
            beep(800, 350);
        } catch (...) {
        }
    });
    m_hooks.sync_hud_overlay();
}

// Turning the alert on replaces the market badge; turning it off puts the job's market back. A
// banner that throws is ignored, so the badge still changes.
void JobEngine::set_speed_disqualified_alert(bool is_disqualified) {
    if (is_disqualified) {
        try {
            m_view.set_disqualified_banner({true, SPEED_ALERT_TITLE, SPEED_ALERT_TEXT});
        } catch (...) {
        }
        m_view.set_market_badge("⛔ INVALIDATĂ (>95 KM/H)", "#450a0a", "#ef4444");
        return;
    }
    try {
        m_view.set_disqualified_banner({false, std::nullopt, std::nullopt});
    } catch (...) {
    }
    std::string market;
    {
        std::lock_guard lock(m_ctx.state.job_lock);
        // With an empty record, as after a cancellation, the badge falls back to the general
        // market name.
        market = text_or(m_ctx.state.job.job_data, "market", "Piața Mărfurilor");
    }
    m_view.set_market_badge(market, "#212836", "#f59e0b");
}

// Turning this alert off leaves the badge alone; in clear_alerts the speed reset has restored it
// just before.
void JobEngine::set_teleport_disqualified_alert(bool is_disqualified, const std::string& reason) {
    if (is_disqualified) {
        try {
            m_view.set_disqualified_banner(
                {true, "🚨 TELEPORT / CONSOLĂ DETECTATĂ:",
                 reason.empty() ? "Cursa a fost anulată pentru tentativă de teleportare/consolă. NU a fost transmisă pe server."
                                : reason});
        } catch (...) {
        }
        m_view.set_market_badge("Teleport Detectat", "#450a0a", "#ef4444");
        return;
    }
    try {
        // The speed texts go back into the hidden banner, so the teleport wording does not stay in
        // it.
        m_view.set_disqualified_banner({false, SPEED_ALERT_TITLE, SPEED_ALERT_TEXT});
    } catch (...) {
    }
}

}  // namespace calvora::tracker::tracking
