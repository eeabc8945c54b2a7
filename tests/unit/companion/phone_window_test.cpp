// The phone controller with a recording view, a fake clock, a fake telemetry reader and real
// files: geometry, identity fallbacks with the own sign-in, the relay's precedence rules, the
// one-push-in-flight rule, the listener's flags and keys, and the bridge.
#include <algorithm>
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <set>
#include <thread>

#include "calvora/companion/bridge.h"
#include "calvora/companion/phone_window.h"
#include "calvora/companion/text_utils.h"
#include "calvora/companion/web_policy.h"
#include "test_env.h"

namespace calvora::companion {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

class RecordingView : public PhoneView {
public:
    void show_window() override { add("show"); }
    void hide_window() override { add("hide"); }
    std::optional<Point> window_position() override {
        std::lock_guard l(m);
        return pos;
    }
    void set_geometry(Point at, Size size, int corner) override {
        add("geometry " + std::to_string(at.x) + "," + std::to_string(at.y) + " " + std::to_string(size.w) + "x" +
            std::to_string(size.h) + " r" + std::to_string(corner));
        std::lock_guard l(m);
        pos = at;
    }
    void move_window_to(Point at) override {
        add("move " + std::to_string(at.x) + "," + std::to_string(at.y));
        std::lock_guard l(m);
        pos = at;
    }
    bool run_script(const std::string& script) override {
        std::unique_lock l(m);
        scripts.push_back(script);
        cv.wait(l, [&] { return !hold; });
        return true;
    }
    void close_window() override { add("close"); }

    void add(const std::string& s) {
        std::lock_guard l(m);
        calls.push_back(s);
    }
    std::vector<std::string> take() {
        std::lock_guard l(m);
        auto out = calls;
        calls.clear();
        return out;
    }
    std::vector<std::string> telemetry_scripts() {
        std::lock_guard l(m);
        std::vector<std::string> out;
        for (const auto& s : scripts) {
            if (s.find("__phoneTelemetry") != std::string::npos) out.push_back(s);
        }
        return out;
    }
    void release() {
        {
            std::lock_guard l(m);
            hold = false;
        }
        cv.notify_all();
    }

    std::mutex m;
    std::condition_variable cv;
    bool hold = false;
    std::optional<Point> pos = Point{100, 200};
    std::vector<std::string> calls, scripts;
};

// The frame a telemetry script carries.
nlohmann::json frame_of(const std::string& script) {
    const auto b = script.find('(', script.find("__phoneTelemetry("));
    return nlohmann::json::parse(script.substr(b + 1, script.size() - b - 3));
}

class FakeReader : public platform::TelemetryReader {
public:
    bool init() override {
        ++inits;
        return available;
    }
    platform::TelemetrySnapshot get_data() override {
        ++reads;
        if (fail) throw platform::TelemetryUnavailable("gone");
        return sample;
    }
    void deinit() override { ++deinits; }
    bool available = true, fail = false;
    int inits = 0, deinits = 0;
    std::atomic<int> reads{0};
    platform::TelemetrySnapshot sample;
};

void set_mtime(const fs::path& p, double wall) {
    using namespace std::chrono;
    const sys_time<nanoseconds> t{duration_cast<nanoseconds>(duration<double>(wall))};
    fs::last_write_time(p, file_clock::from_sys(t));
}

class PhoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        folders = shared::Folders{test::make_temp_dir("program"), test::make_temp_dir("program"), test::make_temp_dir("temp")};
        folders.install = folders.program;
    }
    PhoneDeps deps(int sw = 1920, int sh = 1080) {
        PhoneDeps d;
        d.folders = folders;
        d.clock = &clock;
        d.launcher = &launcher;
        d.log = &log;
        d.screen_w = sw;
        d.screen_h = sh;
        d.reader = &reader;
        d.unprotect = [](const std::string& v) { return v.rfind("dpapi:", 0) == 0 ? "plain-" + v.substr(6) : v; };
        d.keys = &keys;
        d.exit_process = [this](int code) { exit_code = code; };
        return d;
    }
    // One direct-reader pass with its push finished, so pushes never overlap in these tests.
    void settled_pass(PhoneWindow& p) {
        p.direct_reader_pass();
        launcher.join_all();
    }
    std::unique_ptr<PhoneWindow> make(int sw = 1920, int sh = 1080) {
        auto p = std::make_unique<PhoneWindow>(deps(sw, sh));
        p->attach_view(&view);
        return p;
    }
    void TearDown() override {
        view.release();
        launcher.join_all();
    }

    shared::Folders folders;
    platform::FakeClock clock;
    platform::JoiningLauncher launcher;
    DebugLog log{test::make_temp_dir("log") / "cabphone.log"};
    FakeReader reader;
    RecordingView view;
    platform::FakeKeyStates keys;
    int exit_code = -1;
};

TEST_F(PhoneTest, OpenPlaceAndSizesFollowScreenAndSavedPosition) {
    struct Case {
        int sw, sh;
        std::string temp_file, program_file;
        Size open;
        Point at;
    };
    const std::vector<Case> cases = {
        {1920, 1080, "", "", {260, 554}, {1640, 466}},
        {1920, 1080, R"({"x": 5000, "y": -30})", "", {260, 554}, {1660, 0}},
        {600, 400, "", "", {260, 380}, {320, 0}},
        {1920, 1080, R"({"x": 10, "y": null})", R"({"x": 30, "y": 40})", {260, 554}, {30, 40}},
        {1920, 1080, "[1, 2]", R"({"x": 30.9, "y": 40})", {260, 554}, {30, 40}},
        {1920, 1080, R"({"x": "5", "y": 6})", "", {260, 554}, {1640, 466}},
        {1920, 1080, "\xEF\xBB\xBF{\"x\": 7, \"y\": 8}", R"({"x": 30, "y": 40})", {260, 554}, {7, 8}},
    };
    for (const auto& c : cases) {
        fs::remove(folders.temp / "phone_position.json");
        fs::remove(folders.program / "phone_position.json");
        if (!c.temp_file.empty()) write_text(folders.temp / "phone_position.json", c.temp_file);
        if (!c.program_file.empty()) write_text(folders.program / "phone_position.json", c.program_file);
        PhoneWindow p(deps(c.sw, c.sh));
        EXPECT_EQ(p.open_size(), c.open) << c.temp_file;
        EXPECT_EQ(p.open_rect(), c.at) << c.temp_file;
    }
    EXPECT_EQ(cinema_size(1920, 1080), (Size{1496, 842}));
    EXPECT_EQ(cinema_position(1920, 1080, {1496, 842}), (Point{212, 99}));
    EXPECT_EQ(cinema_size(1366, 768), (Size{1064, 599}));
    EXPECT_EQ(cinema_position(1366, 768, {1064, 599}), (Point{151, 64}));
    EXPECT_EQ(cinema_size(2560, 1440), (Size{1996, 1123}));
    EXPECT_EQ(cinema_position(2560, 1440, {1996, 1123}), (Point{282, 138}));
}

