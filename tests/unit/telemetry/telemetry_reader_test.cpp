// Simulator writer → real shared memory → reader → the listener's sample values.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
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

// The process id keeps parallel test processes apart and the static counter keeps the tests of one
// process apart, so no test opens a block left by another. The leading slash is the form that
// shm_open expects, and it also lets a test build the file path as "/dev/shm" + name.
std::string unique_name(const char* tag) {
    static int n = 0;
    return "/calvora-test-" + std::to_string(::getpid()) + "-" + tag + "-" + std::to_string(++n);
}

// One frame whose values each force a conversion or a fallback in sample_from_snapshot: a negative
// speed and gear, a zero capacity, names that are empty with and without an id, and untidy market
// text. Change a value here and the expected figures of the round trip test change with it; other
// tests rely on "Berlin" and "Posped" too.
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
    // Metres in the block, kilometres with one decimal in the sample: 12345 m is expected as 12.3.
    f.route_distance = 12345.0f;
    f.planned_distance_km = 352;
    f.job_income = 12400;
    f.x = 1234.5;
    f.y = 80.25;
    f.z = -987.0;
    // The sample's heading is in degrees from 0 to 360. A quarter turn below zero is -90 degrees,
    // which the test expects as 270.
    f.rotation_x = -0.25;
    f.city_src = "Berlin";
    f.city_src_id = "berlin";
    f.comp_src = "Posped";
    f.city_dst = "";
    // With the name empty and an id present, the id is turned into the shown name, here "La
    // Rochelle". The cargo below has neither, so it gets the default text instead.
    f.city_dst_id = "la_rochelle";
    f.cargo = "";
    f.cargo_id = "";
    f.truck_brand = "";
    f.truck_name = "";
    // The spaces and capitals are there on purpose: the sample must hold the trimmed, lower case
    // "cargo_market".
    f.job_market = "  Cargo_Market ";
    f.on_job = true;
    f.cargo_loaded = true;
    f.time_abs = 4321;
    f.trailer[0] = {true, 0.1f, 0.25f, 0.5f, 0.75f};
    // Worse than slot 0 in its parts, so the expected 75 percent shows that the search stops at
    // the first attached trailer; taking in this one would give 90.
    f.trailer[1] = {true, 0.0f, 0.9f, 0.9f, 0.9f};
    return f;
}

// Follows one frame through the whole chain. The block is written once before init and once after
// it, because get_data refuses a running game until it has seen the render time move.
TEST(TelemetryReader, RoundTripGivesTheListenersSampleValues) {
    TelemetryShmWriter writer(unique_name("rt"));
    writer.write(job_frame());
    ShmTelemetryReader reader(writer.name());
    ASSERT_TRUE(reader.init());
    writer.write(job_frame());  // seen moving: a live game
    const auto snap = reader.get_data();
    const auto s = sample_from_snapshot(snap);

    EXPECT_DOUBLE_EQ(s.drive.speed_kmh, 36.0);
    EXPECT_EQ(s.drive.gear_str, "R2");
    // A capacity of 0 in the block means it is not known, and the sample then carries 1000 so that
    // a fuel share can still be worked out from a nonzero figure.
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
    // Runs the writer at full speed in its own thread against 20000 reads. The frame is the same
    // each time, so a correct writer has no reason to let a name field pass through an empty or
    // partial state, and a single differing read is a failure.
    TelemetryShmWriter writer(unique_name("names"));
    const SimFrame frame = job_frame();
    writer.write(frame);
    ShmTelemetryReader reader(writer.name());
    ASSERT_TRUE(reader.init());
    writer.write(frame);
    std::atomic<bool> stop{false};
    // The thread holds references to stop, writer and frame, so it has to be joined before they go
    // out of scope. While it runs, the main thread touches the reader and not the writer.
    std::thread rewrite([&] {
        while (!stop) writer.write(frame);
    });
    int other = 0;
    for (int i = 0; i < 20000; ++i) {
        const auto snap = reader.get_data();
        // A missing name is turned into an empty string and so counts as another name too.
        if (snap.citySrc.value_or("") != "Berlin" || snap.compSrc.value_or("") != "Posped") ++other;
    }
    stop = true;
    rewrite.join();
    EXPECT_EQ(other, 0) << "reads that saw another name";
}

