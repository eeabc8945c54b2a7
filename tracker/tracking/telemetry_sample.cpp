// Snapshot → sample values, with the defaults the tracker uses when a field is missing.
#include "tracking/telemetry_sample.h"

#include "calvora/shared/utf8.h"

#include <cmath>

namespace calvora::tracker::tracking {

namespace {

// Works on single bytes and matches nothing from 0x80 up, so trim can never cut into a multi-byte
// character; the price is that Unicode spaces such as U+00A0 are kept.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

// Decodes one code point at `i` of valid UTF-8 (the reader guarantees it); advances `i`.
char32_t next_cp(const std::string& s, std::size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the number of continuation bytes, each adding six bits. For Ș (C8 98), n
    // is 1, cp starts as 0x08, and 0x08 << 6 | 0x18 gives 0x218.
    int n = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    if (c >= 0x80 && c < 0xC0) n = 0;  // stray byte: pass it through
    char32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
    ++i;
    // The size test ends a sequence cut off at the end of the string instead of reading past it.
    for (int k = 0; k < n && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return cp;
}

// Simple one-to-one lowering for Latin and basic Cyrillic; a code point outside these ranges comes
// back unchanged.
char32_t lower_cp(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case.
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
    if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;
    // The parity flips here because 0x138 has no capital: from 0x139 to 0x148 the capitals are
    // odd, and from 0x14A they are even again.
    if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
    if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
    if (c == 0x178) return 0xFF;
    if ((c == 0x179 || c == 0x17B || c == 0x17D)) return c + 1;
    if (c >= 0x218 && c <= 0x21B && c % 2 == 0) return c + 1;  // Ș Ț
    if (c >= 0x410 && c <= 0x42F) return c + 32;                // Cyrillic А-Я
    if (c >= 0x400 && c <= 0x40F) return c + 80;                // Ѐ-Џ
    return c;
}

char32_t upper_ascii(char32_t c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

// Everything from 0xC0 up counts as a letter, so an accented character does not split a word in
// display_id. Digits and punctuation do.
bool is_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0xC0; }

// NaN or infinity throws rather than taking a default. In the listener a bad position only resets
// that pass's position values, while a bad value in a later group abandons the rest of the pass.
double finite(double v, const char* what) {
    if (!std::isfinite(v)) throw BadSample(std::string("not a finite number: ") + what);
    return v;
}

// The fallback stands in for a missing field only; a zero that was sent stays zero.
template <typename T>
double num(const std::optional<T>& v, double fallback, const char* what) {
    return v ? finite(static_cast<double>(*v), what) : fallback;
}

}  // namespace

std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// ASCII bytes take the short path; the rest are decoded whole, and next_cp moves the index itself,
// which is why the loop header has no increment.
std::string to_lower(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
            ++i;
            continue;
        }
        calvora::shared::append_utf8(out, lower_cp(next_cp(s, i)));
    }
    return out;
}

// Makes a readable name from an id: underscores become spaces, and each run of letters gets a
// capital first and small letters after. "volvo.fh16_2012" becomes "Volvo.Fh16 2012".
std::string display_id(const std::string& id) {
    std::string out;
    out.reserve(id.size());
    bool in_word = false;
    for (std::size_t i = 0; i < id.size();) {
        char32_t cp = next_cp(id, i);
        if (cp == '_') cp = ' ';
        if (is_letter(cp)) {
            // Only an ASCII first letter is raised; an accented small letter at the start of a
            // word stays small.
            cp = in_word ? lower_cp(cp) : upper_ascii(cp);
            in_word = true;
        } else {
            in_word = false;
        }
        calvora::shared::append_utf8(out, cp);
    }
    return out;
}

std::string format_game_name(const std::optional<std::string>& raw_name, const std::optional<std::string>& raw_id,
                             const std::string& fallback) {
    // Trimming comes before the empty tests, so a name or id of blanks counts as missing.
    const std::string name = trim(raw_name.value_or(""));
    const std::string id = trim(raw_id.value_or(""));
    if (!name.empty()) {
        // A name that arrived damaged reads better as its id.
        if (name.find("\xEF\xBF\xBD") != std::string::npos && !id.empty()) return display_id(id);
        return name;
    }
    if (!id.empty()) return display_id(id);
    return fallback;
}

std::string gear_text(std::int64_t gear) {
    if (gear > 0) return "D" + std::to_string(gear);
    // The subtraction is unsigned because negating the smallest int64 would overflow. Gear -1
    // gives "R1".
    if (gear < 0) return "R" + std::to_string(0 - static_cast<std::uint64_t>(gear));
    return "N";
}

// Height is ignored. Missing coordinates read as 0 and so fail this test, which makes the listener
// fall back on the last known position.
bool PositionValues::valid() const { return std::fabs(cx) > 1.0 || std::fabs(cz) > 1.0; }

PositionValues position_values(const TelemetrySnapshot& s) {
    PositionValues p;
    p.cx = num(s.coordinateX, 0.0, "coordinateX");
    p.cy = num(s.coordinateY, 0.0, "coordinateY");
    p.cz = num(s.coordinateZ, 0.0, "coordinateZ");
    const double turn = num(s.rotationX, 0.0, "rotationX");
    // The rotation is in whole turns: -0.25 gives -90, then 270 degrees; 1.25 gives 90.
    double h = std::fmod(turn * 360.0, 360.0);
    if (h < 0) h += 360.0;
    // A tiny negative angle plus 360 can round to exactly 360, so this keeps the heading below
    // 360.
    if (h >= 360.0) h = 0.0;
    p.heading = h;
    return p;
}

