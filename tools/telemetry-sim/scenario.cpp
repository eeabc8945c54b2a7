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

// Turns a scenario's JSON into checked steps, then plays those steps as simulated truck state.
// parse_scenario() rejects the first problem it meets with an error that names its place, so the
// player can read values without checking types again. For each step begin_step() copies the
// changes into m_frame and marks what the writer must be told; then, frame by frame, tick() moves
// the truck and publish() sends the result. The marks wait through the loading time and are
// cleared once published. State carries over from step to step, so a replay has to begin with
// reset().
constexpr double PI = 3.14159265358979323846;

// A key listed here also needs its own branch in check_changes(), or its value passes unchecked.
const std::set<std::string>& step_keys() {
    static const std::set<std::string> keys = {
        "duration", "speed_kmh", "gear", "rpm", "fuel", "fuel_capacity", "cargo_damage", "wear",
        "paused", "heading_deg", "position", "jump", "game_time_jump", "route_distance_m", "on_job",
        "cargo_loaded", "trailer_attached", "job", "event", "delivered", "penalty", "ferry_pay",
        "train_pay", "truck", "game", "note", "until_file", "job_config", "trailer_config", "hold"};
    return keys;
}

// Each of these is read as a text unless check_changes() names it among the numbers, so a new
// numeric key has to be added there too.
const std::set<std::string>& job_keys() {
    static const std::set<std::string> keys = {
        "city_src", "city_src_id", "comp_src", "comp_src_id", "city_dst", "city_dst_id", "comp_dst",
        "comp_dst_id", "cargo", "cargo_id", "income", "planned_km", "market", "route_distance_m"};
    return keys;
}

void fail(const std::string& where, const std::string& what) { throw ScenarioError(where + ": " + what); }