// The offsets as the plugin publishes them, written by hand so a wrong shared table shows.
TEST(TelemetryReader, ReadsThePluginsOffsets) {
    // The writer's constructor has already filled in the header, so init accepts the block; the
    // values below bypass its write method. Using L:: constants here would defeat the test, since
    // the writer and the reader would then agree even on a wrong offset.
    TelemetryShmWriter writer(unique_name("raw"));
    unsigned char* b = writer.raw();
    const float speed = 25.0f, fuel = 333.0f;
    const std::int32_t gear = 7;
    const double x = 4567.0;
    // In metres per second: 25 * 3.6 gives the 90 km/h expected below.
    std::memcpy(b + 948, &speed, 4);
    std::memcpy(b + 1000, &fuel, 4);
    std::memcpy(b + 504, &gear, 4);
    std::memcpy(b + 2200, &x, 8);
    // Five letters are copied without the terminating zero. The name still ends there because the
    // rest of the field is zero in a fresh block.
    std::memcpy(b + 3004, "Praha", 5);
    std::memcpy(b + 2748, "Brno", 4);
    b[4300] = 1;  // onJob
    b[6000 + 80] = 1;  // trailer 0 attached
    b[4] = 1;  // paused: a paused block is read without waiting to see it move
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

// Revision 11 places trailer records 1552 bytes apart and has no body wear. The reader must take
// the stride from the revision: with the wrong one, slot 1 would be read from the middle of a
// record. The snapshot still lists ten trailers, with wearBody left empty.
TEST(TelemetryReader, OlderRevisionsUseTheShorterTrailerRecord) {
    TelemetryShmWriter writer(unique_name("rev11"), 11);
    SimFrame f;
    f.trailer[0] = {false, 0, 0, 0, 0};
    f.trailer[1] = {true, 0.0f, 0.4f, 0.2f, 0.0f};
    writer.write(f);
    // Looked up by hand in the raw block: trailers start at 6000, slot 1 is one stride of 1552
    // further, and the attached flag is 80 bytes into the record. This checks the writer by itself
    // before the reader is trusted with the same layout.
    std::uint8_t attached1 = writer.raw()[6000 + 1552 + 80];
    EXPECT_EQ(attached1, 1);
    ShmTelemetryReader reader(writer.name());
    ASSERT_TRUE(reader.init());
    writer.write(f);
    const auto snap = reader.get_data();
    ASSERT_EQ(snap.trailer.size(), 10u);
    EXPECT_FALSE(snap.trailer[0].attached);
    EXPECT_TRUE(snap.trailer[1].attached);
    EXPECT_FALSE(snap.trailer[1].wearBody.has_value());
    // The wear comes from slot 1, the first attached trailer, as the worst of its parts: 0.4
    // against 0.2. The attached flag of the sample below goes by slot 0 instead, so the two can
    // disagree.
    EXPECT_FLOAT_EQ(static_cast<float>(*snap.wearTrailer), 0.4f);
    EXPECT_FALSE(sample_from_snapshot(snap).job.trailer_attached);  // slot 0 decides
}

// Three separate reasons for init to return false: no block of that name, a block whose plugin is
// not active, and a revision the reader does not know. None of them throws.
TEST(TelemetryReader, InitFailsWithoutALiveBlock) {
    ShmTelemetryReader missing(unique_name("none"));
    EXPECT_FALSE(missing.init());

    TelemetryShmWriter inactive(unique_name("inactive"));
    inactive.set_sdk_active(false);
    EXPECT_FALSE(ShmTelemetryReader(inactive.name()).init());

    // The nearest values outside the supported range of 10 to 13. The revision is patched straight
    // into the header, at offset 40, after the writer has made an otherwise valid block.
    for (std::uint32_t rev : {9u, 14u}) {
        TelemetryShmWriter w(unique_name("rev"));
        std::memcpy(w.raw() + 40, &rev, 4);
        EXPECT_FALSE(ShmTelemetryReader(w.name()).init()) << "revision " << rev;
    }
}

TEST(TelemetryReader, ARemovedOrStoppedBlockIsNotAlive) {
    const std::string name = unique_name("gone");
    // Built before any block exists: the constructor just takes the name, and init does the
    // opening. The same reader is used to the end, to show that it recovers when a block of that
    // name returns.
    ShmTelemetryReader reader(name);
    {
        TelemetryShmWriter writer(name);
        writer.write(job_frame());
        ASSERT_TRUE(reader.init());
        writer.write(job_frame());
        EXPECT_NO_THROW(reader.get_data());
        writer.remove();  // the game closed: the mapping would keep its last values
        EXPECT_THROW(reader.get_data(), platform::TelemetryUnavailable);
    }
    // Gives up the old mapping, so that the next init has to look up the name again. The inner
    // scope has ended the first writer by now, before another one takes over the same name.
    reader.deinit();
    EXPECT_FALSE(reader.init());
    TelemetryShmWriter again(name);
    again.write(job_frame());
    ASSERT_TRUE(reader.init());  // opened anew by name
    again.write(job_frame());
    EXPECT_NO_THROW(reader.get_data());
    again.set_sdk_active(false);
    EXPECT_THROW(reader.get_data(), platform::TelemetryUnavailable);
}

// The gauges' short read passes every check of the whole snapshot and gives its values, and
// takes no event away from the reader's own snapshots.
TEST(TelemetryReader, GaugesAreTheSnapshotsOwnValuesUnderTheSameChecks) {
    const std::string name = unique_name("gauges");
    double now = 100.0;
    // The reader takes its time from now instead of the real clock, so it stays at 100 until the
    // test moves it. Without that, a slow test run could itself look like a frozen game.
    ShmTelemetryReader reader(name, [&] { return now; });
    TelemetryShmWriter writer(name);
    SimFrame f = job_frame();
    f.fuel_capacity = 600.0f;
    writer.write(f);
    ASSERT_TRUE(reader.init());
    EXPECT_THROW(reader.get_gauges(), platform::TelemetryNotLive);  // not yet seen moving
    writer.write(f);
    // Leaves one delivery waiting for the reader. In the first pass get_gauges runs before
    // get_data, and get_data must still report the delivery; in the second pass it has been used
    // up, hence the expected value of !paused.
    writer.fire(SimEvent::Delivered);
    for (const bool paused : {false, true}) {
        f.paused = paused;
        writer.write(f);
        const auto g = reader.get_gauges();
        const auto s = reader.get_data();
        EXPECT_EQ(g.paused, *s.paused);
        EXPECT_EQ(g.speed, *s.speed);
        EXPECT_EQ(g.gear, *s.gear);
        EXPECT_EQ(g.fuel, *s.fuel);
        EXPECT_EQ(g.fuelCapacity, s.fuelCapacity);
        EXPECT_EQ(*s.jobDelivered, !paused) << "the gauges' read took the delivery away";
    }
    EXPECT_EQ(reader.get_gauges().gear, -2);
    EXPECT_FLOAT_EQ(static_cast<float>(reader.get_gauges().speed), -10.0f);
    EXPECT_TRUE(reader.get_gauges().paused);
    f.paused = false;
    writer.write(f);
    EXPECT_NO_THROW(reader.get_gauges());
    // Two seconds pass on the reader's clock with no new frame, and the game is no longer paused,
    // so the block counts as dead. The next write moves the render time and the same reader
    // accepts it again without a new init.
    now += 2.0;  // the render time stands still: a crashed game
    EXPECT_THROW(reader.get_gauges(), platform::TelemetryUnavailable);
    writer.write(f);
    EXPECT_NO_THROW(reader.get_gauges());
    writer.set_sdk_active(false);
    EXPECT_THROW(reader.get_gauges(), platform::TelemetryUnavailable);
    // The active flag is looked at on every read, so turning it back on is enough for the reader
    // to go on. Removing the block, below, is final for this mapping.
    writer.set_sdk_active(true);
    EXPECT_NO_THROW(reader.get_gauges());
    writer.remove();
    EXPECT_THROW(reader.get_gauges(), platform::TelemetryUnavailable);
}

// In revision 12 an event flips its flag and leaves it there, so an event is a difference from the
// last value this reader saw, not a flag that is set. The first Delivered sets the flag to 1
// before a connects, and a takes that 1 as its starting point.
TEST(TelemetryReader, ToggleEventsShowOncePerReader) {
    TelemetryShmWriter writer(unique_name("events"), 12);
    writer.write(SimFrame{});
    writer.fire(SimEvent::Delivered);  // happened before anyone connected
    ShmTelemetryReader a(writer.name()), b(writer.name());
    ASSERT_TRUE(a.init());
    writer.write(SimFrame{});
    EXPECT_FALSE(*a.get_data().jobDelivered);

    writer.fire(SimEvent::Delivered);  // toggles back to false: still an event
    writer.fire(SimEvent::Cancelled);
    // The starting values are taken here and not at the first read: b first reads after the ferry
    // below, and still has to report it.
    ASSERT_TRUE(b.init());  // b connects after the change: it has not seen an event
    writer.write(SimFrame{});
    const auto first = a.get_data();
    EXPECT_TRUE(*first.jobDelivered);
    EXPECT_TRUE(*first.jobCancelled);
    EXPECT_FALSE(*first.jobFinished);
    // No event has been fired since the last read, so the flags equal the remembered ones and
    // nothing is reported twice.
    const auto second = a.get_data();
    EXPECT_FALSE(*second.jobDelivered);
    EXPECT_FALSE(*second.jobCancelled);

    writer.fire(SimEvent::Ferry);
    // Each reader has its own memory: one never swallows the other's event.
    EXPECT_TRUE(*a.get_data().ferry);
    EXPECT_TRUE(*b.get_data().ferry);
    EXPECT_FALSE(*b.get_data().jobDelivered);
}

// Before the toggles, a set flag itself was the event, so it shows on read after read. Fifteen
// frames reach past the end of the pulse: the reads after the ninth must see the flag cleared, or
// the count would be higher.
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

// The text fields have a fixed size and may be full to the last byte, so decoding stops at the
// first zero or at the size, whichever comes first. Bytes that are not valid UTF-8 become U+FFFD:
// one for a sequence that is cut short, but one for each byte of the overlong pair.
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
        // Pads short cases with zeros, as the block does, so that reading c.size bytes stays
        // inside the buffer. A longer case is not cut: "abcdef" keeps its six bytes and the
        // decoder itself must stop after three.
        buf.resize(std::max<std::size_t>(buf.size(), c.size), '\0');
        EXPECT_EQ(platform::decode_fixed_utf8(reinterpret_cast<const unsigned char*>(buf.data()), c.size), c.expected)
            << c.bytes;
    }
}

