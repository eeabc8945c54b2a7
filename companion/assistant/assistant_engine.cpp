// The shipped assistant engine: a small rule-based Romanian engine that answers questions
// about the drive from the telemetry frame the page sends (speed, fuel, remaining distance,
// job, damage, licence points) and a few general ones. Loaded by name through the C interface.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Lower case, Romanian diacritics folded, so "Cât", "cat" and "CÂT" ask the same.
std::string fold(const std::string& in) {
    static const std::vector<std::pair<std::string, std::string>> marks = {
        {"\xC4\x83", "a"}, {"\xC4\x82", "a"}, {"\xC3\xA2", "a"}, {"\xC3\x82", "a"}, {"\xC3\xAE", "i"},
        {"\xC3\x8E", "i"}, {"\xC8\x99", "s"}, {"\xC8\x98", "s"}, {"\xC5\x9F", "s"}, {"\xC5\x9E", "s"},
        {"\xC8\x9B", "t"}, {"\xC8\x9A", "t"}, {"\xC5\xA3", "t"}, {"\xC5\xA2", "t"}};
    std::string out;
    for (std::size_t i = 0; i < in.size();) {
        bool replaced = false;
        for (const auto& [from, to] : marks) {
            if (in.compare(i, from.size(), from) == 0) {
                out += to;
                i += from.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            const char c = in[i++];
            out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
        }
    }
    return out;
}

bool has_any(const std::string& q, std::initializer_list<const char*> words) {
    for (const char* w : words) {
        if (q.find(w) != std::string::npos) return true;
    }
    return false;
}

double num(const json& t, const char* key, double fallback = 0.0) {
    if (!t.is_object() || !t.contains(key)) return fallback;
    const json& v = t[key];
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        char* end = nullptr;
        const std::string s = v.get<std::string>();
        const double d = std::strtod(s.c_str(), &end);
        if (end && *end == '\0' && !s.empty()) return d;
    }
    return fallback;
}

std::string text(const json& t, const char* key) {
    if (!t.is_object() || !t.contains(key) || !t[key].is_string()) return {};
    return t[key].get<std::string>();
}

bool flag(const json& t, const char* key) {
    return t.is_object() && t.contains(key) && t[key].is_boolean() && t[key].get<bool>();
}

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, std::isfinite(v) ? v : 0.0);
    return buf;
}

std::string whole(double v) { return std::to_string(static_cast<long long>(std::isfinite(v) ? v : 0.0)); }

std::string gear_words(const std::string& gear) {
    if (gear.empty() || gear == "N") return "la neutru";
    if (gear[0] == 'R') return "în marșarier";
    if (gear[0] == 'D') return "în treapta " + gear.substr(1);
    return "în treapta " + gear;
}

std::string speed_answer(const json& t) {
    const double v = num(t, "speed");
    std::string a = "Mergi cu " + whole(std::round(v)) + " km/h, " + gear_words(text(t, "gear")) + ".";
    if (v >= 95) a += " Atenție: peste 95 km/h cursa este descalificată!";
    else if (v >= 91) a += " Ești peste 90 km/h, încetinește.";
    return a;
}

std::string fuel_answer(const json& t) {
    const double fuel = num(t, "fuel");
    double cap = num(t, "fuel_capacity");
    if (cap <= 0) cap = 1000.0;
    const double pct = fuel / cap * 100.0;
    std::string a = "Ai " + whole(fuel) + " litri de combustibil din " + whole(cap) + " (" + whole(std::round(pct)) + "%).";
    if (pct < 15) a += " Ar fi bine să alimentezi curând.";
    return a;
}

std::string remaining_answer(const json& t) {
    if (!flag(t, "has_job")) return "Nu ai nicio cursă activă acum.";
    const std::string dest = text(t, "destination");
    const double km = num(t, "remaining_km");
    std::string a = "Mai ai " + whole(km) + " km";
    if (!dest.empty()) a += " până la " + dest;
    a += ".";
    const double speed = num(t, "speed");
    if (speed > 5 && km > 0) {
        const double minutes = km / speed * 60.0;
        a += minutes >= 60 ? " La viteza asta, cam " + fixed(minutes / 60.0, 1) + " ore."
                           : " La viteza asta, cam " + whole(std::round(minutes)) + " minute.";
    }
    return a;
}