TEST_F(PhoneTest, PortraitReturnsToThePlaceBeforeTheFirstLandscape) {
    auto p = make();
    p->set_orientation("LANDSCAPE");
    p->set_orientation("");
    p->move_window(50, -20);
    p->set_orientation("landscape");
    p->set_orientation("portrait");
    EXPECT_EQ(view.take(), (std::vector<std::string>{"geometry 212,99 1496x842 r44", "geometry 100,200 260x554 r90",
                                                     "move 150,180", "geometry 212,99 1496x842 r44",
                                                     "geometry 100,200 260x554 r90"}));
    EXPECT_EQ(p->open_size(), (Size{260, 554}));
    EXPECT_NE(read_text(log.file()).find("] set_orientation to LANDSCAPE (1496x842) at (212, 99) succeeded\n"),
              std::string::npos);
}

TEST_F(PhoneTest, ModesAndToggle) {
    auto p = make();
    p->set_mode("minimise");
    EXPECT_TRUE(p->is_open());
    p->set_mode("hide");
    EXPECT_FALSE(p->is_open());
    p->set_mode("pocket");
    EXPECT_TRUE(p->is_open());
    p->set_mode("closing");
    p->set_mode("open");
    EXPECT_EQ(view.take(), (std::vector<std::string>{"hide", "show", "hide", "show"}));
    p->toggle();
    EXPECT_FALSE(p->is_open());
    p->toggle();
    EXPECT_TRUE(p->is_open());
    EXPECT_EQ(view.take(), (std::vector<std::string>{"hide", "show"}));
    EXPECT_EQ(view.scripts.back(), PULL_OUT_SCRIPT);
}

TEST_F(PhoneTest, SavedPositionIsNotClampedUntilTheNextStart) {
    auto p = make();
    p->save_window_position();  // nothing remembered yet: nothing written
    EXPECT_FALSE(fs::exists(folders.temp / "phone_position.json"));
    p->move_window(-5000, 3);
    EXPECT_EQ(view.take(), std::vector<std::string>{"move -4900,203"});
    p->save_window_position();
    EXPECT_EQ(read_text(folders.temp / "phone_position.json"), R"({"x": -4900, "y": 203})");
    EXPECT_EQ(read_text(folders.program / "phone_position.json"), R"({"x": -4900, "y": 203})");
    EXPECT_EQ(PhoneWindow(deps()).open_rect(), (Point{0, 203}));
}

// Under a display scale the controller works in the toolkit's pixels, as the page's drags do,
// and the position file keeps physical ones, both ways.
TEST_F(PhoneTest, PositionFileKeepsPhysicalPixelsUnderADisplayScale) {
    struct Case {
        double scale;
        Point opens_at;     // {"x": 1500, "y": 400} in the file
        std::string saved;  // after a drag by (-10, 5)
    };
    const Case cases[] = {
        {1.0, {1500, 400}, R"({"x": 1490, "y": 405})"},
        {1.25, {1200, 320}, R"({"x": 1488, "y": 406})"},  // 1487.5 and 406.25
        {2.0, {750, 200}, R"({"x": 1480, "y": 410})"},
    };
    for (const auto& c : cases) {
        write_text(folders.temp / "phone_position.json", R"({"x": 1500, "y": 400})");
        PhoneDeps d = deps();
        d.display_scale = c.scale;
        PhoneWindow p(d);
        p.attach_view(&view);
        EXPECT_EQ(p.open_rect(), c.opens_at) << c.scale;
        view.pos = c.opens_at;
        p.move_window(-10, 5);
        p.save_window_position();
        EXPECT_EQ(read_text(folders.temp / "phone_position.json"), c.saved) << c.scale;
        EXPECT_EQ(read_text(folders.program / "phone_position.json"), c.saved) << c.scale;
        view.take();
    }
}

