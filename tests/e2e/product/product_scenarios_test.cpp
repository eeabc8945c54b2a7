// The product end to end on a private X display (Xvfb + openbox): the stand-in backend, the
// telemetry simulator playing a drive as the game would, and the real tracker signed in by its
// own settings file. Each case asserts what the backend stored and what the files and windows
// show.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calvora/platform/desktop_windows.h"
#include "child_process.h"
#include "fake_discord.h"
#include "game_sandbox.h"
#include "test_env.h"
#include "wine_game.h"
#include "window_frame.h"
#include "x_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using calvora::test::ChildProcess;
using calvora::test::read_text;
using calvora::test::wait_until;
using calvora::test::write_text;
using calvora::test::XDisplay;
using json = nlohmann::json;

constexpr const char* DRIVER = "demo";
constexpr const char* PASSWORD = "parola-demo";

fs::path bin(const std::string& name) { return calvora::test::build_bin_dir() / name; }

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
}

json delivered_figures() { return {{"revenue", 5100}, {"xp", 300}, {"distance_km", 201}, {"time_min", 180}}; }

// How the game ends the job by default: delivered, the job ended by the game a moment later,
// then the trailer unhitched.
std::vector<json> delivery_ending() {
    return {{{"duration", 1.0}, {"speed_kmh", 0}, {"gear", 0}, {"event", "delivered"}, {"delivered", delivered_figures()}},
            {{"duration", 1.0}, {"job_config", "empty"}},
            {{"duration", 3.0}, {"trailer_attached", false}}};
}

// The job the game loads, as the simulator's "job" step takes it.
json job_of(const std::string& city_src, const std::string& city_dst) {
    return {{"city_src", city_src}, {"city_src_id", "src"}, {"comp_src", "Posped"}, {"comp_src_id", "posped"},
            {"city_dst", city_dst}, {"city_dst_id", "dst"}, {"comp_dst", "Tradeaux"}, {"comp_dst_id", "tradeaux"},
            {"cargo", "Lemn"}, {"cargo_id", "wood"}, {"income", 5000}, {"planned_km", 200},
            {"market", "cargo_market"}, {"route_distance_m", 199000}};
}

// How the game ends a job the driver cancels: the event with its penalty, the job ended, the
// trailer unhitched.
std::vector<json> cancel_ending() {
    return {{{"duration", 1.0}, {"speed_kmh", 0}, {"gear", 0}, {"event", "cancelled"}, {"penalty", 6300}},
            {{"duration", 1.0}, {"job_config", "empty"}},
            {{"duration", 4.0}, {"trailer_attached", false}}};
}

// A drive with one job: `drive` the steps driven with it, then `ending` (none: the drive ends
// with the job still on).
std::string scenario(const std::string& city_src, const std::string& city_dst, const std::vector<json>& drive,
                     const std::vector<json>& ending = delivery_ending()) {
    json steps = json::array();
    steps.push_back({{"duration", 1.0}, {"speed_kmh", 0}});
    steps.push_back({{"duration", 1.0}, {"job", job_of(city_src, city_dst)}});
    for (const auto& s : drive) steps.push_back(s);
    for (const auto& s : ending) steps.push_back(s);
    json s = {{"name", city_src + " to " + city_dst},
              {"start", {{"position", {-12000, 45, 8000}}, {"heading_deg", 90},
                         {"truck", {{"brand", "Scania"}, {"brand_id", "scania"}, {"name", "R 500"}, {"id", "scania.r"}}}}},
              {"steps", steps}};
    return s.dump(2);
}

json drive_at(double seconds, double kmh) { return {{"duration", seconds}, {"speed_kmh", kmh}, {"gear", 10}}; }
// Driving at `kmh` until the test creates `go` (at most 5 minutes).
json drive_until(const fs::path& go, double kmh) {
    return {{"duration", 300.0}, {"speed_kmh", kmh}, {"gear", 10}, {"until_file", go.string()}};
}