// The order of choice is a readable name, then the id with underscores made spaces and words
// capitalised, then a damaged name, then the fallback. So a name with U+FFFD loses to a usable id,
// yet with a blank id it is kept rather than replaced by "x".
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
    // The lowest 64-bit value has no positive counterpart in the same type, so plainly negating it
    // would overflow. The digits have to be those of 2 to the power 63.
    EXPECT_EQ(gear_text(INT64_MIN), "R9223372036854775808");
}

// Each message must name the place in the file as well as the problem. The comparison looks for a
// part of the text, so the wording around it may change freely.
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
        {R"({"steps": [{"duration": 1, "event": "finished"}]})", "steps[0].event"},
        {R"({"steps": [{"duration": 1, "job": {"city": "x"}}]})", "steps[0].job: unknown key \"city\""},
        {R"({"steps": [{"duration": 1, "position": [1, 2]}]})", "steps[0].position"},
        {R"({"steps": [{"duration": 1, "cargo_damage": 3}]})", "fraction"},
        {R"({"steps": [{"duration": 1, "penalty": 300}]})", "steps[0].penalty: only goes with \"event\": \"cancelled\""},
        {R"({"steps": [{"duration": 1, "game": "pause"}]})", "steps[0].game"},
        {R"({"steps": [{"duration": 1, "job_config": "full"}]})", "steps[0].job_config"},
        {R"({"loading_s": -1, "steps": [{"duration": 1}]})", "loading_s: must be from 0"},
        {R"({"start": {"event": "delivered"}, "steps": [{"duration": 1}]})", "start.event: only goes in a step"},
        {R"({"steps": [{"duration": 1, "hold": {"at": "frame.middle", "until_file": "/x"}}]})",
         "steps[0].hold.at: unknown writer step \"frame.middle\""},
        {R"({"steps": [{"duration": 1, "hold": {"at": "event.wipe", "until_file": "/x"}}]})",
         "never reaches \"event.wipe\""},
        {R"({"steps": [{"duration": 1, "event": "ferry", "hold": {"at": "event.wipe", "until_file": "/x"}}]})",
         "never reaches \"event.wipe\""},
        {R"({"steps": [{"duration": 1, "hold": {"at": "frame.end"}}]})", "steps[0].hold.until_file: must name a file"},
    };
    for (const auto& c : cases) {
        try {
            tools::parse_scenario(nlohmann::json::parse(c.doc), "test.json");
            // Reached when parse_scenario returns without throwing, that is when a bad file was
            // accepted. Another kind of exception is not caught here and fails the test as well.
            ADD_FAILURE() << "accepted: " << c.doc;
        } catch (const tools::ScenarioError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

namespace L = platform::telemetry_layout;

// Copies the bytes out because the block is a plain byte array: reading through a cast pointer
// would break the aliasing rules and, at an odd offset, the alignment. The caller must name the
// type that the field really has, as nothing checks it.
template <typename T>
T at(const unsigned char* b, std::size_t offset) {
    T v;
    std::memcpy(&v, b + offset, sizeof v);
    return v;
}
std::string text_at(const unsigned char* b, std::size_t offset) {
    return platform::decode_fixed_utf8(b + offset, L::STRING_SIZE);
}

// A scenario played into real shared memory frame by frame, with the writer's steps recorded.
struct Played {
    // Revision 12 is used unless a test asks for another. The writer's callback captures this, so
    // a Played must stay where it was built and not be copied or moved.
    explicit Played(const std::string& doc, std::uint32_t revision = 12)
        : scenario(tools::parse_scenario(nlohmann::json::parse(doc))),
          writer(unique_name("play"), revision, 1, [this](std::string_view s) { on_step(s); }),
          player(scenario) {}
    // The checks of a test die before the writer's own shutdown runs.
    ~Played() { seen = nullptr; }

    // Plays step `i` for `frames` frames of 50 ms.
    void play(std::size_t i, int frames = 1) {
        // The step is picked by its index, and the number of frames comes from the caller, not
        // from the step's duration. At 50 ms a frame, 20 frames are one second of driving.
        player.begin_step(i);
        for (int f = 0; f < frames; ++f) frame();
    }
    void frame() {
        player.tick(0.05);
        player.publish(writer, 0.05);
    }
    // Called by the writer in the middle of its work, so seen gets the block exactly as a reader
    // could catch it at that moment. The step is recorded first, whether or not a test is
    // watching.
    void on_step(std::string_view s) {
        steps.emplace_back(s);
        if (seen) seen(s, writer.raw());
    }
    // This is the live block, not a copy. A test that compares before and after has to copy the
    // bytes first.
    const unsigned char* block() { return writer.raw(); }

    tools::Scenario scenario;
    std::vector<std::string> steps;
    std::function<void(std::string_view, const unsigned char*)> seen;
    // Declared after steps and seen because its callback uses both: they are built before the
    // writer and still exist when its shutdown reports its last steps.
    TelemetryShmWriter writer;
    tools::ScenarioPlayer player;
};

// A job driven with figures of an earlier delivery still in the block; step 2 gets the event.
constexpr const char* JOB_THEN_EVENT = R"({"loading_s": 0, "steps": [
    {"duration": 1, "delivered": {"revenue": 111, "xp": 22, "cargo_damage": 0.05, "distance_km": 33, "time_min": 44}},
    {"duration": 1, "job": {"city_src": "Berlin", "city_dst": "Praha", "cargo": "Lemn", "market": "cargo_market",
                            "income": 900, "planned_km": 30, "route_distance_m": 30000},
     "speed_kmh": 36, "cargo_damage": 0.3},
    {"duration": 1, "speed_kmh": 0}]})";

