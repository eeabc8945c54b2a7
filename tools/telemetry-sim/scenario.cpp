// Scenario files: strict checking (a typo must not silently drive a different test) and the
// kinematics that turn a step's speed and heading into positions, odometer and fuel.
#include "scenario.h"

#include <cmath>
#include <algorithm>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace calvora::tools {

using nlohmann::json;

namespace {

constexpr double PI = 3.14159265358979323846;

const std::set<std::string>& step_keys() {
    static const std::set<std::string> keys = {
        "duration", "speed_kmh", "gear", "rpm", "fuel", "fuel_capacity", "cargo_damage", "wear",
        "paused", "heading_deg", "position", "jump", "game_time_jump", "route_distance_m", "on_job",
        "cargo_loaded", "trailer_attached", "job", "event", "delivered", "penalty", "ferry_pay",
        "train_pay", "truck", "game", "note", "until_file"};
    return keys;
}

const std::set<std::string>& job_keys() {
    static const std::set<std::string> keys = {
        "city_src", "city_src_id", "comp_src", "comp_src_id", "city_dst", "city_dst_id", "comp_dst",
        "comp_dst_id", "cargo", "cargo_id", "income", "planned_km", "market", "route_distance_m"};
    return keys;
}

void fail(const std::string& where, const std::string& what) { throw ScenarioError(where + ": " + what); }

void need_number(const json& v, const std::string& where) {
    if (!v.is_number()) fail(where, "must be a number");
    if (!std::isfinite(v.get<double>())) fail(where, "must be a finite number");
}
void need_bool(const json& v, const std::string& where) {
    if (!v.is_boolean()) fail(where, "must be true or false");
}
void need_string(const json& v, const std::string& where) {
    if (!v.is_string()) fail(where, "must be a text");
}
void need_vec3(const json& v, const std::string& where) {
    if (!v.is_array() || v.size() != 3) fail(where, "must be a list of three numbers [x, y, z]");
    for (const auto& n : v) need_number(n, where);
}

void check_object_keys(const json& obj, const std::set<std::string>& allowed, const std::string& where) {
    if (!obj.is_object()) fail(where, "must be an object");
    for (const auto& [k, v] : obj.items()) {
        if (!allowed.count(k)) fail(where, "unknown key \"" + k + "\"");
    }
}

void check_changes(const json& step, const std::string& where) {
    check_object_keys(step, step_keys(), where);
    for (const auto& [k, v] : step.items()) {
        const std::string at = where + "." + k;
        if (k == "duration" || k == "speed_kmh" || k == "rpm" || k == "fuel" || k == "fuel_capacity" ||
            k == "heading_deg" || k == "game_time_jump" || k == "route_distance_m" || k == "penalty" ||
            k == "ferry_pay" || k == "train_pay") {
            need_number(v, at);
        } else if (k == "gear") {
            if (!v.is_number_integer()) fail(at, "must be a whole number");
        } else if (k == "cargo_damage") {
            need_number(v, at);
            if (v.get<double>() < 0 || v.get<double>() > 1) fail(at, "must be a fraction from 0 to 1");
        } else if (k == "paused" || k == "on_job" || k == "cargo_loaded" || k == "trailer_attached") {
            need_bool(v, at);
        } else if (k == "position" || k == "jump") {
            need_vec3(v, at);
        } else if (k == "note") {
            need_string(v, at);
        } else if (k == "until_file") {
            need_string(v, at);
            if (v.get<std::string>().empty()) fail(at, "must name a file");
        } else if (k == "wear") {
            check_object_keys(v, {"engine", "transmission", "cabin", "chassis", "wheels", "trailer_chassis",
                                  "trailer_wheels", "trailer_body"},
                              at);
            for (const auto& [wk, wv] : v.items()) need_number(wv, at + "." + wk);
        } else if (k == "truck") {
            check_object_keys(v, {"brand", "brand_id", "name", "id"}, at);
            for (const auto& [tk, tv] : v.items()) need_string(tv, at + "." + tk);
        } else if (k == "job") {
            if (v.is_null()) continue;
            check_object_keys(v, job_keys(), at);
            for (const auto& [jk, jv] : v.items()) {
                if (jk == "income" || jk == "planned_km" || jk == "route_distance_m") {
                    need_number(jv, at + "." + jk);
                    if (jv.get<double>() < 0) fail(at + "." + jk, "must not be negative");
                } else {
                    need_string(jv, at + "." + jk);
                }
            }
        } else if (k == "event") {
            static const std::set<std::string> events = {"delivered", "finished", "cancelled", "ferry", "train"};
            if (!v.is_string() || !events.count(v.get<std::string>()))
                fail(at, "must be one of delivered, finished, cancelled, ferry, train");
        } else if (k == "delivered") {
            check_object_keys(v, {"revenue", "xp", "distance_km", "time_min"}, at);
            for (const auto& [dk, dv] : v.items()) need_number(dv, at + "." + dk);
        } else if (k == "game") {
            if (!v.is_string() || (v != "stop" && v != "start")) fail(at, "must be \"stop\" or \"start\"");
        }
    }
}

template <typename T>
T clamp_to(double v) {
    const double lo = static_cast<double>(std::numeric_limits<T>::lowest());
    const double hi = static_cast<double>(std::numeric_limits<T>::max());
    return static_cast<T>(v < lo ? lo : (v > hi ? hi : v));
}

}  // namespace

