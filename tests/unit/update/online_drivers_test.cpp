// The online drivers list: card values as a decision table, and the fetch against the stand-in.
#include "backend/online_drivers.h"
#include "update_fixture.h"

#include <httplib.h>

namespace calvora::tracker::backend::test {
namespace {

// The parser keeps whole numbers and fractions apart, and the text has to keep that difference: 87
// stays 87 while 87.0 stays 87.0. A large value takes the exponent form 1e+20, and a number sent
// as a string is shown without its quotes.
TEST(OnlineDriverCards, NumbersKeepTheFormTheyWereSentIn) {
    struct Case {
        const char* json;
        std::string text;
    } cases[] = {{"87", "87"}, {"87.0", "87.0"}, {"87.25", "87.25"}, {"0", "0"}, {"-3", "-3"},
                 {"1e20", "1e+20"}, {"\"12\"", "12"}, {"0.1", "0.1"}};
    for (const auto& c : cases) EXPECT_EQ(number_as_sent(Json::parse(c.json)), c.text) << c.json;
}

// The state is chosen in a fixed order: not in the game gives standby, then moving gives transit
// with the speed, then the game mode decides between TruckersMP and Singleplayer. Flags may come
// as true or as 1. An empty object has to produce a complete card, so each missing field has a
// fallback, such as CV-VORA for the code and 0 for the ping.
TEST(OnlineDriverCards, StatePillAndDetails) {
    struct Case {
        const char* driver;
        std::string title, state, background, details;
    } cases[] = {
        {R"({})", "@Șofer  [CV-VORA]", "⏸️ Doar Aplicație (Standby)", "#2e1e0a",
         "💻 Aplicație Tracker Deschisă  •  Așteptare pornire ETS2  •  ⏱ Ping: acum 0s"},
        // Not in the game wins over moving.
        {R"({"username":"ion","driver_code":"CV-VORA-0001","is_in_game":false,"is_moving":true,"speed":80,"last_seen_sec":4})",
         "@ion  [CV-VORA-0001]", "⏸️ Doar Aplicație (Standby)", "#2e1e0a",
         "💻 Aplicație Tracker Deschisă  •  Așteptare pornire ETS2  •  ⏱ Ping: acum 4s"},
        // Moving wins over TruckersMP; the speed as sent.
        {R"({"username":"ana","is_in_game":1,"is_moving":1,"speed":87.0,"game_mode":"TruckersMP","truck_name":"Volvo FH",
             "server_name":"Simulation 1","origin_city":"Iași","destination_city":"Brașov","cargo_name":"Lapte",
             "job_progress":42.6,"last_seen_sec":2})",
         "@ana  [CV-VORA]", "⚡ În Tranzit (87.0 km/h)", "#2a080c",
         "🚛 Volvo FH  •  🌐 Simulation 1  •  📦 Iași ➔ Brașov (Lapte • 43%)  •  ⏱ Ping: acum 2s"},
        {R"({"is_in_game":true,"is_moving":0,"game_mode":"truckersmp","origin_city":"Iași","last_seen_sec":1.5})",
         "@Șofer  [CV-VORA]", "🌐 TruckersMP Conectat", "#0e1e33",
         "🚛 Camion Flotă  •  🌐 TruckersMP  •  ⏱ Ping: acum 1.5s"},
        {R"j({"is_in_game":true,"game_mode":"Singleplayer","server_name":"Singleplayer (Offline)","origin_city":"A",
             "destination_city":"B","job_progress":42.5})j",
         "@Șofer  [CV-VORA]", "🎮 Singleplayer Conectat", "#064e3b",
         "🚛 Camion Flotă  •  🌐 Singleplayer (Offline)  •  📦 A ➔ B ( • 42%)  •  ⏱ Ping: acum 0s"},
        // Any number the backend sends: held to ±1e18 (the plain cast of a larger one was undefined).
        {R"({"is_in_game":true,"origin_city":"A","destination_city":"B","cargo_name":"C","job_progress":1e300})",
         "@Șofer  [CV-VORA]", "🎮 Singleplayer Conectat", "#064e3b",
         "🚛 Camion Flotă  •  🌐 TruckersMP  •  📦 A ➔ B (C • 1000000000000000000%)  •  ⏱ Ping: acum 0s"},
        {R"({"is_in_game":true,"origin_city":"A","destination_city":"B","cargo_name":"C","job_progress":-1e19})",
         "@Șofer  [CV-VORA]", "🎮 Singleplayer Conectat", "#064e3b",
         "🚛 Camion Flotă  •  🌐 TruckersMP  •  📦 A ➔ B (C • -1000000000000000000%)  •  ⏱ Ping: acum 0s"},
        // A progress that is not a number shows as 0 %.
        {R"({"is_in_game":true,"origin_city":"A","destination_city":"B","cargo_name":"C","job_progress":"mult"})",
         "@Șofer  [CV-VORA]", "🎮 Singleplayer Conectat", "#064e3b",
         "🚛 Camion Flotă  •  🌐 TruckersMP  •  📦 A ➔ B (C • 0%)  •  ⏱ Ping: acum 0s"},
    };
    // Progress is rounded to a whole percent with halves going to the even number: 42.6 gives 43
    // but 42.5 gives 42. The route part needs both cities, so the row with only an origin shows
    // none. The ping keeps the form it was sent in, as 1.5 shows.
    for (const auto& c : cases) {
        const DriverCard card = driver_card(Json::parse(c.driver));
        EXPECT_EQ(card.title, c.title) << c.driver;
        EXPECT_EQ(card.state_text, c.state) << c.driver;
        EXPECT_EQ(card.state_background, c.background) << c.driver;
        EXPECT_EQ(card.details, c.details) << c.driver;
    }
    // The mode is compared without regard to case, so the all-capitals form has to reach the
    // TruckersMP colours as well. The text and border colours are checked only here, as the table
    // compares just the background.
    const DriverCard tmp = driver_card(Json::parse(R"({"is_in_game":1,"game_mode":"TRUCKERSMP"})"));
    EXPECT_EQ((std::vector<std::string>{tmp.state_background, tmp.state_colour, tmp.state_border}),
              (std::vector<std::string>{"#0e1e33", "#38bdf8", "#1e3a8a"}));
}