// A stand-in of the backend's sign-in endpoint.
class FakeBackend {
public:
    FakeBackend() {
        server.Post("/api/tracker_auth.php", [this](const httplib::Request& req, httplib::Response& res) {
            std::this_thread::sleep_for(delay);
            std::lock_guard l(m);
            requests.push_back(req);
            res.status = status;
            res.set_content(reply, "application/json");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeBackend() {
        server.stop();
        thread.join();
    }
    std::string site() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::mutex m;
    std::vector<httplib::Request> requests;
    int status = 200;
    std::chrono::milliseconds delay{0};
    std::string reply = R"({"token": "T-1", "driver": {"username": "ion", "driver_code": "CV-9"}, "license": {"points": 11}})";
    httplib::Server server;
    int port = 0;
    std::thread thread;
};

TEST_F(PhoneTest, IdentityFallsBackToTheSettingsAndSignsIn) {
    FakeBackend backend;
    write_text(folders.program / "tracker_config.json",
               "{\r\n  \"api_url\": \"" + backend.site() + "/api/\",\r\n  \"username\": \"ion\",\r\n  \"password\": \"dpapi:pw\"\r\n}");
    auto p = make();
    p->refresh_identity();
    Identity id = p->identity();
    EXPECT_EQ(id.api_base, backend.site() + "/api");
    EXPECT_EQ(id.site_base, backend.site());
    EXPECT_EQ(id.token, "T-1");
    EXPECT_TRUE(id.logged_in);
    EXPECT_EQ(id.username, "ion");
    EXPECT_EQ(id.driver_code, "CV-9");
    EXPECT_EQ(id.points, 11);
    ASSERT_EQ(backend.requests.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(backend.requests[0].body),
              nlohmann::json({{"username", "ion"}, {"password", "plain-pw"}, {"client_version", "6.4.0"}}));
    EXPECT_EQ(backend.requests[0].get_header_value("User-Agent"), "CalvoraPhone");
    EXPECT_EQ(backend.requests[0].get_header_value("Content-Type"), "application/json");

    // No "/api" in the setting; a refusing backend leaves what was read.
    write_text(folders.program / "tracker_config.json",
               R"({"api_url": ")" + backend.site() + R"(", "username": "ion", "password": "pw"})");
    backend.status = 500;
    p->refresh_identity();
    id = p->identity();
    EXPECT_EQ(id.api_base, backend.site() + "/api");
    EXPECT_EQ(id.token, "");
    EXPECT_FALSE(id.logged_in);
    EXPECT_TRUE(id.points.is_null());
    EXPECT_EQ(backend.requests.size(), 2u);
}

// Bridge calls arrive on the window's thread: the ones that may wait answer at once and finish
// on a thread of their own, so the window keeps moving meanwhile.
TEST_F(PhoneTest, BridgeCallsThatWaitLeaveTheWindowsThreadAtOnce) {
    FakeBackend backend;
    backend.delay = std::chrono::milliseconds(1500);
    write_text(folders.program / "tracker_config.json",
               R"({"api_url": ")" + backend.site() + R"(/api", "username": "ion", "password": "pw"})");
    auto p = make();
    std::atomic<int> volume_calls{0};
    Bridge::Hooks hooks;
    hooks.launcher = &launcher;
    hooks.set_audio_volume = [&](double, bool) {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));  // a slow sound server
        ++volume_calls;
    };
    Bridge bridge(p.get(), hooks);
    const auto t0 = std::chrono::steady_clock::now();
    const auto boot = nlohmann::json::parse(bridge.bootstrap());
    EXPECT_EQ(bridge.set_app_volume(0.5, true), "true");
    EXPECT_EQ(bridge.move_window(10, 0), "true");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    EXPECT_EQ(boot["token"], "");  // what was known then
    EXPECT_EQ(view.take(), std::vector<std::string>{"move 110,200"});
    // A second bootstrap while the sign-in runs signs in once more after it, not twice at once.
    bridge.bootstrap();
    launcher.join_all();
    EXPECT_EQ(volume_calls.load(), 1);
    EXPECT_EQ(p->identity().token, "T-1");
    EXPECT_EQ(backend.requests.size(), 2u);
    std::lock_guard l(view.m);
    ASSERT_FALSE(view.scripts.empty());
    EXPECT_NE(view.scripts.back().find(R"("token": "T-1")"), std::string::npos) << view.scripts.back();
}

// A place the window system cannot tell is not a place: nothing moves, nothing is saved.
TEST_F(PhoneTest, AWindowPositionThatCannotBeReadIsNeitherUsedNorSaved) {
    auto p = make();
    view.pos.reset();
    p->move_window(30, 20);
    EXPECT_TRUE(view.take().empty());
    EXPECT_FALSE(p->saved_position());
    p->save_window_position();
    EXPECT_FALSE(fs::exists(folders.temp / "phone_position.json"));
}

TEST_F(PhoneTest, IdentityFileDecidesWhetherToSignIn) {
    FakeBackend backend;
    write_text(folders.program / "tracker_config.json",
               R"({"api_url": ")" + backend.site() + R"(/api", "username": "ion", "password": "pw"})");
    auto p = make();
    // Signed out in the tracker: no call of our own.
    write_text(folders.temp / "phone_identity.json",
               R"({"api_url": ")" + backend.site() + R"(/api", "token": "", "username": "", "driver_code": "", "points": 15, "logged_in": false})");
    p->refresh_identity();
    EXPECT_FALSE(p->identity().logged_in);
    EXPECT_TRUE(backend.requests.empty());
    // The program-folder copy wins over the temporary one; its token is opened.
    write_text(folders.program / "phone_identity.json",
               "\xEF\xBB\xBF" R"({"api_url": "https://hub.test/", "token": "dpapi:abc", "username": "maria", "driver_code": "CV-MARIA", "points": 0, "logged_in": true})");
    p->refresh_identity();
    const Identity id = p->identity();
    EXPECT_EQ(id.api_base, "https://hub.test/api");
    EXPECT_EQ(id.token, "plain-abc");
    EXPECT_EQ(id.points, 0);
    EXPECT_EQ(compact_json(id.to_page_json(), true),
              R"({"apiBase": "https://hub.test/api", "siteBase": "https://hub.test", "token": "plain-abc", "loggedIn": true, )"
              R"("driver": {"username": "maria", "name": "maria", "code": "CV-MARIA", "points": 0}})");
    EXPECT_TRUE(backend.requests.empty());
}

TEST_F(PhoneTest, DirectReaderConvertsAndThrottlesItsPushes) {
    auto p = make();
    reader.sample.speed = -25.0;  // reverse, m/s
    reader.sample.gear = -2;
    reader.sample.fuel = 300.04;
    reader.sample.fuelCapacity = 0.0;
    settled_pass(*p);
    launcher.join_all();
    auto frames = view.telemetry_scripts();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frame_of(frames[0]), nlohmann::json::parse(
        R"({"speed": 90.0, "gear": "R", "fuel": 300.0, "fuel_capacity": 1000.0, "sdk_connected": true})"));

    reader.sample.speed = 25.05;  // 90.2 km/h: shown as 90 as before, same gear -> no push
    reader.sample.gear = -1;
    clock.advance(0.1);
    settled_pass(*p);
    reader.sample.gear = 3;  // gear change
    clock.advance(0.1);
    settled_pass(*p);
    reader.sample.speed = 25.15;  // 90.5 km/h: shown as 91 -> pushed at once
    clock.advance(0.1);
    settled_pass(*p);
    reader.sample.speed = 25.27;  // 91.0 km/h: still 91 -> no push until a second passed
    clock.advance(0.9);
    settled_pass(*p);
    reader.sample.paused = true;  // paused at speed
    clock.advance(0.01);
    settled_pass(*p);
    launcher.join_all();
    frames = view.telemetry_scripts();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frame_of(frames[1])["gear"], "D3");
    EXPECT_EQ(frame_of(frames[1])["speed"], 90.2);
    EXPECT_EQ(frame_of(frames[2])["speed"], 90.5);
    EXPECT_EQ(frame_of(frames[3])["speed"], 0.0);

