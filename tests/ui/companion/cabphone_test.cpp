// The real cabphone under Xvfb with openbox and xcompmgr, run from a folder of its own:
// the window appears at its place with the relayed data, a second start hands over through
// the toggle flag and exits 0, the toggle flag shows it again, the close flag ends it; the
// window's styling as X sees it, the Insert key pressed for real, and the landscape view.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <functional>
#include <memory>
#include <regex>

#include "pulse_server.h"
#include "test_env.h"
#include "wayland_session.h"
#include "x_display.h"

extern char** environ;

namespace calvora::test {
namespace {

namespace fs = std::filesystem;

struct Point2 {
    int x = 0, y = 0;
    bool operator==(const Point2&) const = default;
};

struct Started {
    pid_t pid = -1;
    fs::path err;
};

Started start(const fs::path& dir) {
    Started r;
    r.err = dir / ("stderr-" + std::to_string(::time(nullptr)) + "-" + std::to_string(::rand()) + ".txt");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::string exe = (dir / "cabphone").string();
    char* argv[] = {exe.data(), nullptr};
    posix_spawn(&r.pid, exe.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    return r;
}

// Exit code, or -1 when it did not end in time.
int wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
    int status = 0;
    const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

fs::path install_copy(bool with_page) {
    const fs::path dir = make_temp_dir("cabphone");
    fs::copy_file(build_bin_dir() / "cabphone", dir / "cabphone");
    fs::copy_file(build_bin_dir() / "libcalvora_assistant.so", dir / "libcalvora_assistant.so");
    if (with_page) fs::copy(build_bin_dir() / "phone", dir / "phone", fs::copy_options::recursive);
    return dir;
}

// An install with the tracker's files of a signed-in driver on a job.
fs::path signed_in_install() {
    const fs::path dir = install_copy(true);
    write_text(dir / "phone_telemetry.json",
               R"({"speed": 77.3, "gear": "D9", "username": "ion", "points": 12, "cargo": "O\u021bel", "origin": "Arad", )"
               R"("destination": "Cluj", "remaining_km": 245.0, "has_job": true, "fuel": 300.0, "fuel_capacity": 600.0, )"
               R"("sdk_connected": true, "job_distance_km": 480.0, "job_earnings": 52300})");
    write_text(dir / "phone_identity.json",
               R"({"api_url": "http://127.0.0.1:9/api", "token": "tok", "username": "ion.popescu", )"
               R"("driver_code": "CV-ION", "points": 12, "logged_in": true})");
    return dir;
}

// Never leave the companion running after a failed check.
std::shared_ptr<void> reap_at_end(pid_t pid) {
    return std::shared_ptr<void>(nullptr, [pid](void*) {
        if (::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    });
}

class CabphoneTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);  // CI runs as root
    }
    fs::path log_file() const { return runtime_dir() / "calvora" / "cabphone.log"; }
    bool visible(const XDisplay& x) const {
        return x.run("xdotool search --onlyvisible --name '^Calvora Phone$' >/dev/null 2>&1") == 0;
    }
};

TEST_F(CabphoneTest, WithoutThePageItEndsWithOne) {
    const fs::path dir = install_copy(false);
    const Started r = start(dir);
    EXPECT_EQ(wait_exit(r.pid, std::chrono::seconds(20)), 1);
    EXPECT_EQ(read_text(r.err), "phone UI not found in " + (dir / "phone").string() + "\n");
    EXPECT_NE(read_text(log_file()).find("] ERROR: phone UI not found in " + (dir / "phone").string() + "\n"),
              std::string::npos);
}

TEST_F(CabphoneTest, ShowsRelaysHandsOverAndCloses) {
    XDisplay x;
    ASSERT_TRUE(x.ok()) << x.error();
    const fs::path dir = signed_in_install();
    const Started r = start(dir);
    const auto reaper = reap_at_end(r.pid);
    ASSERT_TRUE(wait_until([&] { return visible(x); }, std::chrono::seconds(60))) << read_text(log_file());

    // Its place on a 1280 x 1024 screen: 20 px from the right, 60 px from the bottom.
    ASSERT_EQ(x.run("xdotool search --onlyvisible --name '^Calvora Phone$' getwindowgeometry > " +
                    (dir / "geometry.txt").string()), 0);
    const std::string geometry = read_text(dir / "geometry.txt");
    EXPECT_NE(geometry.find("Position: 1000,410"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Geometry: 260x554"), std::string::npos) << geometry;

    // The relay merged the tracker's file into the frame the page and the server see.
    std::smatch m;
    const std::string log = read_text(log_file());
    ASSERT_TRUE(std::regex_search(log, m, std::regex("Static server started on port (\\d+)"))) << log;
    httplib::Client c("127.0.0.1", std::stoi(m[1]));
    ASSERT_TRUE(wait_until([&] {
        auto res = c.Get("/api/telemetry");
        return res && res->body.find("\"cargo\": \"Oțel\"") != std::string::npos;
    }, std::chrono::seconds(10)));
    EXPECT_NE(log.find("] Creating window at (1000, 410) size 260x554\n"), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return read_text(log_file()).find("Transparency registered after attempt") != std::string::npos; },
                           std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::seconds(3));  // let the page paint for the picture
    const fs::path shots = build_bin_dir().parent_path() / "page-shots";
    fs::create_directories(shots);
    x.run("import -window root " + (dir / "screen.png").string() + " && convert " + (dir / "screen.png").string() +
          " -crop 300x600+980+400 " + (shots / "cabphone.png").string());

    // A second start hands over to this one and ends with 0; this one hides.
    const Started second = start(dir);
    EXPECT_EQ(wait_exit(second.pid, std::chrono::seconds(30)), 0);
    EXPECT_TRUE(wait_until([&] { return !visible(x); }, std::chrono::seconds(5)));
    EXPECT_NE(read_text(log_file()).find("Live instance detected! Writing TOGGLE_FLAG and exiting."), std::string::npos);

    // The tracker's toggle flag shows it again; a flag within 0.15 s of the last toggle is
    // swallowed by design, so leave that time first.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    write_text(runtime_dir() / "calvora" / "cv_phone_toggle.flag", "toggle");
    EXPECT_TRUE(wait_until([&] { return visible(x); }, std::chrono::seconds(5)));
    EXPECT_FALSE(fs::exists(runtime_dir() / "calvora" / "cv_phone_toggle.flag"));

    // The close flag ends it at once with 0.
    write_text(runtime_dir() / "calvora" / "cv_phone_close.flag", "close");
    const int code = wait_exit(r.pid, std::chrono::seconds(5));
    if (code == -1) ::kill(r.pid, SIGKILL);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(fs::exists(runtime_dir() / "calvora" / "cv_phone_close.flag"));
}

// Output of a command run against the display (an XDisplay or a WaylandSession's XWayland).
template <typename Desktop>
std::string output_of(const Desktop& x, const fs::path& dir, const std::string& command) {
    const fs::path out = dir / "out.txt";
    if (x.run(command + " > " + out.string() + " 2>&1") != 0) return "<failed: " + command + ">";
    return read_text(out);
}

// The colour of one screen pixel in a screenshot, as ImageMagick writes it.
std::string pixel(const XDisplay& x, const fs::path& shot, int px, int py) {
    return output_of(x, shot.parent_path(),
                     "convert " + shot.string() + " -format '%[pixel:p{" + std::to_string(px) + "," +
                         std::to_string(py) + "}]' info:");
}

XDisplay::Options full_hd() {
    XDisplay::Options options;
    options.width = 1920;
    options.height = 1080;
    return options;
}

TEST_F(CabphoneTest, WindowStylingInsertKeyAndLandscapeOnX) {
    XDisplay x(full_hd());
    ASSERT_TRUE(x.ok()) << x.error();
    const fs::path dir = signed_in_install();
    const Started r = start(dir);
    const auto reaper = reap_at_end(r.pid);
    ASSERT_TRUE(wait_until([&] { return visible(x); }, std::chrono::seconds(60))) << read_text(log_file());
    ASSERT_TRUE(wait_until([&] { return read_text(log_file()).find("Transparency registered after attempt") != std::string::npos; },
                           std::chrono::seconds(10)));
    const std::string id_text = output_of(x, dir, "xdotool search --onlyvisible --name '^Calvora Phone$'");
    const Window w = std::strtoul(id_text.c_str(), nullptr, 10);
    ASSERT_NE(w, 0u) << id_text;

    // Styling as the window manager and the compositor see it: the title, 260 x 554 at the
    // bottom-right default of a 1920 x 1080 screen, a 32-bit visual (the see-through
    // background), kept above other windows, and no frame.
    const std::string info = output_of(x, dir, "xwininfo -id " + std::to_string(w));
    for (const char* want : {"Absolute upper-left X:  1640\n", "Absolute upper-left Y:  466\n", "Width: 260\n",
                             "Height: 554\n", "Depth: 32\n"}) {
        EXPECT_NE(info.find(want), std::string::npos) << want << info;
    }
    const std::string props = output_of(x, dir, "xprop -id " + std::to_string(w));
    for (const char* want : {"_NET_WM_NAME(UTF8_STRING) = \"Calvora Phone\"\n", "_NET_FRAME_EXTENTS(CARDINAL) = 0, 0, 0, 0\n"}) {
        EXPECT_NE(props.find(want), std::string::npos) << want << props;
    }
    EXPECT_TRUE(std::regex_search(props, std::regex("_NET_WM_STATE\\(ATOM\\) = [^\\n]*_NET_WM_STATE_ABOVE"))) << props;

    // Rounded corners: the window's corner pixel shows the desktop (as the pixel two to the
    // left of the window does; the root pattern repeats every two pixels), its middle does not.
    std::this_thread::sleep_for(std::chrono::seconds(2));  // let the page paint
    const fs::path shot = dir / "portrait.png";
    ASSERT_EQ(x.run("import -window root " + shot.string()), 0);
    EXPECT_EQ(pixel(x, shot, 1640 + 1, 466 + 1), pixel(x, shot, 1640 - 1, 466 + 1));
    EXPECT_NE(pixel(x, shot, 1640 + 130, 466 + 300), pixel(x, shot, 1640 - 1, 466 + 300));

    // The Insert key, pressed for real. The map state is watched on a connection of the test's
    // own, without spawning anything, so a press is released soon after the toggle it caused.
    std::unique_ptr<Display, int (*)(Display*)> d(XOpenDisplay(x.name().c_str()), XCloseDisplay);
    ASSERT_TRUE(d);
    const KeyCode insert = XKeysymToKeycode(d.get(), XK_Insert);
    const auto mapped = [&] {
        XWindowAttributes a{};
        return XGetWindowAttributes(d.get(), w, &a) && a.map_state == IsViewable;
    };
    // Insert held for `hold` (zero: a tap, released at once); the toggles seen while it is held
    // and for a second after the release.
    const auto toggles_of = [&](std::chrono::milliseconds hold) {
        int changes = 0;
        bool last = mapped();
        const auto watch = [&] {
            if (mapped() != last) {
                last = !last;
                ++changes;
            }
            return false;
        };
        EXPECT_TRUE(x.key_event(insert, true));
        if (hold.count() > 0) wait_until(watch, hold);
        EXPECT_TRUE(x.key_event(insert, false));
        wait_until(watch, std::chrono::seconds(1));
        return changes;
    };
    const auto short_press = [&] {
        const bool before = mapped();
        EXPECT_TRUE(x.key_event(insert, true));
        const bool changed = wait_until([&] { return mapped() != before; }, std::chrono::seconds(5));
        EXPECT_TRUE(x.key_event(insert, false));
        return changed;
    };
    ASSERT_TRUE(mapped());
    ASSERT_TRUE(short_press());
    EXPECT_FALSE(mapped());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_FALSE(mapped()) << "one short press toggles once";
    ASSERT_TRUE(short_press());
    EXPECT_TRUE(mapped());
    std::this_thread::sleep_for(std::chrono::milliseconds(600));

    // A tap over long before the next 60 ms look at the key still toggles, once.
    EXPECT_EQ(toggles_of(std::chrono::milliseconds(0)), 1) << "a tap shorter than the poll";
    EXPECT_FALSE(mapped());
    // Held down for one and a half seconds: one toggle, none more after the release.
    EXPECT_EQ(toggles_of(std::chrono::milliseconds(1500)), 1) << "Insert held";
    EXPECT_TRUE(mapped());

    // Landscape through the page: Setări, then "Vizualizare cinema". The window becomes the
    // 16:9 cinema size, centred 20 px above the middle.
    ASSERT_EQ(x.run("xdotool mousemove " + std::to_string(1640 + 217) + " " + std::to_string(466 + 412) + " click 1"), 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(x.run("xdotool mousemove " + std::to_string(1640 + 218) + " " + std::to_string(466 + 189) + " click 1"), 0);
    EXPECT_TRUE(wait_until([&] {
        const std::string now = output_of(x, dir, "xwininfo -id " + std::to_string(w));
        return now.find("Absolute upper-left X:  212\n") != std::string::npos &&
               now.find("Absolute upper-left Y:  99\n") != std::string::npos && now.find("Width: 1496\n") != std::string::npos &&
               now.find("Height: 842\n") != std::string::npos;
    }, std::chrono::seconds(10))) << output_of(x, dir, "xwininfo -id " + std::to_string(w));
    EXPECT_TRUE(wait_until([&] {
        return read_text(log_file()).find("set_orientation to landscape (1496x842) at (212, 99) succeeded") !=
               std::string::npos;
    }, std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const fs::path shots = build_bin_dir().parent_path() / "page-shots";
    fs::create_directories(shots);
    const fs::path wide = dir / "landscape.png";
    x.run("import -window root " + wide.string() + " && convert " + wide.string() + " -crop 1536x882+192+79 +repage " +
          (shots / "cabphone-landscape.png").string());
    EXPECT_EQ(pixel(x, wide, 212 + 1, 99 + 1), pixel(x, wide, 212 - 1, 99 + 1)) << "corners stay round";
}

// A place of the window as X has it.
template <typename Desktop>
Point2 place_of(const Desktop& x, const fs::path& dir, Window w) {
    const std::string info = output_of(x, dir, "xwininfo -id " + std::to_string(w));
    std::smatch mx, my;
    if (!std::regex_search(info, mx, std::regex("Absolute upper-left X: +(-?\\d+)")) ||
        !std::regex_search(info, my, std::regex("Absolute upper-left Y: +(-?\\d+)")))
        return {-99999, -99999};
    return {std::stoi(mx[1]), std::stoi(my[1])};
}

// Once the assistant has spoken (its answer played for real on a sound server), dragging the
// phone and turning it to landscape and back keep it where the driver put it, and the place
// saved is the real one.
TEST_F(CabphoneTest, AfterTheAssistantSpeaksTheWindowKeepsItsPlace) {
    PulseServer pulse;
    ASSERT_TRUE(pulse.ok());
    XDisplay x(full_hd());
    ASSERT_TRUE(x.ok()) << x.error();
    const fs::path dir = signed_in_install();

    // The speech service: a real MP3 of a tone.
    ASSERT_EQ(std::system(("sox -n -r 22050 -c 1 " + (dir / "tone.wav").string() + " synth 2 sine 440 && lame -S " +
                           (dir / "tone.wav").string() + " " + (dir / "tone.mp3").string()).c_str()), 0);
    const std::string mp3 = read_text(dir / "tone.mp3");
    std::atomic<int> spoken{0};
    httplib::Server tts;
    tts.Get("/translate_tts", [&](const httplib::Request&, httplib::Response& res) {
        ++spoken;
        res.set_content(mp3, "audio/mpeg");
    });
    const int tts_port = tts.bind_to_any_port("127.0.0.1");
    std::thread tts_thread([&] { tts.listen_after_bind(); });
    const auto stop_tts = std::shared_ptr<void>(nullptr, [&](void*) {
        tts.stop();
        tts_thread.join();
    });
    write_text(dir / "calvora_services.json", R"({"tts_base": "http://127.0.0.1:)" + std::to_string(tts_port) + "\"}");

    const Started r = start(dir);
    const auto reaper = reap_at_end(r.pid);
    ASSERT_TRUE(wait_until([&] { return visible(x); }, std::chrono::seconds(60))) << read_text(log_file());
    const Window w = std::strtoul(output_of(x, dir, "xdotool search --onlyvisible --name '^Calvora Phone$'").c_str(), nullptr, 10);
    ASSERT_NE(w, 0u);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the page is up
    const auto click = [&](int px, int py) {
        x.run("xdotool mousemove " + std::to_string(px) + " " + std::to_string(py) + " click 1");
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    };
    // Asistent, a question, Enter: the answer is spoken through the sound server.
    click(1640 + 159, 466 + 412);
    click(1640 + 110, 466 + 503);
    x.run("xdotool type --delay 20 'cat mai am' && xdotool key Return");
    ASSERT_TRUE(wait_until([&] { return spoken.load() > 0; }, std::chrono::seconds(10)));
    EXPECT_TRUE(wait_until([&] {
        return !output_of(x, dir, "pactl list sink-inputs short").empty();
    }, std::chrono::seconds(10))) << "the answer was not played";

    // A drag of the status bar by (-30, -30) moves it from where it is, and saves that.
    const auto drag = [&](Point2 from) {
        x.run("xdotool mousemove " + std::to_string(from.x + 60) + " " + std::to_string(from.y + 15) + " mousedown 1");
        for (int i = 0; i < 6; ++i) {
            x.run("xdotool mousemove_relative -- -5 -5");
            std::this_thread::sleep_for(std::chrono::milliseconds(80));
        }
        x.run("xdotool mouseup 1");
    };
    drag({1640, 466});
    EXPECT_TRUE(wait_until([&] { return place_of(x, dir, w) == Point2{1610, 436}; }, std::chrono::seconds(5)))
        << place_of(x, dir, w).x << "," << place_of(x, dir, w).y;
    const fs::path saved = runtime_dir() / "calvora" / "phone_position.json";
    EXPECT_TRUE(wait_until([&] { return read_text(saved) == R"({"x": 1610, "y": 436})"; }, std::chrono::seconds(5)))
        << read_text(saved);

    // Landscape and back: the phone returns to the place it had, and a drag goes on from there.
    click(1610 + 30, 436 + 63);    // back to the home screen
    click(1610 + 217, 436 + 412);  // Setări
    click(1610 + 218, 436 + 189);  // Vizualizare cinema
    ASSERT_TRUE(wait_until([&] { return place_of(x, dir, w) == Point2{212, 99}; }, std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    click(212 + 1408, 99 + 44);  // Portret
    ASSERT_TRUE(wait_until([&] { return place_of(x, dir, w) == Point2{1610, 436}; }, std::chrono::seconds(10)))
        << place_of(x, dir, w).x << "," << place_of(x, dir, w).y;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    drag({1610, 436});
    EXPECT_TRUE(wait_until([&] { return place_of(x, dir, w) == Point2{1580, 406}; }, std::chrono::seconds(5)))
        << place_of(x, dir, w).x << "," << place_of(x, dir, w).y;
    EXPECT_TRUE(wait_until([&] { return read_text(saved) == R"({"x": 1580, "y": 406})"; }, std::chrono::seconds(5)))
        << read_text(saved);
}

// At display scales 1, 1.25 and 2, on screens whose toolkit size is 1920 x 1080 each, the phone
// opens at its rule's place with its size, both enlarged with the scale; and a stored place,
// kept in physical pixels, is the physical place where it opens again.
TEST_F(CabphoneTest, PlacedRightAtEveryDisplayScale) {
    struct Case {
        const char* scale;
        int screen_w, screen_h;
        Point2 at;
        int w, h;
    };
    const Case cases[] = {
        {"1", 1920, 1080, {1640, 466}, 260, 554},
        {"1.25", 2400, 1350, {2050, 583}, 325, 693},  // 466 and 554 x 1.25 end in a half: rounded up
        {"2", 3840, 2160, {3280, 932}, 520, 1108},
    };
    const fs::path stored = runtime_dir() / "calvora" / "phone_position.json";
    const std::string search = "xdotool search --onlyvisible --name '^Calvora Phone$'";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("scale ") + c.scale);
        XDisplay x(XDisplay::Options{.width = c.screen_w, .height = c.screen_h});
        ASSERT_TRUE(x.ok()) << x.error();
        ::setenv("QT_SCALE_FACTOR", c.scale, 1);
        const auto unset = std::shared_ptr<void>(nullptr, [](void*) { ::unsetenv("QT_SCALE_FACTOR"); });
        const fs::path dir = signed_in_install();
        fs::remove(stored);
        // Runs the phone until it shows, hands its X window to `check`, then closes it.
        const auto run_phone = [&](const std::function<void(Window)>& check) {
            const Started r = start(dir);
            const auto reaper = reap_at_end(r.pid);
            ASSERT_TRUE(wait_until([&] { return visible(x); }, std::chrono::seconds(60))) << read_text(log_file());
            const Window w = std::strtoul(output_of(x, dir, search).c_str(), nullptr, 10);
            ASSERT_NE(w, 0u);
            check(w);
            write_text(runtime_dir() / "calvora" / "cv_phone_close.flag", "close");
            EXPECT_EQ(wait_exit(r.pid, std::chrono::seconds(10)), 0);
        };
        run_phone([&](Window w) {
            EXPECT_TRUE(wait_until([&] { return place_of(x, dir, w) == c.at; }, std::chrono::seconds(10)))
                << place_of(x, dir, w).x << "," << place_of(x, dir, w).y;
            const std::string info = output_of(x, dir, "xwininfo -id " + std::to_string(w));
            EXPECT_NE(info.find("Width: " + std::to_string(c.w) + "\n"), std::string::npos) << info;
            EXPECT_NE(info.find("Height: " + std::to_string(c.h) + "\n"), std::string::npos) << info;
        });
        write_text(stored, R"({"x": 1000, "y": 300})");
        run_phone([&](Window w) {
            EXPECT_TRUE(wait_until([&] { return place_of(x, dir, w) == Point2{1000, 300}; }, std::chrono::seconds(10)))
                << place_of(x, dir, w).x << "," << place_of(x, dir, w).y;
        });
        fs::remove(stored);
    }
}

// On a Wayland session (weston with XWayland) the companion goes through XWayland, where it can
// place itself: it opens at the bottom-right place of its rule on the session's 1280 x 1024
// desktop.
TEST_F(CabphoneTest, OnAWaylandSessionItOpensThroughXWaylandAtItsPlace) {
    WaylandSession wl;
    ASSERT_TRUE(wl.ok()) << wl.error();
    const fs::path dir = signed_in_install();
    const Started r = start(dir);
    const auto reaper = reap_at_end(r.pid);
    const std::string search = "xdotool search --onlyvisible --name '^Calvora Phone$'";
    ASSERT_TRUE(wait_until([&] { return wl.run(search + " >/dev/null 2>&1") == 0; }, std::chrono::seconds(60)))
        << "no phone window on XWayland\n" << read_text(log_file()) << read_text(r.err);
    const Window w = std::strtoul(output_of(wl, dir, search).c_str(), nullptr, 10);
    ASSERT_NE(w, 0u);
    EXPECT_TRUE(wait_until([&] { return place_of(wl, dir, w) == Point2{1000, 410}; }, std::chrono::seconds(5)))
        << place_of(wl, dir, w).x << "," << place_of(wl, dir, w).y;
    const std::string info = output_of(wl, dir, "xwininfo -id " + std::to_string(w));
    EXPECT_NE(info.find("Width: 260\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 554\n"), std::string::npos) << info;
}

}  // namespace
}  // namespace calvora::test
