/*
 * Fetches the list of online drivers on a worker thread and turns the JSON answer into finished
 * texts and colours for the view. The address and token are read on the calling thread; the worker
 * does the GET and a trial render, then posts the answer to the UI thread, where it is rendered
 * again with the current time. Rendering runs from reply to list to card to single member. A value
 * that cannot be shown throws on the way, and online_drivers_from_reply turns that into nullopt,
 * so one bad driver entry drops the whole answer.
 */
#include "backend/online_drivers.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <stdexcept>

#include "calvora/shared/json_writers.h"

namespace calvora::tracker::backend {

namespace {

const char* const SEP = "  •  ";

// Python's truth value, which the list's flags follow ("true when not 0").
bool truthy(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    // Text is true as soon as it is not empty, so "0" and "false" both count as true.
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

// A member that is absent or null takes the fallback.
const Json* present(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    // Points into `obj`, so the result is usable while `obj` lives and stays unchanged.
    return &*it;
}

// The fallback stands in for an absent or null member; an empty text is kept as it is. An array or
// object throws from number_as_sent.
std::string text_of(const Json& obj, const char* key, const std::string& fallback) {
    const Json* v = present(obj, key);
    return v ? number_as_sent(*v) : fallback;
}

std::string local_hms(double wall) {
    const std::time_t t = static_cast<std::time_t>(wall);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

}  // namespace

// Null, arrays and objects reach the throw at the end, which is how an unshowable member makes the
// answer ignored.
std::string number_as_sent(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return std::to_string(value.get<long long>());
    if (value.is_number_unsigned()) return std::to_string(value.get<unsigned long long>());
    if (value.is_number_float()) return shared::python_float_repr(value.get<double>());
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    throw std::runtime_error("a value that cannot be shown as text");
}

DriverCard driver_card(const Json& d) {
    if (!d.is_object()) throw std::runtime_error("a driver entry is not an object");
    DriverCard card;
    card.title = "@" + text_of(d, "username", "Șofer") + "  [" + text_of(d, "driver_code", "CV-VORA") + "]";
    const Json* in_game_v = present(d, "is_in_game");
    const Json* moving_v = present(d, "is_moving");
    const bool in_game = in_game_v && truthy(*in_game_v);
    const bool moving = moving_v && truthy(*moving_v);
    const Json* mode_v = present(d, "game_mode");
    std::string mode = mode_v && mode_v->is_string() ? mode_v->get<std::string>() : "Singleplayer";
    // The cast matters: tolower is undefined for negative values, and bytes of UTF-8 text can be
    // negative as plain char.
    for (auto& c : mode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    // The order is the precedence: standby beats moving, and moving beats the game mode. With
    // is_in_game 1, is_moving 0 and game_mode "TruckersMP", the first two tests fail, the lowered
    // mode matches and the card gets the TruckersMP pill.
    if (!in_game) {
        card.state_text = "⏸️ Doar Aplicație (Standby)";
        card.state_background = "#2e1e0a", card.state_colour = "#f59e0b", card.state_border = "#b45309";
    } else if (moving) {
        card.state_text = "⚡ În Tranzit (" + text_of(d, "speed", "0") + " km/h)";
        card.state_background = "#2a080c", card.state_colour = "#ef4444", card.state_border = "#dc2626";
    } else if (mode == "truckersmp") {
        card.state_text = "🌐 TruckersMP Conectat";
        card.state_background = "#0e1e33", card.state_colour = "#38bdf8", card.state_border = "#1e3a8a";
    } else {
        card.state_text = "🎮 Singleplayer Conectat";
        card.state_background = "#064e3b", card.state_colour = "#34d399", card.state_border = "#059669";
    }

    const std::string ping = "⏱ Ping: acum " + text_of(d, "last_seen_sec", "0") + "s";
    // Standby returns before the truck, server and route members are read, so an unshowable value
    // in one of those does not reject the answer for a driver who is not in game.
    if (!in_game) {
        card.details = std::string("💻 Aplicație Tracker Deschisă") + SEP + "Așteptare pornire ETS2" + SEP + ping;
        return card;
    }
    card.details = "🚛 " + text_of(d, "truck_name", "Camion Flotă") + SEP + "🌐 " + text_of(d, "server_name", "TruckersMP");
    const std::string origin = text_of(d, "origin_city", "");
    const std::string destination = text_of(d, "destination_city", "");
    if (!origin.empty() && !destination.empty()) {
        // A progress that is not a number shows as 0 %; rounding is half to even, as the
        // company's other tools round.
        const Json* p = present(d, "job_progress");
        // A progress sent as text, such as "87", also shows as 0 %. Under the default rounding
        // mode 62.5 gives 62 and 63.5 gives 64.
        const double progress = p && p->is_number() && std::isfinite(p->get<double>()) ? p->get<double>() : 0.0;
        // Held to ±1e18 first: the cast of a larger number (any the backend may send) is undefined.
        const long long percent = static_cast<long long>(std::nearbyint(std::clamp(progress, -1e18, 1e18)));
        // The parentheses make the right side a std::string first; SEP and the next literal are
        // both plain char pointers and could not be added.
        card.details += SEP + ("📦 " + origin + " ➔ " + destination + " (" + text_of(d, "cargo_name", "") + " • " +
                               std::to_string(percent) + "%)");
    }
    card.details += SEP + ping;
    return card;
}

OnlineDriversRender render_online_drivers(const Json& drivers, const Json& total, const std::string& local_time) {
    OnlineDriversRender r;
    // The count is the backend's own number, not the number of cards: a total of 5 with three
    // drivers shows 5 above three cards.
    const std::string t = total.is_null() ? "0" : number_as_sent(total);
    r.badge_text = "🟢 " + t + " Online";
    r.nav_text = "📡  Radar Convoi (" + t + ")";
    r.subtitle_text = "Ultima sincronizare: " + local_time + " • " + t + " șoferi activi în rețea";
    if (!drivers.is_array()) throw std::runtime_error("the drivers list is not a list");
    for (const auto& d : drivers) r.cards.push_back(driver_card(d));
    if (r.cards.empty())
        r.empty_message = "Momentan niciun alt coleg nu este conectat la Tracker.\nFii primul care pornește la drum!";
    return r;
}

std::optional<OnlineDriversRender> online_drivers_from_reply(const Json& reply, const std::string& local_time) {
    try {
        if (!reply.is_object()) return std::nullopt;
        auto status = reply.find("status");
        if (status == reply.end() || !status->is_string() || status->get<std::string>() != "success")
            return std::nullopt;
        // An absent or null list becomes an empty one and renders the empty message, while a list
        // of another type throws and the answer is ignored.
        const Json* drivers = present(reply, "drivers");
        const Json* total = present(reply, "total_online");
        return render_online_drivers(drivers ? *drivers : Json::array(), total ? *total : Json(0), local_time);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

OnlineDriversFetcher::OnlineDriversFetcher(AppContext& ctx, OnlineDriversView& view, PooledHttpClient& http)
    : m_ctx(ctx), m_view(view), m_http(http) {}

void OnlineDriversFetcher::fetch_online_drivers_list() {
    const std::string server_url = m_ctx.state.server_url.get();
    if (server_url.empty()) return;
    const std::string token = m_ctx.state.api_token.get();
    // The worker gets its own copies of address and token, so a later change of state does not
    // touch a fetch under way. It also holds `this`: the fetcher must outlive the worker and the
    // task it posts.
    m_ctx.threads.start("online-drivers", [this, server_url, token] { fetch(server_url, token); });
}

void OnlineDriversFetcher::fetch(const std::string& server_url, const std::string& token) {
    try {
        const Reply reply = m_http.get_json(server_url + "/tracker_online_drivers.php",
                                            token.empty() ? std::nullopt : std::optional<std::string>(token), TIMEOUT_S);
        if (!reply.json) return;
        // Check the answer here, so a bad one never reaches the UI thread; the time is the render's.
        if (!online_drivers_from_reply(*reply.json, "00:00:00")) return;
        // The task carries its own copy of the JSON because `reply` ends with this function,
        // possibly before the UI thread gets to the task.
        m_ctx.ui.post([this, answer = *reply.json] {
            if (auto render = online_drivers_from_reply(answer, local_hms(m_ctx.clock.now())))
                m_view.render_online_drivers(*render);
        });
    } catch (const std::exception&) {
        // Silent by design: the view keeps its last list.
    }
}

}  // namespace calvora::tracker::backend