    reader.fail = true;
    settled_pass(*p);
    EXPECT_EQ(reader.deinits, 1);
    EXPECT_EQ(p->last_telemetry()["sdk_connected"], false);
    EXPECT_FALSE(p->direct_reader_active());
    reader.fail = false;
    reader.available = false;
    settled_pass(*p);
    settled_pass(*p);
    EXPECT_EQ(reader.inits, 3);  // retried at every pass
}

TEST_F(PhoneTest, TrackerFileGoesStaleOnceWithoutTheDirectReader) {
    auto p = make();
    reader.available = false;
    const fs::path file = folders.program / "phone_telemetry.json";
    write_text(file, R"({"speed": 72.5, "gear": "R2", "cargo": "Oțel", "sdk_connected": true})");
    set_mtime(file, clock.now());
    p->file_poller_pass();
    clock.advance(2.0);
    p->file_poller_pass();  // not stale yet, unchanged: nothing
    clock.advance(0.6);
    p->file_poller_pass();  // stale: one zeroed frame
    clock.advance(1.0);
    p->file_poller_pass();  // nothing more while nothing changes
    launcher.join_all();
    const auto frames = view.telemetry_scripts();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frame_of(frames[0]), nlohmann::json::parse(R"({"speed": 72.5, "gear": "R2", "cargo": "Oțel", "sdk_connected": true})"));
    EXPECT_EQ(frame_of(frames[1]), nlohmann::json::parse(R"({"speed": 0.0, "gear": "N", "cargo": "Oțel", "sdk_connected": false})"));
    EXPECT_NE(frames[0].find("O\\u021bel"), std::string::npos);  // non-ASCII escaped in the script
}

// While the reader is active the file's numbers ride with the reader's pushes (at least once a
// second); a change of anything else in the file (a job, a cargo) is pushed at once.
TEST_F(PhoneTest, DirectReaderKeepsSpeedAndGearOverTheFile) {
    auto p = make();
    reader.sample.speed = 20.0;
    reader.sample.gear = 9;
    reader.sample.fuel = 400.0;
    reader.sample.fuelCapacity = 600.0;
    settled_pass(*p);
    // Temporary copy newer than the program copy: it is the one read, and it is stale.
    write_text(folders.program / "phone_telemetry.json", R"({"speed": 11.0, "cargo": "vechi"})");
    const fs::path temp = folders.temp / "phone_telemetry.json";
    const auto write_temp = [&](const char* json, double age) {
        write_text(temp, json);
        set_mtime(temp, clock.now() - age);
        p->file_poller_pass();
        launcher.join_all();
    };
    set_mtime(folders.program / "phone_telemetry.json", clock.now() - 9);
    write_temp(R"({"speed": 50.0, "gear": "D4", "cargo": "Lemn", "remaining_km": 80.5, "sdk_connected": false})", 3);
    auto frames = view.telemetry_scripts();
    ASSERT_EQ(frames.size(), 2u);  // the cargo is new: pushed with the reader's speed and gear
    EXPECT_EQ(frame_of(frames[1]), nlohmann::json::parse(
        R"({"speed": 72.0, "gear": "D9", "fuel": 400.0, "fuel_capacity": 600.0, "sdk_connected": true, "cargo": "Lemn", "remaining_km": 80.5})"));

    clock.advance(0.1);
    write_temp(R"({"speed": 50.0, "gear": "D5", "cargo": "Lemn", "remaining_km": 80.4, "sdk_connected": false})", 3);
    EXPECT_EQ(view.telemetry_scripts().size(), 2u);  // only a number (and the reader's own keys) changed
    clock.advance(0.5);
    settled_pass(*p);
    EXPECT_EQ(view.telemetry_scripts().size(), 2u);
    clock.advance(0.5);
    settled_pass(*p);  // a second since the reader's last push: it carries the merge
    frames = view.telemetry_scripts();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frame_of(frames[2])["remaining_km"], 80.4);
    EXPECT_EQ(frame_of(frames[2])["gear"], "D9");

    clock.advance(5.0);
    p->file_poller_pass();
    launcher.join_all();  // direct reader inactive now, but nothing changed and speed kept: zeroing applies
    frames = view.telemetry_scripts();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frame_of(frames[3])["speed"], 0.0);
    EXPECT_EQ(frame_of(frames[3])["gear"], "N");
}

TEST_F(PhoneTest, IdentityChangeIsPushedToThePage) {
    auto p = make();
    write_text(folders.temp / "phone_identity.json", R"({"api_url": "https://hub.test/api", "token": "t", "username": "ana", "logged_in": true, "points": 9})");
    p->file_poller_pass();
    launcher.join_all();
    p->file_poller_pass();
    launcher.join_all();
    std::vector<std::string> ids;
    for (const auto& s : view.scripts) {
        if (s.rfind("window.__phoneIdentity && window.__phoneIdentity({", 0) == 0) ids.push_back(s);
    }
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_NE(ids[0].find(R"("driver": {"username": "ana", "name": "ana", "code": "", "points": 9}})"), std::string::npos);
}

TEST_F(PhoneTest, OnePushInFlightAndTheNewestWaits) {
    auto p = make();
    view.hold = true;
    for (int i = 1; i <= 4; ++i) p->push_telemetry(ordered_json{{"speed", i * 1.0}});
    ASSERT_TRUE(test::wait_until([&] { return view.telemetry_scripts().size() == 1; }, std::chrono::seconds(5)));
    view.release();
    ASSERT_TRUE(test::wait_until([&] { return view.telemetry_scripts().size() == 2; }, std::chrono::seconds(5)));
    launcher.join_all();
    const auto frames = view.telemetry_scripts();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frame_of(frames[0])["speed"], 1.0);
    EXPECT_EQ(frame_of(frames[1])["speed"], 4.0);
}