double Scenario::total_seconds() const {
    double t = 0;
    for (const auto& s : steps) t += s.duration;
    return t;
}

Scenario parse_scenario(const json& doc, const std::string& origin) {
    if (!doc.is_object()) fail(origin, "the scenario must be a JSON object");
    check_object_keys(doc, {"name", "description", "revision", "rate_hz", "game_minutes_per_second", "start", "steps"},
                      origin);
    Scenario s;
    if (doc.contains("name")) {
        need_string(doc["name"], origin + ".name");
        s.name = doc["name"];
    }
    if (doc.contains("description")) {
        need_string(doc["description"], origin + ".description");
        s.description = doc["description"];
    }
    if (doc.contains("revision")) {
        const auto& r = doc["revision"];
        if (!r.is_number_integer() || r.get<int>() < 10 || r.get<int>() > 13)
            fail(origin + ".revision", "must be 10, 11, 12 or 13");
        s.revision = r.get<std::uint32_t>();
    }
    if (doc.contains("rate_hz")) {
        need_number(doc["rate_hz"], origin + ".rate_hz");
        s.rate_hz = doc["rate_hz"];
        if (s.rate_hz < 1 || s.rate_hz > 200) fail(origin + ".rate_hz", "must be from 1 to 200");
    }
    if (doc.contains("game_minutes_per_second")) {
        need_number(doc["game_minutes_per_second"], origin + ".game_minutes_per_second");
        s.game_minutes_per_second = doc["game_minutes_per_second"];
    }
    if (doc.contains("start")) {
        check_changes(doc["start"], origin + ".start");
        s.start = doc["start"];
    } else {
        s.start = json::object();
    }
    if (!doc.contains("steps") || !doc["steps"].is_array() || doc["steps"].empty())
        fail(origin + ".steps", "must be a non-empty list of steps");
    for (std::size_t i = 0; i < doc["steps"].size(); ++i) {
        const json& st = doc["steps"][i];
        const std::string where = origin + ".steps[" + std::to_string(i) + "]";
        check_changes(st, where);
        if (!st.contains("duration")) fail(where, "needs a \"duration\" in seconds");
        ScenarioStep step;
        step.duration = st["duration"];
        if (step.duration < 0 || step.duration > 86400) fail(where + ".duration", "must be from 0 to 86400 seconds");
        step.changes = st;
        step.changes.erase("duration");
        if (st.contains("until_file")) {
            step.until_file = st["until_file"].get<std::string>();
            step.changes.erase("until_file");
        }
        s.steps.push_back(std::move(step));
    }
    return s;
}

Scenario load_scenario_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScenarioError(path + ": cannot open the scenario file");
    std::stringstream buf;
    buf << in.rdbuf();
    json doc;
    try {
        doc = json::parse(buf.str());
    } catch (const json::parse_error& e) {
        throw ScenarioError(path + ": not valid JSON (" + std::string(e.what()) + ")");
    }
    return parse_scenario(doc, path);
}

ScenarioPlayer::ScenarioPlayer(const Scenario& scenario) : m_scenario(scenario) { reset(); }

void ScenarioPlayer::reset() {
    m_frame = SimFrame{};
    m_frame.fuel = 600.0f;
    m_frame.fuel_capacity = 900.0f;
    m_frame.x = -12000.0;
    m_frame.y = 45.0;
    m_frame.z = 8000.0;
    m_frame.truck_odometer = 120000.0f;
    m_frame.truck_brand = "Scania";
    m_frame.truck_brand_id = "scania";
    m_frame.truck_name = "R";
    m_frame.truck_id = "scania.r";
    m_frame.time_abs = 8 * 60;
    m_game_minutes = m_frame.time_abs;
    m_speed_ms = 0.0;
    m_heading_deg = 0.0;
    m_auto_rpm = true;
    m_pending.clear();
    apply(m_scenario.start, nullptr);
}