// Checks the block inside the event frame, not just after it. A reader can catch the moment when
// the flag has flipped but the figures are still those of the earlier delivery, 111, or when the
// job's names are already gone; the order flip, wipe, figures is what it can count on.
TEST(Scenario, JobEventsFlipThenWipeThenWriteTheirFigures) {
    struct Case {
        const char* event;
        std::uint32_t revision;
        std::size_t flag;
    } cases[] = {{"delivered", 12, L::JOB_DELIVERED}, {"cancelled", 12, L::JOB_CANCELLED}, {"delivered", 10, L::JOB_DELIVERED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.event) + " revision " + std::to_string(c.revision));
        auto doc = nlohmann::json::parse(JOB_THEN_EVENT);
        auto& step = doc["steps"][2];
        step["event"] = c.event;
        // The delivery leaves out cargo_damage on purpose. The figure must then come from the 0.3
        // of the drive, although the wipe has already set the live damage to 0.
        if (c.flag == L::JOB_DELIVERED)
            step["delivered"] = {{"revenue", 950}, {"xp", 60}, {"distance_km", 31}, {"time_min", 45}};
        else
            step["penalty"] = 1500;
        Played p(doc.dump(), c.revision);
        p.play(0);
        p.play(1, 20);
        // Kept from before the event, as the wipe must leave the route alone. It has to be above
        // zero, or the later comparison could not tell a kept value from a cleared one.
        const float route_before = at<float>(p.block(), L::ROUTE_DISTANCE);
        ASSERT_GT(route_before, 0.0f);
        std::map<std::string, std::function<void(const unsigned char*)>> checks;
        checks["event.flip"] = [&](const unsigned char* b) {
            EXPECT_EQ(b[c.flag], 1);
            EXPECT_EQ(b[L::JOB_FINISHED], 1);  // a delivery and a cancellation alike
            EXPECT_EQ(text_at(b, L::CITY_SRC), "Berlin");
            EXPECT_EQ(at<std::uint64_t>(b, L::JOB_INCOME), 900u);
            EXPECT_FLOAT_EQ(at<float>(b, L::CARGO_DAMAGE), 0.3f);
            EXPECT_EQ(at<std::int64_t>(b, L::DELIVERED_REVENUE), 111);  // the earlier delivery's
            EXPECT_FLOAT_EQ(at<float>(b, L::DELIVERED_CARGO_DAMAGE), 0.05f);
        };
        checks["event.wipe"] = [&](const unsigned char* b) {
            for (std::size_t t : {L::CITY_SRC, L::CITY_DST, L::CARGO}) EXPECT_EQ(text_at(b, t), "") << t;
            EXPECT_EQ(b[L::JOB_MARKET], 0);
            EXPECT_EQ(at<std::uint64_t>(b, L::JOB_INCOME), 0u);
            EXPECT_EQ(at<std::uint32_t>(b, L::PLANNED_DISTANCE_KM), 0u);
            EXPECT_EQ(at<float>(b, L::CARGO_DAMAGE), 0.0f);
            EXPECT_EQ(b[L::CARGO_LOADED], 0);
            EXPECT_EQ(b[L::ON_JOB], 1);
            EXPECT_EQ(b[L::TRAILERS + L::TRAILER_ATTACHED], 1);
            EXPECT_EQ(text_at(b, L::TRUCK_BRAND), "Scania");
            EXPECT_FLOAT_EQ(at<float>(b, L::ROUTE_DISTANCE), route_before);
            EXPECT_EQ(at<std::int64_t>(b, L::DELIVERED_REVENUE), 111);
            EXPECT_EQ(at<std::int64_t>(b, L::CANCELLED_PENALTY), 0);
        };
        checks["event.figures"] = [&](const unsigned char* b) {
            if (c.flag == L::JOB_DELIVERED) {
                EXPECT_EQ(at<std::int64_t>(b, L::DELIVERED_REVENUE), 950);
                EXPECT_EQ(at<std::int32_t>(b, L::DELIVERED_XP), 60);
                EXPECT_FLOAT_EQ(at<float>(b, L::DELIVERED_CARGO_DAMAGE), 0.3f);  // the last damage hauled
                EXPECT_FLOAT_EQ(at<float>(b, L::DELIVERED_DISTANCE_KM), 31.0f);
                EXPECT_EQ(at<std::uint32_t>(b, L::DELIVERED_TIME), 45u);
                EXPECT_EQ(at<std::int64_t>(b, L::CANCELLED_PENALTY), 0);
            } else {
                EXPECT_EQ(at<std::int64_t>(b, L::CANCELLED_PENALTY), 1500);
                EXPECT_EQ(at<std::int64_t>(b, L::DELIVERED_REVENUE), 111);
                EXPECT_EQ(b[L::JOB_DELIVERED], 0);
            }
        };
        std::vector<std::string> order;
        // The callback refers to checks and order, which are destroyed before p because they are
        // declared after it. It is therefore taken out again below, and by the destructor if the
        // test ends early.
        p.seen = [&](std::string_view s, const unsigned char* b) {
            if (auto it = checks.find(std::string(s)); it != checks.end()) {
                order.push_back(it->first);
                it->second(b);
            }
        };
        p.steps.clear();
        p.play(2);
        // Also proves that the checks ran at all: a step that never came would leave its check
        // uncalled without any other failure.
        EXPECT_EQ(order, (std::vector<std::string>{"event.flip", "event.wipe", "event.figures"}));
        // Events land between the frame's start and its channel values.
        const std::vector<std::string> frame = {"frame.start", "event.flip", "event.wipe", "event.figures",
                                                "frame.channels", "frame.end"};
        EXPECT_EQ(p.steps, frame);
        p.seen = nullptr;
        // Ten more frames after the one with the event are enough for the revision 10 pulse to run
        // out, while a toggle stays at 1 until the next event.
        for (int i = 0; i < 10; ++i) p.frame();
        EXPECT_EQ(p.block()[c.flag], c.revision == 10 ? 0 : 1) << "a pulse in revision 10, a toggle later";
    }
}

