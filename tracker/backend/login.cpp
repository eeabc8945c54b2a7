// Sign-in, sign-out and the licence display.
#include "backend/backend_services.h"
#include "backend/reply_values.h"

namespace calvora::tracker::backend {

namespace {

const char* const LOGIN_BUTTON_TEXT = "🎮  CONECTARE & LANSEAZĂ COCKPIT ➔";

// Text of nothing but white space returns early, since npos must not enter the length sum. For "
// ana " b is 2, the last letter sits at 4, and 4 - 2 + 1 keeps 3 characters.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

// Hooks may be left unset; calling an empty std::function would throw std::bad_function_call.
void call(const std::function<void()>& fn) {
    if (fn) fn();
}

}  // namespace

// Checks that both credentials are there, then leaves the request to a worker thread. Without
// fields the stored name and password are used and remember counts as true. With
// auto_resume_tracking set, problems show on the login screen only, without a dialog.
void BackendServices::do_login(bool auto_resume_tracking, std::optional<LoginFields> fields) {
    auto& s = m_ctx.state;
    const std::string user = trim(fields ? fields->user : s.username.get());
    const std::string pass = trim(fields ? fields->password : s.password.get());
    const bool remember = fields ? fields->remember.value_or(true) : true;

    if (user.empty() || pass.empty()) {
        m_view.set_login_message("⚠️ Introdu utilizatorul și parola contului!", "#ffaa00");
        if (!auto_resume_tracking)
            m_ctx.prompt.show_warning("Autentificare", "Introduceți utilizatorul și parola de pe site!");
        return;
    }
    m_view.set_login_message("⏳ Se verifică contul pentru @" + user + "...", "#00f0ff");
    // The button stays disabled until the worker's outcome arrives: on_login_success,
    // post_login_refused and post_login_failure each enable it again.
    m_view.set_login_button({std::string("⏳ SE AUTENTIFICĂ..."), false, std::nullopt, std::nullopt});
    m_ctx.log("Se verifică contul pentru @" + user + "...");
    std::string server = s.server_url.get();
    m_ctx.threads.start("sign-in", [this, user, pass, remember, server, auto_resume_tracking] {
        login_worker(user, pass, remember, server, auto_resume_tracking);
    });
}

// Runs off the UI thread, so the view and the dialogs are reached only through ui.post. The
// answer's fields are read before the state is written, so a malformed answer throws while the
// earlier sign-in is still in place.
void BackendServices::login_worker(std::string username, std::string password, bool remember,
                                   std::string server_url, bool auto_resume_tracking) {
    const bool attended = !auto_resume_tracking;
    Json body = Json::object();
    body["username"] = username;
    body["password"] = password;
    body["client_version"] = shared::CURRENT_VERSION;

    Reply reply = m_http.request(server_url + "/tracker_auth.php", body, std::nullopt, 6.0, 2);
    // A 404 or a status of 0 sends the same body to the second endpoint; other statuses, such as
    // 401 or 500, keep the first answer.
    if (reply.status == 404 || reply.status == 0)
        reply = m_http.request(server_url + "/tracker_job.php", body, std::nullopt, 6.0, 2);
    // An answer without JSON becomes an empty object and so ends as refused with the default text,
    // not in the catch below.
    const Json data = reply.json.value_or(Json::object());

    try {
        const auto message = text_member(data, "message");
        const bool accepted = text_equals(data, "status", "success") ||
                              (message && message->find("Distanța") != std::string::npos);
        if (!accepted) {
            const std::string shown = message && !message->empty() ? *message : "Eroare autentificare!";
            post_login_refused(shown, text_member(data, "code").value_or(""), attended);
            return;
        }

        const std::string token = text_member(data, "token").value_or("");
        Json licence = Json::object();
        // A null licence counts as absent, and the top-level fields serve instead; any other value
        // that is not an object stops the sign-in.
        if (const Json* l = member(data, "license"); l && !l->is_null()) {
            if (!l->is_object()) throw MalformedReply("„license” nu este un obiect");
            licence = *l;
        }
        std::string number = text_member(licence, "number").value_or("");
        if (number.empty()) number = text_member(data, "license_number").value_or("");
        long long points = 15;
        if (auto p = int_member(licence, "points")) points = *p;
        else if (auto q = int_member(data, "license_points")) points = *q;
        double clean = 0.0;
        // Presence decides here: once the licence object holds the key, the top-level value is not
        // consulted, even if this one yields no number and becomes 0.0.
        if (member(licence, "clean_recovery_km")) clean = float_member(licence, "clean_recovery_km").value_or(0.0);
        else clean = float_member(data, "clean_recovery_km").value_or(0.0);

        auto& s = m_ctx.state;
        // Raised before the new token is stored, so that live_stream_pass discards replies to
        // requests made under the earlier sign-in.
        ++s.sign_in_serial;
        s.api_token = token;
        s.clean_recovery_km = clean;
        s.username = username;
        // Settled before save_config runs. Without remember the stored password is empty, so a
        // later do_login without fields stops at the missing-credentials message.
        s.password = remember ? password : std::string();
        call(m_hooks.save_config);
        s.is_logged_in = true;
        m_ctx.ui.post([this, username, auto_resume_tracking, number, points, clean] {
            // A failing overlay must not keep on_login_success from running, which opens the app
            // screen and enables the button.
            try {
                call(m_hooks.sync_hud_overlay);
            } catch (...) {
            }
            on_login_success(username, auto_resume_tracking, number, points, clean);
        });
    } catch (const std::exception& e) {
        post_login_failure(e.what(), attended);
    }
}

// The code only picks the dialog; message, button and log entry are the same for each refusal. An
// unattended sign-in gets no dialog, so nothing waits for a click.
void BackendServices::post_login_refused(const std::string& message, const std::string& code,
                                         bool attended) {
    m_ctx.ui.post([this, message, code, attended] {
        m_view.set_login_message("❌ " + message, "#ff003c");
        m_view.set_login_button({std::string(LOGIN_BUTTON_TEXT), true, std::nullopt, std::nullopt});
        if (attended) {
            if (code == "tracker_maintenance")
                m_ctx.prompt.show_warning("Tracker Oprit pentru Update",
                                          "🛠️ MENTENANȚĂ & UPDATE TRACKER:\n\n" + message +
                                              "\n\nConducerea a oprit temporar aplicația pentru actualizare.");
            else if (code == "banned")
                m_ctx.prompt.show_error("Cont Banat!", message);
            else
                m_ctx.prompt.show_warning("Acces Restricționat", message);
        }
        m_ctx.log("⚠️ " + message);
    });
}

// Reached when reading the answer or storing the sign-in throws; the exception's text becomes the
// message.
void BackendServices::post_login_failure(const std::string& error, bool attended) {
    m_ctx.ui.post([this, error, attended] {
        m_view.set_login_message("❌ Eroare rețea: " + error, "#ff003c");
        m_view.set_login_button({std::string(LOGIN_BUTTON_TEXT), true, std::nullopt, std::nullopt});
        if (attended)
            m_ctx.prompt.show_error("Eroare Conexiune", "Nu s-a putut contacta serverul: " + error);
        m_ctx.log("Eroare rețea: " + error);
    });
}

// Runs on the UI thread. The state is filled before the view and before the background loops
// start, because the live stream builds its requests from it. Automatic tracking comes last, and
// live_stream_pass sends nothing until is_tracking is set.
void BackendServices::on_login_success(const std::string& username, bool /*auto_resume_tracking*/,
                                       const std::string& license_no, long long points, double clean_km) {
    auto& s = m_ctx.state;
    s.license_number = license_no;
    s.license_points = static_cast<int>(points);
    s.clean_recovery_km = clean_km;
    s.is_logged_in = true;
    try {
        call(m_hooks.sync_hud_overlay);
    } catch (...) {
    }
    m_view.show_app_screen();
    m_view.set_active_driver("@" + username);
    m_view.set_login_button({std::string(LOGIN_BUTTON_TEXT), true, std::nullopt, std::nullopt});
    m_view.set_login_message("Conectat cu succes.", "#34d399");
    update_driver_points_ui(username, license_no, points, clean_km);
    m_view.set_logout_button({std::nullopt, true, std::string("#121929"), std::string("#cbd5e1")});
    m_ctx.log("✓ Autentificare reușită pentru @" + username + "! Permis: " +
              (license_no.empty() ? std::string("Activ") : license_no) + " (" + std::to_string(points) +
              " Puncte).");
    start_realtime_status_guard();
    start_live_telemetry_stream();
    call(m_hooks.start_auto_tracking);
}

// Missing points show as 15, while missing clean km keep the stored value. license_points is not
// written here: on_login_success and live_stream_pass store it themselves beforehand.
void BackendServices::update_driver_points_ui(const std::string& username, const std::string& license_no,
                                              std::optional<long long> points,
                                              std::optional<double> clean_km) {
    auto& s = m_ctx.state;
    if (clean_km) s.clean_recovery_km = *clean_km;
    LicenceInput in;
    in.username = username;
    in.stored_username = s.username.get();
    in.license_no = license_no;
    in.points = points.value_or(15);
    in.clean_km = s.clean_recovery_km.load();
    in.telemetry_connected = s.telemetry_connected.load();
    if (m_hooks.detect_game_and_mode) in.game = m_hooks.detect_game_and_mode();
    m_view.show_licence(compute_licence_display(in));
    call(m_hooks.sync_hud_overlay);
}

void BackendServices::do_logout() {
    auto& s = m_ctx.state;
    // A stored name alone is enough to go on, so a remembered account can be cleared without being
    // signed in.
    if (!s.is_logged_in && s.username.get().empty()) {
        m_ctx.prompt.show_info("Deconectare", "Nu ești autentificat în niciun cont.");
        return;
    }
    if (!m_ctx.prompt.ask_yes_no("Deconectare", "Ești sigur că dorești să te deconectezi din contul de șofer?"))
        return;
    // Tracking stops and the serial rises before the fields are cleared, so a live pass starting
    // now returns at once and an answer still under way is discarded.
    s.is_tracking = false;
    ++s.sign_in_serial;
    const std::string old_user = s.username.get();
    s.heartbeat_active = false;
    s.live_stream_active = false;
    s.is_logged_in = false;
    s.username = std::string();
    s.password = std::string();
    s.api_token = std::string();
    s.license_number = std::string();
    s.license_points = 15;

    m_view.clear_login_fields();
    m_view.set_login_button({std::string(LOGIN_BUTTON_TEXT), true, std::string("#dc2626"), std::string("#ffffff")});
    m_view.set_logout_button({std::nullopt, false, std::string("#121929"), std::string("#64748b")});
    m_view.set_connection("● TELEMETRIE: STANDBY", "#7a8fa9", std::nullopt);
    m_view.set_driver_status("Neconectat", "#64748b");
    m_view.set_sidebar("@sofer", "GUEST // STANDBY", "CV");

    // These hooks come after the clearing, so they find the signed-out state; old_user was copied
    // earlier for the closing messages.
    call(m_hooks.save_config);
    call(m_hooks.clear_session_state);
    call(m_hooks.close_phone_process);
    m_view.show_login_screen();
    call(m_hooks.sync_hud_overlay);

    m_view.set_login_message("🚪 Te-ai deconectat din contul @" + old_user + ".", "#94a3b8");
    m_ctx.log("🚪 Deconectare reușită din contul @" + old_user + "!");
    m_ctx.prompt.show_info("Deconectare", "Te-ai deconectat cu succes din contul @" + old_user +
                                              "!\nAcum te poți autentifica cu un alt cont de șofer.");
}

}  // namespace calvora::tracker::backend