void ScenarioPlayer::wipe_job() {
    // What the plugin clears in the frame of a delivery or cancellation.
    for (std::string* s : {&m_frame.city_src, &m_frame.city_src_id, &m_frame.comp_src, &m_frame.comp_src_id,
                           &m_frame.city_dst, &m_frame.city_dst_id, &m_frame.comp_dst, &m_frame.comp_dst_id,
                           &m_frame.cargo, &m_frame.cargo_id, &m_frame.job_market})
        s->clear();
    m_frame.job_income = 0;
    m_frame.planned_distance_km = 0;
    m_frame.cargo_damage = 0.0f;
    m_frame.cargo_loaded = false;
    m_frame.on_job = false;
    m_frame.route_distance = 0.0f;
}

GameChange ScenarioPlayer::begin_step(std::size_t index) {
    GameChange game = GameChange::None;
    apply(m_scenario.steps.at(index).changes, &game);
    return game;
}

void ScenarioPlayer::apply(const json& c, GameChange* game) {
    if (c.contains("speed_kmh")) m_speed_ms = c["speed_kmh"].get<double>() / 3.6;
    if (c.contains("gear")) m_frame.gear = clamp_to<std::int32_t>(c["gear"].get<double>());
    if (c.contains("rpm")) {
        m_frame.engine_rpm = c["rpm"].get<float>();
        m_auto_rpm = false;
    }
    if (c.contains("fuel")) m_frame.fuel = c["fuel"].get<float>();
    if (c.contains("fuel_capacity")) m_frame.fuel_capacity = c["fuel_capacity"].get<float>();
    if (c.contains("cargo_damage")) m_frame.cargo_damage = c["cargo_damage"].get<float>();
    if (c.contains("paused")) m_frame.paused = c["paused"];
    if (c.contains("heading_deg")) m_heading_deg = c["heading_deg"];
    if (c.contains("position")) {
        m_frame.x = c["position"][0];
        m_frame.y = c["position"][1];
        m_frame.z = c["position"][2];
    }
    if (c.contains("jump")) {
        m_frame.x += c["jump"][0].get<double>();
        m_frame.y += c["jump"][1].get<double>();
        m_frame.z += c["jump"][2].get<double>();
    }
    if (c.contains("game_time_jump")) m_game_minutes += c["game_time_jump"].get<double>();
    if (c.contains("wear")) {
        const json& w = c["wear"];
        auto set = [&w](const char* key, float& field) {
            if (w.contains(key)) field = w[key].get<float>();
        };
        set("engine", m_frame.wear_engine);
        set("transmission", m_frame.wear_transmission);
        set("cabin", m_frame.wear_cabin);
        set("chassis", m_frame.wear_chassis);
        set("wheels", m_frame.wear_wheels);
        set("trailer_chassis", m_frame.trailer[0].wear_chassis);
        set("trailer_wheels", m_frame.trailer[0].wear_wheels);
        set("trailer_body", m_frame.trailer[0].wear_body);
    }
    if (c.contains("truck")) {
        const json& t = c["truck"];
        if (t.contains("brand")) m_frame.truck_brand = t["brand"];
        if (t.contains("brand_id")) m_frame.truck_brand_id = t["brand_id"];
        if (t.contains("name")) m_frame.truck_name = t["name"];
        if (t.contains("id")) m_frame.truck_id = t["id"];
    }
    if (c.contains("job")) {
        const json& j = c["job"];
        wipe_job();
        if (!j.is_null()) {
            auto text = [&j](const char* key) { return j.value(key, std::string()); };
            m_frame.city_src = text("city_src");
            m_frame.city_src_id = text("city_src_id");
            m_frame.comp_src = text("comp_src");
            m_frame.comp_src_id = text("comp_src_id");
            m_frame.city_dst = text("city_dst");
            m_frame.city_dst_id = text("city_dst_id");
            m_frame.comp_dst = text("comp_dst");
            m_frame.comp_dst_id = text("comp_dst_id");
            m_frame.cargo = text("cargo");
            m_frame.cargo_id = text("cargo_id");
            m_frame.job_market = text("market");
            m_frame.job_income = clamp_to<std::uint64_t>(j.value("income", 0.0));
            m_frame.planned_distance_km = clamp_to<std::uint32_t>(j.value("planned_km", 0.0));
            m_frame.route_distance = static_cast<float>(j.value("route_distance_m", 0.0));
            m_frame.on_job = true;
            m_frame.cargo_loaded = true;
            m_frame.trailer[0].attached = true;
        }
    }
    if (c.contains("route_distance_m")) m_frame.route_distance = c["route_distance_m"].get<float>();
    if (c.contains("on_job")) m_frame.on_job = c["on_job"];
    if (c.contains("cargo_loaded")) m_frame.cargo_loaded = c["cargo_loaded"];
    if (c.contains("trailer_attached")) m_frame.trailer[0].attached = c["trailer_attached"];
    if (c.contains("penalty")) m_frame.cancelled_penalty = clamp_to<std::int64_t>(c["penalty"].get<double>());
    if (c.contains("ferry_pay")) m_frame.ferry_pay = clamp_to<std::int64_t>(c["ferry_pay"].get<double>());
    if (c.contains("train_pay")) m_frame.train_pay = clamp_to<std::int64_t>(c["train_pay"].get<double>());
    if (c.contains("event")) {
        const std::string e = c["event"];
        if (e == "delivered" || e == "finished") {
            const double income = static_cast<double>(m_frame.job_income);
            const double planned = m_frame.planned_distance_km;
            const json d = c.value("delivered", json::object());
            wipe_job();
            m_pending.push_back(SimEvent::Finished);
            if (e == "delivered") m_pending.push_back(SimEvent::Delivered);
            if (e == "delivered") {
                m_frame.delivered_revenue = clamp_to<std::int64_t>(d.value("revenue", income));
                m_frame.delivered_xp = clamp_to<std::int32_t>(d.value("xp", planned * 2));
                m_frame.delivered_distance_km = static_cast<float>(d.value("distance_km", planned));
                m_frame.delivered_time = clamp_to<std::uint32_t>(d.value("time_min", planned * 1.2));
            }
        } else if (e == "cancelled") {
            wipe_job();
            m_pending.push_back(SimEvent::Cancelled);
        } else if (e == "ferry") {
            m_pending.push_back(SimEvent::Ferry);
        } else if (e == "train") {
            m_pending.push_back(SimEvent::Train);
        }
    } else if (c.contains("delivered")) {
        const json& d = c["delivered"];
        if (d.contains("revenue")) m_frame.delivered_revenue = clamp_to<std::int64_t>(d["revenue"].get<double>());
        if (d.contains("xp")) m_frame.delivered_xp = clamp_to<std::int32_t>(d["xp"].get<double>());
        if (d.contains("distance_km")) m_frame.delivered_distance_km = d["distance_km"].get<float>();
        if (d.contains("time_min")) m_frame.delivered_time = clamp_to<std::uint32_t>(d["time_min"].get<double>());
    }
    if (c.contains("game") && game) *game = c["game"] == "stop" ? GameChange::Stop : GameChange::Start;
}