TEST(Scenario, AnEmptyJobConfigurationEndsTheJobWithoutWipingIt) {
    struct Case {
        const char* step;
        std::uint8_t finished, delivered;
        const char* city;
    } cases[] = {
        {R"({"duration": 1, "event": "vanished"})", 1, 0, "Berlin"},
        {R"({"duration": 1, "job_config": "empty"})", 1, 0, "Berlin"},
        // In one frame with a delivery, jobFinished flips twice.
        {R"({"duration": 1, "job_config": "empty", "event": "delivered"})", 0, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        // The case's step is pasted in as the second step of the scenario, after one that takes
        // the job.
        Played p(std::string(R"({"loading_s": 0, "steps": [
            {"duration": 1, "job": {"city_src": "Berlin", "market": "cargo_market", "income": 900, "planned_km": 30}},
            )") + c.step + "]}");
        p.play(0, 3);
        p.play(1);
        const unsigned char* b = p.block();
        EXPECT_EQ(b[L::ON_JOB], 0);
        EXPECT_EQ(b[L::JOB_FINISHED], c.finished);
        EXPECT_EQ(b[L::JOB_DELIVERED], c.delivered);
        EXPECT_EQ(b[L::JOB_CANCELLED], 0);
        EXPECT_EQ(text_at(b, L::CITY_SRC), c.city);
        // An empty expected city marks the case with a delivery, which does wipe the job. The
        // other two must keep the job's text and figures even though onJob is already 0.
        if (*c.city) {
            EXPECT_EQ(text_at(b, L::JOB_MARKET), "cargo_market");
            EXPECT_EQ(at<std::uint64_t>(b, L::JOB_INCOME), 900u);
            EXPECT_EQ(at<std::uint32_t>(b, L::PLANNED_DISTANCE_KM), 30u);
            EXPECT_EQ(b[L::CARGO_LOADED], 1);
        }
    }
}

