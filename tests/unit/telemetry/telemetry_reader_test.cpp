// Simulator writer → real shared memory → reader → the listener's sample values.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "calvora/platform/telemetry_reader.h"
#include "scenario.h"
#include "shm_writer.h"
#include "tracking/telemetry_sample.h"

namespace {

using namespace calvora;
using platform::ShmTelemetryReader;
using tools::SimEvent;
using tools::SimFrame;
using tools::TelemetryShmWriter;
using tracker::tracking::sample_from_snapshot;

std::string unique_name(const char* tag) {
    static int n = 0;
    return "/calvora-test-" + std::to_string(::getpid()) + "-" + tag + "-" + std::to_string(++n);
}

SimFrame job_frame() {
    SimFrame f;
    f.speed = -10.0f;  // reversing
    f.gear = -2;
    f.fuel = 410.5f;
    f.fuel_capacity = 0.0f;  // unknown capacity
    f.engine_rpm = 1234.0f;
    f.cargo_damage = 0.25f;
    f.wear_engine = 0.5f;
    f.wear_wheels = 0.125f;
    f.truck_odometer = 20500.5f;
    f.route_distance = 12345.0f;
    f.planned_distance_km = 352;
    f.job_income = 12400;
    f.x = 1234.5;
    f.y = 80.25;
    f.z = -987.0;
    f.rotation_x = -0.25;
    f.city_src = "Berlin";
    f.city_src_id = "berlin";
    f.comp_src = "Posped";
    f.city_dst = "";
    f.city_dst_id = "la_rochelle";
    f.cargo = "";
    f.cargo_id = "";
    f.truck_brand = "";
    f.truck_name = "";
    f.job_market = "  Cargo_Market ";
    f.on_job = true;
    f.cargo_loaded = true;
    f.time_abs = 4321;
    f.trailer[0] = {true, 0.1f, 0.25f, 0.5f, 0.75f};
    f.trailer[1] = {true, 0.0f, 0.9f, 0.9f, 0.9f};
    return f;
}

TEST(TelemetryReader, RoundTripGivesTheListenersSampleValues) {
    TelemetryShmWriter writer(unique_name("rt"));
    writer.write(job_frame());
    ShmTelemetryReader reader(writer.name());
    ASSERT_TRUE(reader.init());
    const auto snap = reader.get_data();
    const auto s = sample_from_snapshot(snap);

    EXPECT_DOUBLE_EQ(s.drive.speed_kmh, 36.0);
    EXPECT_EQ(s.drive.gear_str, "R2");
    EXPECT_DOUBLE_EQ(s.drive.fuel_cap, 1000.0);
    EXPECT_FLOAT_EQ(static_cast<float>(s.drive.fuel), 410.5f);
    EXPECT_DOUBLE_EQ(s.drive.rpm, 1234.0);
    EXPECT_DOUBLE_EQ(s.drive.damage, 25.0);
    EXPECT_DOUBLE_EQ(s.drive.wear_engine, 50.0);
    EXPECT_DOUBLE_EQ(s.drive.wear_wheels, 12.5);
    // Trailer wear: the worst part of the first attached trailer, not of later ones.
    EXPECT_DOUBLE_EQ(s.drive.wear_trailer, 75.0);
    EXPECT_TRUE(s.drive.on_job);
    EXPECT_TRUE(s.drive.is_cargo_loaded);
    EXPECT_TRUE(s.job.trailer_attached);
    EXPECT_DOUBLE_EQ(s.position.cx, 1234.5);
    EXPECT_DOUBLE_EQ(s.position.cy, 80.25);
    EXPECT_DOUBLE_EQ(s.position.cz, -987.0);
    EXPECT_DOUBLE_EQ(s.position.heading, 270.0);
    EXPECT_FLOAT_EQ(static_cast<float>(s.odometer), 20500.5f);
    EXPECT_DOUBLE_EQ(s.distances.route_dist_km, 12.3);
    EXPECT_DOUBLE_EQ(s.distances.planned_km, 352.0);
    EXPECT_DOUBLE_EQ(s.distances.income, 12400.0);
    EXPECT_EQ(s.names.city_src, "Berlin");
    EXPECT_EQ(s.names.comp_src, "Posped");
    EXPECT_EQ(s.names.city_dst, "La Rochelle");
    EXPECT_EQ(s.names.cargo, "Marfă Generală");
    EXPECT_EQ(s.names.truck_full, "Scania Camion");
    EXPECT_EQ(s.job.job_market_raw, "cargo_market");
    EXPECT_DOUBLE_EQ(s.job.cur_game_time, 4321.0);
    EXPECT_FALSE(s.is_paused);
}

// Frames that repeat the job's names must never show a reader another name, not even for a
// moment: a half-written name reads as a different route, that is a new job.
TEST(TelemetryReader, RepeatedFramesNeverShowAHalfWrittenName) {
    TelemetryShmWriter writer(unique_name("names"));
    const SimFrame frame = job_frame();
    writer.write(frame);
    ShmTelemetryReader reader(writer.name());
    ASSERT_TRUE(reader.init());
    std::atomic<bool> stop{false};
    std::thread rewrite([&] {
        while (!stop) writer.write(frame);
    });
    int other = 0;
    for (int i = 0; i < 20000; ++i) {
        const auto snap = reader.get_data();
        if (snap.citySrc.value_or("") != "Berlin" || snap.compSrc.value_or("") != "Posped") ++other;
    }
    stop = true;
    rewrite.join();
    EXPECT_EQ(other, 0) << "reads that saw another name";
}

// The offsets as the plugin publishes them, written by hand so a wrong shared table shows.
TEST(TelemetryReader, ReadsThePluginsOffsets) {
    TelemetryShmWriter writer(unique_name("raw"));
    unsigned char* b = writer.raw();
    const float speed = 25.0f, fuel = 333.0f;
    const std::int32_t gear = 7;
    const double x = 4567.0;
    std::memcpy(b + 948, &speed, 4);
    std::memcpy(b + 1000, &fuel, 4);
    std::memcpy(b + 504, &gear, 4);
    std::memcpy(b + 2200, &x, 8);
    std::memcpy(b + 3004, "Praha", 5);
    std::memcpy(b + 2748, "Brno", 4);
    b[4300] = 1;  // onJob
    b[6000 + 80] = 1;  // trailer 0 attached
    ShmTelemetryReader reader(writer.name());
    ASSERT_TRUE(reader.init());
    const auto s = sample_from_snapshot(reader.get_data());
    EXPECT_DOUBLE_EQ(s.drive.speed_kmh, 90.0);
    EXPECT_DOUBLE_EQ(s.drive.fuel, 333.0);
    EXPECT_EQ(s.drive.gear_str, "D7");
    EXPECT_DOUBLE_EQ(s.position.cx, 4567.0);
    EXPECT_EQ(s.names.city_src, "Praha");
    EXPECT_EQ(s.names.city_dst, "Brno");
    EXPECT_TRUE(s.drive.on_job);
    EXPECT_TRUE(s.job.trailer_attached);
}

TEST(TelemetryReader, OlderRevisionsUseTheShorterTrailerRecord) {
    TelemetryShmWriter writer(unique_name("rev11"), 11);
    SimFrame f;
    f.trailer[0] = {false, 0, 0, 0, 0};
    f.trailer[1] = {true, 0.0f, 0.4f, 0.2f, 0.0f};
    writer.write(f);
    std::uint8_t attached1 = writer.raw()[6000 + 1552 + 80];
    EXPECT_EQ(attached1, 1);
    ShmTelemetryReader reader(writer.name());
    ASSERT_TRUE(reader.init());
    const auto snap = reader.get_data();
    ASSERT_EQ(snap.trailer.size(), 10u);
    EXPECT_FALSE(snap.trailer[0].attached);
    EXPECT_TRUE(snap.trailer[1].attached);
    EXPECT_FALSE(snap.trailer[1].wearBody.has_value());
    EXPECT_FLOAT_EQ(static_cast<float>(*snap.wearTrailer), 0.4f);
    EXPECT_FALSE(sample_from_snapshot(snap).job.trailer_attached);  // slot 0 decides
}

TEST(TelemetryReader, InitFailsWithoutALiveBlock) {
    ShmTelemetryReader missing(unique_name("none"));
    EXPECT_FALSE(missing.init());

    TelemetryShmWriter inactive(unique_name("inactive"));
    inactive.set_sdk_active(false);
    EXPECT_FALSE(ShmTelemetryReader(inactive.name()).init());

    for (std::uint32_t rev : {9u, 14u}) {
        TelemetryShmWriter w(unique_name("rev"));
        std::memcpy(w.raw() + 40, &rev, 4);
        EXPECT_FALSE(ShmTelemetryReader(w.name()).init()) << "revision " << rev;
    }
}

TEST(TelemetryReader, ARemovedOrStoppedBlockIsNotAlive) {
    const std::string name = unique_name("gone");
    ShmTelemetryReader reader(name);
    {
        TelemetryShmWriter writer(name);
        writer.write(job_frame());
        ASSERT_TRUE(reader.init());
        EXPECT_NO_THROW(reader.get_data());
        writer.remove();  // the game closed: the mapping would keep its last values
        EXPECT_THROW(reader.get_data(), platform::TelemetryUnavailable);
    }
    reader.deinit();
    EXPECT_FALSE(reader.init());
    TelemetryShmWriter again(name);
    again.write(job_frame());
    ASSERT_TRUE(reader.init());  // opened anew by name
    EXPECT_NO_THROW(reader.get_data());
    again.set_sdk_active(false);
    EXPECT_THROW(reader.get_data(), platform::TelemetryUnavailable);
}

TEST(TelemetryReader, ToggleEventsShowOncePerReader) {
    TelemetryShmWriter writer(unique_name("events"), 12);
    writer.write(SimFrame{});
    writer.fire(SimEvent::Delivered);  // happened before anyone connected
    ShmTelemetryReader a(writer.name()), b(writer.name());
    ASSERT_TRUE(a.init());
    EXPECT_FALSE(*a.get_data().jobDelivered);

    writer.fire(SimEvent::Delivered);  // toggles back to false: still an event
    writer.fire(SimEvent::Cancelled);
    ASSERT_TRUE(b.init());  // b connects after the change: it has not seen an event
    const auto first = a.get_data();
    EXPECT_TRUE(*first.jobDelivered);
    EXPECT_TRUE(*first.jobCancelled);
    EXPECT_FALSE(*first.jobFinished);
    const auto second = a.get_data();
    EXPECT_FALSE(*second.jobDelivered);
    EXPECT_FALSE(*second.jobCancelled);

    writer.fire(SimEvent::Ferry);
    // Each reader has its own memory: one never swallows the other's event.
    EXPECT_TRUE(*a.get_data().ferry);
    EXPECT_TRUE(*b.get_data().ferry);
    EXPECT_FALSE(*b.get_data().jobDelivered);
}

TEST(TelemetryReader, Revision10EventsLastWhileTheFlagIsSet) {
    TelemetryShmWriter writer(unique_name("rev10"), 10);
    ShmTelemetryReader reader(writer.name());
    ASSERT_TRUE(reader.init());
    writer.write(SimFrame{});
    writer.fire(SimEvent::Finished);
    int seen = 0;
    for (int i = 0; i < 15; ++i) {
        writer.write(SimFrame{});
        if (*reader.get_data().jobFinished) ++seen;
    }
    EXPECT_EQ(seen, 9);  // the plugin holds it for ten frames, the first already written
}

TEST(TelemetryText, FixedFieldsDecodeSafely) {
    struct Case {
        std::string bytes;
        std::size_t size;
        std::string expected;
    } cases[] = {
        {"Ia\xC8\x99i", 64, "Iași"},
        {std::string(64, 'A'), 64, std::string(64, 'A')},              // no terminator
        {"M\xFF\x41", 64, "M\xEF\xBF\xBD" "A"},                           // invalid byte
        {"ab\xE2\x82", 64, "ab\xEF\xBF\xBD"},                              // cut sequence
        {"\xC0\xAF", 64, "\xEF\xBF\xBD\xEF\xBF\xBD"},                      // overlong
        {std::string("x\0y", 3), 64, "x"},
        {"abcdef", 3, "abc"},
    };
    for (const auto& c : cases) {
        std::string buf = c.bytes;
        buf.resize(std::max<std::size_t>(buf.size(), c.size), '\0');
        EXPECT_EQ(platform::decode_fixed_utf8(reinterpret_cast<const unsigned char*>(buf.data()), c.size), c.expected)
            << c.bytes;
    }
}

TEST(TelemetryText, GameNamesAndGears) {
    using tracker::tracking::format_game_name;
    using tracker::tracking::gear_text;
    EXPECT_EQ(format_game_name("  La Roch\xEF\xBF\xBDlle ", "la_rochelle", ""), "La Rochelle");
    EXPECT_EQ(format_game_name("Roch\xEF\xBF\xBD", " ", "x"), "Roch\xEF\xBF\xBD");
    EXPECT_EQ(format_game_name("", "scania_r", ""), "Scania R");
    EXPECT_EQ(format_game_name(" ", "", "Marfă Generală"), "Marfă Generală");
    EXPECT_EQ(format_game_name(std::nullopt, std::nullopt, "Camion"), "Camion");
    EXPECT_EQ(gear_text(12), "D12");
    EXPECT_EQ(gear_text(-2), "R2");
    EXPECT_EQ(gear_text(0), "N");
    EXPECT_EQ(gear_text(INT64_MIN), "R9223372036854775808");
}

TEST(Scenario, BadFilesAreRejectedWithWhereAndWhy) {
    struct Case {
        const char* doc;
        const char* says;
    } cases[] = {
        {R"([1,2])", "must be a JSON object"},
        {R"({"steps": []})", "non-empty list"},
        {R"({"steps": [{"speed_kmh": 50}]})", "steps[0]: needs a \"duration\""},
        {R"({"steps": [{"duration": 1, "sped_kmh": 50}]})", "steps[0]: unknown key \"sped_kmh\""},
        {R"({"steps": [{"duration": 1}, {"duration": "2"}]})", "steps[1].duration: must be a number"},
        {R"({"revision": 9, "steps": [{"duration": 1}]})", "revision: must be 10, 11, 12 or 13"},
        {R"({"steps": [{"duration": 1, "event": "explode"}]})", "steps[0].event"},
        {R"({"steps": [{"duration": 1, "job": {"city": "x"}}]})", "steps[0].job: unknown key \"city\""},
        {R"({"steps": [{"duration": 1, "position": [1, 2]}]})", "steps[0].position"},
        {R"({"steps": [{"duration": 1, "cargo_damage": 3}]})", "fraction"},
    };
    for (const auto& c : cases) {
        try {
            tools::parse_scenario(nlohmann::json::parse(c.doc), "test.json");
            ADD_FAILURE() << "accepted: " << c.doc;
        } catch (const tools::ScenarioError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST(Scenario, DeliveryWipesTheJobAndFlipsTheFlagsAfterTheFrame) {
    const auto sc = tools::parse_scenario(nlohmann::json::parse(R"({"steps": [
        {"duration": 1, "job": {"city_src": "A", "city_dst": "B", "income": 900, "planned_km": 30}, "speed_kmh": 36},
        {"duration": 1, "event": "delivered", "delivered": {"revenue": 950}}]})"));
    tools::ScenarioPlayer player(sc);
    player.begin_step(0);
    player.tick(1.0);
    EXPECT_EQ(player.frame().city_src, "A");
    EXPECT_TRUE(player.frame().trailer[0].attached);
    EXPECT_NEAR(player.frame().x - (-12000.0), 10.0, 1e-9);  // 36 km/h for 1 s, heading 0
    EXPECT_TRUE(player.take_events().empty());
    player.begin_step(1);
    player.tick(0.05);
    EXPECT_EQ(player.frame().city_src, "");
    EXPECT_EQ(player.frame().delivered_revenue, 950);
    EXPECT_FALSE(player.frame().on_job);
    EXPECT_TRUE(player.frame().trailer[0].attached);  // still hitched
    const auto events = player.take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], SimEvent::Delivered);
}

}  // namespace
