// The assistant engine: which intent real driver phrasings land on (with and without
// diacritics, spoken units, "mai am"), numbers as Romanian writes them, and the answers the
// shipped library gives through its C interface.
#include <gtest/gtest.h>

#include "assistant_answers.h"
#include "assistant_intents.h"
#include "calvora/companion/assistant_client.h"
#include "romanian_numbers.h"
#include "test_env.h"

namespace calvora::assistant {
namespace {

// Each phrase goes through detect_intent alone, without telemetry, so a failure here concerns the
// recognition and not the wording of an answer.
TEST(AssistantIntents, DriverPhrasingsFindTheirIntent) {
    // Many rows differ from another by a word or two, and that is their point. "câți kilometri mai
    // am" asks for the distance but "cati kilometri pe ora" for the speed; "unde merg?" asks about
    // the job but "Unde merge marfa asta?" about the destination. A rule widened for one intent
    // can take phrases from its neighbour, so new phrasings belong here together with their near
    // misses. Blank input and an unknown question also have separate results, empty and none.
    const std::vector<std::pair<std::string, Intent>> cases = {
        {"Cât combustibil mai am?", Intent::fuel},
        {"cata motorina mai e in rezervor", Intent::fuel},
        {"Trebuie să alimentez?", Intent::fuel},
        {"Cât mai pot merge cu plinul ăsta?", Intent::range},
        {"îmi ajunge motorina până la destinație?", Intent::range},
        {"ce autonomie am", Intent::range},
        {"Câte puncte mai am pe permis?", Intent::points},
        {"CATE PUNCTE AM", Intent::points},
        {"Câți km/h am?", Intent::speed},
        {"cu ce viteza merg", Intent::speed},
        {"cati kilometri pe ora fac acum", Intent::speed},
        {"în ce treaptă sunt?", Intent::gear},
        {"Cât e ceasul?", Intent::clock},
        {"ce oră e", Intent::clock},
        {"Cât am de mers?", Intent::remaining_distance},
        {"cât mai am până la Cluj", Intent::remaining_distance},
        {"câți kilometri mai am", Intent::remaining_distance},
        {"mai e mult?", Intent::remaining_distance},
        {"În cât timp ajung?", Intent::remaining_time},
        {"cat mai dureaza drumul", Intent::remaining_time},
        {"câte ore mai am de condus", Intent::remaining_time},
        {"Ce marfă duc?", Intent::cargo},
        {"ce am in remorca", Intent::cargo},
        {"Unde duc marfa?", Intent::destination},
        {"unde trebuie să duc încărcătura", Intent::destination},
        {"Unde merge marfa asta?", Intent::destination},
        {"care e destinația", Intent::destination},
        {"Ce camion conduc?", Intent::truck},
        {"cu ce camion sunt", Intent::truck},
        {"E marfa avariată?", Intent::cargo_damage},
        {"Cum e uzura motorului?", Intent::wear_engine},
        {"cum e motorul", Intent::wear_engine},
        {"în ce stare e cutia de viteze", Intent::wear_transmission},
        {"uzura transmisiei", Intent::wear_transmission},
        {"cabina e avariata?", Intent::wear_cabin},
        {"Cât de uzat e șasiul?", Intent::wear_chassis},
        {"cum stau anvelopele", Intent::wear_wheels},
        {"uzura rotilor", Intent::wear_wheels},
        {"Ce daune are remorca?", Intent::wear_trailer},
        {"Ce daune am?", Intent::truck_damage},
        {"cum arata camionul", Intent::truck_damage},
        {"unde merg?", Intent::job},
        {"care e cursa", Intent::job},
        {"Cât câștig din cursa asta?", Intent::earnings},
        {"cat primesc la livrare", Intent::earnings},
        {"Când trebuie să fac pauză?", Intent::next_rest},
        {"când mă odihnesc", Intent::next_rest},
        {"mersi", Intent::thanks},
        {"spune-mi o glumă", Intent::joke},
        {"ce poti face?", Intent::help},
        {"Salut!", Intent::greeting},
        {"   ", Intent::empty},
        {"care e capitala Franței", Intent::none},
    };
    // Comparing the names rather than the enum values makes a failure print both intents in words,
    // next to the question.
    for (const auto& [q, want] : cases) EXPECT_STREQ(intent_name(detect_intent(q)), intent_name(want)) << q;
}

// Covers the cases where rounding, sign and grouping affect each other, and the Romanian rule for
// "de" between a number and its noun.
TEST(RomanianNumbers, CommaForDecimalsPointForThousands) {
    EXPECT_EQ(format_number(3.14, 1), "3,1");
    EXPECT_EQ(format_number(1250), "1.250");
    EXPECT_EQ(format_number(1234567.891, 2), "1.234.567,89");
    // Rounding has to come before grouping: 999.96 becomes 1000.0 and only then needs a thousands
    // point.
    EXPECT_EQ(format_number(999.96, 1), "1.000,0");
    // A value that rounds to zero must lose its minus sign, or the answer would read "-0,0".
    EXPECT_EQ(format_number(-0.04, 1), "0,0");
    // Halves go away from zero; rounding to the even neighbour would give -12 here, and 1,2 for
    // the 1.25 below.
    EXPECT_EQ(format_number(-12.5), "-13");
    // NaN must still give a readable number, as the text goes straight into a sentence.
    EXPECT_EQ(format_number(std::nan("")), "0");
    EXPECT_EQ(format_percent(1.25), "1,3 %");
    EXPECT_EQ(count_phrase(1, "litru", "litri"), "1 litru");
    EXPECT_EQ(count_phrase(19, "km", "km"), "19 km");
    // From 20 on the noun takes "de", but the last two digits decide: 101 ends in 01 and goes
    // without, 1250 ends in 50 and has it.
    EXPECT_EQ(count_phrase(20, "km", "km"), "20 de km");
    EXPECT_EQ(count_phrase(101, "km", "km"), "101 km");
    EXPECT_EQ(count_phrase(1250, "km", "km"), "1.250 de km");
}

// The frame shared by the tests below; it is const, so a test that needs other values changes a
// copy. The expected sentences are worked out from these numbers, so a changed value here means
// changed sentences there.
const nlohmann::json TELE = {
    {"speed", 93.4},          {"gear", "D11"},         {"fuel", 60.0},           {"fuel_capacity", 600},
    {"has_job", true},        {"remaining_km", 1245.7}, {"destination", "Cluj"}, {"origin", "Arad"},
    {"cargo", "Oțel"},        {"cargo_damage", 1.25},  {"truck_damage", 3.0},    {"points", 12},
    {"wear_engine", 2.04},    {"wear_trailer", 0.4},   {"job_distance_km", 1480.0}, {"job_earnings", 52300},
    {"avg_speed_kmh", 80.0},  {"fuel_l_per_100km", 32.0}, {"truck_name", "Volvo FH16"}};

// Compares whole sentences, so intent, arithmetic, number format and wording are all checked at
// once.
TEST(AssistantAnswers, AnswerFromTheFrameInRomanianForm) {
    // The figures follow from the frame: 60 of 600 litres is 10 %, 1245.7 km at 80 km/h is 15.57
    // hours, shown as 15,6, and 60 litres at 32 per 100 km last 187.5 km. Whole kilometres are
    // cut, not rounded, giving 187 and 1.245. As 187 is less than the distance left, the range
    // answer adds the advice to refuel. The frame has no cabin wear, and the answer must say so
    // instead of claiming 0 %.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Cât combustibil mai am?", "Ai 60 de litri de combustibil din 600 (10 %). Ar fi bine să alimentezi curând."},
        {"Câți km/h am?", "Mergi cu 93 km/h, în treapta 11. Ești peste 90 km/h, încetinește."},
        {"Cât am de mers?", "Mai ai 1.245 de km până la Cluj. Cam 15,6 ore de mers."},
        {"în cât timp ajung", "Ajungi în aproximativ 15,6 ore (1.245 de km)."},
        {"cât mai pot merge cu plinul", "Cu ce ai în rezervor mai poți merge aproximativ 187 de km. "
                                        "Nu-ți ajunge până la destinație: alimentează pe drum."},
        {"Câte puncte mai am pe permis?", "Ai 12 puncte pe permis din 15."},
        {"Cum e uzura motorului?", "Uzura motorului este 2,0 %."},
        {"e marfa avariata", "Marfa are 1,3 % daune."},
        {"ce daune am", "Camionul are 3,0 % daune, iar marfa 1,3 %."},
        {"Unde duc marfa?", "Duci Oțel la Cluj; mai ai 1.245 de km."},
        {"ce camion conduc", "Conduci un Volvo FH16."},
        {"care e cursa", "Duci Oțel de la Arad la Cluj. Cursa are 1.480 de km; mai ai 1.245 de km."},
        {"cât câștig", "Cursa asta îți aduce 52.300 în moneda jocului."},
        {"Când fac pauză?", "Nu știu când îți urmează pauza: telefonul nu primește timpul de condus din joc."},
        {"uzura cabinei", "Nu știu acum uzura cabinei: nu am date de la camion."},
    };
    for (const auto& [q, want] : cases) EXPECT_EQ(answer_question(q, TELE, 0), want) << q;