// The offsets of the bytes that differ between the blocks, outside the ranges in `moving`.
std::vector<std::size_t> changed_outside(const unsigned char* before, const unsigned char* after,
                                         std::vector<std::pair<std::size_t, std::size_t>> moving) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < L::BLOCK_SIZE; ++i) {
        bool allowed = false;
        // The ranges are half open: a range of {8, 16} allows offsets 8 to 15 and not 16. An
        // 8-byte value therefore needs its offset and its offset plus 8.
        for (auto [from, to] : moving) allowed = allowed || (i >= from && i < to);
        if (!allowed && before[i] != after[i]) out.push_back(i);
    }
    return out;
}

// Compares whole copies of the block, so an unexpected write to any field shows up by its offset.
// Nine frames of 50 ms are 0.45 s, just short of the 0.5 s of loading; ten more pass it, and the
// truck then does 80 km/h, about 22 m/s.
TEST(Scenario, WhilePausedOrLoadingOnlyTheRenderTimeMoves) {
    Played p(R"({"loading_s": 0.5, "start": {"job": {"city_src": "Berlin", "income": 900}}, "steps": [
        {"duration": 1, "speed_kmh": 80, "gear": 10},
        {"duration": 1, "paused": true, "trailer_config": true},
        {"duration": 1, "paused": false}]})");
    std::vector<unsigned char> start(p.block(), p.block() + L::BLOCK_SIZE);
    EXPECT_EQ(start[L::SDK_ACTIVE], 1);
    EXPECT_EQ(start[L::PAUSED], 1);
    EXPECT_EQ(at<std::uint32_t>(start.data(), L::REVISION), 12u);
    // Loading: the header alone, and the render time.
    p.play(0, 9);
    EXPECT_GT(at<std::uint64_t>(p.block(), L::RENDER_TIME), 0u);
    EXPECT_EQ(changed_outside(start.data(), p.block(), {{L::RENDER_TIME, L::RENDER_TIME + 8}}),
              std::vector<std::size_t>{});
    for (int i = 0; i < 10; ++i) p.frame();
    EXPECT_EQ(p.block()[L::PAUSED], 0);
    EXPECT_EQ(text_at(p.block(), L::CITY_SRC), "Berlin");
    EXPECT_GT(at<float>(p.block(), L::SPEED), 20.0f);

    // Paused: the trailer configuration's zeroed slot stays zeroed, nothing else but the render time moves.
    std::vector<unsigned char> driving(p.block(), p.block() + L::BLOCK_SIZE);
    const auto render = at<std::uint64_t>(p.block(), L::RENDER_TIME);
    const auto simulated = at<std::uint64_t>(p.block(), L::SIMULATED_TIME);
    p.play(1, 10);
    EXPECT_EQ(p.block()[L::PAUSED], 1);
    // The render time counts microseconds: ten frames of 50 ms add 500000, even in a pause. The
    // simulated time must not move at all.
    EXPECT_EQ(at<std::uint64_t>(p.block(), L::RENDER_TIME), render + 10 * 50'000);
    EXPECT_EQ(at<std::uint64_t>(p.block(), L::SIMULATED_TIME), simulated);
    EXPECT_EQ(p.block()[L::TRAILERS + L::TRAILER_ATTACHED], 0);
    EXPECT_EQ(changed_outside(driving.data(), p.block(),
                              {{L::PAUSED, L::PAUSED + 1}, {L::RENDER_TIME, L::RENDER_TIME + 8},
                               {L::TRAILERS, L::TRAILERS + L::TRAILER_STRIDE}}),
              std::vector<std::size_t>{});

    // The first channel values after the pause bring the trailer back, the truck goes on from where it was.
    p.play(2);
    EXPECT_EQ(p.block()[L::TRAILERS + L::TRAILER_ATTACHED], 1);
    EXPECT_GT(at<std::uint64_t>(p.block(), L::SIMULATED_TIME), simulated);
    EXPECT_GT(at<double>(p.block(), L::COORD_X), at<double>(driving.data(), L::COORD_X));
}