class Product : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ok()) << x.error();
        dir = calvora::test::make_temp_dir("product");
        install = dir / "install";
        fs::create_directories(install);
        for (const char* f : {"calvora_tracker", "libcalvora_assistant.so", "cabphone"})
            if (fs::exists(bin(f))) fs::copy_file(bin(f), install / f);
        if (fs::exists(bin("phone"))) fs::copy(bin("phone"), install / "phone", fs::copy_options::recursive);
        db = dir / "backend.db";
    }

    void TearDown() override {
        sim.terminate();
        tracker.terminate();
        backend.terminate();
        wait_until([] { return tracker_windows().empty(); }, 5s);
        if (HasFailure()) {
            std::cerr << "--- backend log\n" << read_text(dir / "backend.err") << "--- tracker log\n"
                      << read_text(dir / "tracker.err").substr(0, 20000) << "--- simulator\n"
                      << read_text(dir / "sim.err") << "\n";
        }
    }

    // The stand-in on `port` (0: any free one; the port in use is kept for restarts).
    void start_backend() {
        const fs::path port_file = dir / "port";
        fs::remove(port_file);
        const std::size_t listening_before = count_of(read_text(dir / "backend.out"), "listening");
        ASSERT_TRUE(backend.start({{bin("calvora-backend-standin").string(), "--db", db.string(), "serve", "--listen",
                                    "127.0.0.1:" + std::to_string(port), "--port-file", port_file.string(),
                                    "--seed-driver", std::string(DRIVER) + ":" + PASSWORD},
                                   {}, dir, dir / "backend.out", dir / "backend.err"}))
            << backend.error();
        ASSERT_TRUE(wait_until(
            [&] { return count_of(read_text(dir / "backend.out"), "listening") > listening_before; }, 60s))
            << read_text(dir / "backend.err");
        port = std::stoi(read_text(port_file));
    }

    void write_config() {
        write_text(install / "tracker_config.json",
                   json{{"api_url", "http://127.0.0.1:" + std::to_string(port)}, {"username", DRIVER}, {"password", PASSWORD}}
                       .dump());
    }

    // Starts the tracker and waits until it has signed in (one more accepted sign-in at the backend).
    void start_tracker(bool expect_sign_in = true) {
        const std::size_t before = count_of(backend_log(), "tracker_auth.php 200");
        // The companion it starts inherits this; its web engine refuses root (CI) without it.
        ASSERT_TRUE(tracker.start({{(install / "calvora_tracker").string()},
                                   {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", x.name()}, {"QTWEBENGINE_DISABLE_SANDBOX", "1"}},
                                   install, dir / "tracker.out", dir / "tracker.err"}))
            << tracker.error();
        if (!expect_sign_in) return;
        ASSERT_TRUE(wait_until([&] { return count_of(backend_log(), "tracker_auth.php 200") > before; }, 60s))
            << "the tracker did not sign in by itself";
        // The heartbeat starts right after the sign-in.
        ASSERT_TRUE(wait_until([&] { return count_of(backend_log(), "tracker_status.php 200") > 0; }, 30s));
    }

    void start_sim(const std::string& scenario_text) {
        const fs::path file = dir / ("scenario" + std::to_string(++scenarios) + ".json");
        write_text(file, scenario_text);
        const auto check = ChildProcess::run({{bin("calvora-telemetry-sim").string(), "--check", file.string()}, {}, {}, {}, {}});
        ASSERT_EQ(check.status, 0) << check.err;
        ASSERT_TRUE(sim.start({{bin("calvora-telemetry-sim").string(), "--game-process", "--quiet", file.string()},
                               {}, dir, dir / "sim.out", dir / "sim.err"}))
            << sim.error();
    }

    // Waits for the drive to end; a finished drive leaves with 0.
    void finish_sim(std::chrono::seconds limit) {
        const auto status = sim.wait(limit);
        ASSERT_TRUE(status.has_value()) << "the drive did not end";
        EXPECT_EQ(*status, 0) << read_text(dir / "sim.err");
    }

    std::string backend_log() const { return read_text(dir / "backend.err"); }
    json phone_telemetry() const {
        const json doc = json::parse(read_text(install / "phone_telemetry.json"), nullptr, false);
        return doc.is_object() ? doc : json::object();
    }
    std::size_t live_reports(const std::string& status = "") const {
        return count_of(backend_log(), "tracker_live.php" + (status.empty() ? "" : " " + status));
    }
    // The file that lets a drive_until() step end.
    fs::path go_file() const { return dir / "go"; }
    void go_on() const { write_text(go_file(), "go"); }

    fs::path session_file() const { return install / "tracker_session_state.json"; }
    json session() const {
        const json doc = json::parse(read_text(session_file()), nullptr, false);
        return doc.is_object() ? doc : json::object();
    }
    // The job the tracker keeps in its session file, once it has one.
    std::string wait_job_sig(std::chrono::seconds limit) const {
        std::string sig;
        wait_until(
            [&] {
                const json s = session();
                if (s.value("has_active_job", false)) sig = s.value("current_job_sig", "");
                return !sig.empty();
            },
            limit);
        return sig;
    }

    // A read-only look at the backend's database; one line per row, columns split by '|'.
    std::string sql(const std::string& query) const {
        auto r = ChildProcess::run({{"/usr/bin/sqlite3", "-readonly", db.string(), query}, {}, {}, {}, {}});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    int sql_int(const std::string& query) const {
        const std::string out = sql(query);
        return out.empty() ? -1 : std::stoi(out);
    }
    // The jobs stored once `count` have arrived and a second submission would have come too.
    std::vector<json> settled_job_bodies(int count) const {
        wait_until([&] { return sql_int("SELECT count(*) FROM jobs") >= count; }, 30s);
        std::this_thread::sleep_for(3s);
        return job_bodies();
    }
    std::vector<json> job_bodies() const {
        std::vector<json> out;
        std::istringstream lines(sql("SELECT body FROM jobs ORDER BY id"));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) out.push_back(json::parse(line));
        return out;
    }

    int admin(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{bin("calvora-backend-standin").string(), "--db", db.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return ChildProcess::run({argv, {}, {}, {}, {}}).status;
    }

    static std::vector<calvora::platform::WindowInfo> windows_titled(const std::string& title) {
        std::vector<calvora::platform::WindowInfo> out;
        for (auto& w : calvora::platform::list_top_level_windows())
            if (w.title == title && w.visible) out.push_back(w);
        return out;
    }
    static std::vector<calvora::platform::WindowInfo> tracker_windows() {
        std::vector<calvora::platform::WindowInfo> out;
        for (auto& w : calvora::platform::list_top_level_windows())
            if (w.title.rfind("Calvora Tracker v", 0) == 0) out.push_back(w);
        return out;
    }
    std::optional<calvora::platform::WindowInfo> wait_window(const std::string& title, std::chrono::seconds limit) {
        std::optional<calvora::platform::WindowInfo> found;
        wait_until(
            [&] {
                auto ws = windows_titled(title);
                if (!ws.empty()) found = ws.front();
                return found.has_value();
            },
            limit);
        return found;
    }
    // Activates the window and presses a key in it, as the driver would; false when the window
    // did not take the focus.
    bool press_in(unsigned long window, const std::string& key) {
        x.run("xdotool windowactivate --sync " + std::to_string(window) + " >/dev/null 2>&1");
        if (!wait_until([&] { return calvora::platform::foreground_window() == window; }, 5s)) return false;
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(x.run("xdotool key " + key), 0);
        return true;
    }
    static std::string visible_titles() {
        std::string out;
        for (auto& w : calvora::platform::list_top_level_windows())
            if (w.visible) out += " \"" + w.title + "\"";
        return out;
    }
    // On a loaded machine the window manager may hand the focus back to the main window (its
    // own bring-to-front at start) just before the key: the driver then presses again. `above`:
    // messages that may open over this one meanwhile (a modal message blocks the ones under it),
    // which the driver answers first.
    void dismiss(const std::string& title, const std::vector<std::string>& above = {}) {
        auto w = wait_window(title, 20s);
        ASSERT_TRUE(w) << "no dialog \"" << title << "\"";
        bool gone = false;
        for (int attempt = 0; attempt < 6 && !gone; ++attempt) {
            for (const auto& other : above)
                for (const auto& o : windows_titled(other)) {
                    press_in(o.id, "Return");
                    wait_until([&] { return windows_titled(other).empty(); }, 4s);
                }
            const auto left = windows_titled(title);
            if (left.empty()) {
                gone = true;
                break;
            }
            press_in(left.front().id, "Return");
            gone = wait_until([&] { return windows_titled(title).empty(); }, 4s);
        }
        EXPECT_TRUE(gone) << "the dialog stays; windows:" << visible_titles();
    }

    XDisplay& x = XDisplay::shared();
    fs::path dir, install, db;
    int port = 0;
    int scenarios = 0;
    ChildProcess backend, tracker, sim;
};

// Sign-in by the settings file, one clean delivery: one job credited with the job's members,
// and the success dialog, which a key press closes.
TEST_F(Product, CleanDeliveryIsCreditedOnceWithItsMembersAndTheSuccessDialog) {
    start_backend();
    write_config();
    start_tracker();
    start_sim(scenario("Berlin", "Praha",
                       {drive_at(3, 60), {{"duration", 3.0}, {"speed_kmh", 82}, {"gear", 11}, {"cargo_damage", 0.031}}}));
    ASSERT_TRUE(wait_until([&] { return sql_int("SELECT count(*) FROM jobs") >= 1; }, 60s)) << "no job reached the backend";
    finish_sim(30s);
    const auto dialog = wait_window("Cursă Finalizată cu Succes!", 15s);
    EXPECT_TRUE(dialog) << "no success dialog";
    std::this_thread::sleep_for(3s);  // a second submission would arrive by now

    EXPECT_EQ(sql("SELECT status FROM jobs"), "success\n");
    const auto bodies = job_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    const json& b = bodies[0];
    EXPECT_EQ(b.value("username", ""), DRIVER);
    EXPECT_EQ(b.value("origin", ""), "Berlin (Posped)");
    EXPECT_EQ(b.value("destination", ""), "Praha (Tradeaux)");
    EXPECT_EQ(b.value("origin_company", ""), "Posped");
    EXPECT_EQ(b.value("destination_company", ""), "Tradeaux");
    EXPECT_EQ(b.value("cargo", ""), "Lemn");
    EXPECT_DOUBLE_EQ(b.value("distance", 0.0), 201.0);
    EXPECT_DOUBLE_EQ(b.value("earnings", 0.0), 5100.0);
    EXPECT_EQ(b.value("truck", ""), "Scania R 500");
    EXPECT_NEAR(b.value("damage", 0.0), 3.1, 0.05);
    EXPECT_NEAR(b.value("max_speed", 0.0), 82.0, 0.5);
    EXPECT_EQ(b.value("disqualified", true), false);
    // The tracker's own job signature: route key and start time.
    EXPECT_EQ(b.value("job_sig", "").rfind("berlin_posped_praha_tradeaux_lemn_", 0), 0u) << b.dump();
    EXPECT_EQ(b.value("notes", ""), "Înregistrat prin Calvora Tracker v7.5.1 (Max: 82.0 km/h)");
    // The stand-in keeps no secret of a request.
    EXPECT_FALSE(b.contains("token"));
    EXPECT_FALSE(b.contains("password"));

    if (dialog) {
        EXPECT_TRUE(press_in(dialog->id, "Return")) << "the dialog did not take the focus";
        EXPECT_TRUE(wait_until([&] { return windows_titled("Cursă Finalizată cu Succes!").empty(); }, 10s));
    }
}

// Over 95 km/h until the second report has come: reports at most every 30 s (the second one
// 30 s after the first), points taken, and the job the driver still delivers is stored as
// rejected (disqualified).
TEST_F(Product, SpeedingReportsEveryThirtySecondsTakesPointsAndTheJobIsRejected) {
    start_backend();
    write_config();
    start_tracker();
    const int points_before = sql_int("SELECT points FROM drivers WHERE username='demo'");
    start_sim(scenario("Hamburg", "Bremen", {drive_at(2, 85), drive_until(go_file(), 120), drive_at(2, 80)}));
    ASSERT_TRUE(wait_until([&] { return sql_int("SELECT count(*) FROM infractions") >= 2; }, 120s))
        << "fewer than two reports: " << sql("SELECT created_at FROM infractions");
    go_on();
    finish_sim(60s);
    ASSERT_TRUE(wait_until([&] { return sql_int("SELECT count(*) FROM jobs") >= 1; }, 30s)) << "no job reached the backend";
    std::this_thread::sleep_for(3s);  // a second submission would arrive by now

    const std::string times = sql("SELECT created_at FROM infractions ORDER BY id");
    std::vector<double> at;
    std::istringstream lines(times);
    for (std::string l; std::getline(lines, l);)
        if (!l.empty()) at.push_back(std::stod(l));
    ASSERT_EQ(at.size(), 2u) << times;
    EXPECT_GE(at[1] - at[0], 29.0) << "reports closer than 30 s";
    EXPECT_GT(sql_int("SELECT min(speed) FROM infractions"), 95);
    EXPECT_LT(sql_int("SELECT points FROM drivers WHERE username='demo'"), points_before);

    const auto bodies = job_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].value("disqualified", false), true) << bodies[0].dump();
    EXPECT_NE(sql("SELECT status FROM jobs"), "success\n");
    EXPECT_TRUE(wait_window("Cursă Respinsă!", 15s)) << "no rejection dialog";
}

