// Intent rules in the order they are tried: the more specific question first (a part's wear
// before damage in general, fuel range before fuel, speed before distance), so "Câți km/h
// am?" is a speed and "Cât combustibil mai am?" is fuel, not the distance left.
#include "assistant_intents.h"

#include <initializer_list>
#include <utility>
#include <vector>

namespace calvora::assistant {

namespace {

using Words = std::initializer_list<const char*>;

// Plain substring search in text already folded by fold_question. A needle's leading blank pins it
// to the start of a word, and a closing blank also pins the end, so " motor " skips "motorina"
// while " motorin" takes every form of it.
bool any(const std::string& q, Words words) {
    for (const char* w : words) {
        if (q.find(w) != std::string::npos) return true;
    }
    return false;
}

// Words that ask about the state of something.
constexpr Words CONDITION = {" uzur", " uzat", " daun", " stare", " starea", " avari", " stricat", " deterior",
                             " cum e ", " cum este ", " cum arata ", " cum sta", " ce procent", " zgariet",
                             " lovit"};

// `from` must not be empty: find would match at every position and the loop would never end.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that itself contains `from` is
    // not replaced again.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
}

}  // namespace

// The returned pointers are string literals: they stay valid for the whole run and must not be
// freed.
const char* intent_name(Intent intent) {
    switch (intent) {
    case Intent::none: return "none";
    case Intent::empty: return "empty";
    case Intent::fuel: return "fuel";
    case Intent::range: return "range";
    case Intent::points: return "points";
    case Intent::speed: return "speed";
    case Intent::gear: return "gear";
    case Intent::clock: return "clock";
    case Intent::remaining_distance: return "remaining_distance";
    case Intent::remaining_time: return "remaining_time";
    case Intent::cargo: return "cargo";
    case Intent::destination: return "destination";
    case Intent::truck: return "truck";
    case Intent::cargo_damage: return "cargo_damage";
    case Intent::truck_damage: return "truck_damage";
    case Intent::wear_engine: return "wear_engine";
    case Intent::wear_transmission: return "wear_transmission";
    case Intent::wear_cabin: return "wear_cabin";
    case Intent::wear_chassis: return "wear_chassis";
    case Intent::wear_wheels: return "wear_wheels";
    case Intent::wear_trailer: return "wear_trailer";
    case Intent::job: return "job";
    case Intent::earnings: return "earnings";
    case Intent::next_rest: return "next_rest";
    case Intent::thanks: return "thanks";
    case Intent::joke: return "joke";
    case Intent::help: return "help";
    case Intent::greeting: return "greeting";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "none";
}

// Example: "Câți km/h am?" becomes " cati km/h am " once letters are folded and blanks squeezed,
// then " cati kmh am ". Empty input, or punctuation alone, comes out as a single blank.
std::string fold_question(const std::string& in) {
    static const std::vector<std::pair<std::string, char>> marks = {
        {"\xC4\x83", 'a'}, {"\xC4\x82", 'a'}, {"\xC3\xA2", 'a'}, {"\xC3\x82", 'a'}, {"\xC3\xAE", 'i'},
        {"\xC3\x8E", 'i'}, {"\xC8\x99", 's'}, {"\xC8\x98", 's'}, {"\xC5\x9F", 's'}, {"\xC5\x9E", 's'},
        {"\xC8\x9B", 't'}, {"\xC8\x9A", 't'}, {"\xC5\xA3", 't'}, {"\xC5\xA2", 't'}, {"\xC3\xA9", 'e'},
        {"\xC3\x89", 'e'}};
    std::string out = " ";
    for (std::size_t i = 0; i < in.size();) {
        bool replaced = false;
        for (const auto& [from, to] : marks) {
            // compare clips the length at the end of the input, so a lone lead byte in last place
            // simply fails to match.
            if (in.compare(i, from.size(), from) == 0) {
                out += to;
                i += from.size();
                replaced = true;
                break;
            }
        }
        if (replaced) continue;
        // The unsigned cast matters where char is signed: bytes from 0x80 up would be negative and
        // fail the test below.
        const unsigned char c = static_cast<unsigned char>(in[i++]);
        if (c >= 'A' && c <= 'Z') out += static_cast<char>(c + 32);
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c >= 0x80) out += static_cast<char>(c);
        else out += ' ';
    }
    out += ' ';
    std::string squeezed;
    for (const char c : out) {
        if (c == ' ' && !squeezed.empty() && squeezed.back() == ' ') continue;
        squeezed += c;
    }
    // Runs after the squeeze, because these patterns expect exactly one blank wherever they have
    // one.
    for (const char* spoken : {" km / h ", " km/ h ", " km /h ", " km/h ", " km/ora ", " kmph ", " km pe ora ",
                               " kilometri pe ora ", " kilometri/ora ", " km h "}) {
        replace_all(squeezed, spoken, " kmh ");
    }
    return squeezed;
}

