// The companion data files: bytes against Python's json.dumps, throttle, folders, failures,
// modification times, and all writers at once (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "calvora/shared/atomic_file.h"
#include "calvora/shared/protected_secret.h"
#include "calvora/shared/shared_files.h"
#include "overlay/companion_files.h"
#include "overlay_fixture.h"

using namespace calvora::tracker::overlay;
using calvora::test::OverlayContext;
using calvora::test::read_text;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

std::string python(const std::string& script) {
    const auto dir = calvora::test::make_temp_dir("py");
    calvora::test::write_text(dir / "s.py", script);
    const std::string cmd = "python3 '" + (dir / "s.py").string() + "'";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "<popen failed>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// The hooks read these members at each call, so a test can change hud_exists or mode between two
// syncs. They capture this, and files is declared last so that what it uses is built before it and
// destroyed after it.
struct Files : OverlayContext {
    int hud_updates = 0;
    HudData last_feed;
    bool hud_exists = true;
    int game_mode_calls = 0;
    // An empty value stands for a game detection that gives no mode, for which the feed falls back
    // to "Singleplayer".
    std::optional<std::string> mode = "TruckersMP [Simulation 1]";
    CompanionFiles files{ctx, CompanionFilesHooks{[this] { return hud_exists; },
                                                  [this](const HudData& d) {
                                                      ++hud_updates;
                                                      last_feed = d;
                                                  },
                                                  [this] {
                                                      ++game_mode_calls;
                                                      return mode;
                                                  }}};

    fs::path program_copy(const char* name) const { return ctx.folders.program / name; }
    fs::path temp_copy(const char* name) const { return ctx.folders.temp / name; }
    // Reads the temporary folder's copy, the one that takes every fast write. A missing or broken
    // file makes json::parse throw, which fails the test.
    json telemetry() const { return json::parse(read_text(temp_copy(calvora::shared::PHONE_TELEMETRY_FILE_NAME))); }
    json identity() const { return json::parse(read_text(temp_copy(calvora::shared::PHONE_IDENTITY_FILE_NAME))); }

    void sign_in(const std::string& user, int points) {
        state.is_logged_in = true;
        state.username = user;
        state.license_points = points;
    }
    // The distance is passed as JSON because the tests also give it as a whole number and as text.
    // The lock is held since the job fields are shared with the code that writes the files.
    void start_job(const std::string& cargo, double remaining, json distance) {
        std::lock_guard lock(state.job_lock);
        state.job.has_active_job = true;
        state.job.job_data["cargo"] = cargo;
        state.job.job_data["origin"] = "Cluj-Napoca";
        state.job.job_data["destination"] = "Sibiu";
        state.job.job_data["distance"] = distance;
        state.job.job_data["earnings"] = 5230;
        state.job.remaining_route_km = remaining;
    }
};

constexpr const char* TELEMETRY = calvora::shared::PHONE_TELEMETRY_FILE_NAME;
constexpr const char* IDENTITY = calvora::shared::PHONE_IDENTITY_FILE_NAME;

}  // namespace