void ScenarioPlayer::tick(double dt) {
    SimFrame& f = m_frame;
    const double v = f.paused ? 0.0 : m_speed_ms;
    f.speed = static_cast<float>(v);
    if (m_auto_rpm) f.engine_rpm = static_cast<float>(v == 0.0 ? 650.0 : 900.0 + std::fabs(v) * 30.0);
    f.rotation_x = std::fmod(m_heading_deg / 360.0 + 1.0, 1.0);
    const double moved = v * dt;
    const double rad = m_heading_deg * PI / 180.0;
    f.x += moved * std::cos(rad);
    f.z -= moved * std::sin(rad);
    f.truck_odometer += static_cast<float>(std::fabs(moved) / 1000.0);
    if (f.route_distance > 0) f.route_distance = static_cast<float>(std::max(0.0, f.route_distance - std::fabs(moved)));
    f.fuel = static_cast<float>(std::max(0.0, f.fuel - std::fabs(moved) * 0.00035));
    if (!f.paused) m_game_minutes += dt * m_scenario.game_minutes_per_second;
    f.time_abs = clamp_to<std::uint32_t>(m_game_minutes);
}

}  // namespace calvora::tools

namespace calvora::tools {
std::vector<SimEvent> ScenarioPlayer::take_events() {
    std::vector<SimEvent> out;
    out.swap(m_pending);
    return out;
}
}  // namespace calvora::tools