DriveValues drive_values(const TelemetrySnapshot& s) {
    DriveValues d;
    // Metres per second to km/h, without sign: -25 gives 90, so reversing counts towards the speed
    // rule and the maximum too.
    d.speed_kmh = std::fabs(num(s.speed, 0.0, "speed") * 3.6);
    // Damage and wear arrive as fractions and leave as percentages: 0.05 becomes 5.
    d.damage = num(s.cargoDamage, 0.0, "cargoDamage") * 100.0;
    d.is_cargo_loaded = s.isCargoLoaded.value_or(false);
    d.on_job = s.onJob.value_or(false);
    d.gear_str = gear_text(s.gear.value_or(0));
    d.fuel = num(s.fuel, 850.0, "fuel");
    d.fuel_cap = num(s.fuelCapacity, 1000.0, "fuelCapacity");
    // A reported capacity of zero is treated like a missing one, so the result is never zero.
    if (d.fuel_cap == 0.0) d.fuel_cap = 1000.0;
    d.rpm = num(s.engineRpm, 0.0, "engineRpm");
    d.wear_engine = num(s.wearEngine, 0.0, "wearEngine") * 100.0;
    d.wear_transmission = num(s.wearTransmission, 0.0, "wearTransmission") * 100.0;
    d.wear_cabin = num(s.wearCabin, 0.0, "wearCabin") * 100.0;
    d.wear_chassis = num(s.wearChassis, 0.0, "wearChassis") * 100.0;
    d.wear_wheels = num(s.wearWheels, 0.0, "wearWheels") * 100.0;
    d.wear_trailer = num(s.wearTrailer, 0.0, "wearTrailer") * 100.0;
    return d;
}

// A missing odometer reads as 0, which the listener does not store, so the last good reading
// survives.
double odometer_value(const TelemetrySnapshot& s) { return num(s.truckOdometer, 0.0, "truckOdometer"); }

RouteNames route_names(const TelemetrySnapshot& s) {
    RouteNames n;
    n.city_src = format_game_name(s.citySrc, s.citySrcId, "");
    n.comp_src = format_game_name(s.compSrc, s.compSrcId, "");
    n.city_dst = format_game_name(s.cityDst, s.cityDstId, "");
    n.comp_dst = format_game_name(s.compDst, s.compDstId, "");
    n.cargo = format_game_name(s.cargo, s.cargoId, "Marfă Generală");
    // Make and model fall back separately: a missing brand with the model "R 450" gives "Scania R
    // 450".
    const std::string make = format_game_name(s.truckBrand, s.truckBrandId, "Scania");
    const std::string model = format_game_name(s.truckName, s.truckId, "Camion");
    n.truck_full = trim(make + " " + model);
    return n;
}

RouteDistances route_distances(const TelemetrySnapshot& s) {
    RouteDistances r;
    r.income = num(s.jobIncome, 0.0, "jobIncome");
    r.planned_km = num(s.plannedDistanceKm, 0.0, "plannedDistanceKm");
    const double metres = num(s.routeDistance, 0.0, "routeDistance");
    // Metres to kilometres; a zero or negative distance becomes 0.
    r.route_dist_km = metres > 0 ? round1(metres / 1000.0) : 0.0;
    return r;
}

JobSignals job_signals(const TelemetrySnapshot& s) {
    JobSignals j;
    j.job_market_raw = to_lower(trim(s.jobMarket.value_or("")));
    // Only the first trailer entry is looked at, and the empty test must come first because
    // front() needs an element.
    j.trailer_attached = !s.trailer.empty() && s.trailer.front().attached;
    j.job_cancelled = s.jobCancelled.value_or(false);
    j.job_finished = s.jobFinished.value_or(false);
    j.job_delivered = s.jobDelivered.value_or(false);
    j.earned_revenue = num(s.jobDeliveredRevenue, 0.0, "jobDeliveredRevenue");
    j.earned_xp = num(s.jobDeliveredEarnedXp, 0.0, "jobDeliveredEarnedXp");
    j.delivered_time = num(s.jobDeliveredDeliveryTime, 0.0, "jobDeliveredDeliveryTime");
    j.cancelled_penalty = num(s.jobCancelledPenalty, 0.0, "jobCancelledPenalty");
    j.delivered_km = num(s.jobDeliveredDistanceKm, 0.0, "jobDeliveredDistanceKm");
    j.delivered_damage = num(s.jobDeliveredCargoDamage, 0.0, "jobDeliveredCargoDamage") * 100.0;
    // The toggles are passed on as they came, with no fallback applied here.
    j.delivered_toggle = s.jobDeliveredToggle;
    j.cancelled_toggle = s.jobCancelledToggle;
    j.cur_game_time = num(s.time_abs, 0.0, "time_abs");
    j.ferry = s.ferry.value_or(false);
    j.train = s.train.value_or(false);
    j.ferry_pay = num(s.ferryPayAmount, 0.0, "ferryPayAmount");
    j.train_pay = num(s.trainPayAmount, 0.0, "trainPayAmount");
    return j;
}

// All or nothing: a BadSample from any group leaves no sample. The listener calls the same helpers
// one by one instead, so a position is already stored when a later group throws.
TelemetrySample sample_from_snapshot(const TelemetrySnapshot& s) {
    TelemetrySample t;
    t.is_paused = s.paused.value_or(false);
    t.position = position_values(s);
    t.drive = drive_values(s);
    t.odometer = odometer_value(s);
    t.names = route_names(s);
    t.distances = route_distances(s);
    t.job = job_signals(s);
    return t;
}

}  // namespace calvora::tracker::tracking