TEST(CompanionFiles, BothFilesMatchPythonJsonDumpsInBothFolders) {
    Files f;
    f.sign_in("Ștefan", 9);
    f.state.server_url = "https://hub.example/api";
    f.state.api_token = "tok-123";
    f.state.license_number = "RO-0042";
    f.state.telemetry_connected = true;
    f.state.current_speed = 87.25;
    f.state.current_gear = "D7";
    f.state.current_fuel = 412.345;
    f.state.current_fuel_cap = 700.0;
    f.state.current_cargo_damage = 0.25;  // a tie: rounds to even, 0.2
    // The nearest double is just above 3.35, so one decimal gives 3.4. The same rule gives 1.1 for
    // 1.15 and 45.0 for 45.05, whose doubles lie just below. Multiplying by ten and rounding could
    // get these wrong.
    f.state.current_truck_damage = 3.35;
    f.state.pos_x = -12345.678;
    f.state.pos_y = 45.05;
    f.state.pos_z = 0.04;
    f.state.current_wear_engine = 1.15;
    f.state.current_wear_transmission = 2.0;
    // Rounds to 0.0, so no exponent may appear in the file. Just below, 99.95 goes the other way
    // and gains a digit, as 100.0.
    f.state.current_wear_cabin = 1e-7;
    f.state.current_wear_chassis = 99.95;
    f.state.current_wear_wheels = 12.3456;
    f.state.current_wear_trailer = 7.0;
    f.state.last_truck_name = "Volvo FH16 „Globetrotter”";
    f.start_job("Oțel", 312.75, 480.0);
    f.files.sync_hud_overlay();

    // Speed and remaining distance are not rounded here, while the other measured values go to one
    // decimal. The order of the keys counts too, because json.dumps keeps the order of the dict
    // and the texts are compared byte for byte.
    const std::string expected = python(R"PY(
import json, sys
r = round
v = {"speed": 87.25, "gear": "D7", "username": "Ștefan", "points": 9, "cargo": "Oțel",
     "origin": "Cluj-Napoca", "destination": "Sibiu", "remaining_km": 312.75, "has_job": True,
     "fuel": r(412.345, 1), "fuel_capacity": r(700.0, 1), "cargo_damage": r(0.25, 1),
     "truck_damage": r(3.35, 1), "coord_x": r(-12345.678, 1), "coord_y": r(45.05, 1),
     "coord_z": r(0.04, 1), "truck_name": "Volvo FH16 „Globetrotter”",
     "wear_engine": r(1.15, 1), "wear_transmission": r(2.0, 1), "wear_cabin": r(1e-7, 1),
     "wear_chassis": r(99.95, 1), "wear_wheels": r(12.3456, 1), "wear_trailer": r(7.0, 1),
     "sdk_connected": True, "job_distance_km": 480.0, "job_earnings": 5230}
sys.stdout.write(json.dumps(v))
)PY");
    const std::string telemetry = read_text(f.program_copy(TELEMETRY));
    EXPECT_EQ(telemetry, expected);
    EXPECT_NE(telemetry.find("O\\u021bel"), std::string::npos);
    EXPECT_EQ(read_text(f.temp_copy(TELEMETRY)), telemetry);

    // The token is a protected secret; the rest is compared byte for byte.
    const std::string identity = read_text(f.program_copy(IDENTITY));
    const std::string token = json::parse(identity)["token"];
    // Searching backwards from position 0 can only match at the start, so this checks that the
    // token begins with the prefix of a protected secret.
    ASSERT_EQ(token.rfind(calvora::shared::SECRET_PREFIX, 0), 0u) << token;
    EXPECT_EQ(calvora::shared::unprotect_secret(token), "tok-123");
    // The protected token found in the file is put into the script, so that the rest can be
    // compared whole, with key order, spacing and escapes.
    EXPECT_EQ(identity, python("import json, sys\nsys.stdout.write(json.dumps({\"api_url\": \"https://hub.example/api\", "
                               "\"token\": \"" + token + "\", \"username\": \"Ștefan\", \"driver_code\": \"RO-0042\", "
                               "\"points\": 9, \"logged_in\": True}))"));
    EXPECT_EQ(read_text(f.temp_copy(IDENTITY)), identity);

    // The HUD got the feed after the files.
    EXPECT_EQ(f.hud_updates, 1);
    EXPECT_EQ(f.last_feed.mode, "TruckersMP [Simulation 1]");
    EXPECT_EQ(f.last_feed.code, "RO-0042");
    EXPECT_EQ(f.last_feed.points, 9);
    EXPECT_EQ(f.last_feed.cargo, "Oțel");
    EXPECT_DOUBLE_EQ(f.last_feed.remaining_km, 312.75);
    for (const auto& entry : fs::directory_iterator(f.ctx.folders.temp)) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << "temporary file left";
    }
}