// A new trailer configuration and the channel values that refill it are separate writer steps.
// Between them the slot reads as detached with no wear, so a reader may briefly see no trailer
// within a single frame.
TEST(Scenario, TrailerConfigurationZeroesTheSlotUntilTheChannelValues) {
    Played p(R"({"loading_s": 0, "start": {"job": {"city_src": "Berlin"}, "wear": {"trailer_chassis": 0.4}},
                 "steps": [{"duration": 1}, {"duration": 1, "trailer_config": true}]})");
    p.play(0, 2);
    std::map<std::string, std::pair<int, float>> slot;  // attached, chassis wear at each step
    p.seen = [&](std::string_view s, const unsigned char* b) {
        slot[std::string(s)] = {b[L::TRAILERS + L::TRAILER_ATTACHED], at<float>(b, L::TRAILERS + L::TRAILER_WEAR_CHASSIS)};
    };
    p.play(1);
    EXPECT_EQ(slot["config.trailer"], std::make_pair(0, 0.0f));
    EXPECT_EQ(slot["frame.start"], std::make_pair(0, 0.0f));
    EXPECT_EQ(slot["frame.channels"], std::make_pair(1, 0.4f));
}

// The header is cleared first because a process that has the block mapped keeps its memory after
// the name is gone; the cleared active flag is what such a process can still see.
TEST(Scenario, ShutdownZeroesTheHeaderThenRemovesTheBlock) {
    Played p(R"({"loading_s": 0, "start": {"job": {"city_src": "Berlin"}}, "steps": [{"duration": 1, "speed_kmh": 50}]})");
    p.play(0, 5);
    ShmTelemetryReader reader(p.writer.name());
    ASSERT_TRUE(reader.init());
    const std::string path = "/dev/shm" + p.writer.name();
    int checked = 0;
    p.seen = [&](std::string_view s, const unsigned char* b) {
        if (s == "shutdown.header") {
            ++checked;
            EXPECT_EQ(b[L::SDK_ACTIVE], 0);
            for (std::size_t f : {L::REVISION, L::GAME_MAJOR, L::GAME_MINOR, L::GAME, L::TIME_ABS})
                EXPECT_EQ(at<std::uint32_t>(b, f), 0u) << f;
            for (std::size_t f : {L::TIME, L::SIMULATED_TIME, L::RENDER_TIME}) EXPECT_EQ(at<std::uint64_t>(b, f), 0u) << f;
            EXPECT_EQ(text_at(b, L::CITY_SRC), "Berlin");  // the rest stays as it was
            EXPECT_TRUE(std::filesystem::exists(path)) << "unlinked before the header was cleared";
        } else if (s == "shutdown.unlink") {
            ++checked;
            EXPECT_FALSE(std::filesystem::exists(path));
        }
    };
    p.writer.shutdown();
    EXPECT_EQ(checked, 2);
    EXPECT_THROW(reader.get_data(), platform::TelemetryUnavailable);
}

