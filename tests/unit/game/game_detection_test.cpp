// Game and mode detection against real processes (a stand-in started under the game's image
// names, mapping module files), real log folders and the 2.0-second cache on a fake clock.
#include "game/game_detection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "fake_game.h"
#include "game_fixture.h"

namespace calvora::tracker::game {
namespace {

using test::FakeGame;
namespace fs = std::filesystem;

// What a detector gives when nothing counts as a game. The fourth value is left to its default.
// The tests compare whole records, so the wording of the texts counts too.
const GameStatus NO_GAME{false, "None", "Doar Aplicație Pornită"};
// The game processes of these tests are mostly the Windows game's image, which only Wine runs here.
const GameStatus SINGLEPLAYER{true, "Singleplayer", "Singleplayer (Offline)", true};
// Differs from SINGLEPLAYER only in the last flag, read below as under_proton: the expected record
// for an image without the .exe ending.
const GameStatus NATIVE_SINGLEPLAYER{true, "Singleplayer", "Singleplayer (Offline)", false};
const GameStatus TRUCKERSMP{true, "TruckersMP", "TruckersMP", true};

// Image names are matched whole, module names by a part of the name, so the two lists of near
// misses below are of different kinds.
TEST(GameNames, GameImagesAndTruckersmpModules) {
    for (const char* name : {"eurotrucks2.exe", "amtrucks.exe", "eurotrucks2", "amtrucks"}) {
        EXPECT_TRUE(is_game_image(name)) << name;
    }
    // A name with something added, one cut short and the empty name are all refused, so neither a
    // prefix nor a contained match would pass here.
    for (const char* name : {"eurotrucks2.exe.bak", "eurotrucks", "calvora_tracker", "", "ets2"}) {
        EXPECT_FALSE(is_game_image(name)) << name;
    }
    // xcore_ets2 and libcore_ets2_v2.so pass, so core_ets2 counts anywhere in the name and with
    // any ending.
    for (const char* name : {"core_ets2.dll", "core_truckersmp.dll", "core_ats.dll", "truckersmp-client.dll",
                             "truckersmp.dll", "core_ets2mp.dll", "xcore_ets2", "libcore_ets2_v2.so"}) {
        EXPECT_TRUE(is_truckersmp_module(name)) << name;
    }
    // The ATS name is stricter than the ETS2 one: core_ats.dll passes, yet core_ats2.dll and
    // core_atsmp.dll do not, while core_ets2mp.dll does. truckersmp also needs more than the bare
    // word, as the .exe shows.
    for (const char* name : {"core_ats2.dll", "core_ets.dll", "truckersmp.exe", "ets2.dll", "core_atsmp.dll"}) {
        EXPECT_FALSE(is_truckersmp_module(name)) << name;
    }
}

// One clue is enough: the window class, the title, or a name in the list of process images passed
// as the second argument.
TEST(GameWindowRules, ClassTitleOrProcessImage) {
    // Sets only the two texts; visibility and owner keep their defaults, since this rule is asked
    // about neither.
    const auto window = [](std::string title, std::string cls) {
        platform::WindowInfo w;
        w.title = std::move(title);
        w.class_name = std::move(cls);
        return w;
    };
    // The title is empty and the process list too, so the class alone decides. The next row shows
    // that case is ignored and that text around the class name does no harm.
    EXPECT_TRUE(is_game_window(window("", "prism_sub_system"), {}));
    EXPECT_TRUE(is_game_window(window("", "X_PRISM_SUB_SYSTEM_2"), {}));
    // The rule is wide: any of these phrases inside a title is enough, so a note about ETS2 and
    // the tracker's own window count as well. The last title ends its second word with the Kelvin
    // sign (U+212A), whose Unicode lowercase is a plain k.
    for (const char* title : {"Euro Truck Simulator 2", "AMERICAN TRUCK SIMULATOR", "ETS2 notes",
                              "Calvora Tracker - TruckersMP & ETS2", "Euro Truc\xE2\x84\xAA sim"}) {
        EXPECT_TRUE(is_game_window(window(title, "other"), {})) << title;
    }
    // Near spellings fail: no space in "eurotruck", a space too many in "ets 2", a hyphen in
    // "american-truck".
    EXPECT_FALSE(is_game_window(window("eurotruck, ets 2, american-truck", "other"), {}));
    EXPECT_FALSE(is_game_window(window("Notes", "gedit"), {"gedit"}));
    // With both texts empty the process names decide, and the match may be at any place in the
    // list: here the Wine loader comes first and the game second.
    EXPECT_TRUE(is_game_window(window("", ""), {"wine64-preloader", "eurotrucks2.exe"}));
    EXPECT_TRUE(is_game_window(window("", ""), {"amtrucks"}));
}

// The real system, with the process list narrowed to the stand-ins this test started, so a
// game stand-in of a test running beside us is never seen.
class Detection : public ::testing::Test {
protected:
    GameSystem system() {
        GameSystem s;
        s.list_processes = [this]() -> std::optional<std::vector<platform::ProcessInfo>> {
            // Counted before the list is read, so a failed read is a scan too. The tests use this
            // number to tell a cached answer from a new detection.
            ++process_scans;
            auto all = platform::list_processes();
            // A list that could not be read stays distinct from an empty one; the detector treats
            // the two cases separately.
            if (!all) return std::nullopt;
            std::vector<platform::ProcessInfo> mine;
            std::copy_if(all->begin(), all->end(), std::back_inserter(mine),
                         [this](const auto& p) { return own_pids.count(p.pid) > 0; });
            return mine;
        };
        // No windows by default, so the title rule cannot change a result because of what is open
        // on the desktop.
        s.list_windows = [](const std::vector<int>&) { return std::vector<platform::WindowInfo>{}; };
        s.log_folders = [this] { return std::vector<fs::path>{log_dir}; };
        return s;
    }
    FakeGame& start(const std::string& image, const std::vector<std::string>& modules = {}) {
        games.push_back(std::make_unique<FakeGame>(image, modules));
        EXPECT_TRUE(games.back()->running());
        own_pids.insert(games.back()->pid());
        return *games.back();
    }
    // `age` is in seconds before the fake clock's present time, so 301 gives a log last written
    // just over five minutes ago.
    void write_log(const std::string& text, double age) {
        fs::create_directories(log_dir / "logs");
        test::write_text(log_dir / "logs" / "log_client.log", text);
        // Must come after the text is written, since writing sets the file's time to the real
        // present.
        fs::last_write_time(log_dir / "logs" / "log_client.log", test::file_time(clock.now() - age));
    }