TEST(CompanionFiles, SignedOutFilesAndFeed) {
    Files f;
    f.state.telemetry_connected = false;
    f.files.sync_hud_overlay();
    const json id = f.identity();
    EXPECT_EQ(id["logged_in"], false);
    EXPECT_EQ(id["token"], "");
    EXPECT_EQ(id["username"], "");
    EXPECT_EQ(id["driver_code"], "");
    EXPECT_EQ(id["points"], 15);
    const json t = f.telemetry();
    EXPECT_EQ(t["username"], "Sofer");
    EXPECT_EQ(t["points"], 15);
    EXPECT_EQ(t["gear"], "N");
    EXPECT_EQ(t["truck_name"], "Camion Flotă");
    // Both searches find the same position only if the key's first occurrence is followed by 0.0.
    // The text is searched because a parsed 0 and 0.0 compare as equal. With no sample yet, a full
    // sync writes 0.0 here, while the fast writer writes 1000.0.
    EXPECT_EQ(read_text(f.temp_copy(TELEMETRY)).find("\"fuel_capacity\": 0.0"), read_text(f.temp_copy(TELEMETRY)).find("\"fuel_capacity\""));
    EXPECT_EQ(f.last_feed, (HudData{"Nelogat", "--", "Standby", false, "--", 0.0, false, "", "", "", 0.0, false, false}));
    EXPECT_EQ(f.game_mode_calls, 0);  // no game detection while the link is down
}

TEST(CompanionFiles, FeedCodePointsAndMode) {
    Files f;
    f.sign_in("drumet_nou", 0);
    f.state.telemetry_connected = true;
    f.mode.reset();  // detection without a game_mode member
    f.files.sync_hud_overlay();
    // With no licence number the code is built from the user name, in capitals and cut to eight
    // characters: drumet_nou becomes DRUMET_N.
    EXPECT_EQ(f.last_feed.code, "CV-VORA-DRUMET_N");
    EXPECT_EQ(f.last_feed.mode, "Singleplayer");
    // Zero points is a real value for a signed-in driver and must not be replaced by the default
    // of 15 in the feed or in either file.
    EXPECT_EQ(f.last_feed.points, 0);
    EXPECT_EQ(f.telemetry()["points"], 0);
    EXPECT_EQ(f.identity()["points"], 0);
    f.sign_in("admin", 15);
    f.files.sync_hud_overlay();
    // The name admin has a fixed code of its own and does not follow the rule that gives the first
    // eight letters.
    EXPECT_EQ(f.last_feed.code, "CV-VORA-0001");
}

TEST(CompanionFiles, RemainingDistanceRules) {
    {
        Files f;  // no job, but a distance left over
        f.sign_in("ion", 10);
        {
            std::lock_guard lock(f.state.job_lock);
            f.state.job.remaining_route_km = 12.0;
            f.state.job.job_data["cargo"] = "old";
            f.state.job.job_data["distance"] = 300.0;
            f.state.job.job_data["earnings"] = 900;
        }
        f.files.sync_hud_overlay();
        const json t = f.telemetry();
        EXPECT_EQ(t["has_job"], false);
        EXPECT_EQ(t["job_distance_km"], 0.0);  // a finished job's totals are not a job's
        EXPECT_EQ(t["job_earnings"], 0);
        EXPECT_EQ(t["cargo"], "");
        EXPECT_EQ(t["origin"], "");
        EXPECT_EQ(t["destination"], "");
        // The remaining distance is passed on even without a job, unlike the job's totals and
        // names, which are blanked.
        EXPECT_EQ(t["remaining_km"], 12.0);
    }
    {
        Files f;  // active job, nothing remaining yet: the planned distance
        f.sign_in("ion", 10);
        f.start_job("Lemn", 0.0, 480);
        f.files.sync_hud_overlay();
        // Checked as text because the distance was given as the whole number 480 and must still
        // come out as a decimal, 480.0. The comma shows that the value ends there.
        EXPECT_NE(read_text(f.temp_copy(TELEMETRY)).find("\"remaining_km\": 480.0,"), std::string::npos);
        EXPECT_DOUBLE_EQ(f.last_feed.remaining_km, 480.0);
    }
}