// A 2 km jump of the coordinates mid-job (after the first 15 s of the job, when the jump test
// starts): the job is cancelled (the route still in the game is taken up as a new job with a
// new signature once its 2.5 s block has passed) and nothing is sent; the drive ends undelivered.
TEST_F(Product, TeleportCancelsTheJobAndNothingIsSentForIt) {
    start_backend();
    write_config();
    start_tracker();
    start_sim(scenario("Lyon", "Paris",
                       {drive_until(go_file(), 70), {{"duration", 4.0}, {"jump", {2000, 0, 0}}}, drive_at(4, 70)},
                       {}));
    const std::string before = wait_job_sig(30s);
    ASSERT_FALSE(before.empty()) << "the job was not taken up";
    std::this_thread::sleep_for(17s);  // the jump test starts 15 s into the job; nothing shows it
    go_on();
    std::string after;
    EXPECT_TRUE(wait_until([&] { return !(after = wait_job_sig(1s)).empty() && after != before; }, 40s))
        << "the job went on under its signature " << before;
    finish_sim(60s);
    std::this_thread::sleep_for(4s);  // a submission would have arrived by now
    EXPECT_EQ(sql_int("SELECT count(*) FROM jobs"), 0) << sql("SELECT body FROM jobs");
    EXPECT_EQ(count_of(backend_log(), "tracker_job.php"), 0u);
    EXPECT_GT(live_reports("200"), 0u) << "the drive was tracked at all";
}

// The driver is banned while driving: the tracker signs out, shows the sanction dialog, and
// sends nothing more, not even the job delivered later.
TEST_F(Product, SanctionSignsOutShowsTheDialogAndNothingFurtherIsSent) {
    start_backend();
    write_config();
    start_tracker();
    start_sim(scenario("Wien", "Graz", {drive_until(go_file(), 70)}));
    ASSERT_TRUE(wait_until([&] { return live_reports("200") > 0; }, 30s));
    ASSERT_EQ(admin({"driver", "ban", DRIVER, "--message", "Cont închis de test."}), 0);
    EXPECT_TRUE(wait_window("🚫 CONT BANAT - ACCES INTERZIS!", 30s)) << "no sanction dialog";
    std::this_thread::sleep_for(2s);  // a request already on its way may still land
    const std::string log_then = backend_log();
    go_on();
    finish_sim(60s);
    std::this_thread::sleep_for(5s);  // a submission of the delivered job would have arrived
    const std::string after = backend_log().substr(log_then.size());
    EXPECT_EQ(count_of(after, "user=demo"), 0u) << after;
    EXPECT_EQ(count_of(after, "tracker_"), 0u) << after;
    EXPECT_EQ(sql_int("SELECT count(*) FROM jobs"), 0);
    EXPECT_TRUE(tracker.running()) << "the tracker keeps running, signed out";
}

// The backend is gone when the job is delivered: the job waits in the outbox, survives a
// tracker restart, and is credited exactly once when the backend is back.
TEST_F(Product, JobDeliveredWhileBackendIsDownWaitsInTheOutboxAndIsCreditedOnce) {
    start_backend();
    write_config();
    start_tracker();
    start_sim(scenario("Praha", "Brno", {drive_until(go_file(), 70)}));
    const std::string sig = wait_job_sig(30s);
    ASSERT_FALSE(sig.empty()) << "the job was not taken up";
    ASSERT_TRUE(wait_until([&] { return live_reports("200") > 0; }, 30s));
    ASSERT_EQ(backend.terminate(), 0);
    go_on();
    finish_sim(60s);
    const fs::path outbox = install / "tracker_outbox.json";
    ASSERT_TRUE(wait_until([&] { return read_text(outbox).find(sig) != std::string::npos; }, 60s))
        << "the job did not wait in the outbox: " << read_text(outbox);

    // The tracker is restarted while the backend is still down, then the backend returns.
    tracker.terminate();
    ASSERT_FALSE(tracker.running());
    EXPECT_NE(read_text(outbox).find(sig), std::string::npos) << "the outbox was lost at exit";
    start_backend();
    start_tracker();
    ASSERT_TRUE(wait_until([&] { return sql_int("SELECT count(*) FROM jobs") >= 1; }, 90s))
        << "the waiting job was not sent: " << read_text(outbox);
    EXPECT_TRUE(wait_until([&] { return read_text(outbox).find(sig) == std::string::npos; }, 30s))
        << "the credited job stays in the outbox: " << read_text(outbox);
    std::this_thread::sleep_for(5s);  // a second sending would arrive by now
    EXPECT_EQ(sql_int("SELECT count(*) FROM jobs"), 1);
    EXPECT_EQ(sql("SELECT status FROM jobs"), "success\n");
    const auto bodies = job_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].value("origin", ""), "Praha (Posped)");
    EXPECT_EQ(bodies[0].value("job_sig", ""), sig);
}

