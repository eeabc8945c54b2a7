// What friends see: the lines built from a job, free roam and the game mode.
#include <gtest/gtest.h>

#include "presence/presence_activity.h"

namespace p = calvora::tracker::presence;
using json = nlohmann::json;

namespace {

// A fully filled set of facts that the tests copy and then change field by field, so a case
// differs from it only in what it sets.
p::PresenceFacts on_job() {
    p::PresenceFacts f;
    f.in_game = true;
    f.game_mode = "TruckersMP";
    f.server_name = "Simulation 1";
    f.has_job = true;
    f.origin = "Köln";
    f.destination = "București";
    f.cargo = "Lemn";
    // The fraction is dropped, not rounded: 412.9 is expected as "412 km".
    f.remaining_km = 412.9;
    f.job_started = 1'765'000'000.0;
    return f;
}

}  // namespace

// The whole JSON is compared, so a stray or missing key fails the case. An absent start has to
// leave "timestamps" out entirely, not send it as null or 0.
TEST(PresenceActivity, LinesForEachSituation) {
    struct Case {
        const char* name;
        p::PresenceFacts facts;
        std::optional<json> expected;
    };
    p::PresenceFacts free_sp;
    free_sp.in_game = true;
    free_sp.game_mode = "Singleplayer";
    free_sp.server_name = "Singleplayer (Offline)";
    p::PresenceFacts no_km = on_job();
    // Below one kilometre no distance is shown; with the cargo empty too, the state line falls
    // back to the general text for a running job.
    no_km.remaining_km = 0.4;  // the route is not known (yet), or the last few hundred metres
    no_km.cargo = "";
    no_km.job_started.reset();
    no_km.game_mode = "Singleplayer";
    p::PresenceFacts closed = on_job();
    // The job stays filled in, which shows that a closed game alone is enough to yield no
    // activity.
    closed.in_game = false;
    const json assets_tmp = {{"large_image", "calvora"}, {"large_text", "Calvora VTC · TruckersMP · Simulation 1"}};
    const Case cases[] = {
        {"job on a TruckersMP server", on_job(),
         json{{"details", "Köln → București"},
              {"state", "Lemn · 412 km rămași"},
              {"timestamps", {{"start", 1765000000}}},
              {"assets", assets_tmp},
              {"instance", false}}},
        {"free roam in singleplayer", free_sp,
         json{{"details", "Condus liber, fără cursă"},
              {"state", "Singleplayer"},
              {"assets", {{"large_image", "calvora"}, {"large_text", "Calvora VTC · Singleplayer"}}},
              {"instance", false}}},
        {"job without cargo, distance or start", no_km,
         json{{"details", "Köln → București"},
              {"state", "Cursă în desfășurare"},
              {"assets", {{"large_image", "calvora"}, {"large_text", "Calvora VTC · Singleplayer"}}},
              {"instance", false}}},
        {"game closed", closed, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(p::presence_activity(c.facts), c.expected) << c.name;
}

TEST(PresenceActivity, TextsFitDiscordsLimits) {
    EXPECT_EQ(p::activity_text("A"), "A ");  // Discord refuses one character
    EXPECT_EQ(p::activity_text(""), "  ");
    // 127 ASCII bytes then "ș" (2 bytes): cut before the character, never inside it.
    const std::string cut = p::activity_text(std::string(127, 'a') + "ș" + "tail");
    EXPECT_EQ(cut, std::string(127, 'a'));
    // Each "ăș" is 4 bytes, so 128 bytes hold exactly 32 pairs. The limit falls between characters
    // here and nothing more may be cut.
    std::string romanian;
    for (int i = 0; i < 100; ++i) romanian += "ăș";
    const std::string r = p::activity_text(romanian);
    EXPECT_EQ(r.size(), 128u);
    EXPECT_EQ(r, romanian.substr(0, 128));

    // The limit applies to the joined line: 300 bytes of origin plus arrow and destination still
    // come out as 128.
    p::PresenceFacts f = on_job();
    f.origin = std::string(300, 'x');
    EXPECT_EQ(p::presence_activity(f)->at("details").get<std::string>().size(), 128u);
}

TEST(PresenceActivity, JobStartComesFromTheSignature) {
    EXPECT_EQ(p::job_start_from_signature("koln_posped_bucuresti_x_lemn_1765000000"), 1765000000.0);
    // In turn: nothing at all, nothing after the last underscore, a letter behind the digits, no
    // underscore, and 20 digits, which no 64-bit integer can hold.
    for (const char* bad : {"", "no_digits_", "route_12a", "route", "r_99999999999999999999"})
        EXPECT_EQ(p::job_start_from_signature(bad), std::nullopt) << bad;
}