TEST(CompanionFiles, AnUnreadableValueWritesNothingButTheHudStillUpdates) {
    Files f;
    f.sign_in("ion", 10);
    f.files.sync_hud_overlay();
    const std::string before = read_text(f.temp_copy(TELEMETRY));
    // With nothing remaining, the planned distance is used, and this text cannot be read as a
    // number. The whole telemetry write is then given up, so the new speed does not reach the file
    // either.
    f.start_job("Lemn", 0.0, "patru sute");
    f.state.current_speed = 50.0;
    f.files.sync_hud_overlay();
    EXPECT_EQ(read_text(f.temp_copy(TELEMETRY)), before);
    EXPECT_EQ(f.hud_updates, 2);
    EXPECT_DOUBLE_EQ(f.last_feed.remaining_km, 0.0);  // counts as 0 on the HUD
    // Moves well past the throttle of a tenth of a second, so that the unchanged file is due to
    // the unreadable distance and not to a dropped call.
    f.clock.advance(1.0);
    f.files.push_phone_telemetry({.speed = 60.0});
    EXPECT_EQ(read_text(f.temp_copy(TELEMETRY)), before);

    // A distance given as a decimal text is read as a number.
    f.start_job("Lemn", 0.0, " 480.5 ");
    // The spaces around the number are allowed, and 480.5 is written as a number. It also shows
    // that the earlier failure does not stop later writes.
    f.clock.advance(1.0);
    f.files.push_phone_telemetry({});
    EXPECT_EQ(f.telemetry()["remaining_km"], 480.5);
}

TEST(CompanionFiles, NothingIsWrittenBeforeTheHudExists) {
    Files f;
    f.hud_exists = false;
    f.files.sync_hud_overlay();
    EXPECT_FALSE(fs::exists(f.temp_copy(TELEMETRY)));
    EXPECT_FALSE(fs::exists(f.program_copy(IDENTITY)));
    EXPECT_EQ(f.hud_updates, 0);
}

TEST(CompanionFiles, FastWriterThrottleAndGivenValues) {
    Files f;
    f.state.current_speed = 33.0;
    f.state.current_fuel = 850.0;
    // Fields left out are taken from the state, hence the speed of 33.0 below.
    f.files.push_phone_telemetry({});
    json t = f.telemetry();
    EXPECT_EQ(t["speed"], 33.0);
    EXPECT_EQ(t["fuel_capacity"], 1000.0);  // no sample yet: the fast writer's full tank
    EXPECT_FALSE(fs::exists(f.temp_copy(IDENTITY)));  // never the identity file

    f.clock.advance(0.05);
    f.files.push_phone_telemetry({.speed = 44.0});
    EXPECT_EQ(f.telemetry()["speed"], 33.0);  // dropped, not deferred
    f.clock.advance(0.05);
    EXPECT_EQ(f.telemetry()["speed"], 33.0);
    // Exactly 0.1 s after the first write, so the throttle lets it through; the dropped call at
    // 0.05 s did not restart the count. Zeros must stay apart from values left out: a given
    // capacity of 0.0 stays 0.0 and does not turn into 1000.0.
    f.files.push_phone_telemetry({.speed = 0.0, .gear = "R1", .fuel = 0.0, .fuel_cap = 0.0, .damage = 0.0,
                                  .we = 0.0, .wt = 0.0, .wc = 0.0, .wch = 0.0, .ww = 0.0, .wtr = 0.0});
    t = f.telemetry();
    EXPECT_EQ(t["speed"], 0.0);  // given zeros are used as given
    EXPECT_EQ(t["gear"], "R1");
    EXPECT_EQ(t["fuel"], 0.0);
    EXPECT_EQ(t["fuel_capacity"], 0.0);

    // A full sync right after is not throttled; the next fast write is governed by the last
    // fast write only.
    f.state.current_speed = 77.0;
    f.files.sync_hud_overlay();
    EXPECT_EQ(f.telemetry()["speed"], 77.0);
    // The last fast write was 0.099 s ago, so this call is dropped although a full sync came in
    // between. One more millisecond makes 0.1 s, and the same value is written.
    f.clock.advance(0.099);
    f.files.push_phone_telemetry({.speed = 11.0});
    EXPECT_EQ(f.telemetry()["speed"], 77.0);
    f.clock.advance(0.001);
    f.files.push_phone_telemetry({.speed = 11.0});
    EXPECT_EQ(f.telemetry()["speed"], 11.0);
}