// The tracker is closed with its window's close button mid-job (the driver answers yes) and
// started again: the same job goes on and is delivered once under the same signature.
TEST_F(Product, TrackerClosedMidJobAndRestartedDeliversTheSameJobOnce) {
    start_backend();
    write_config();
    start_tracker();
    start_sim(scenario("Lyon", "Milano", {drive_until(go_file(), 70)}));
    const std::string sig = wait_job_sig(30s);
    ASSERT_FALSE(sig.empty()) << "the job was not taken up";
    ASSERT_TRUE(wait_until([&] { return live_reports("200") > 0; }, 30s));

    const auto main_window = tracker_windows();
    ASSERT_FALSE(main_window.empty());
    ASSERT_TRUE(calvora::test::click_close_button(x, main_window.front().id)) << "no close button";
    dismiss("Atenție: Cursă Activă în Desfășurare!");  // Return: Yes is the default button
    dismiss("Cursă Salvată");
    const auto status = tracker.wait(30s);
    ASSERT_TRUE(status.has_value()) << "the tracker did not close";
    EXPECT_EQ(*status, 0);
    const json saved = session();
    EXPECT_EQ(saved.value("current_job_sig", ""), sig) << saved.dump();
    EXPECT_EQ(saved.value("job_data", json::object()).value("destination", ""), "Milano (Tradeaux)");
    EXPECT_EQ(saved.value("was_tracking", false), true);

    const std::size_t live_before = live_reports("200");
    start_tracker();
    dismiss("Cursă Reluată");
    ASSERT_TRUE(wait_until([&] { return live_reports("200") > live_before; }, 60s)) << "tracking did not resume";
    EXPECT_EQ(session().value("current_job_sig", ""), sig) << "the restarted tracker did not go on with the same job";
    go_on();
    finish_sim(60s);
    ASSERT_TRUE(wait_until([&] { return sql_int("SELECT count(*) FROM jobs") >= 1; }, 30s)) << "nothing delivered";
    std::this_thread::sleep_for(3s);  // a second submission would arrive by now
    EXPECT_EQ(sql_int("SELECT count(*) FROM jobs"), 1);
    EXPECT_EQ(sql("SELECT status FROM jobs"), "success\n");
    const auto bodies = job_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].value("destination", ""), "Milano (Tradeaux)");
    EXPECT_EQ(bodies[0].value("job_sig", ""), sig);
}

// Maintenance at the backend mid-job: tracking and the live stream stop while it lasts (the
// job kept in the session file), both resume when it ends, and the job is credited once under
// its signature.
TEST_F(Product, MaintenanceStopsAndResumesTrackingAndKeepsTheJob) {
    start_backend();
    write_config();
    start_tracker();
    start_sim(scenario("Torino", "Roma", {drive_until(go_file(), 70)}));
    const std::string sig = wait_job_sig(30s);
    ASSERT_FALSE(sig.empty()) << "the job was not taken up";
    ASSERT_TRUE(wait_until([&] { return live_reports("200") > 0; }, 30s));

    ASSERT_EQ(admin({"maintenance", "on", "--message", "Lucrări programate."}), 0);
    const auto stopped = wait_window("Aplicație Oprită pentru Update", 40s);
    ASSERT_TRUE(stopped) << "maintenance not announced";
    const json saved = session();
    EXPECT_EQ(saved.value("current_job_sig", ""), sig) << saved.dump();
    EXPECT_EQ(saved.value("was_tracking", false), true) << "saved as not tracking";

    // The stream has stopped once it stays quiet longer than any retry pause of a request
    // already on its way (12 s at most); a stream that went on would report within that.
    const std::size_t live_at_stop = live_reports();
    std::size_t last_count = live_at_stop;
    auto last_change = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_until(
        [&] {
            const std::size_t n = live_reports();
            if (n != last_count) {
                last_count = n;
                last_change = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - last_change > 15s;
        },
        60s))
        << "the stream went on during maintenance";
    EXPECT_LE(live_reports() - live_at_stop, 2u) << "more than the retries of one report after the stop";
    EXPECT_TRUE(press_in(stopped->id, "Return")) << "the dialog did not take the focus";

    ASSERT_EQ(admin({"maintenance", "off"}), 0);
    EXPECT_TRUE(wait_window("Dispecerat Repornit", 40s)) << "the end of maintenance was not seen";
    const std::size_t live_200 = live_reports("200");
    EXPECT_TRUE(wait_until([&] { return live_reports("200") > live_200; }, 30s)) << "the stream did not resume";
    EXPECT_EQ(session().value("current_job_sig", ""), sig) << "the job did not go on";

    go_on();
    finish_sim(60s);
    ASSERT_TRUE(wait_until([&] { return sql_int("SELECT count(*) FROM jobs") >= 1; }, 30s)) << "the job was lost";
    std::this_thread::sleep_for(3s);  // a second submission would arrive by now
    EXPECT_EQ(sql("SELECT status FROM jobs"), "success\n");
    const auto bodies = job_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].value("destination", ""), "Roma (Tradeaux)");
    EXPECT_EQ(bodies[0].value("job_sig", ""), sig);
}

// The demo drive, looped (a delivery a minute), with the stand-in game window in front as when
// driving: the deliveries' dialogs and the phone that the driver opens with Insert come up
// without taking the focus, and the game's window is the active one the whole time.
// CALVORA_DEMO_DRIVE_MINUTES sets how long it drives (2.5 minutes unless set; 10 by hand).
TEST_F(Product, DemoDriveKeepsTheGameWindowActiveThroughDeliveriesAndThePhone) {
    const char* minutes_set = std::getenv("CALVORA_DEMO_DRIVE_MINUTES");
    const double minutes = minutes_set ? std::atof(minutes_set) : 2.5;
    ASSERT_GT(minutes, 1.0);
    start_backend();
    write_config();
    start_tracker();
    ASSERT_TRUE(sim.start({{bin("calvora-telemetry-sim").string(), "--game-process", "--game-window", "--loop", "--quiet",
                            (bin("telemetry-scenarios") / "demo_drive.json").string()},
                           {}, dir, dir / "sim.out", dir / "sim.err"}))
        << sim.error();
    const auto game = wait_window("Euro Truck Simulator 2", 30s);
    ASSERT_TRUE(game) << "no game window";
    // The driver clicks into the game and drives.
    ASSERT_EQ(x.run("xdotool windowactivate --sync " + std::to_string(game->id)), 0);
    ASSERT_TRUE(wait_until([&] { return calvora::platform::foreground_window() == game->id; }, 10s));

    const auto phone_shown = [&] { return x.run("xdotool search --onlyvisible --name '^Calvora Phone$' >/dev/null") == 0; };
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::milliseconds(static_cast<long long>(minutes * 60000));
    bool phone_asked = false;
    std::size_t samples = 0;
    std::vector<std::string> lost;  // when and to whom the game lost the focus
    while (std::chrono::steady_clock::now() < end) {
        const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!phone_asked && at > 20.0) {
            ASSERT_TRUE(calvora::test::hold_keys(x, "Insert", 200ms));  // the tracker starts the phone
            phone_asked = true;
        }
        const auto active = calvora::platform::foreground_window();
        ++samples;
        if (active != game->id && lost.size() < 20) {
            const auto who = calvora::platform::window_info(active);
            lost.push_back(std::to_string(at) + " s: \"" + (who ? who->title : std::string("(none)")) + "\"");
        }
        std::this_thread::sleep_for(100ms);
    }
    std::string lost_text;
    for (const auto& l : lost) lost_text += "\n  " + l;
    EXPECT_TRUE(lost.empty()) << "the game's window lost the focus:" << lost_text;
    EXPECT_GT(samples, static_cast<std::size_t>(minutes * 60 * 5));
    EXPECT_TRUE(phone_shown()) << "Insert did not bring up the phone";
    const int deliveries = sql_int("SELECT count(*) FROM jobs WHERE status='success'");
    EXPECT_GE(deliveries, static_cast<int>(minutes) - 1 > 1 ? static_cast<int>(minutes) - 1 : 2)
        << sql("SELECT status FROM jobs");
    EXPECT_FALSE(windows_titled("Cursă Finalizată cu Succes!").empty()) << "no delivery dialog:" << visible_titles();
}