// A reply gives either a full render or nothing at all. A missing list or total counts as empty,
// while a value of the wrong type makes the whole reply be ignored.
TEST(OnlineDriverCards, AnswersThatRenderAndAnswersThatAreIgnored) {
    const auto none = online_drivers_from_reply(Json::parse(R"({"status":"success"})"), "12:00:01");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->badge_text, "🟢 0 Online");
    EXPECT_EQ(none->nav_text, "📡  Radar Convoi (0)");
    EXPECT_EQ(none->subtitle_text, "Ultima sincronizare: 12:00:01 • 0 șoferi activi în rețea");
    EXPECT_TRUE(none->cards.empty());
    EXPECT_EQ(none->empty_message, "Momentan niciun alt coleg nu este conectat la Tracker.\nFii primul care pornește la drum!");

    // The count comes from total_online and not from the length of the list, so 3 can stand above
    // an empty list. The empty message depends on the list alone.
    const auto empty_list = online_drivers_from_reply(Json::parse(R"({"status":"success","total_online":3,"drivers":[]})"), "x");
    ASSERT_TRUE(empty_list);
    EXPECT_EQ(empty_list->badge_text, "🟢 3 Online");
    EXPECT_FALSE(empty_list->empty_message.empty());

    // The total keeps its sent form, 2.0, and the cards are not sorted: b stays ahead of a.
    const auto two = online_drivers_from_reply(
        Json::parse(R"({"status":"success","total_online":2.0,"drivers":[{"username":"b"},{"username":"a"}]})"), "x");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->nav_text, "📡  Radar Convoi (2.0)");
    ASSERT_EQ(two->cards.size(), 2u);
    EXPECT_EQ(two->cards[0].title, "@b  [CV-VORA]") << "in the order received";
    EXPECT_TRUE(two->empty_message.empty());

    // The rejected replies are a status other than success, an array in place of an object, no
    // status, drivers as an object, a driver that is a plain number, and a total that is an array.
    for (const char* ignored : {R"({"status":"error","drivers":[]})", R"([1])", R"({"drivers":[]})",
                                R"({"status":"success","drivers":{"a":1}})", R"({"status":"success","drivers":[3]})",
                                R"({"status":"success","total_online":[1]})"})
        EXPECT_FALSE(online_drivers_from_reply(Json::parse(ignored), "x")) << ignored;
}