// The block as another process maps it: read-only, by name.
struct MappedBlock {
    explicit MappedBlock(const std::string& name) {
        // Opened separately from the writer's own mapping, so what shows here has really reached
        // the shared memory. If opening fails, fd stays -1 and map stays null, and the destructor
        // then has nothing to release.
        fd = ::shm_open(name.c_str(), O_RDONLY, 0);
        if (fd >= 0) map = static_cast<const unsigned char*>(::mmap(nullptr, L::BLOCK_SIZE, PROT_READ, MAP_SHARED, fd, 0));
    }
    ~MappedBlock() {
        if (map && map != MAP_FAILED) ::munmap(const_cast<unsigned char*>(map), L::BLOCK_SIZE);
        if (fd >= 0) ::close(fd);
    }
    bool linked() const {
        struct stat st {};
        // Removing the name drops the link count to 0 while the open descriptor stays valid. This
        // asks about the very block that was opened, so a new block under the same name would not
        // count.
        return fd >= 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0;
    }
    int fd = -1;
    const unsigned char* map = nullptr;
};

// After a crash nothing clears the flag or removes the name, so the block looks alive with its
// last values. The second mapping is held across the restart to show that the new writer reuses
// this block instead of making another.
TEST(Scenario, ACrashLeavesTheBlockAliveUntilANewStartTakesItOver) {
    const char* doc = R"({"loading_s": 0, "start": {"job": {"city_src": "Berlin"}}, "steps": [{"duration": 1, "speed_kmh": 50}]})";
    Played p(doc);
    p.play(0, 5);
    const std::string name = p.writer.name();
    const std::vector<unsigned char> last(p.block(), p.block() + L::BLOCK_SIZE);
    MappedBlock other(name);
    ASSERT_NE(other.map, MAP_FAILED);
    p.writer.crash();
    EXPECT_TRUE(other.linked());
    EXPECT_EQ(other.map[L::SDK_ACTIVE], 1);
    EXPECT_EQ(std::memcmp(other.map, last.data(), L::BLOCK_SIZE), 0) << "the crash changed the block";

    // The game starts again: the same block, reset to a fresh start.
    const auto scenario = tools::parse_scenario(nlohmann::json::parse(doc));
    TelemetryShmWriter again(name);
    // Still linked, and the reset values below arrive through the old mapping: the new writer has
    // neither removed the block nor replaced it.
    EXPECT_TRUE(other.linked());
    EXPECT_EQ(other.map[L::SDK_ACTIVE], 1);
    EXPECT_EQ(other.map[L::PAUSED], 1);
    EXPECT_EQ(at<std::uint32_t>(other.map, L::REVISION), 12u);
    EXPECT_EQ(at<std::uint64_t>(other.map, L::RENDER_TIME), 0u);
    EXPECT_EQ(text_at(other.map, L::CITY_SRC), "");
    tools::ScenarioPlayer player(scenario);
    player.begin_step(0);
    player.tick(0.05);
    player.publish(again, 0.05);
    // With loading_s at 0 the very first frame carries the job, so one tick and one publish are
    // enough to bring the name back.
    EXPECT_EQ(text_at(other.map, L::CITY_SRC), "Berlin");
    EXPECT_EQ(other.map[L::PAUSED], 0);
}

}  // namespace