// The phone companion: the tracker's identity and telemetry reach its files, Ctrl+Shift+P
// starts it, Insert hides and shows it, and the driver's sign-out (here forced by a sanction,
// the same closing of the phone) closes it.
TEST_F(Product, CompanionGetsIdentityAndTelemetryAndInsertTogglesThePhone) {
    if (!fs::exists(install / "cabphone")) GTEST_SKIP() << "cabphone is not built";
    start_backend();
    write_config();
    start_tracker();
    start_sim(scenario("Cluj", "Sibiu", {drive_until(go_file(), 64)}));
    const fs::path identity = install / "phone_identity.json";
    const fs::path telemetry = install / "phone_telemetry.json";
    EXPECT_TRUE(wait_until([&] { return read_text(identity).find("\"demo\"") != std::string::npos; }, 30s))
        << read_text(identity);
    EXPECT_TRUE(wait_until([&] { return read_text(telemetry).find("64") != std::string::npos; }, 30s))
        << read_text(telemetry);

    auto phone_visible = [&] { return !windows_titled("Calvora Phone").empty(); };
    // Keys are polled every 60 ms by both programs: each press is held long enough to be seen.
    ASSERT_TRUE(calvora::test::hold_keys(x, "ctrl+shift+p"));
    ASSERT_TRUE(wait_until(phone_visible, 60s)) << "Ctrl+Shift+P did not start the phone";
    std::this_thread::sleep_for(1s);  // the companion's own key watch is running by now
    ASSERT_TRUE(calvora::test::hold_keys(x, "Insert", 200ms));
    EXPECT_TRUE(wait_until([&] { return !phone_visible(); }, 10s)) << "Insert did not hide the phone";
    std::this_thread::sleep_for(1s);  // a second toggle of the same press would show it again
    EXPECT_FALSE(phone_visible()) << "one press of Insert toggled the phone twice";
    ASSERT_TRUE(calvora::test::hold_keys(x, "Insert", 200ms));
    EXPECT_TRUE(wait_until(phone_visible, 10s)) << "Insert did not show the phone again";

    ASSERT_EQ(admin({"driver", "ban", DRIVER}), 0);
    EXPECT_TRUE(wait_until([&] { return !phone_visible(); }, 40s)) << "the phone stays after sign-out";
    EXPECT_TRUE(wait_until(
        [] {
            for (const auto& w : calvora::platform::list_top_level_windows())
                if (w.title == "Calvora Phone") return false;
            return true;
        },
        10s))
        << "the phone process did not end";
    go_on();
}

// Cancelled in the game: the plugin flips "finished" as for a delivery, and wipes the job.
// Nothing reaches the backend, and the tracker shows the job as cancelled.
TEST_F(Product, JobCancelledInTheGameIsNeverSent) {
    start_backend();
    write_config();
    start_tracker();
    start_sim(scenario("Iași", "Oradea", {drive_until(go_file(), 70)},
                       cancel_ending()));
    ASSERT_FALSE(wait_job_sig(30s).empty()) << "the job was not taken up";
    go_on();
    finish_sim(60s);
    std::this_thread::sleep_for(4s);  // a submission would have arrived by now
    EXPECT_EQ(count_of(backend_log(), "tracker_job.php"), 0u) << sql("SELECT body FROM jobs");
    EXPECT_EQ(sql_int("SELECT count(*) FROM jobs"), 0);
    EXPECT_EQ(session().value("has_active_job", true), false) << session().dump();
    EXPECT_EQ(phone_telemetry().value("has_job", true), false) << phone_telemetry().dump();
}

// The driver loads a save without the job: the plugin only clears the job flag and keeps every
// stale value. The job ends as abandoned and never comes back from those values.
TEST_F(Product, VanishedJobIsDroppedAndNeverTakenUpAgain) {
    start_backend();
    write_config();
    start_tracker();
    start_sim(scenario("Cluj", "Arad", {drive_until(go_file(), 60)},
                       {{{"duration", 12.0}, {"speed_kmh", 40}, {"event", "vanished"}}}));
    const std::string sig = wait_job_sig(30s);
    ASSERT_FALSE(sig.empty()) << "the job was not taken up";
    go_on();
    EXPECT_TRUE(wait_until([&] { return !session().value("has_active_job", true); }, 20s))
        << "the vanished job stays active: " << session().dump();
    finish_sim(60s);
    EXPECT_EQ(wait_job_sig(2s), "") << "the job was taken up again from stale values";
    EXPECT_EQ(count_of(backend_log(), "tracker_job.php"), 0u);
}

// The delivery's figures come a moment after its flag (the writer held between the wipe and
// the figures), and the driver's own trailer stays attached: credited once, with this
// delivery's figures and its own cargo damage.
TEST_F(Product, DeliveryWhoseFiguresComeAfterTheFlagIsCreditedWithThem) {
    start_backend();
    write_config();
    start_tracker();
    const fs::path release = dir / "release";
    json figures = delivered_figures();
    figures["cargo_damage"] = 0.047;
    start_sim(scenario("Bacău", "Suceava", {drive_until(go_file(), 70)},
                       {{{"duration", 5.0}, {"speed_kmh", 0}, {"gear", 0}, {"event", "delivered"}, {"delivered", figures},
                         {"hold", {{"at", "event.wipe"}, {"until_file", release.string()}}}},
                        {{"duration", 1.0}, {"job_config", "empty"}},
                        {{"duration", 3.0}}}));
    ASSERT_FALSE(wait_job_sig(30s).empty()) << "the job was not taken up";
    go_on();
    ASSERT_TRUE(wait_until([&] { return fs::exists(release.string() + ".held"); }, 30s)) << "the writer never held";
    std::this_thread::sleep_for(100ms);  // the tracker reads the wiped job without its figures
    write_text(release, "go");
    finish_sim(60s);
    ASSERT_TRUE(wait_until([&] { return sql_int("SELECT count(*) FROM jobs") >= 1; }, 30s)) << "nothing delivered";
    std::this_thread::sleep_for(3s);  // a second submission would arrive by now
    const auto bodies = job_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_DOUBLE_EQ(bodies[0].value("distance", 0.0), 201.0);
    EXPECT_DOUBLE_EQ(bodies[0].value("earnings", 0.0), 5100.0);
    EXPECT_NEAR(bodies[0].value("damage", 0.0), 4.7, 0.05) << bodies[0].dump();
}

// The tracker is killed mid-job; the driver delivers while it is down and starts it again:
// the restored job is credited once, under its own signature.
TEST_F(Product, JobDeliveredWhileTheTrackerWasDownIsCreditedOnRestart) {
    start_backend();
    write_config();
    start_tracker();
    const fs::path go2 = dir / "go2";
    start_sim(scenario("Timișoara", "Deva", {drive_until(go_file(), 70)},
                       {{{"duration", 1.0}, {"speed_kmh", 0}, {"gear", 0}, {"event", "delivered"},
                         {"delivered", delivered_figures()}},
                        {{"duration", 1.0}, {"job_config", "empty"}},
                        {{"duration", 300.0}, {"trailer_attached", false}, {"until_file", go2.string()}}}));
    const std::string sig = wait_job_sig(30s);
    ASSERT_FALSE(sig.empty()) << "the job was not taken up";
    ASSERT_TRUE(wait_until([&] { return live_reports("200") > 0; }, 30s));
    tracker.kill();
    go_on();
    std::this_thread::sleep_for(4s);  // delivered and ended in the game meanwhile
    start_tracker();
    dismiss("Cursă Reluată", {"Cursă Finalizată cu Succes!"});  // the job is delivered at sign-in
    ASSERT_TRUE(wait_until([&] { return sql_int("SELECT count(*) FROM jobs") >= 1; }, 60s))
        << "the job delivered while the tracker was down was not credited";
    write_text(go2, "go");
    finish_sim(60s);
    std::this_thread::sleep_for(3s);  // a second submission would arrive by now
    EXPECT_EQ(count_of(backend_log(), "tracker_job.php"), 1u);
    const auto bodies = job_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].value("job_sig", ""), sig);
    EXPECT_DOUBLE_EQ(bodies[0].value("earnings", 0.0), 5100.0);
}