TEST(CompanionFiles, TheSameValuesAreWrittenOnceASecondToKeepTheFileFresh) {
    Files f;
    f.state.current_speed = 30.0;
    f.files.push_phone_telemetry({.speed = 30.0});
    const auto written = [&] { return fs::last_write_time(f.temp_copy(TELEMETRY)); };
    // The time is set to a fixed mark that no real write would leave, so any rewrite shows as a
    // changed time even when the text is the same.
    fs::last_write_time(f.temp_copy(TELEMETRY), fs::file_time_type{});  // marks our last write
    // Nine steps of 0.1 s reach 0.9 s. Each is past the throttle, so only the comparison with the
    // last text holds the write back.
    for (int i = 0; i < 9; ++i) {
        f.clock.advance(0.1);
        f.files.push_phone_telemetry({.speed = 30.0});
    }
    EXPECT_EQ(written(), fs::file_time_type{}) << "parked: the same text is not written again";
    f.clock.advance(0.1);
    f.files.push_phone_telemetry({.speed = 30.0});
    EXPECT_NE(written(), fs::file_time_type{}) << "a second on, rewritten so the phone sees it alive";
    fs::last_write_time(f.temp_copy(TELEMETRY), fs::file_time_type{});
    // Only 0.1 s after the last write, so the one-second wait must apply to repeated text and not
    // to new values.
    f.clock.advance(0.1);
    f.files.push_phone_telemetry({.speed = 31.0});
    EXPECT_EQ(f.telemetry()["speed"], 31.0) << "a change is written at once";
}

// The phone reads the newer copy: the temporary folder's takes every fast write, the program
// folder's (on disk) one a second, or every one while the temporary copy cannot be written.
TEST(CompanionFiles, TheProgramFoldersCopyFollowsOnceASecond) {
    const auto speed_in = [](const fs::path& p) { return json::parse(read_text(p))["speed"].get<double>(); };
    Files f;
    // A step of 0.101 s is just past the throttle, so each call reaches the temporary copy. Call 9
    // comes at 0.909 s and the program folder still has 10.0; call 10 comes at 1.010 s and brings
    // it to 20.0.
    for (int i = 0; i <= 10; ++i) {  // 0 to 1.01 s
        f.files.push_phone_telemetry({.speed = 10.0 + i});
        EXPECT_EQ(speed_in(f.temp_copy(TELEMETRY)), 10.0 + i) << i;
        EXPECT_EQ(speed_in(f.program_copy(TELEMETRY)), i < 10 ? 10.0 : 20.0) << i;
        f.clock.advance(0.101);
    }

    const fs::path blocker = calvora::test::make_temp_dir("ro") / "file";
    calvora::test::write_text(blocker, "x");
    Files g;
    g.ctx.folders.temp = blocker / "temp";  // under a plain file: never writable
    // The three calls fall within about 0.2 s. The program folder's copy would normally keep 40.0
    // that long, but with no temporary copy to read it must follow each time.
    for (int i = 0; i < 3; ++i) {
        g.files.push_phone_telemetry({.speed = 40.0 + i});
        EXPECT_EQ(speed_in(g.program_copy(TELEMETRY)), 40.0 + i) << i;
        g.clock.advance(0.101);
    }
}

TEST(CompanionFiles, UnwritableProgramFolderStillWritesTheTemporaryCopies) {
    // Permission bits do not stop root, so the unwritable folder is one below a plain file.
    const fs::path blocker = calvora::test::make_temp_dir("ro") / "file";
    calvora::test::write_text(blocker, "x");
    const fs::path temp = calvora::test::make_temp_dir("temp");
    Files f;
    // Both the install and the program folder lie below a plain file, so no directory can be made
    // there. Only the temporary folder can take the files.
    f.ctx.folders = calvora::shared::Folders{blocker / "install", blocker / "install", temp};
    f.files.sync_hud_overlay();
    EXPECT_TRUE(fs::exists(temp / TELEMETRY));
    EXPECT_TRUE(fs::exists(temp / IDENTITY));
    f.clock.advance(1);
    f.files.push_phone_telemetry({.speed = 5.5});
    EXPECT_EQ(json::parse(read_text(temp / TELEMETRY))["speed"], 5.5);
}