void need_number(const json& v, const std::string& where) {
    if (!v.is_number()) fail(where, "must be a number");
    // clamp_to() depends on this: NaN would slip past both of its comparisons into the cast.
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

// A step without an event yields an empty text, which matches none of the names.
bool has_event(const json& step, std::initializer_list<const char*> events) {
    for (const char* e : events)
        if (step.value("event", "") == e) return true;
    return false;
}

// Which keys of a step make the writer pass the named point; a hold at a point the step never
// reaches would only time out.
bool step_reaches(const json& step, const std::string& at) {
    // These rules mirror the marks set in apply(), the calls made in publish() and the game
    // changes; whoever alters one must alter the other.
    const bool starts = step.value("game", "") == "start";
    // play() runs at least one frame for each step, so these points need no key.
    if (at.rfind("frame.", 0) == 0 && at != "frame.paused") return true;
    if (at == "frame.paused") return starts || step.contains("paused");
    if (at == "start.header") return starts;
    // fuel_capacity counts because apply() marks the truck configuration for sending when that key
    // appears.
    if (at == "config.truck") return starts || step.contains("truck") || step.contains("fuel_capacity");
    // A job of null is left out here: it leads to the empty configuration instead.
    if (at == "config.job")
        return starts || (step.contains("job") && !step["job"].is_null()) || step.contains("on_job") ||
               step.contains("cargo_loaded");
    if (at == "config.job_empty")
        return (step.contains("job") && step["job"].is_null()) || step.contains("job_config") ||
               has_event(step, {"vanished"});
    if (at == "config.trailer") return starts || step.contains("trailer_config");
    if (at == "event.flip" || at == "event.figures") return has_event(step, {"delivered", "cancelled", "ferry", "train"});
    if (at == "event.wipe") return has_event(step, {"delivered", "cancelled"});
    // Figures without an event are written on their own; with one they go through the event
    // points.
    if (at == "figures") return step.contains("delivered") && !step.contains("event");
    if (at == "shutdown.header" || at == "shutdown.unlink") return step.value("game", "") == "stop";
    if (at == "crash") return step.value("game", "") == "crash";
    return false;
}

void check_hold(const json& step, const json& hold, const std::string& at) {
    check_object_keys(hold, {"at", "until_file"}, at);
    if (!hold.contains("at") || !hold["at"].is_string()) fail(at + ".at", "must name a writer step");
    const std::string point = hold["at"];
    if (std::find(std::begin(STEP_NAMES), std::end(STEP_NAMES), point) == std::end(STEP_NAMES))
        fail(at + ".at", "unknown writer step \"" + point + "\"");
    if (!step_reaches(step, point)) fail(at + ".at", "this step never reaches \"" + point + "\"");
    if (!hold.contains("until_file") || !hold["until_file"].is_string() || hold["until_file"].get<std::string>().empty())
        fail(at + ".until_file", "must name a file");
}

void check_changes(const json& step, const std::string& where) {
    check_object_keys(step, step_keys(), where);
    // nlohmann's default objects iterate in sorted key order, so event and game are checked before
    // hold, whose check reads both as texts.
    for (const auto& [k, v] : step.items()) {
        const std::string at = where + "." + k;
        if (k == "duration" || k == "speed_kmh" || k == "rpm" || k == "fuel" || k == "fuel_capacity" ||
            k == "heading_deg" || k == "game_time_jump" || k == "route_distance_m" || k == "penalty" ||
            k == "ferry_pay" || k == "train_pay") {
            need_number(v, at);
        } else if (k == "gear") {
            // 3.0 is refused too: the JSON value must be written as an integer.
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
            // Null is legal and means the empty job configuration; there are no fields to check.
            if (v.is_null()) continue;
            check_object_keys(v, job_keys(), at);
            for (const auto& [jk, jv] : v.items()) {
                if (jk == "income" || jk == "planned_km" || jk == "route_distance_m") {
                    need_number(jv, at + "." + jk);
                    // Income and planned distance are clamped to unsigned types later, where a
                    // negative value would turn into 0 unnoticed.
                    if (jv.get<double>() < 0) fail(at + "." + jk, "must not be negative");
                } else {
                    need_string(jv, at + "." + jk);
                }
            }
        } else if (k == "event") {
            static const std::set<std::string> events = {"delivered", "cancelled", "vanished", "ferry", "train"};
            if (!v.is_string() || !events.count(v.get<std::string>()))
                fail(at, "must be one of delivered, cancelled, vanished, ferry, train");
        } else if (k == "delivered") {
            check_object_keys(v, {"revenue", "xp", "distance_km", "time_min", "cargo_damage"}, at);
            for (const auto& [dk, dv] : v.items()) need_number(dv, at + "." + dk);
        } else if (k == "game") {
            if (!v.is_string() || (v != "stop" && v != "start" && v != "crash"))
                fail(at, "must be \"stop\", \"start\" or \"crash\"");
        } else if (k == "job_config") {
            // A value of another type also compares unequal, so this one test covers type and
            // content.
            if (v != "empty") fail(at, "must be \"empty\" (the game's empty job configuration)");
        } else if (k == "trailer_config") {
            if (v != true) fail(at, "must be true (the game's trailer configuration)");
        } else if (k == "hold") {
            check_hold(step, v, at);
        }
    }
    // The figures of an event only travel with that event.
    const auto with_event = [&](const char* key, const char* event) {
        // A penalty next to the event "delivered" fails, and so does a penalty with no event at
        // all.
        if (step.contains(key) && step.value("event", "") != event)
            fail(where + "." + key, std::string("only goes with \"event\": \"") + event + "\"");
    };
    with_event("penalty", "cancelled");
    with_event("ferry_pay", "ferry");
    with_event("train_pay", "train");
}

// Casting an out-of-range double to an integer is undefined, so v is limited first. For a 32-bit
// unsigned target -5 gives 0 and 5e9 gives 4294967295; fractions are cut off, so 2.9 gives 2.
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

// Builds the place named in an error as it goes, such as drive.json.steps[2].duration, from origin
// and the key.
Scenario parse_scenario(const json& doc, const std::string& origin) {
    if (!doc.is_object()) fail(origin, "the scenario must be a JSON object");
    check_object_keys(doc, {"name", "description", "revision", "rate_hz", "game_minutes_per_second", "loading_s",
                            "exit_s", "start", "steps"},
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
        // The type test comes first, so 12.5 is refused instead of being cut to 12.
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
    // Both keys share one check; the pair holds the field to fill, and a missing key leaves its
    // default.
    for (auto [key, field] : {std::pair{"loading_s", &s.loading_s}, std::pair{"exit_s", &s.exit_s}}) {
        if (!doc.contains(key)) continue;
        need_number(doc[key], origin + "." + key);
        *field = doc[key];
        if (*field < 0 || *field > 600) fail(origin + "." + key, "must be from 0 to 600 seconds");
    }
    if (doc.contains("start")) {
        // The start section describes a state, while these keys make something happen or steer a
        // single step. contains() is false for a non-object, which check_changes() then reports.
        for (const char* key : {"event", "game", "hold", "until_file", "job_config", "trailer_config"})
            if (doc["start"].contains(key)) fail(origin + ".start." + key, "only goes in a step");
        check_changes(doc["start"], origin + ".start");
        s.start = doc["start"];
    } else {
        // An empty object rather than null, because apply() calls value() on it, which throws for
        // null.
        s.start = json::object();
    }
    if (!doc.contains("steps") || !doc["steps"].is_array() || doc["steps"].empty())
        fail(origin + ".steps", "must be a non-empty list of steps");
    for (std::size_t i = 0; i < doc["steps"].size(); ++i) {
        const json& st = doc["steps"][i];
        const std::string where = origin + ".steps[" + std::to_string(i) + "]";
        check_changes(st, where);
        // Comes after check_changes(), which has made sure that st is an object.
        if (!st.contains("duration")) fail(where, "needs a \"duration\" in seconds");
        ScenarioStep step;
        step.duration = st["duration"];
        if (step.duration < 0 || step.duration > 86400) fail(where + ".duration", "must be from 0 to 86400 seconds");
        // duration, until_file and hold steer play() through fields of their own and are taken out
        // of the copy that apply() reads.
        step.changes = st;
        step.changes.erase("duration");
        if (st.contains("until_file")) {
            step.until_file = st["until_file"].get<std::string>();
            step.changes.erase("until_file");
        }
        if (st.contains("hold")) {
            step.hold = ScenarioHold{st["hold"]["at"], st["hold"]["until_file"]};
            step.changes.erase("hold");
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
        // Turned into a ScenarioError so that main() treats broken JSON like any other bad
        // scenario.
        throw ScenarioError(path + ": not valid JSON (" + std::string(e.what()) + ")");
    }
    return parse_scenario(doc, path);
}

ScenarioPlayer::ScenarioPlayer(const Scenario& scenario) : m_scenario(scenario) { reset(); }

void ScenarioPlayer::reset() {
    // Starts from fixed values so that each replay begins the same; the scenario's start section
    // then overrides what it names.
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
    // Keeps the game time with its fractions, while time_abs gets whole minutes. One frame may add
    // less than a minute, which a whole-number clock would lose.
    m_game_minutes = m_frame.time_abs;
    m_speed_ms = 0.0;
    m_heading_deg = 0.0;
    m_auto_rpm = true;
    clear_pending();
    m_old_figures.reset();
    // Must follow clear_pending(), which would wipe the marks set here, and precede
    // game_started(), which looks at the job and trailer this sets.
    apply(m_scenario.start, nullptr);
    game_started();
}

void ScenarioPlayer::clear_pending() {
    // m_old_figures is not among them: publish() empties it itself after writing.
    m_send_truck = m_send_trailer = false;
    m_job_config = JobConfig::None;
    m_event = Gameplay::None;
}

void ScenarioPlayer::game_started() {
    // A new block: the game loads, then tells the plugin its truck, job and trailer again.
    m_running = true;
    m_loading_left = m_scenario.loading_s;
    // Takes paused as the last state written, so a scenario that drives gets set_paused(false) on
    // its first full frame and one that starts paused gets no call.
    m_paused_written = true;
    m_send_truck = true;
    // Without a job the mark stays as apply() left it.
    if (m_frame.on_job) m_job_config = JobConfig::Job;
    m_send_trailer = m_frame.trailer[0].attached;
}

GameChange ScenarioPlayer::begin_step(std::size_t index) {
    GameChange game = GameChange::None;
    apply(m_scenario.steps.at(index).changes, &game);
    return game;
}

// Changes the state and sets marks; publish() does the writing. Keys take effect in the order of
// this code, not of the file: with position [100, 0, 0] and jump [50, 0, 0] the truck ends at x =
// 150.
void ScenarioPlayer::apply(const json& c, GameChange* game) {
    // From km/h to m/s: 90 becomes 25. A negative speed drives backwards.
    if (c.contains("speed_kmh")) m_speed_ms = c["speed_kmh"].get<double>() / 3.6;
    if (c.contains("gear")) m_frame.gear = clamp_to<std::int32_t>(c["gear"].get<double>());
    if (c.contains("rpm")) {
        m_frame.engine_rpm = c["rpm"].get<float>();
        // From here the given rpm stays, whatever the speed, until reset().
        m_auto_rpm = false;
    }
    if (c.contains("fuel")) m_frame.fuel = c["fuel"].get<float>();
    if (c.contains("fuel_capacity")) {
        m_frame.fuel_capacity = c["fuel_capacity"].get<float>();
        m_send_truck = true;
    }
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
    // In game minutes; time_abs follows on the next tick that is neither loading nor paused.
    if (c.contains("game_time_jump")) m_game_minutes += c["game_time_jump"].get<double>();
    if (c.contains("wear")) {
        const json& w = c["wear"];
        // Parts the step does not name keep their wear.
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
        m_send_truck = true;
    }
    if (c.contains("job") && !c["job"].is_null()) {
        const json& j = c["job"];
        // A new job replaces the old one completely: a text the step leaves out becomes empty,
        // unlike the truck's fields above.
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
        // New cargo starts undamaged unless this same step, handled above, says otherwise.
        if (!c.contains("cargo_damage")) m_frame.cargo_damage = 0.0f;
        m_frame.on_job = true;
        m_frame.cargo_loaded = true;
        m_frame.trailer[0].attached = true;
        m_job_config = JobConfig::Job;
    }
    // Read after the job, so the step's own value wins over the one inside the job.
    if (c.contains("route_distance_m")) m_frame.route_distance = c["route_distance_m"].get<float>();
    for (auto [key, field] : {std::pair{"on_job", &m_frame.on_job}, std::pair{"cargo_loaded", &m_frame.cargo_loaded}}) {
        if (!c.contains(key)) continue;
        *field = c[key];
        if (m_job_config == JobConfig::None) m_job_config = JobConfig::Job;
    }
    if (c.contains("trailer_attached")) m_frame.trailer[0].attached = c["trailer_attached"];
    if (c.contains("trailer_config")) m_send_trailer = true;
    const bool emptied = (c.contains("job") && c["job"].is_null()) || c.contains("job_config") ||
                         c.value("event", "") == "vanished";
    // Tested after job and on_job, so an emptied job wins over both in the same step.
    if (emptied) {
        // The game's empty job configuration: the plugin keeps every job value but onJob.
        m_frame.on_job = false;
        m_job_config = JobConfig::Empty;
    }
    if (c.contains("event")) {
        apply_event(c);
    } else if (c.contains("delivered")) {
        const json& d = c["delivered"];
        // No event happens here, so missing figures are 0 instead of being worked out from the
        // job.
        DeliveryFigures f;
        f.revenue = clamp_to<std::int64_t>(d.value("revenue", 0.0));
        f.xp = clamp_to<std::int32_t>(d.value("xp", 0.0));
        f.cargo_damage = static_cast<float>(d.value("cargo_damage", 0.0));
        f.distance_km = static_cast<float>(d.value("distance_km", 0.0));
        f.time_min = clamp_to<std::uint32_t>(d.value("time_min", 0.0));
        m_old_figures = f;
    }
    if (c.contains("game") && game) {
        const std::string g = c["game"];
        // A start while running and a stop or crash while stopped report no change, so play()
        // leaves Game alone.
        if (g == "start" && !m_running) {
            game_started();
            *game = GameChange::Start;
        } else if (g != "start" && m_running) {
            m_running = false;
            // No frame will carry what this step has marked, so the marks go.
            clear_pending();
            *game = g == "stop" ? GameChange::Stop : GameChange::Crash;
        }
    }
}

void ScenarioPlayer::apply_event(const json& c) {
    const std::string e = c["event"];
    if (e == "delivered") {
        // Taken before the wipe below sets it to 0. With 500 planned km and no figures given, the
        // delivery reports 1000 xp, 500 km and 600 minutes.
        const double planned = m_frame.planned_distance_km;
        const json d = c.value("delivered", json::object());
        m_figures.revenue = clamp_to<std::int64_t>(d.value("revenue", static_cast<double>(m_frame.job_income)));
        m_figures.xp = clamp_to<std::int32_t>(d.value("xp", planned * 2));
        m_figures.cargo_damage = static_cast<float>(d.value("cargo_damage", static_cast<double>(m_frame.cargo_damage)));
        m_figures.distance_km = static_cast<float>(d.value("distance_km", planned));
        m_figures.time_min = clamp_to<std::uint32_t>(d.value("time_min", planned * 1.2));
        m_event = Gameplay::Delivered;
    } else if (e == "cancelled") {
        m_amount = clamp_to<std::int64_t>(c.value("penalty", 0.0));
        m_event = Gameplay::Cancelled;
    } else if (e == "ferry" || e == "train") {
        // Builds the key from the event, as in ferry_pay; without it the amount is 0.
        m_amount = clamp_to<std::int64_t>(c.value(e + "_pay", 0.0));
        m_event = e == "ferry" ? Gameplay::Ferry : Gameplay::Train;
    }
    if (m_event == Gameplay::Delivered || m_event == Gameplay::Cancelled) {
        // What the plugin wipes; onJob, route, trailers and truck stay until the game says more.
        for (std::string* s : {&m_frame.city_src, &m_frame.city_src_id, &m_frame.comp_src, &m_frame.comp_src_id,
                               &m_frame.city_dst, &m_frame.city_dst_id, &m_frame.comp_dst, &m_frame.comp_dst_id,
                               &m_frame.cargo, &m_frame.cargo_id, &m_frame.job_market})
            s->clear();
        m_frame.job_income = 0;
        m_frame.planned_distance_km = 0;
        m_frame.cargo_damage = 0.0f;
        m_frame.cargo_loaded = false;
    }
}

void ScenarioPlayer::tick(double dt) {
    // Loading uses up step time, paused or not: 1 s at 20 frames per second lasts about 20 ticks.
    // A tick of 0 s does not shorten it.
    if (m_running && m_loading_left > 0) {
        m_loading_left -= dt;
        return;
    }
    SimFrame& f = m_frame;
    if (!m_running || f.paused) return;  // no channel calls: every live value stays as it was
    const double v = m_speed_ms;
    f.speed = static_cast<float>(v);
    // Standing still idles at 650; 25 m/s gives 900 + 750 = 1650. fabs makes reversing rev the
    // same.
    if (m_auto_rpm) f.engine_rpm = static_cast<float>(v == 0.0 ? 650.0 : 900.0 + std::fabs(v) * 30.0);
    // Heading as a fraction of a turn: 90 degrees give 0.25. Adding 1 before fmod lifts small
    // negative headings, so -90 gives 0.75, and 360 wraps to 0.
    f.rotation_x = std::fmod(m_heading_deg / 360.0 + 1.0, 1.0);
    const double moved = v * dt;
    const double rad = m_heading_deg * PI / 180.0;
    // Heading 0 drives towards +x and 90 towards -z, so z is subtracted.
    f.x += moved * std::cos(rad);
    f.z -= moved * std::sin(rad);
    f.truck_odometer += static_cast<float>(std::fabs(moved) / 1000.0);
    // Reversing also shortens the route, which stops at 0.
    if (f.route_distance > 0) f.route_distance = static_cast<float>(std::max(0.0, f.route_distance - std::fabs(moved)));
    // 0.35 per kilometre in either direction: 100 km use 35, and the tank stops at 0.
    f.fuel = static_cast<float>(std::max(0.0, f.fuel - std::fabs(moved) * 0.00035));
    m_game_minutes += dt * m_scenario.game_minutes_per_second;
    f.time_abs = clamp_to<std::uint32_t>(m_game_minutes);
}

void ScenarioPlayer::publish(TelemetryShmWriter& w, double dt) {
    if (!m_running) return;
    // A frame of 0.05 s is 50000 microseconds; rounding keeps a product just below a whole number
    // from losing one.
    const auto elapsed_us = static_cast<std::uint64_t>(std::llround(std::max(0.0, dt) * 1e6));
    // While loading, the marks are left untouched and go out with the first full frame.
    if (m_loading_left > 0) {
        w.frame_start(elapsed_us);
        w.frame_end();
        return;
    }
    const SimFrame& f = m_frame;
    if (m_send_truck) w.configure_truck(f);
    if (m_job_config == JobConfig::Job) w.configure_job(f);
    if (m_job_config == JobConfig::Empty) w.configure_empty_job();
    if (m_send_trailer) w.configure_trailer(0);
    if (m_old_figures) w.write_delivered_figures(*m_old_figures);
    m_old_figures.reset();
    if (f.paused != m_paused_written) {
        w.set_paused(f.paused);
        m_paused_written = f.paused;
    }
    w.frame_start(elapsed_us);
    switch (m_event) {
        case Gameplay::Delivered: w.job_delivered(m_figures); break;
        case Gameplay::Cancelled: w.job_cancelled(m_amount); break;
        case Gameplay::Ferry: w.transport(SimEvent::Ferry, m_amount); break;
        case Gameplay::Train: w.transport(SimEvent::Train, m_amount); break;
        case Gameplay::None: break;
    }
    // While paused the channels are held back, but the configurations and events above still go
    // out.
    if (!f.paused) w.write_channels(f);
    w.frame_end();
    // Reached only by a full frame, so each mark is sent once.
    clear_pending();
}

}  // namespace calvora::tools