// Needs no lock, because renders reach it on the test thread when the test runs the posted UI
// work.
class RecordingDriversView final : public OnlineDriversView {
public:
    void render_online_drivers(const OnlineDriversRender& r) override { renders.push_back(r); }
    std::vector<OnlineDriversRender> renders;
};

using OnlineDriversFetchTest = BackendFixture;

TEST_F(OnlineDriversFetchTest, FetchRendersTheStandinListOnTheUiThread) {
    httplib::Client c("127.0.0.1", server->port());
    // Returns the session token, which the live post and the fetch below need to act as that
    // driver.
    auto sign_in = [&](const std::string& u, const std::string& p) {
        auto r = c.Post("/api/tracker_auth.php", Json{{"username", u}, {"password", p}}.dump(), "application/json");
        return Json::parse(r->body)["token"].get<std::string>();
    };
    const std::string ion = sign_in("ion", "parola-ion");
    const std::string maria = sign_in("maria", "parola-maria");
    httplib::Headers h{{"Authorization", "Bearer " + maria}};
    // This post is what gives maria a live state to show. Her progress of 10.4 has to come out as
    // 10% on the card.
    c.Post("/api/tracker_live.php", h,
           Json{{"token", maria}, {"is_in_game", 1}, {"game_mode", "TruckersMP"}, {"server_name", "Simulation 1"},
                {"speed", 0}, {"truck_name", "Scania S"}, {"origin_city", "Cluj"}, {"destination_city", "Arad"},
                {"cargo_name", "Lemn"}, {"job_progress", 10.4}}
               .dump(),
           "application/json");

    RecordingDriversView view;
    OnlineDriversFetcher fetcher(*ctx, view, *http);
    state.api_token.set(ion);
    fetcher.fetch_online_drivers_list();
    // Joining first means the request is finished and its result posted but not yet run. An empty
    // view at this point therefore proves that the worker did not render by itself.
    threads.join_all();
    EXPECT_TRUE(view.renders.empty()) << "renders only on the UI thread";
    ui.run_posted();
    ASSERT_EQ(view.renders.size(), 1u);
    const auto& r = view.renders[0];
    EXPECT_EQ(r.badge_text, "🟢 1 Online");
    ASSERT_EQ(r.cards.size(), 1u);
    EXPECT_EQ(r.cards[0].title, "@maria  [CV-VORA-0002]");
    EXPECT_EQ(r.cards[0].state_text, "🌐 TruckersMP Conectat");
    EXPECT_EQ(r.cards[0].details, "🚛 Scania S  •  🌐 Simulation 1  •  📦 Cluj ➔ Arad (Lemn • 10%)  •  ⏱ Ping: acum 0s");

    // A refused fetch (no session) and a server error change nothing.
    state.api_token.set("");
    fetcher.fetch_online_drivers_list();
    // The forced answer has HTTP status 200 with an error in its body, so only a look at the body
    // can reject it.
    admin({"fault", "set", "tracker_online_drivers.php", "--status", "200", "--body", R"({"status":"error"})"});
    state.api_token.set(ion);
    fetcher.fetch_online_drivers_list();
    settle();
    // Still the one render from before: after a failed fetch the last good list stays on screen
    // and is not replaced by an empty one.
    EXPECT_EQ(view.renders.size(), 1u);

    // No backend address: nothing is even started.
    state.server_url.set("");
    // Earlier fetches have already started threads, so the count is compared with its value just
    // before the call and not with zero.
    const auto before = threads.started();
    fetcher.fetch_online_drivers_list();
    EXPECT_EQ(threads.started(), before);
}

}  // namespace
}  // namespace calvora::tracker::backend::test