std::string job_answer(const json& t) {
    if (!flag(t, "has_job")) return "Nu ai nicio cursă activă acum. Alege o marfă din joc și pornește la drum.";
    std::string a = "Duci " + (text(t, "cargo").empty() ? std::string("marfă") : text(t, "cargo"));
    if (!text(t, "origin").empty()) a += " de la " + text(t, "origin");
    if (!text(t, "destination").empty()) a += " la " + text(t, "destination");
    return a + ". Mai ai " + whole(num(t, "remaining_km")) + " km.";
}

std::string damage_answer(const json& t) {
    return "Marfa are " + fixed(num(t, "cargo_damage"), 1) + "% daune, iar camionul " +
           fixed(num(t, "truck_damage"), 1) + "%.";
}

std::string points_answer(const json& t) {
    if (!t.is_object() || !t.contains("points") || !t["points"].is_number()) {
        return "Nu știu câte puncte ai acum; conectează-te în tracker.";
    }
    return "Ai " + whole(num(t, "points")) + " puncte pe permis din 15.";
}

std::string time_answer() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "Este ora %02d:%02d.", tm.tm_hour, tm.tm_min);
    return buf;
}

std::string answer(const std::string& question, const json& t) {
    const std::string q = " " + fold(question) + " ";
    if (fold(question).find_first_not_of(" \t") == std::string::npos) {
        return "Nu am auzit întrebarea. Încearcă din nou.";
    }
    if (has_any(q, {"mai am", "ramas", "distant", "cat mai e", "cat mai este", "kilometri", " km"}))
        return remaining_answer(t);
    if (has_any(q, {"viteza", "repede", "cu cat merg", "km/h", "treapta"})) return speed_answer(t);
    if (has_any(q, {"combustibil", "motorina", "benzina", "rezervor", "alimentez", "plin"})) return fuel_answer(t);
    if (has_any(q, {"dauna", "daune", "avari", "stricat", "uzur"})) return damage_answer(t);
    if (has_any(q, {"punct", "permis", "licent"})) return points_answer(t);
    if (has_any(q, {"cursa", "marfa", "livr", "job", "incarc", "unde merg", "destinat"})) return job_answer(t);
    if (has_any(q, {" ora ", "ceas", "ce ora"})) return time_answer();
    if (has_any(q, {"multum", "mersi"})) return "Cu plăcere! Drum bun!";
    if (has_any(q, {"gluma", "banc"}))
        return "Un șofer întreabă GPS-ul: mai e mult? GPS-ul: depinde cât mai oprești la benzinării.";
    if (has_any(q, {"ajutor", "ce poti", "ce stii"}))
        return "Mă poți întreba de viteză, combustibil, câți kilometri mai ai, cursă, daune, puncte sau ora.";
    if (has_any(q, {"salut", "buna", " hei ", "neata", "servus"})) {
        const std::string name = text(t, "username");
        return "Salut" + (name.empty() ? std::string() : ", " + name) +
               "! Sunt asistentul Calvora. Întreabă-mă de viteză, combustibil, cursă sau puncte.";
    }
    return "Nu știu încă să răspund la asta. Întreabă-mă de viteză, combustibil, cursă, daune sau puncte.";
}

char* copy_out(const std::string& s) {
    char* out = static_cast<char*>(std::malloc(s.size() + 1));
    if (out) std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) char* calvora_answer_query(const char* question_utf8,
                                                                             const char* telemetry_json) {
    try {
        json tele = json::parse(telemetry_json ? telemetry_json : "{}", nullptr, false);
        if (tele.is_discarded()) tele = json::object();
        return copy_out(answer(question_utf8 ? question_utf8 : "", tele));
    } catch (...) {
        return nullptr;
    }
}

extern "C" __attribute__((visibility("default"))) void calvora_free(char* p) { std::free(p); }