// The tracker is killed mid-job; while it is down the driver delivers that job and takes the
// next one. At the restart the first job is credited once with its own figures, the driver is
// told so, and the next job is followed and credited with its own.
TEST_F(Product, JobDeliveredWhileTheTrackerWasDownIsCreditedWithTheNextJobLoaded) {
    start_backend();
    write_config();
    start_tracker();
    const fs::path go2 = dir / "go2";
    const json second_figures = {{"revenue", 7300}, {"xp", 410}, {"distance_km", 256}, {"time_min", 240}};
    start_sim(scenario("Cluj-Napoca", "Arad", {drive_until(go_file(), 70)},
                       {{{"duration", 1.0}, {"speed_kmh", 0}, {"gear", 0}, {"event", "delivered"},
                         {"delivered", delivered_figures()}},
                        {{"duration", 1.0}, {"job_config", "empty"}},
                        {{"duration", 2.0}, {"trailer_attached", false}},
                        {{"duration", 1.0}, {"job", job_of("Arad", "Sibiu")}},
                        drive_until(go2, 60),
                        {{"duration", 1.0}, {"speed_kmh", 0}, {"gear", 0}, {"event", "delivered"},
                         {"delivered", second_figures}},
                        {{"duration", 1.0}, {"job_config", "empty"}},
                        {{"duration", 3.0}, {"trailer_attached", false}}}));
    const std::string first = wait_job_sig(30s);
    ASSERT_FALSE(first.empty()) << "the job was not taken up";
    ASSERT_TRUE(wait_until([&] { return live_reports("200") > 0; }, 30s));
    tracker.kill();
    go_on();
    std::this_thread::sleep_for(8s);  // delivered, ended, and the next job loaded and driven meanwhile
    start_tracker();
    ASSERT_TRUE(wait_until([&] { return sql_int("SELECT count(*) FROM jobs") >= 1; }, 60s))
        << "the job delivered while the tracker was down was not credited";
    EXPECT_TRUE(wait_window("Cursă Livrată", 20s)) << "the driver was not told the job was credited";
    dismiss("Cursă Reluată", {"Cursă Livrată", "Cursă Finalizată cu Succes!"});
    std::string second;
    ASSERT_TRUE(wait_until(
        [&] {
            second = wait_job_sig(1s);
            return !second.empty() && second != first;
        },
        30s))
        << "the next job was not taken up";
    write_text(go2, "go");
    finish_sim(60s);
    const auto bodies = settled_job_bodies(2);
    ASSERT_EQ(bodies.size(), 2u) << "the next job was lost, or a job was sent twice";
    EXPECT_EQ(bodies[0].value("job_sig", ""), first);
    EXPECT_DOUBLE_EQ(bodies[0].value("earnings", 0.0), 5100.0);
    EXPECT_DOUBLE_EQ(bodies[0].value("distance", 0.0), 201.0);
    EXPECT_EQ(bodies[1].value("job_sig", ""), second);
    EXPECT_DOUBLE_EQ(bodies[1].value("earnings", 0.0), 7300.0);
    EXPECT_DOUBLE_EQ(bodies[1].value("distance", 0.0), 256.0);
}

// The game is closed normally mid-job and started again with the job: the same job goes on and
// is delivered once.
TEST_F(Product, GameClosedAndStartedAgainMidJobKeepsTheJob) {
    start_backend();
    write_config();
    start_tracker();
    start_sim(scenario("Brașov", "Sibiu", {drive_until(go_file(), 70), {{"duration", 4.0}, {"game", "stop"}},
                                            {{"duration", 1.0}, {"game", "start"}}, drive_at(3, 60)}));
    const std::string sig = wait_job_sig(30s);
    ASSERT_FALSE(sig.empty()) << "the job was not taken up";
    ASSERT_TRUE(wait_until([&] { return live_reports("200") > 0; }, 30s));
    go_on();
    EXPECT_TRUE(wait_until([&] { return !phone_telemetry().value("sdk_connected", true); }, 15s))
        << "the game's exit was not seen";
    finish_sim(60s);
    ASSERT_TRUE(wait_until([&] { return sql_int("SELECT count(*) FROM jobs") >= 1; }, 30s)) << "nothing delivered";
    std::this_thread::sleep_for(3s);
    const auto bodies = job_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].value("job_sig", ""), sig);
}

// The game crashes while its process stays (hung, or being started again): the block keeps
// its last values with the plugin still marked active. Those values are not a live game: the
// tracker shows the waiting state and reports nothing from them.
TEST_F(Product, ACrashedGamesFrozenBlockIsNotTakenForALiveGame) {
    start_backend();
    write_config();
    // A game process of our own that outlives the simulator's.
    const fs::path game = dir / "eurotrucks2";
    fs::copy_file("/bin/sleep", game);
    ChildProcess hung;
    ASSERT_TRUE(hung.start({{game.string(), "600"}, {}, dir, {}, {}})) << hung.error();
    start_tracker();
    start_sim(scenario("Milano", "Bologna", {drive_until(go_file(), 80)}, {{{"duration", 30.0}, {"game", "crash"}}}));
    ASSERT_FALSE(wait_job_sig(30s).empty()) << "the job was not taken up";
    ASSERT_TRUE(wait_until([&] { return live_reports("200") > 0; }, 30s));
    go_on();
    EXPECT_TRUE(wait_until([&] { return !phone_telemetry().value("sdk_connected", true); }, 15s))
        << "the frozen block is still taken for a live game";
    // Once let go, the stream stays quiet: nothing is reported from frozen values.
    std::this_thread::sleep_for(6s);
    const std::size_t reports = live_reports();
    std::this_thread::sleep_for(10s);
    EXPECT_EQ(live_reports(), reports) << "live reports from a frozen block";
    EXPECT_FALSE(phone_telemetry().value("sdk_connected", true));
    hung.kill();
}

// A speed report whose reply times out is sent again by the client with the same body: the
// backend deducts the points once.
TEST_F(Product, InfractionReportRetriedAfterATimeoutDeductsOnce) {
    start_backend();
    write_config();
    start_tracker();
    const int points_before = sql_int("SELECT points FROM drivers WHERE username='demo'");
    // The first report is answered only after the tracker's 8 s time-out; its retry comes meanwhile.
    ASSERT_EQ(admin({"fault", "set", "tracker_speed_infraction.php", "--delay-ms", "9500", "--count", "1"}), 0);
    start_sim(scenario("Deva", "Alba Iulia", {drive_until(go_file(), 110), drive_at(30, 80)}, {}));
    const std::string endpoint = "tracker_speed_infraction.php";
    ASSERT_TRUE(wait_until([&] { return count_of(backend_log(), endpoint) >= 1; }, 60s)) << "no report came";
    go_on();  // back under the limit: no second overspeed
    EXPECT_TRUE(wait_until([&] { return count_of(backend_log(), endpoint) >= 2; }, 30s)) << "the report was not retried";
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(sql_int("SELECT count(*) FROM infractions"), 1) << backend_log();
    EXPECT_EQ(sql_int("SELECT points FROM drivers WHERE username='demo'"), points_before - 3);
}