// A page that never answers does not stop the pushes for good: after PUSH_GIVE_UP_AFTER the
// newest frame goes in, and the late answer of the old push sends nothing older after it.
TEST_F(PhoneTest, APushThePageNeverAnswersIsGivenUp) {
    auto p = make();
    view.hold = true;
    p->push_telemetry(ordered_json{{"speed", 1.0}});
    ASSERT_TRUE(test::wait_until([&] { return view.telemetry_scripts().size() == 1; }, std::chrono::seconds(5)));
    p->push_telemetry(ordered_json{{"speed", 2.0}});  // waits behind the first
    clock.advance(PUSH_GIVE_UP_AFTER + 0.1);
    p->push_telemetry(ordered_json{{"speed", 3.0}});
    ASSERT_TRUE(test::wait_until([&] { return view.telemetry_scripts().size() == 2; }, std::chrono::seconds(5)));
    view.release();
    launcher.join_all();
    const auto frames = view.telemetry_scripts();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frame_of(frames[1])["speed"], 3.0);
    p->push_telemetry(ordered_json{{"speed", 4.0}});  // nothing in flight any more
    launcher.join_all();
    EXPECT_EQ(view.telemetry_scripts().size(), 3u);
}

// A hidden page draws nothing: it gets no telemetry while hidden, and the newest frame once when
// it is shown again, by the toggle (after the pull-out) or by the page's own mode.
TEST_F(PhoneTest, HiddenPageGetsNoTelemetryAndTheNewestFrameOnceShown) {
    auto p = make();
    reader.sample.speed = 10.0;
    reader.sample.gear = 4;
    reader.sample.fuel = 300.0;
    settled_pass(*p);
    p->toggle();
    for (int i = 1; i <= 5; ++i) {
        reader.sample.speed = 10.0 + i;
        clock.advance(0.1);
        settled_pass(*p);
    }
    write_text(folders.program / "phone_telemetry.json", R"({"cargo": "Lemn", "remaining_km": 12.5})");
    p->file_poller_pass();
    launcher.join_all();
    EXPECT_EQ(view.telemetry_scripts().size(), 1u);

    p->toggle();
    launcher.join_all();
    auto frames = view.telemetry_scripts();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frame_of(frames[1]), nlohmann::json::parse(
        R"({"speed": 54.0, "gear": "D4", "fuel": 300.0, "fuel_capacity": 1000.0, "sdk_connected": true,)"
        R"( "cargo": "Lemn", "remaining_km": 12.5})"));
    const auto pull_out = std::find(view.scripts.begin(), view.scripts.end(), PULL_OUT_SCRIPT);
    EXPECT_LT(pull_out - view.scripts.begin(), std::find(view.scripts.begin(), view.scripts.end(), frames[1]) -
                                                   view.scripts.begin());

    // Hidden and shown again with nothing missed: nothing to catch up.
    p->set_mode("hide");
    p->set_mode("pocket");
    launcher.join_all();
    EXPECT_EQ(view.telemetry_scripts().size(), 2u);
    p->set_mode("closing");
    reader.sample.gear = 5;
    clock.advance(0.1);
    settled_pass(*p);
    p->set_mode("open");
    launcher.join_all();
    frames = view.telemetry_scripts();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frame_of(frames[2])["gear"], "D5");
}

// Unseen, the file is read slowly while the reader owns the speed; the relay reads it once more
// when the page shows again, and that merge goes to the page though the reader owns the speed.
TEST_F(PhoneTest, TheFilesMergeWhenThePageShowsAgainIsPushed) {
    auto p = make();
    reader.sample.speed = 10.0;
    reader.sample.gear = 4;
    reader.sample.fuel = 300.0;
    clock.advance(1.0);
    settled_pass(*p);
    p->set_mode("pocket");
    write_text(folders.program / "phone_telemetry.json", R"({"cargo": "Lemn", "remaining_km": 12.5})");
    p->file_poller_pass();
    p->set_mode("open");  // the catch-up frame, with the file as last read
    launcher.join_all();
    const auto before = view.telemetry_scripts().size();
    EXPECT_EQ(frame_of(view.telemetry_scripts().back())["remaining_km"], 12.5);
    write_text(folders.program / "phone_telemetry.json", R"({"cargo": "Lemn", "remaining_km": 12.0})");
    set_mtime(folders.program / "phone_telemetry.json", clock.now() + 1);
    p->file_poller_pass(false);
    launcher.join_all();
    EXPECT_EQ(view.telemetry_scripts().size(), before);  // the reader owns the speed: its next push carries it
    write_text(folders.program / "phone_telemetry.json", R"({"cargo": "Lemn", "remaining_km": 11.5})");
    set_mtime(folders.program / "phone_telemetry.json", clock.now() + 2);
    p->file_poller_pass(true);
    launcher.join_all();
    const auto frames = view.telemetry_scripts();
    ASSERT_EQ(frames.size(), before + 1);
    EXPECT_EQ(frame_of(frames.back())["remaining_km"], 11.5);
    EXPECT_EQ(frame_of(frames.back())["speed"], 36.0);
}