// The first rule that matches wins, so moving a rule changes answers even when its words stay the
// same. New words must be written as fold_question leaves them: lower case, without diacritics.
Intent detect_intent(const std::string& question) {
    const std::string q = fold_question(question);
    if (q.find_first_not_of(' ') == std::string::npos) return Intent::empty;

    // Ahead of the time rule, so "Cât timp mai am până la pauză?" asks about rest although it
    // contains " cat timp".
    if (any(q, {" odihn", " pauz", " somn", " dorm", " obosit", " oboseal", " repaus"})) return Intent::next_rest;
    // Ahead of the job rule: "Cât primesc pe cursă?" also contains " cursa".
    if (any(q, {" castig", " plata", " platit", " plateste", " bani", " venit", " primesc", " incasez", " cat iau",
                " salariu", " profit", " bonus"}))
        return Intent::earnings;
    // " ora sosirii" has to be caught before the clock rule, which takes any " ora ". The closing
    // blank in " eta " keeps out longer words such as "etaj".
    if (any(q, {" cat timp", " cat dureaza", " cat mai dureaza", " cand ajung", " cate ore", " cate minute",
                " ora sosirii", " ora de sosire", " ajung la timp", " eta "}))
        return Intent::remaining_time;
    // "Îmi ajunge motorina?" would otherwise be fuel through " motorin", and " cati km pot" would
    // be a distance through " cati km".
    if (any(q, {" autonomi", " cat pot merge", " cat mai pot merge", " cati km pot", " cati kilometri pot",
                " pana unde ajung", " ajunge combustibil", " ajunge motorin", " ajunge benzin", " ajunge plinul",
                " imi ajunge", " ajung cu ", " cati km fac cu", " cati kilometri fac cu", " mai pot face",
                " pot ajunge"}))
        return Intent::range;

    const bool condition = any(q, CONDITION);
    // A condition word alone decides nothing. When no part is named the question falls through to
    // the rules below: "Cum este traseul?" ends as job.
    if (condition) {
        // Cargo comes before the trailer, so "E avariată marfa din remorcă?" is about the load.
        if (any(q, {" marf", " incarcatur", " cargo"})) return Intent::cargo_damage;
        if (any(q, {" cutia de viteze", " cutiei de viteze", " transmisi", " cutie", " cutia"}))
            return Intent::wear_transmission;
        // The closed " motor " lets "Cum stau cu motorina?" pass on to the fuel rule.
        if (any(q, {" motorul", " motorului", " motor "})) return Intent::wear_engine;
        if (any(q, {" cabin"})) return Intent::wear_cabin;
        if (any(q, {" sasiu"})) return Intent::wear_chassis;
        if (any(q, {" roti", " rotil", " roata", " anvelop", " cauciuc", " pneu"})) return Intent::wear_wheels;
        // " semiremorc" needs its own entry because " remorc" matches only at the start of a word.
        if (any(q, {" remorc", " semiremorc", " trailer"})) return Intent::wear_trailer;
        // With no part named, only outright damage words mean the truck; vaguer ones such as " cum
        // sta" need " camion" beside them.
        if (any(q, {" camion", " daun", " avari", " uzur", " uzat", " stricat", " deterior", " lovit"}))
            return Intent::truck_damage;
    }
    if (any(q, {" combustibil", " motorin", " benzin", " carburant", " rezervor", " plin", " alimentez",
                " alimentare", " diesel", " litri"}))
        return Intent::fuel;
    if (any(q, {" punct", " permis", " licent"})) return Intent::points;
    // Must precede speed: "În ce viteză sunt?" asks for the gear, yet contains " viteza".
    if (any(q, {" treapt", " schimbator", " viteza am bagat", " viteza e bagata", " in ce viteza"})) return Intent::gear;
    // Must precede distance, since " cati km" is also the beginning of " cati kmh".
    if (any(q, {" kmh", " viteza", " vitezi", " repede", " cu cat merg", " cat de tare", " vitezometr"}))
        return Intent::speed;
    // Ahead of job, so "Cât mai am până la destinație?" gives the distance and not the job.
    if (any(q, {" cat mai am", " cat am de mers", " cat mai e ", " cat mai este", " cati km", " cati kilometri",
                " distant", " ramas", " mai am mult", " mai e mult", " cat de departe", " de mers", " pana la ",
                " km mai", " kilometri mai"}))
        return Intent::remaining_distance;
    // Where the load goes is asked with the load's name in it: the place, not the load, is the answer.
    if (any(q, {" unde duc", " unde o duc", " unde il duc", " unde le duc", " unde merge marfa",
                " unde merge incarcatur", " unde trebuie sa duc", " unde livrez", " unde trebuie livrat",
                " unde ajunge marfa", " unde descarc", " care e destinatia", " care este destinatia",
                " ce destinatie"}))
        return Intent::destination;
    if (any(q, {" ce camion", " cu ce camion", " ce masina conduc", " ce tir", " ce model de camion",
                " care e camionul meu", " ce marca"}))
        return Intent::truck;
    if (any(q, {" ce marfa", " ce duc", " ce transport", " ce am in remorc", " ce incarcatura", " ce car ", " marfa",
                " incarcatur"}))
        return Intent::cargo;
    // Broad stems, tried after the narrower destination and cargo rules; a bare "Destinația?"
    // lands here.
    if (any(q, {" cursa", " cursei", " livr", " job", " comand", " unde merg", " unde ma duc", " destinat",
                " de unde", " traseu", " ruta"}))
        return Intent::job;
    // Late because " ora " is so common: "La ce oră livrez?" has already gone to job.
    if (any(q, {" ora ", " ceas", " ce ora", " ora e"})) return Intent::clock;
    if (any(q, {" multum", " mersi", " multam", " merci"})) return Intent::thanks;
    if (any(q, {" glum", " banc", " amuz"})) return Intent::joke;
    if (any(q, {" ajutor", " ce poti", " ce stii", " ce intrebari", " help"})) return Intent::help;
    // Courtesies come last, so "Salut, cât mai am de mers?" is answered as a distance.
    if (any(q, {" salut", " buna", " hei ", " neata", " servus", " noroc", " hello", " ciao"})) return Intent::greeting;
    return Intent::none;
}

}  // namespace calvora::assistant