// The backend is down at the delivery and the tracker is killed a second later: the job was
// kept on disk at the delivery, and after the next start it reaches the backend exactly once,
// with one success dialog.
TEST_F(Product, TrackerKilledRightAfterADeliveryWhileTheBackendIsDownSendsTheJobOnce) {
    start_backend();
    write_config();
    start_tracker();
    start_sim(scenario("Galați", "Brăila", {drive_until(go_file(), 70)}));
    const std::string sig = wait_job_sig(30s);
    ASSERT_FALSE(sig.empty()) << "the job was not taken up";
    ASSERT_TRUE(wait_until([&] { return live_reports("200") > 0; }, 30s));
    ASSERT_EQ(backend.terminate(), 0);
    go_on();
    const fs::path outbox = install / "tracker_outbox.json";
    // The file writes non-ASCII letters as \u escapes: look at its parsed entries.
    auto kept = [&] {
        const json doc = json::parse(read_text(outbox), nullptr, false);
        if (!doc.is_object() || !doc.contains("entries")) return false;
        for (const auto& e : doc["entries"])
            if (e.value("job_sig", "") == sig) return true;
        return false;
    };
    // Killed a second after the delivery (the session file then forgets the job), while the
    // first send is still waiting for the backend.
    ASSERT_TRUE(wait_until([&] { return !session().value("has_active_job", false); }, 30s)) << "never delivered";
    std::this_thread::sleep_for(1s);
    tracker.kill();
    finish_sim(60s);
    ASSERT_TRUE(kept()) << "the delivered job was lost: " << read_text(outbox);

    start_backend();
    const std::size_t before = count_of(backend_log(), "tracker_job.php");
    start_tracker();
    ASSERT_TRUE(wait_until([&] { return sql_int("SELECT count(*) FROM jobs") >= 1; }, 60s))
        << "the kept job was not sent after the restart: " << read_text(outbox);
    dismiss("Cursă Finalizată cu Succes!");
    EXPECT_TRUE(wait_until([&] { return !kept(); }, 30s));
    std::this_thread::sleep_for(6s);  // a second sending, or a second dialog, would come by now
    EXPECT_EQ(count_of(backend_log(), "tracker_job.php") - before, 1u) << "requests that reached the backend";
    EXPECT_TRUE(windows_titled("Cursă Finalizată cu Succes!").empty()) << "the success was shown twice";
    const auto bodies = job_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].value("job_sig", ""), sig);
}

// The game under Proton: its block comes out of Wine through our mirror plugin, in the game's
// own process. A job picked up, driven and delivered there is credited exactly once.
TEST_F(Product, JobOfAGameUnderProtonComesThroughTheMirrorAndIsCreditedOnce) {
    calvora::test::WineGame proton(dir / "proton");
    ASSERT_TRUE(proton.ok()) << proton.error();
    ASSERT_TRUE(proton.add_mirror_plugin());
    start_backend();
    write_config();
    start_tracker();
    const fs::path drive = dir / "proton-drive.json";
    write_text(drive, scenario("Cluj", "Brașov", {drive_at(4, 70), {{"duration", 3.0}, {"speed_kmh", 85}, {"gear", 11}}}));
    ASSERT_TRUE(proton.start(drive)) << proton.error();
    ASSERT_TRUE(wait_until([&] { return sql_int("SELECT count(*) FROM jobs") >= 1; }, 90s))
        << "no job reached the backend\n" << proton.output();
    EXPECT_TRUE(proton.wait(30s).has_value()) << "the game did not end";
    std::this_thread::sleep_for(3s);  // a second submission would arrive by now
    EXPECT_EQ(count_of(backend_log(), "tracker_job.php"), 1u);
    EXPECT_EQ(sql("SELECT status FROM jobs"), "success\n");
    const auto bodies = job_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].value("origin", ""), "Cluj (Posped)");
    EXPECT_EQ(bodies[0].value("destination", ""), "Brașov (Tradeaux)");
    EXPECT_DOUBLE_EQ(bodies[0].value("earnings", 0.0), 5100.0);
    EXPECT_NEAR(bodies[0].value("max_speed", 0.0), 85.0, 0.5);
}


// Flatpak Steam: the game and its plugin's block live in a sandbox with a /dev/shm of its own,
// which the host's /dev/shm does not show. The driver's programs run outside it as the same
// ordinary user (a test run as root runs them as one), with the install, home and runtime
// folders of that user.
class FlatpakProduct : public Product {
protected:
    void SetUp() override {
        Product::SetUp();
        if (HasFatalFailure()) return;
        if (const std::string why = calvora::test::game_sandbox_refused(driver); !why.empty()) GTEST_SKIP() << why;
        install = driver.make_dir("driver");
        for (const char* f : {"calvora_tracker", "libcalvora_assistant.so", "cabphone", "calvora-telemetry-sim"})
            if (fs::exists(bin(f))) fs::copy_file(bin(f), install / f);
        if (fs::exists(bin("phone"))) fs::copy(bin("phone"), install / "phone", fs::copy_options::recursive);
        fs::create_directories(install / "home");
        fs::create_directories(install / "run");
        fs::permissions(install / "run", fs::perms::owner_all);
        driver.give(install);
    }
    std::map<std::string, std::string> driver_env() const {
        return {{"HOME", (install / "home").string()},
                {"XDG_RUNTIME_DIR", (install / "run").string()},
                {"XDG_DATA_HOME", (install / "home" / ".local" / "share").string()},
                {"XDG_CONFIG_HOME", (install / "home" / ".config").string()},
                {"QT_QPA_PLATFORM", "xcb"},
                {"DISPLAY", x.name()},
                {"QTWEBENGINE_DISABLE_SANDBOX", "1"}};
    }
    void start_driver_tracker() {
        write_config();
        driver.give(install / "tracker_config.json");
        const std::size_t before = count_of(backend_log(), "tracker_auth.php 200");
        ASSERT_TRUE(tracker.start({driver.wrap({(install / "calvora_tracker").string()}), driver_env(), install,
                                   dir / "tracker.out", dir / "tracker.err"}))
            << tracker.error();
        ASSERT_TRUE(wait_until([&] { return count_of(backend_log(), "tracker_auth.php 200") > before; }, 60s))
            << "the tracker did not sign in by itself";
        EXPECT_TRUE(runs_as_driver(tracker.pid()));
    }
    // The simulator with its stand-in game process, both in the sandbox.
    void start_sandboxed_game(const std::string& scenario_text) {
        const fs::path file = install / "drive.json";
        write_text(file, scenario_text);
        driver.give(file);
        ASSERT_TRUE(sim.start({driver.wrap(calvora::test::in_game_sandbox(
                                   install, {(install / "calvora-telemetry-sim").string(), "--game-process", "--quiet", file.string()})),
                               driver_env(), install, dir / "sim.out", dir / "sim.err"}))
            << sim.error();
    }
    // Where a drive_until() step of the sandboxed game looks (a file the driver's sandbox sees).
    fs::path go_file() const { return install / "go"; }
    void go_on() const { write_text(go_file(), "go"); }
    bool block_on_host() const { return fs::exists("/dev/shm/SCSTelemetry"); }
    // The program of `pid` runs as the driver, not as the test's user.
    bool runs_as_driver(int pid) const {
        struct stat st {};
        return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == driver.uid;
    }

    calvora::test::RunAs driver = calvora::test::ordinary_user();
};

TEST_F(FlatpakProduct, TrackerFollowsAJobOfTheSandboxedGameAndCreditsItOnce) {
    start_backend();
    start_driver_tracker();
    start_sandboxed_game(scenario("Arad", "Timișoara", {drive_until(go_file(), 70)}));
    const std::string sig = wait_job_sig(60s);
    ASSERT_FALSE(sig.empty()) << "the job in the sandbox was not taken up\n" << read_text(dir / "sim.err");
    EXPECT_FALSE(block_on_host()) << "the block is on the host: no sandbox was in the way";
    ASSERT_TRUE(wait_until([&] { return live_reports("200") > 0; }, 30s));
    go_on();
    ASSERT_TRUE(wait_until([&] { return sql_int("SELECT count(*) FROM jobs") >= 1; }, 60s)) << "no job reached the backend";
    finish_sim(60s);
    std::this_thread::sleep_for(3s);  // a second submission would arrive by now
    EXPECT_EQ(count_of(backend_log(), "tracker_job.php"), 1u);
    EXPECT_EQ(sql("SELECT status FROM jobs"), "success\n");
    const auto bodies = job_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].value("job_sig", ""), sig);
    EXPECT_EQ(bodies[0].value("destination", ""), "Timișoara (Tradeaux)");
    EXPECT_DOUBLE_EQ(bodies[0].value("earnings", 0.0), 5100.0);
    // The sandboxed game has quit: the tracker waits for the game again.
    EXPECT_TRUE(wait_until([&] { return !phone_telemetry().value("sdk_connected", true); }, 15s))
        << "the game's exit was not seen: " << phone_telemetry().dump();
    EXPECT_TRUE(tracker.running());
}

