/*
 * Turns a driver's question and a JSON snapshot of truck and job values into one Romanian reply.
 * answer_question gets an intent from detect_intent and picks the matching builder, which reads
 * the snapshot through num, text and flag. Those readers replace a missing or wrongly typed field
 * with a default, so builders check for that default, or for the field itself, before claiming to
 * know something. Nothing is kept between calls: the reply depends on the question, the snapshot
 * and the time passed in.
 */
#include "assistant_answers.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "assistant_intents.h"
#include "romanian_numbers.h"

namespace calvora::assistant {

namespace {

using nlohmann::json;

// Reads a finite number or gives the fallback. The contains test must come before t[key], because
// indexing a const json object with an absent key is undefined behaviour.
double num(const json& t, const char* key, double fallback = 0.0) {
    if (!t.is_object() || !t.contains(key)) return fallback;
    const json& v = t[key];
    if (v.is_number()) {
        const double d = v.get<double>();
        return std::isfinite(d) ? d : fallback;
    }
    return fallback;
}

// Tells a real 0 from an absent value, which num alone cannot do since both come back as 0.
bool has_number(const json& t, const char* key) { return t.is_object() && t.contains(key) && t[key].is_number(); }

// An absent field, a non-string and an empty string all come back empty, so callers have a single
// test for "not known".
std::string text(const json& t, const char* key) {
    if (!t.is_object() || !t.contains(key) || !t[key].is_string()) return {};
    return t[key].get<std::string>();
}

// Only a JSON true counts; the number 1 or the string "true" reads as false.
bool flag(const json& t, const char* key) {
    return t.is_object() && t.contains(key) && t[key].is_boolean() && t[key].get<bool>();
}

// Rounds to the nearest integer. Magnitudes above 1e15 become 0 first, which keeps llround within
// the range of long long.
long long whole(double v) { return static_cast<long long>(std::llround(std::fabs(v) > 1e15 ? 0.0 : v)); }

// Rounds down so the distance is not overstated: 12.9 km is spoken as 12, and a negative distance
// as 0.
std::string km_phrase(double km) { return count_phrase(whole(std::floor(std::max(0.0, km))), "km", "km"); }

const char* NO_JOB = "Nu ai nicio cursă activă acum.";

// Accepts a gear with or without its letter: "D7" and "7" both give "în treapta 7". Whatever
// starts with R is reverse, and an empty gear is spoken as neutral.
std::string gear_words(const std::string& gear) {
    if (gear.empty() || gear == "N") return "la neutru";
    if (gear[0] == 'R') return "în marșarier";
    if (gear[0] == 'D') return "în treapta " + gear.substr(1);
    return "în treapta " + gear;
}

std::string speed_answer(const json& t) {
    const double v = num(t, "speed");
    std::string a = "Mergi cu " + format_number(v) + " km/h, " + gear_words(text(t, "gear")) + ".";
    // The higher limit is tested first, so only one warning is added. Exactly 95 still gets the
    // milder one, and 90.5 gets none.
    if (v > 95) a += " Atenție: peste 95 km/h cursa este descalificată!";
    else if (v >= 91) a += " Ești peste 90 km/h, încetinește.";
    return a;
}

std::string fuel_answer(const json& t) {
    const double fuel = std::max(0.0, num(t, "fuel"));
    double cap = num(t, "fuel_capacity");
    // A missing or non-positive capacity is taken as 1000 litres, which also keeps the division
    // below from dividing by zero. With 140 litres that gives 14 %, under the 15 % limit, so the
    // advice to refuel is added.
    if (cap <= 0) cap = 1000.0;
    const double pct = fuel / cap * 100.0;
    std::string a = "Ai " + count_phrase(whole(fuel), "litru", "litri") + " de combustibil din " +
                    format_number(cap) + " (" + format_number(pct) + " %).";
    if (pct < 15) a += " Ar fi bine să alimentezi curând.";
    return a;
}

// Range from the consumption the page observed; nothing when it has not observed any yet.
std::optional<double> range_km(const json& t) {
    const double per100 = num(t, "fuel_l_per_100km");
    // Consumption of 0.5 or less, including an absent field read as 0, counts as not observed.
    // Otherwise 300 litres at 30 per 100 km gives 1000 km.
    if (per100 <= 0.5) return std::nullopt;
    return std::max(0.0, num(t, "fuel")) / per100 * 100.0;
}

std::string range_answer(const json& t) {
    const auto range = range_km(t);
    if (!range) return "Nu pot estima încă autonomia: am nevoie de câțiva kilometri de drum ca să văd consumul.";
    std::string a = "Cu ce ai în rezervor mai poți merge aproximativ " + km_phrase(*range) + ".";
    // The comparison with the destination needs an active job and a positive distance. It uses the
    // unrounded range, and a range equal to the distance counts as enough.
    if (flag(t, "has_job") && num(t, "remaining_km") > 0) {
        a += *range >= num(t, "remaining_km") ? " Ajungi la destinație fără să alimentezi."
                                              : " Nu-ți ajunge până la destinație: alimentează pe drum.";
    }
    return a;
}

// Minutes left at the average speed the page observed, else at the speed of the moment.
std::optional<double> minutes_left(const json& t) {
    const double km = num(t, "remaining_km");
    double speed = num(t, "avg_speed_kmh");
    // An average of 5 km/h or less gives way to the current speed; if that is no better there is
    // no estimate, which also avoids dividing by zero. 150 km at 60 km/h gives 150 minutes.
    if (speed <= 5) speed = num(t, "speed");
    if (km <= 0 || speed <= 5) return std::nullopt;
    return km / speed * 60.0;
}

// From 60 minutes up the time is given in hours with one decimal, so 150 becomes 2.5 hours. Below
// that it is whole minutes and at least 1, so 0.3 is spoken as one minute.
std::string duration_words(double minutes) {
    if (minutes >= 60) return format_number(minutes / 60.0, 1) + " ore";
    return count_phrase(std::max(1LL, whole(minutes)), "minut", "minute");
}

std::string remaining_answer(const json& t) {
    if (!flag(t, "has_job")) return NO_JOB;
    const std::string dest = text(t, "destination");
    std::string a = "Mai ai " + km_phrase(num(t, "remaining_km"));
    if (!dest.empty()) a += " până la " + dest;
    a += ".";
    // The time is an extra here: without an estimate the distance is still answered.
    if (const auto m = minutes_left(t)) a += " Cam " + duration_words(*m) + " de mers.";
    return a;
}

std::string time_left_answer(const json& t) {
    if (!flag(t, "has_job")) return NO_JOB;
    const auto m = minutes_left(t);
    if (!m) return "Nu pot estima cât mai durează: camionul stă pe loc. Mai ai " + km_phrase(num(t, "remaining_km")) + ".";
    return "Ajungi în aproximativ " + duration_words(*m) + " (" + km_phrase(num(t, "remaining_km")) + ").";
}

std::string cargo_answer(const json& t) {
    if (!flag(t, "has_job")) return NO_JOB;
    return "Duci " + (text(t, "cargo").empty() ? std::string("marfă") : text(t, "cargo")) + ".";
}

std::string destination_answer(const json& t) {
    if (!flag(t, "has_job")) return NO_JOB;
    const std::string dest = text(t, "destination");
    if (dest.empty()) return "Nu știu încă destinația: tracker-ul nu a transmis-o.";
    std::string a = "Duci " + (text(t, "cargo").empty() ? std::string("marfa") : text(t, "cargo")) + " la " + dest;
    if (num(t, "remaining_km") > 0) a += "; mai ai " + km_phrase(num(t, "remaining_km"));
    return a + ".";
}

std::string truck_answer(const json& t) {
    const std::string name = text(t, "truck_name");
    if (name.empty()) return "Nu știu ce camion conduci: nu am date de la camion.";
    return "Conduci un " + name + ".";
}

std::string job_answer(const json& t) {
    if (!flag(t, "has_job")) return "Nu ai nicio cursă activă acum. Alege o marfă din joc și pornește la drum.";
    std::string a = "Duci " + (text(t, "cargo").empty() ? std::string("marfă") : text(t, "cargo"));
    if (!text(t, "origin").empty()) a += " de la " + text(t, "origin");
    if (!text(t, "destination").empty()) a += " la " + text(t, "destination");
    a += ".";
    if (num(t, "job_distance_km") > 0) a += " Cursa are " + km_phrase(num(t, "job_distance_km")) + ";";
    return a + " mai ai " + km_phrase(num(t, "remaining_km")) + ".";
}

std::string earnings_answer(const json& t) {
    if (!flag(t, "has_job")) return NO_JOB;
    // An absent sum reads as 0, so zero and below are answered as unknown.
    if (num(t, "job_earnings") <= 0) return "Nu știu cât plătește cursa asta: tracker-ul nu a transmis suma.";
    return "Cursa asta îți aduce " + format_number(num(t, "job_earnings")) + " în moneda jocului.";
}

std::string cargo_damage_answer(const json& t) {
    return "Marfa are " + format_percent(num(t, "cargo_damage")) + " daune.";
}

std::string truck_damage_answer(const json& t) {
    return "Camionul are " + format_percent(num(t, "truck_damage")) + " daune, iar marfa " +
           format_percent(num(t, "cargo_damage")) + ".";
}

// `part` follows "Uzura" directly and so must be in the genitive, such as "motorului". The
// presence check keeps missing data from being spoken as zero wear.
std::string wear_answer(const json& t, const char* key, const char* part) {
    if (!has_number(t, key)) return std::string("Nu știu acum uzura ") + part + ": nu am date de la camion.";
    return std::string("Uzura ") + part + " este " + format_percent(num(t, key)) + ".";
}

std::string points_answer(const json& t) {
    // Zero points is a valid answer, so presence is tested and not the value.
    if (!has_number(t, "points")) return "Nu știu câte puncte ai acum; conectează-te în tracker.";
    return "Ai " + count_phrase(whole(num(t, "points")), "punct", "puncte") + " pe permis din 15.";
}

// Uses the local time zone of the machine. localtime_r fills the caller's own tm, so concurrent
// questions do not share a buffer.
std::string clock_answer(std::time_t now) {
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "Este ora %02d:%02d.", tm.tm_hour, tm.tm_min);
    return buf;
}

}  // namespace