// The phone picks the newer copy by its time, so two writes within one tick must not share a time.
// Equal times fail here as well as earlier ones.
TEST(CompanionFiles, ModificationTimeMovesAtEveryWrite) {
    Files f;
    timespec last{};
    for (int i = 0; i < 5; ++i) {
        f.files.sync_hud_overlay();  // back to back, well inside one tick of the file clock
        struct stat st {};
        ASSERT_EQ(::stat(f.temp_copy(TELEMETRY).c_str(), &st), 0);
        // The nanoseconds are compared only when the seconds are equal, since they start again
        // from zero at each new second. The first round passes against a time of zero.
        const bool later = st.st_mtim.tv_sec != last.tv_sec ? st.st_mtim.tv_sec > last.tv_sec
                                                            : st.st_mtim.tv_nsec > last.tv_nsec;
        EXPECT_TRUE(later) << i;
        last = st.st_mtim;
    }
}

TEST(CompanionFiles, ConcurrentWritersNeverShowHalfAFileOrNone) {
    Files f;
    f.sign_in("ion", 12);
    f.files.sync_hud_overlay();  // from here on every copy must always be there
    std::atomic<bool> stop{false};
    // The reader only counts, and the totals are checked after it has been joined. Half a file
    // shows in bad, a file that could not be read in missing.
    std::atomic<int> bad{0};
    std::atomic<int> missing{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop) {
            for (const fs::path& p : {f.temp_copy(TELEMETRY), f.program_copy(TELEMETRY), f.temp_copy(IDENTITY)}) {
                const auto text = calvora::shared::read_file_limited(p, 1 << 16);
                if (!text) {
                    ++missing;
                    continue;
                }
                // Parsing without exceptions gives a discarded value for broken text, which is not
                // an object and so counts as bad. An exception in this thread would end the whole
                // test program.
                const json v = json::parse(*text, nullptr, false);
                if (!v.is_object()) ++bad;
                ++reads;
            }
        }
    });
    std::thread listener([&] {
        for (int i = 0; i < 150; ++i) {
            // Only this thread moves the clock, by half the throttle at a time, so fast writes
            // from both threads are sometimes let through and sometimes dropped while full syncs
            // go on beside them.
            f.clock.advance(0.05);
            f.files.push_phone_telemetry({.speed = 0.0, .gear = "N"});
        }
    });
    for (int i = 0; i < 150; ++i) {
        f.state.current_speed = i;
        f.files.push_phone_telemetry({.speed = static_cast<double>(i)});
        f.files.sync_hud_overlay();
    }
    // The reader runs until both writers are done, so it watches every write. It is joined before
    // the counters are read and the folders listed.
    listener.join();
    stop = true;
    reader.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(missing, 0);
    EXPECT_GT(reads, 0);
    // One sync before the threads and 150 in the loop. The fast writes from either thread do not
    // update the HUD.
    EXPECT_EQ(f.hud_updates, 151);
    // Nothing is left behind: each folder holds the two files only.
    for (const fs::path& dir : {f.ctx.folders.program, f.ctx.folders.temp}) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        // The lists are sorted first because a directory is read in no fixed order. A temporary
        // file left by any writer would make the list longer and fail the comparison.
        EXPECT_EQ(names, (std::vector<std::string>{IDENTITY, TELEMETRY})) << dir;
    }
}

TEST(CompanionFiles, PermissionsOfACopyFoundInPlaceAreKept) {
    Files f;
    calvora::test::write_text(f.temp_copy(TELEMETRY), "{}");
    // Set with chmod so that the process's umask has no say in the starting permissions.
    ASSERT_EQ(::chmod(f.temp_copy(TELEMETRY).c_str(), 0644), 0);
    for (int i = 0; i < 3; ++i) {
        // Twice the throttle, so all three writes happen and the last leaves 3.0. One write would
        // not show whether the mode also survives later replacements.
        f.clock.advance(0.2);
        f.files.push_phone_telemetry({.speed = 1.0 + i});
    }
    struct stat st {};
    ASSERT_EQ(::stat(f.temp_copy(TELEMETRY).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(f.telemetry()["speed"], 3.0);
    // This copy did not exist before the first write, so it shows the permissions that the writer
    // chooses by itself.
    ASSERT_EQ(::stat(f.program_copy(TELEMETRY).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);  // a new copy is the owner's only
}