// In the pocket the page shows only the rounded speed: a frame goes to it when that speed or the
// link changes or ten seconds passed; the others wait for the way out, and cinema shows everything.
TEST_F(PhoneTest, InThePocketOnlyTheSpeedThePeekShowsIsPushed) {
    auto p = make();
    reader.sample.gear = 4;
    reader.sample.fuel = 300.0;
    const auto drive = [&](double kmh, int gear, double dt) {
        reader.sample.speed = kmh / 3.6;
        reader.sample.gear = gear;
        clock.advance(dt);
        settled_pass(*p);
    };
    const auto pushed = [&] { return view.telemetry_scripts().size(); };
    drive(50.0, 4, 0.0);
    p->set_mode("pocket");
    ASSERT_EQ(pushed(), 1u);
    struct Step {
        double kmh;
        int gear;
        double dt;
        bool push;
        const char* why;
    };
    const Step steps[] = {
        {50.4, 4, 0.4, false, "rounds to the same 50"},
        {50.4, 5, 0.1, false, "a gear change the peek does not show"},
        {51.0, 5, 0.1, true, "51 now"},
        {51.0, 5, 1.0, false, "the same 51 for a second"},
        {51.0, 5, 8.1, false, "and for nine"},
        {51.0, 5, 1.0, true, "over ten seconds since the last frame"},
        {49.0, 5, 0.1, true, "49"},
    };
    for (const Step& st : steps) {
        const auto before = pushed();
        drive(st.kmh, st.gear, st.dt);
        EXPECT_EQ(pushed() - before, st.push ? 1u : 0u) << st.why;
    }
    EXPECT_EQ(frame_of(view.telemetry_scripts().back())["speed"], 49.0);

    // Out of the pocket: the newest frame at once, then every change again.
    drive(49.2, 6, 0.1);
    const auto before = pushed();
    p->set_mode("open");
    launcher.join_all();
    ASSERT_EQ(pushed(), before + 1);
    EXPECT_EQ(frame_of(view.telemetry_scripts().back())["gear"], "D6");
    drive(49.2, 7, 0.1);
    EXPECT_EQ(pushed(), before + 2);

    // Cinema in the pocket shows the whole phone.
    p->set_mode("pocket");
    drive(49.2, 8, 0.1);
    EXPECT_EQ(pushed(), before + 2);
    p->set_orientation("landscape");
    launcher.join_all();
    EXPECT_EQ(pushed(), before + 3);
    drive(49.2, 9, 0.1);
    EXPECT_EQ(pushed(), before + 4);
}

// A game closed while parked: the speed stays 0, only the link changes, and the page (its link
// mark, and its averages, which must not count the time without a link) still has to hear it.
TEST_F(PhoneTest, TheLinkGoingDownWhileParkedReachesThePageOpenOrInThePocket) {
    for (const char* mode : {"open", "pocket"}) {
        auto p = make();
        reader.fail = false;
        reader.sample.speed = 0.0;
        reader.sample.gear = 0;
        reader.sample.fuel = 300.0;
        p->set_mode(mode);
        settled_pass(*p);
        const auto before = view.telemetry_scripts().size();
        ASSERT_GE(before, 1u) << mode;
        EXPECT_EQ(frame_of(view.telemetry_scripts().back())["sdk_connected"], true) << mode;
        reader.fail = true;
        clock.advance(0.2);
        settled_pass(*p);
        p->file_poller_pass();
        launcher.join_all();
        const auto frames = view.telemetry_scripts();
        ASSERT_EQ(frames.size(), before + 1) << mode;
        EXPECT_EQ(frame_of(frames.back())["sdk_connected"], false) << mode;
        EXPECT_EQ(frame_of(frames.back())["speed"], 0.0) << mode;
    }
}

TEST_F(PhoneTest, ListenerTogglesOnInsertAndFlagsAndClosesOnTheCloseFlag) {
    auto p = make();
    const fs::path toggle_flag = folders.temp / "cv_phone_toggle.flag";
    const auto pass = [&] {
        clock.advance(0.06);
        p->listener_pass();
    };
    // One Insert press: the key toggles, the tracker's flag that follows is swallowed.
    keys.set_down(INSERT_VK, true);
    pass();
    keys.set_down(INSERT_VK, false);
    write_text(toggle_flag, "toggle");
    pass();
    EXPECT_FALSE(fs::exists(toggle_flag));
    EXPECT_EQ(view.take(), std::vector<std::string>{"hide"});
    // A flag on its own toggles.
    clock.advance(0.2);
    write_text(toggle_flag, "toggle");
    pass();
    EXPECT_EQ(view.take(), std::vector<std::string>{"show"});
    // A tap shorter than a pass: never seen down, still one toggle.
    keys.tap(INSERT_VK);
    pass();
    pass();
    EXPECT_EQ(view.take(), std::vector<std::string>{"hide"});
    // Insert held for over a second: one toggle; pressed again after the release: one more.
    keys.set_down(INSERT_VK, true);
    for (int i = 0; i < 20; ++i) pass();
    EXPECT_EQ(view.take(), std::vector<std::string>{"show"});
    keys.set_down(INSERT_VK, false);
    pass();
    keys.set_down(INSERT_VK, true);
    pass();
    keys.set_down(INSERT_VK, false);
    EXPECT_EQ(view.take(), std::vector<std::string>{"hide"});

    write_text(folders.temp / "cv_phone_close.flag", "close");
    p->listener_pass();
    EXPECT_EQ(view.take(), std::vector<std::string>{"close"});
    EXPECT_EQ(exit_code, 0);
    EXPECT_FALSE(fs::exists(folders.temp / "cv_phone_close.flag"));
}

// The flags are looked for only every FLAG_CHECK_PERIOD while Insert's own toggle comes at once:
// the tracker's flag that follows the same press is judged by when it was written.
TEST_F(PhoneTest, TheTrackersFlagCountsFromWhenItWasWritten) {
    const fs::path toggle_flag = folders.temp / "cv_phone_toggle.flag";
    for (const auto& [written_after, toggles] : {std::pair{0.06, 1u}, std::pair{0.2, 2u}}) {
        auto p = make();
        view.take();
        keys.set_down(INSERT_VK, true);
        p->listener_pass();
        keys.set_down(INSERT_VK, false);
        const double toggled_at = clock.now();
        write_text(toggle_flag, "toggle");
        fs::last_write_time(toggle_flag, test::file_time(toggled_at + written_after));
        clock.advance(0.25);  // the flag check comes later than 0.15 s after the key's toggle
        p->listener_pass();
        EXPECT_FALSE(fs::exists(toggle_flag));
        EXPECT_EQ(view.take().size(), toggles) << "flag written " << written_after << " s after the key's toggle";
        clock.advance(1.0);
    }
}