// The phone alone (no tracker feeding it): its own reader finds the sandboxed game's block and
// the page gets the truck's speed; when the game quits, the link goes down.
TEST_F(FlatpakProduct, PhoneShowsTheSpeedOfTheSandboxedGame) {
    if (!fs::exists(install / "cabphone")) GTEST_SKIP() << "cabphone is not built";
    ChildProcess phone;
    ASSERT_TRUE(phone.start({driver.wrap({(install / "cabphone").string()}), driver_env(), install, dir / "phone.out",
                             dir / "phone.err"}))
        << phone.error();
    const fs::path log = install / "run" / "calvora" / "cabphone.log";
    std::smatch port;
    std::string text;
    ASSERT_TRUE(wait_until(
        [&] { return std::regex_search(text = read_text(log), port, std::regex("Static server started on port (\\d+)")); },
        60s))
        << read_text(dir / "phone.err");
    EXPECT_TRUE(runs_as_driver(phone.pid()));
    const std::string telemetry_url = "http://127.0.0.1:" + port[1].str() + "/api/telemetry";
    // What the page polls and is pushed: the phone's telemetry frame.
    auto frame = [&] {
        const auto res = ChildProcess::run({{"/usr/bin/curl", "-s", "--max-time", "2", telemetry_url}, {}, {}, {}, {}});
        const json doc = json::parse(res.out, nullptr, false);
        return doc.is_object() ? doc : json::object();
    };
    start_sandboxed_game(scenario("Cluj", "Sibiu", {drive_until(go_file(), 64)}));
    EXPECT_TRUE(wait_until([&] { return frame().value("speed", 0.0) == 64.0 && frame().value("sdk_connected", false); }, 60s))
        << frame().dump() << "\n" << read_text(dir / "sim.err");
    EXPECT_FALSE(block_on_host()) << "the block is on the host: no sandbox was in the way";
    const fs::path shots = calvora::test::build_bin_dir().parent_path() / "page-shots";
    fs::create_directories(shots);
    x.run("import -window root " + (shots / "flatpak-phone.png").string());
    go_on();
    finish_sim(60s);
    EXPECT_TRUE(wait_until([&] { return !frame().value("sdk_connected", true); }, 15s)) << frame().dump();
    phone.terminate();
}

}  // namespace

// Presence switched on in the settings file, Discord (a fake one on the real socket) running:
// friends see the job's route, cargo and start while the drive runs, and the presence goes
// when the game closes.
TEST_F(Product, DiscordShowsTheJobAndClearsItWhenTheGameCloses) {
    calvora::test::FakeDiscord discord(calvora::test::runtime_dir() / "discord-ipc-0");
    ASSERT_TRUE(discord.start());
    start_backend();
    write_text(install / "tracker_config.json",
               json{{"api_url", "http://127.0.0.1:" + std::to_string(port)}, {"username", DRIVER}, {"password", PASSWORD},
                    {"discord_presence", true}, {"discord_app_id", "1234567890"}}
                   .dump());
    start_tracker();
    const double started = calvora::test::wall_now();
    start_sim(scenario("Köln", "Berlin", {drive_until(go_file(), 60)}));
    std::optional<json> job;
    const auto shows_job = [&] {
        for (const json& a : discord.activities())
            if (a.is_object() && a.value("details", "") == "Köln → Berlin") job = a;
        return job.has_value();
    };
    ASSERT_TRUE(wait_until(shows_job, 90s)) << "activities: " << json(discord.activities()).dump();
    EXPECT_EQ(discord.client_ids().front(), "1234567890");
    for (const int pid : discord.pids()) EXPECT_EQ(pid, tracker.pid());
    EXPECT_EQ(job->value("state", "").rfind("Lemn", 0), 0u) << job->dump();
    EXPECT_NEAR(job->at("timestamps").value("start", 0.0), started, 120.0) << job->dump();
    EXPECT_EQ(job->at("assets").value("large_text", ""), "Calvora VTC · Singleplayer") << job->dump();
    for (const json& a : discord.activities()) EXPECT_EQ(a.dump().find(DRIVER), std::string::npos) << a.dump();

    go_on();
    finish_sim(60s);
    EXPECT_TRUE(wait_until([&] { return discord.open_connections() == 0; }, 30s)) << "the presence stays after the game closed";
    EXPECT_TRUE(discord.activities().back().is_null()) << json(discord.activities()).dump();
}

// The driver's logbook: one job delivered and credited, another cancelled in the game; the
// logbook file holds both, once each, with how they ended and their figures, and the logbook
// view shows them (the screenshot lands beside the build's page shots for a person to look at).
TEST_F(Product, TheLogbookKeepsADeliveredAndACancelledJob) {
    start_backend();
    write_config();
    start_tracker();
    start_sim(scenario("Berlin", "Praha", {drive_at(3, 60), {{"duration", 3.0}, {"speed_kmh", 82}, {"gear", 11}, {"cargo_damage", 0.031}}}));
    ASSERT_TRUE(wait_until([&] { return sql_int("SELECT count(*) FROM jobs") >= 1; }, 60s)) << "no job reached the backend";
    finish_sim(30s);
    dismiss("Cursă Finalizată cu Succes!");
    fs::remove(go_file());
    start_sim(scenario("Iași", "Oradea", {drive_until(go_file(), 70)},
                       cancel_ending()));
    ASSERT_FALSE(wait_job_sig(30s).empty()) << "the second job was not taken up";
    go_on();
    finish_sim(60s);

    const fs::path logbook = install / "tracker_history.sqlite";
    auto rows = [&] {
        auto r = ChildProcess::run({{"/usr/bin/sqlite3", "-readonly", logbook.string(),
                                     "SELECT origin, destination, cargo, CAST(km AS INT), CAST(earnings AS INT),"
                                     " printf('%.1f', damage), ending, points FROM jobs ORDER BY id"},
                                    {}, {}, {}, {}});
        return r.status == 0 ? r.out : std::string();
    };
    ASSERT_TRUE(wait_until([&] { return count_of(rows(), "\n") >= 2; }, 20s)) << rows();
    std::this_thread::sleep_for(2s);  // a second row of either job would be there by now
    EXPECT_EQ(rows(), "Berlin (Posped)|Praha (Tradeaux)|Lemn|201|5100|3.1|credited|0\n"
                      "Iași (Posped)|Oradea (Tradeaux)|Lemn|200|5000|0.0|cancelled|0\n");
    EXPECT_EQ(fs::status(logbook).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The driver opens the logbook from the sidebar (its sixth entry; the window is at its
    // default 980 x 710 and the entry's place is fixed by the layout).
    const auto windows = tracker_windows();
    ASSERT_FALSE(windows.empty());
    const unsigned long w = windows.front().id;
    x.run("xdotool windowactivate --sync " + std::to_string(w) + " >/dev/null 2>&1");
    EXPECT_EQ(x.run("xdotool mousemove --window " + std::to_string(w) + " 120 359 click 1"), 0);
    std::this_thread::sleep_for(2s);
    const fs::path shots = calvora::test::build_bin_dir().parent_path() / "page-shots";
    fs::create_directories(shots);
    EXPECT_EQ(x.run("import -window " + std::to_string(w) + " " + (shots / "product-logbook.png").string()), 0);
}