// Each intent returns from its own case except `none`, which breaks out to the closing sentence
// listing what can be asked. A new intent needs a case here, or it ends in that sentence too.
std::string answer_question(const std::string& question, const json& t, std::time_t now) {
    switch (detect_intent(question)) {
    case Intent::empty: return "Nu am auzit întrebarea. Încearcă din nou.";
    case Intent::fuel: return fuel_answer(t);
    case Intent::range: return range_answer(t);
    case Intent::points: return points_answer(t);
    case Intent::speed: return speed_answer(t);
    case Intent::gear: return "Ești " + gear_words(text(t, "gear")) + ".";
    case Intent::clock: return clock_answer(now);
    case Intent::remaining_distance: return remaining_answer(t);
    case Intent::remaining_time: return time_left_answer(t);
    case Intent::cargo: return cargo_answer(t);
    case Intent::destination: return destination_answer(t);
    case Intent::truck: return truck_answer(t);
    case Intent::cargo_damage: return cargo_damage_answer(t);
    case Intent::truck_damage: return truck_damage_answer(t);
    case Intent::wear_engine: return wear_answer(t, "wear_engine", "motorului");
    case Intent::wear_transmission: return wear_answer(t, "wear_transmission", "transmisiei");
    case Intent::wear_cabin: return wear_answer(t, "wear_cabin", "cabinei");
    case Intent::wear_chassis: return wear_answer(t, "wear_chassis", "șasiului");
    case Intent::wear_wheels: return wear_answer(t, "wear_wheels", "roților");
    case Intent::wear_trailer: return wear_answer(t, "wear_trailer", "remorcii");
    case Intent::job: return job_answer(t);
    case Intent::earnings: return earnings_answer(t);
    case Intent::next_rest:
        return "Nu știu când îți urmează pauza: telefonul nu primește timpul de condus din joc.";
    case Intent::thanks: return "Cu plăcere! Drum bun!";
    case Intent::joke:
        return "Un șofer întreabă GPS-ul: mai e mult? GPS-ul: depinde cât mai oprești la benzinării.";
    case Intent::help:
        return "Mă poți întreba de viteză, treaptă, combustibil și autonomie, câți kilometri și cât timp mai ai, "
               "marfă și destinație, camionul, daune și uzura pe piese, plata cursei, puncte sau ora.";
    // The braces are required: `name` is initialised here, and a jump to the later case label may
    // not cross that initialisation.
    case Intent::greeting: {
        const std::string name = text(t, "username");
        return "Salut" + (name.empty() ? std::string() : ", " + name) +
               "! Sunt asistentul Calvora. Întreabă-mă de viteză, combustibil, cursă sau puncte.";
    }
    case Intent::none: break;
    }
    return "Nu știu încă să răspund la asta. Întreabă-mă de viteză, combustibil, cursă, daune sau puncte.";
}

}  // namespace calvora::assistant