    // Without the page's observations: time from the speed of the moment, range unknown.
    nlohmann::json bare = TELE;
    // With the average gone, the travel time has to rest on the current speed.
    bare.erase("avg_speed_kmh");
    bare.erase("fuel_l_per_100km");
    // Standing still would mean dividing by zero, so the answer must give the reason and the
    // distance instead of a time.
    bare["speed"] = 0.0;
    EXPECT_EQ(answer_question("cât mai dureaza", bare, 0),
              "Nu pot estima cât mai durează: camionul stă pe loc. Mai ai 1.245 de km.");
    EXPECT_EQ(answer_question("ce autonomie am", bare, 0),
              "Nu pot estima încă autonomia: am nevoie de câțiva kilometri de drum ca să văd consumul.");
    // An empty frame counts as having no job, so questions about the trip say that, while the
    // truck question below reports missing data.
    EXPECT_EQ(answer_question("cat mai am", nlohmann::json::object(), 0), "Nu ai nicio cursă activă acum.");
    EXPECT_EQ(answer_question("unde duc marfa", nlohmann::json::object(), 0), "Nu ai nicio cursă activă acum.");
    EXPECT_EQ(answer_question("ce camion conduc", nlohmann::json::object(), 0),
              "Nu știu ce camion conduci: nu am date de la camion.");
}

// Goes through the client and the built library instead of calling answer_question directly, so it
// also covers loading and the passing of text and telemetry between the two.
TEST(AssistantEngine, TheShippedLibraryAnswersThroughItsCInterface) {
    calvora::companion::AssistantClient assistant(calvora::test::build_bin_dir());
    // rfind with position 0 can match only at the start, which makes this a prefix check; the full
    // sentence is already held by the test above.
    EXPECT_EQ(assistant.answer_query("Cat combustibil mai am", TELE).rfind("Ai 60 de litri de combustibil", 0), 0u);
    EXPECT_EQ(assistant.answer_query("", TELE), "Nu am auzit întrebarea. Încearcă din nou.");
}

}  // namespace
}  // namespace calvora::assistant