    // Starts at the real time, then moves only when a test moves it, so cache limits can be hit
    // exactly and without sleeping.
    platform::FakeClock clock{test::wall_now()};
    // Pids that system() lets through. stop() does not take a pid out, so tests that loop over
    // cases clear the set themselves.
    std::set<int> own_pids;
    std::vector<std::unique_ptr<FakeGame>> games;
    std::atomic<int> process_scans{0};
    // Only the parent folder is created here. Until write_log() runs, the detector is given a log
    // folder that does not exist.
    fs::path log_dir = test::make_temp_dir("tmp") / "TruckersMP";
};

TEST_F(Detection, RecordsForEachKindOfGameProcess) {
    struct Case {
        const char* image;
        std::vector<std::string> modules;
        GameStatus expected;
    };
    // The image name decides whether there is a game at all: not_the_game has a TruckersMP module
    // and still gives NO_GAME. Modules then decide the mode, and the .exe ending the last flag.
    // The mixed-case row shows that case matters for neither name.
    const std::vector<Case> cases = {
        {"eurotrucks2.exe", {}, SINGLEPLAYER},
        {"eurotrucks2", {"libsteam_api.so"}, NATIVE_SINGLEPLAYER},
        {"amtrucks", {"core_ats.dll"}, {true, "TruckersMP", "TruckersMP", false}},
        {"amtrucks.exe", {}, SINGLEPLAYER},
        {"amtrucks.exe", {"core_ats.dll"}, TRUCKERSMP},
        {"eurotrucks2.exe", {"d3d11.dll", "core_ets2mp.dll"}, TRUCKERSMP},
        {"EuroTrucks2.EXE", {"TruckersMP-Client.dll"}, TRUCKERSMP},
        {"not_the_game", {"core_ets2mp.dll"}, NO_GAME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        // A new detector for each row, so neither a cached record nor a remembered game comes over
        // from the row before.
        GameDetector detector(clock, system());
        // This also fills the cache with NO_GAME, which is why the call after the start has to be
        // forced.
        EXPECT_EQ(detector.detect_game_and_mode(), NO_GAME);
        FakeGame& game = start(c.image, c.modules);
        EXPECT_EQ(detector.detect_game_and_mode(true), c.expected);
        game.stop();
        // The ended game's pid is free again and the system may give it to another process, which
        // must not pass the filter in the next row.
        own_pids.clear();
    }
}

// A game under Proton, or a native one in Flatpak Steam, names in the waiting line the plugin
// files it did not load (read from its mapped files); a native game outside a sandbox, or one
// with everything loaded, keeps the usual line. A sandbox that could not be looked into names
// the override, whatever the game loaded.
TEST_F(Detection, WaitingLineNamesWhatTheGameLacks) {
    // `refused_pid` 0 means that no sandbox refused the lookup; an empty `expected` means that the
    // usual waiting line stays.
    struct Case {
        const char* image;
        std::vector<std::string> modules;
        bool in_flatpak;
        int refused_pid;
        std::string expected;
    };
    // Under Proton both DLLs are looked for, in any case: SCS-Telemetry.dll counts, so only the
    // mirror is missing. A native game in Flatpak needs the .so, so having the .dll does not help
    // it. The two rows with 4242 show that a refusal wins even when the plugin is loaded or the
    // game is not in Flatpak.
    const std::vector<Case> cases = {
        {"eurotrucks2.exe", {"d3d11.dll"}, false, 0, WAITING_MISSING_BOTH_PLUGINS},
        {"eurotrucks2.exe", {"calvora-telemetry-mirror.dll"}, true, 0, WAITING_MISSING_TELEMETRY_PLUGIN},
        {"amtrucks.exe", {"SCS-Telemetry.dll"}, false, 0, WAITING_MISSING_MIRROR_PLUGIN},
        {"eurotrucks2.exe", {"scs-telemetry.dll", "calvora-telemetry-mirror.dll"}, false, 0, ""},
        {"eurotrucks2", {"libsteam_api.so"}, false, 0, ""},
        {"eurotrucks2", {"libsteam_api.so", "scs-telemetry.dll"}, true, 0, WAITING_FLATPAK_MISSING_NATIVE_PLUGIN},
        {"amtrucks", {"scs-telemetry.so"}, true, 0, ""},
        {"eurotrucks2", {"scs-telemetry.so"}, true, 4242, WAITING_SANDBOX_REFUSED},
        {"eurotrucks2", {}, false, 4242, WAITING_SANDBOX_REFUSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image + (c.modules.empty() ? "" : " " + c.modules[0]) + (c.in_flatpak ? " flatpak" : ""));
        FakeGame& game = start(c.image, c.modules);
        GameSystem s = system();
        // Answers yes only for this row's game, so the pid passed in has to be the right one. It
        // holds references to the row and the game, so `s` must not outlive this round of the
        // loop.
        s.in_flatpak = [&](int pid) { return c.in_flatpak && pid == game.pid(); };
        platform::TelemetryBlockSource lookup;
        lookup.refused_game_pid = c.refused_pid;
        EXPECT_EQ(telemetry_waiting_text(game_plugin_files(s), lookup), c.expected);
        game.stop();
        own_pids.clear();
    }
    // own_pids is empty after the loop, so no process gets through, and no game means no special
    // line.
    EXPECT_EQ(telemetry_waiting_text(game_plugin_files(system())), "") << "no game at all";
}

// The module makes the game TruckersMP; the log only adds the server name in brackets. An old log
// therefore costs the name but not the mode.
TEST_F(Detection, TruckersmpServerNameComesFromAFreshLog) {
    start("eurotrucks2.exe", {"core_ets2mp.dll"});
    GameDetector detector(clock, system());
    write_log("[12:00] Connected to server: Simulation 1\n", 10);
    EXPECT_EQ(detector.detect_game_and_mode(true), (GameStatus{true, "TruckersMP", "TruckersMP [Simulation 1]", true}));
    // The text is as good as before and only the age differs: 10 s was accepted, 301 s is not.
    write_log("[12:00] Connected to server: Simulation 2\n", 301);
    EXPECT_EQ(detector.detect_game_and_mode(true), TRUCKERSMP);
    // Singleplayer never reads the logs.
    games.front()->stop();
    // The log written next is one second old, so only the mode can keep its server name out of the
    // record.
    start("amtrucks");
    write_log("[12:00] Connected to server: Simulation 3\n", 1);
    EXPECT_EQ(detector.detect_game_and_mode(true), NATIVE_SINGLEPLAYER);
}

// The calls are placed just before and exactly at the 2.0 s limit, and the scan count shows which
// of them were answered from the cache.
TEST_F(Detection, CacheHoldsForTwoSecondsAndForceAlwaysDetectsAnew) {
    GameDetector detector(clock, system());
    EXPECT_EQ(detector.detect_game_and_mode(), NO_GAME);
    EXPECT_EQ(process_scans.load(), 2);  // both passes ran
    FakeGame& game = start("eurotrucks2.exe");
    clock.advance(1.99);
    EXPECT_EQ(detector.detect_game_and_mode(), NO_GAME);  // the game started, the cache holds
    EXPECT_FALSE(detector.is_ets2_running());
    EXPECT_EQ(process_scans.load(), 2);
    // 1.99 + 0.01 brings the age to the full 2.0 s, and at that age the record is no longer used.
    clock.advance(0.01);
    EXPECT_EQ(detector.detect_game_and_mode(), SINGLEPLAYER);
    game.stop();
    clock.advance(1.0);
    EXPECT_TRUE(detector.is_ets2_running());  // exited in between: same record
    EXPECT_EQ(detector.detect_game_and_mode(true), NO_GAME);
    // The forced call restarted the window.
    start("eurotrucks2");
    // Counted from the forced call the record is 1.5 s old and holds. Counted from the detection
    // before it, 1.0 + 1.5 = 2.5 s would already have run out and the new game would show.
    clock.advance(1.5);
    EXPECT_EQ(detector.detect_game_and_mode(), NO_GAME);
    clock.advance(0.5);
    EXPECT_EQ(detector.detect_game_and_mode(), NATIVE_SINGLEPLAYER);
}

// Even a forced call need not read the whole process list: while the game found last still runs,
// checking that one process is enough. A full scan follows when it is gone, or when the last one
// is 10 s old.
TEST_F(Detection, ARunningGameIsCheckedByItsIdentityNotByReadingEveryProcess) {
    GameDetector detector(clock, system());
    FakeGame& game = start("eurotrucks2.exe");
    EXPECT_EQ(detector.detect_game_and_mode(true), SINGLEPLAYER);
    // Taken after the first detection, so that only scans made while the game is known count
    // against it.
    const int scans = process_scans.load();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(detector.detect_game_and_mode(true), SINGLEPLAYER);
    EXPECT_EQ(process_scans.load(), scans) << "the known game still runs: no scan";
    game.stop();
    EXPECT_EQ(detector.detect_game_and_mode(true), NO_GAME) << "a game gone is seen at once";
    EXPECT_GT(process_scans.load(), scans);
    start("eurotrucks2");
    EXPECT_EQ(detector.detect_game_and_mode(true), NATIVE_SINGLEPLAYER) << "and no game known: scanned again";
    // A second game started beside a known one is found by the full scan every 10 s.
    start("amtrucks.exe");
    // The forced call above scanned at this same clock time, so 9.0 s stays below the limit of 10
    // and the next 1.0 s reaches it.
    const int before = process_scans.load();
    clock.advance(9.0);
    EXPECT_EQ(detector.detect_game_and_mode(true), NATIVE_SINGLEPLAYER);
    EXPECT_EQ(process_scans.load(), before);
    clock.advance(1.0);
    // The native game still runs, so this flag can only come from amtrucks.exe, the second game,
    // which the new scan found.
    EXPECT_TRUE(detector.detect_game_and_mode(true).under_proton);
}

// The cache's age must come from the clock's steady time. The wall clock is moved both ways, since
// each direction would break an age taken from it differently.
TEST_F(Detection, WallClockStepsDoNotFreezeOrBreakTheCache) {
    GameDetector detector(clock, system());
    EXPECT_EQ(detector.detect_game_and_mode(), NO_GAME);
    start("eurotrucks2.exe");
    // By the wall clock the record's age would become about -3598 s after the next advance, and
    // NO_GAME would stay for another hour.
    clock.set_wall(clock.now() - 3600.0);  // the user sets the clock back an hour
    clock.advance(2.0);
    EXPECT_EQ(detector.detect_game_and_mode(), SINGLEPLAYER);
    clock.set_wall(clock.now() + 7200.0);
    EXPECT_EQ(detector.detect_game_and_mode(), SINGLEPLAYER);
    // Two scans for the first detection, where neither pass found a game, and one for the second,
    // where the first pass did. The jump forward added none, so that last call came from the
    // cache.
    EXPECT_EQ(process_scans.load(), 3);
}

// The game has a TruckersMP module mapped, so Singleplayer can only come out if its modules are
// not looked at. The fake process list fails on the first call to force the result onto the second
// pass.
TEST_F(Detection, GameSeenOnlyByTheSecondPassHasNoIdSoItIsSingleplayer) {
    FakeGame& game = start("eurotrucks2.exe", {"core_ets2mp.dll"});
    GameSystem s = system();
    int calls = 0;
    s.list_processes = [&]() -> std::optional<std::vector<platform::ProcessInfo>> {
        if (++calls == 1) return std::nullopt;  // the first pass could not read the list
        return std::vector<platform::ProcessInfo>{{game.pid(), "eurotrucks2.exe", ""}};
    };
    // Fails the test if it is called at all: the second pass gives no pid to ask about.
    s.loaded_modules = [](int pid) {
        ADD_FAILURE() << "modules of pid " << pid << " asked";
        return std::vector<std::string>{};
    };
    GameDetector detector(clock, s);
    EXPECT_EQ(detector.detect_game_and_mode(), SINGLEPLAYER);
    // The second pass looks for ETS2 only.
    calls = 0;
    // The same failure again, now with the ATS image, which the first pass would have accepted.
    s.list_processes = [&]() -> std::optional<std::vector<platform::ProcessInfo>> {
        if (++calls == 1) return std::nullopt;
        return std::vector<platform::ProcessInfo>{{game.pid(), "amtrucks.exe", ""}};
    };
    EXPECT_EQ(GameDetector(clock, s).detect_game_and_mode(), NO_GAME);
}

// Indexes start at 0: 1023 is the 1024th module and still counts, 1024 is the 1025th and does not.
TEST_F(Detection, OnlyTheFirst1024ModulesAreExamined) {
    GameSystem s = system();
    start("eurotrucks2.exe");
    for (std::size_t at : {std::size_t{1023}, std::size_t{1024}}) {
        s.loaded_modules = [at](int) {
            // 1100 entries, so both places exist and the list goes on past the limit.
            std::vector<std::string> modules(1100, "other.dll");
            modules[at] = "core_ets2.dll";
            return modules;
        };
        EXPECT_EQ(GameDetector(clock, s).detect_game_and_mode().game_mode,
                  at < 1024 ? "TruckersMP" : "Singleplayer");
    }
}

TEST_F(Detection, TitleRuleNeedsAVisibleWindowOfTheGameProcess) {
    FakeGame& game = start("eurotrucks2.exe");
    GameSystem s = system();
    struct Case {
        platform::WindowInfo window;
        const char* mode;
    };
    // The second row differs from the first only in visibility. The next two have a foreign pid
    // and the pid 0, for a window whose owner is not known.
    const std::vector<Case> cases = {
        {{1, "Euro Truck Simulator 2 Multiplayer - TruckersMP", "", "", true, game.pid()}, "TruckersMP"},
        {{1, "Euro Truck Simulator 2 Multiplayer - TruckersMP", "", "", false, game.pid()}, "Singleplayer"},
        {{1, "TruckersMP", "", "", true, game.pid() + 100000}, "Singleplayer"},
        {{1, "TruckersMP", "", "", true, 0}, "Singleplayer"},
        {{1, "Euro Truck Simulator 2", "", "", true, game.pid()}, "Singleplayer"},
    };
    for (const auto& c : cases) {
        // Ignores the pids it is asked for and returns the window regardless, so the detector has
        // to compare the owner itself.
        s.list_windows = [&](const std::vector<int>&) { return std::vector<platform::WindowInfo>{c.window}; };
        EXPECT_EQ(GameDetector(clock, s).detect_game_and_mode().game_mode, c.mode) << c.window.title;
    }
}

// Four threads make 200 calls, 20 of them forced, and move the shared clock by 200 × 0.05 = 10 s,
// five times the cache's life. Every answer must be a complete record of the same running game.
TEST_F(Detection, ConcurrentCallersShareOneCache) {
    start("eurotrucks2.exe", {"core_ets2mp.dll"});
    GameDetector detector(clock, system());
    std::vector<std::thread> threads;
    // The threads only count wrong answers; the check is made once, after all have joined.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                const GameStatus s = detector.detect_game_and_mode(i % 10 == 0);
                if (s.game_mode != "TruckersMP") ++wrong;
                clock.advance(0.05);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(ProcessWideDetection, OneCacheForTheWholeProcess) {
    const GameStatus before = detect_game_and_mode(true);
    FakeGame game("eurotrucks2.exe");
    ASSERT_TRUE(game.running());
    EXPECT_EQ(detect_game_and_mode(), before);  // within 2.0 s of the forced call
    EXPECT_EQ(is_ets2_running(), before.is_in_game);
    // Only the flag is checked, because the game found need not be the one started here.
    EXPECT_TRUE(detect_game_and_mode(true).is_in_game);
    EXPECT_TRUE(is_ets2_running());
}

}  // namespace
}  // namespace calvora::tracker::game