TEST_F(PhoneTest, LoopsRunOnTheirThreadsAndStopOnTheFlag) {
    platform::SystemClock& real = platform::SystemClock::instance();
    PhoneDeps d = deps();
    d.clock = &real;
    reader.sample.speed = 10.0;
    reader.sample.gear = 1;
    reader.sample.fuel = 100.0;
    PhoneWindow p(d);
    p.attach_view(&view);
    p.start_telemetry_poller();
    p.start_hotkey_listener();
    EXPECT_TRUE(test::wait_until([&] { return !view.telemetry_scripts().empty(); }, std::chrono::seconds(5)));
    write_text(folders.temp / "cv_phone_toggle.flag", "toggle");
    EXPECT_TRUE(test::wait_until([&] { return !fs::exists(folders.temp / "cv_phone_toggle.flag"); }, std::chrono::seconds(5)));
    p.stop();
    launcher.join_all();
    EXPECT_EQ(frame_of(view.telemetry_scripts()[0])["speed"], 36.0);
}

// A clock whose sleeps take a millisecond: a loop that polled would show it at once.
class PaceClock : public platform::Clock {
public:
    double now() const override { return platform::SystemClock::instance().now(); }
    double monotonic() const override { return platform::SystemClock::instance().monotonic(); }
    void sleep(double) override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
};

// The reader's period is the tick; the file poller and the listener run on the ticks where their
// own period is due, so they keep their pace (within half a tick) and add no wake-up. Hidden or
// in the pocket the reader and the file slow down; the listener, which shows the window again,
// does not; a listener that cannot wait for keys polls them on every tick, at least every
// LISTENER_PERIOD. Unseen while the reader owns the speed, the file is read more slowly still.
TEST(RelayScheduleTest, PassesRunOnTheReadersTicksAtTheirOwnPace) {
    struct Case {
        bool seen, key_waits, reader_owns;
        double tick, read, files, listen;  // tick and each pass's period, as kept
    };
    const Case cases[] = {
        {true, true, false, DIRECT_READER_PERIOD, DIRECT_READER_PERIOD, FILE_POLLER_PERIOD, FLAG_CHECK_PERIOD},
        {true, true, true, DIRECT_READER_PERIOD, DIRECT_READER_PERIOD, FILE_POLLER_PERIOD, FLAG_CHECK_PERIOD},
        {false, true, false, HIDDEN_DIRECT_READER_PERIOD, HIDDEN_DIRECT_READER_PERIOD, HIDDEN_FILE_POLLER_PERIOD,
         FLAG_CHECK_PERIOD},
        {false, true, true, HIDDEN_DIRECT_READER_PERIOD, HIDDEN_DIRECT_READER_PERIOD, UNSEEN_FILE_PERIOD_READER_OWNS,
         FLAG_CHECK_PERIOD},
        {true, false, false, DIRECT_READER_PERIOD, DIRECT_READER_PERIOD, FILE_POLLER_PERIOD, DIRECT_READER_PERIOD},
        {false, false, false, LISTENER_PERIOD, HIDDEN_DIRECT_READER_PERIOD, HIDDEN_FILE_POLLER_PERIOD, LISTENER_PERIOD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.seen ? "seen" : "unseen") + (c.key_waits ? ", key waits" : ", polling") +
                     (c.reader_owns ? ", reader owns" : ""));
        RelaySchedule schedule;
        const RelayPasses all{true, true, true};
        const double tick = RelaySchedule::tick(c.seen, all, c.key_waits);
        EXPECT_DOUBLE_EQ(tick, c.tick);
        std::vector<double> read, files, listen;
        for (double t = 100.0; t < 106.0; t += tick) {
            const RelayPasses run = schedule.due(t, c.seen, c.key_waits, all, c.reader_owns);
            if (run.read) read.push_back(t);
            if (run.files) files.push_back(t);
            if (run.listen) listen.push_back(t);
        }
        ASSERT_EQ(read.front(), 100.0);
        ASSERT_EQ(files.front(), 100.0);
        ASSERT_EQ(listen.front(), 100.0);
        const auto gaps_within = [&](const std::vector<double>& times, double period, double longest) {
            for (std::size_t i = 1; i < times.size(); ++i) {
                const double gap = times[i] - times[i - 1];
                EXPECT_GE(gap, period - tick / 2 - 1e-9);
                EXPECT_LE(gap, longest + 1e-9);
            }
        };
        gaps_within(read, c.read, c.read + tick / 2);
        gaps_within(files, c.files, c.files + tick / 2);
        gaps_within(listen, c.listen, c.key_waits ? c.listen + tick / 2 : LISTENER_PERIOD);
    }
    // Only the listener: its own pace is the tick.
    EXPECT_DOUBLE_EQ(RelaySchedule::tick(true, RelayPasses{false, false, true}, true), FLAG_CHECK_PERIOD);
    EXPECT_DOUBLE_EQ(RelaySchedule::tick(true, RelayPasses{false, false, true}, false), LISTENER_PERIOD);
}

// The page showing again reads the file at once, whatever its unseen pace, and says so once
// (that merge is pushed); the reader losing the speed brings the file back to its unseen pace.
TEST(RelayScheduleTest, TheFileIsReadAtOnceWhenThePageShowsAgain) {
    RelaySchedule schedule;
    const RelayPasses files{false, true, false};
    const auto at = [&](double t, bool seen, bool reader_owns) { return schedule.due(t, seen, true, files, reader_owns); };
    EXPECT_TRUE(at(100.0, false, true).files);
    EXPECT_FALSE(at(100.2, false, true).files);
    const RelayPasses shown = at(100.4, true, true);
    EXPECT_TRUE(shown.files);
    EXPECT_TRUE(shown.shown_again);
    const RelayPasses next = at(100.5, true, true);
    EXPECT_TRUE(next.files);  // FILE_POLLER_PERIOD later
    EXPECT_FALSE(next.shown_again);
    EXPECT_FALSE(at(100.7, false, true).files);  // unseen again, the reader owning: 2 s
    EXPECT_TRUE(at(100.96, false, false).files);  // the reader gone: the file's unseen pace
    // Shown again right after an unseen read (a polling listener ticks every 60 ms): read and pushed anyway.
    const RelayPasses soon = at(101.02, true, true);
    EXPECT_TRUE(soon.files);
    EXPECT_TRUE(soon.shown_again);
}

// One thread carries the reader, the file poller and the listener, and keeps the pace the page
// asks for: slow while hidden, fast once shown again.
TEST_F(PhoneTest, OneRelayThreadSamplesSlowlyWhileHidden) {
    PaceClock pace;
    PhoneDeps d = deps();
    d.clock = &pace;
    keys.allow_waiting();
    reader.sample.speed = 10.0;
    reader.sample.gear = 1;
    reader.sample.fuel = 100.0;
    PhoneWindow p(d);
    p.attach_view(&view);
    p.set_mode("hide");
    p.start_telemetry_poller();
    p.start_hotkey_listener();
    const auto reads_in = [&](double seconds) {
        const int before = reader.reads;
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        return reader.reads - before;
    };
    EXPECT_LE(reads_in(0.6), static_cast<int>(0.6 / HIDDEN_DIRECT_READER_PERIOD) + 2);
    EXPECT_EQ(launcher.started(), 1u);  // hidden: no pushes, so no push threads either
    p.set_mode("open");
    EXPECT_GE(reads_in(1.0), static_cast<int>(1.0 / HIDDEN_DIRECT_READER_PERIOD) + 5);  // about 28 at the shown pace
    write_text(folders.temp / "cv_phone_toggle.flag", "toggle");
    EXPECT_TRUE(test::wait_until([&] { return !fs::exists(folders.temp / "cv_phone_toggle.flag"); },
                                 std::chrono::seconds(5)));
    p.stop();
    launcher.join_all();
}

// Where key changes can be waited for, the listener sleeps until one comes (or the tracker's
// flags are due) and reads the keys only then, instead of many times a second; a tap still
// toggles, and so does a flag.
TEST_F(PhoneTest, TheListenerWaitsForKeysInsteadOfPolling) {
    PaceClock pace;  // sleeps take a millisecond: a polling listener would read the keys ~500 times
    PhoneDeps d = deps();
    d.clock = &pace;
    keys.allow_waiting();
    PhoneWindow p(d);
    p.attach_view(&view);
    p.start_hotkey_listener();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_LE(keys.reads(), 1);  // Insert's count once; no key changed: the flag checks leave the keys alone

    keys.tap(INSERT_VK);
    EXPECT_TRUE(test::wait_until([&] { return view.take() == std::vector<std::string>{"hide"}; },
                                 std::chrono::seconds(5)));
    EXPECT_GE(keys.woken_by_keys(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a flag written sooner belongs to the tap
    write_text(folders.temp / "cv_phone_toggle.flag", "toggle");
    EXPECT_TRUE(test::wait_until([&] { return view.take() == std::vector<std::string>{"show"}; },
                                 std::chrono::seconds(5)));
    p.stop();
    launcher.join_all();
}

TEST(BridgeTest, AnswersWithoutAPhoneAndChecksAddresses) {
    platform::JoiningLauncher launcher;
    std::mutex m;
    std::vector<std::string> opened;
    Bridge::Hooks hooks;
    hooks.launcher = &launcher;
    hooks.open_url = [&](const std::string& u) {
        std::lock_guard l(m);
        opened.push_back(u);
        return true;
    };
    Bridge bridge(nullptr, hooks);
    EXPECT_EQ(bridge.bootstrap(),
              R"({"apiBase": "", "siteBase": "", "token": "", "loggedIn": false, "driver": {"username": "", "name": "", )"
              R"("code": "", "points": null}, "telemetry": {}, "geometry": {"pocket": {"w": 180, "h": 140}, "open": {"w": 260, "h": 554}}})");
    EXPECT_EQ(bridge.set_mode(std::nullopt), "true");
    EXPECT_EQ(bridge.move_window(3.7, -2.2), "true");
    EXPECT_EQ(bridge.open_external("  HTTPS://Calvora.example/x  "), "true");
    EXPECT_EQ(bridge.open_external("http://a"), "true");
    EXPECT_EQ(bridge.open_external("file:///etc/passwd"), "false");
    EXPECT_EQ(bridge.open_external("javascript:alert(1)"), "false");
    EXPECT_EQ(bridge.open_external(" httpx://a"), "false");
    launcher.join_all();
    // Each open runs on its own launched thread, so the order is not fixed.
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, (std::vector<std::string>{"HTTPS://Calvora.example/x", "http://a"}));
}

TEST(WebPolicy, TheViewStaysOnItsOwnOriginAndOnlyItHearsTheMicrophone) {
    const std::string own = "http://127.0.0.1:4321";
    struct Case {
        std::string url;
        bool link;
        Navigation want;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:4321/index.html", false, Navigation::allow},
        {"HTTP://127.0.0.1:04321/x?y#z", true, Navigation::allow},
        {"http://localhost:4321/index.html", false, Navigation::refuse},  // another origin to the browser
        {"http://127.0.0.1:4322/", false, Navigation::refuse},
        {"http://127.0.0.1:4321@evil.example/", false, Navigation::refuse},
        {"https://calvora.example/drivers", true, Navigation::open_in_browser},
        {"https://calvora.example/drivers", false, Navigation::refuse},  // a script, not the driver
        {"file:///etc/passwd", true, Navigation::refuse},
        {"javascript:alert(1)", true, Navigation::refuse},
        {"data:text/html,<b>x</b>", true, Navigation::refuse},
        {"about:blank", false, Navigation::refuse},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_navigation(c.url, own, c.link), c.want) << c.url;
    EXPECT_TRUE(permission_granted("http://127.0.0.1:4321/", true, own));
    EXPECT_FALSE(permission_granted("http://127.0.0.1:4321/", false, own));  // camera, location, ...
    EXPECT_FALSE(permission_granted("https://evil.example/", true, own));
    EXPECT_FALSE(permission_granted("", true, own));
}

}  // namespace
}  // namespace calvora::companion
