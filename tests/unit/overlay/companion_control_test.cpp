// Companion start, toggle and close, and the HUD toggle: with fake process facilities for the
// rules, and with a real stand-in companion process for the flags and the process test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

#include "calvora/platform/desktop.h"
#include "calvora/platform/processes.h"
#include "calvora/shared/shared_files.h"
#include "overlay/companion_control.h"
#include "overlay_fixture.h"

using namespace calvora::tracker::overlay;
using calvora::platform::ProcessInfo;
using calvora::test::OverlayContext;
using calvora::test::read_text;
namespace fs = std::filesystem;

namespace {

class RecordingButtons final : public OverlayButtonsView {
public:
    void set_phone_button(const ButtonLook& look) override { phone.push_back(look); }
    void set_hud_button(const ButtonLook& look) override { hud.push_back(look); }
    std::vector<ButtonLook> phone, hud;
};

// A process table the test controls.
struct FakeProcesses {
    std::map<int, std::string> procs;  // pid -> image name
    std::vector<std::string> started;
    std::vector<int> killed;
    int next_pid = 5000;
    bool list_fails = false;

    ProcessOps ops() {
        return ProcessOps{
            [this]() -> std::optional<std::vector<ProcessInfo>> {
                if (list_fails) return std::nullopt;
                std::vector<ProcessInfo> out;
                for (const auto& [pid, image] : procs) out.push_back({pid, image, ""});
                return out;
            },
            [this](const std::string& exe, const std::vector<std::string>&) {
                started.push_back(exe);
                procs[next_pid] = "cabphone";
                return next_pid++;
            },
            [this](int pid) { return procs.count(pid) > 0; },
            [this](int pid, int) {
                killed.push_back(pid);
                return procs.erase(pid) > 0;
            }};
    }
};

struct Control : OverlayContext {
    RecordingButtons buttons;
    FakeProcesses processes;
    int syncs = 0, saves = 0;
    std::optional<bool> hud_enabled = true;  // nullopt: no HUD yet
    CompanionControl control{ctx, buttons,
                             CompanionHooks{[this] { ++syncs; },
                                            [this]() -> std::optional<bool> {
                                                if (hud_enabled) hud_enabled = !*hud_enabled;
                                                return hud_enabled;
                                            },
                                            [this] { ++saves; }},
                             processes.ops()};

    void install_companion() { calvora::test::write_text(ctx.folders.install / "cabphone", "#!/bin/sh\n"); }
    fs::path flag(const char* name) const { return ctx.folders.temp / name; }
};

}  // namespace

TEST(CompanionControl, FirstToggleStartsTheCompanionAndLaterOnesWriteTheFlag) {
    Control c;
    c.install_companion();
    c.control.toggle_cabphone();
    EXPECT_EQ(c.syncs, 1);
    ASSERT_EQ(c.processes.started.size(), 1u);
    EXPECT_EQ(c.processes.started[0], (c.ctx.folders.install / "cabphone").string());
    EXPECT_EQ(c.control.phone_process(), 5000);
    EXPECT_TRUE(c.state._phone_visible);
    EXPECT_EQ(c.buttons.phone.back(), PHONE_BUTTON_STARTED);
    EXPECT_EQ(c.logs(), (std::vector<std::string>{"📱 Pornire Telefon de Serviciu (RigPhone)... [INS]",
                                                   "📱 Telefon Real RigPhone Pro Max (iOS 18 OLED Overlay) inițializat [INS]!"}));

    c.control.toggle_cabphone();
    EXPECT_EQ(c.processes.started.size(), 1u);
    EXPECT_EQ(read_text(c.flag(calvora::shared::PHONE_TOGGLE_FLAG_NAME)), "toggle");
    EXPECT_FALSE(c.state._phone_visible);
    EXPECT_EQ(c.buttons.phone.back(), PHONE_BUTTON_IDLE);
    EXPECT_EQ(c.logs().back(), "📱 Telefon de Serviciu (RigPhone): ASCUNS [INS]");

    fs::remove(c.flag(calvora::shared::PHONE_TOGGLE_FLAG_NAME));
    c.control.toggle_cabphone();
    EXPECT_TRUE(fs::exists(c.flag(calvora::shared::PHONE_TOGGLE_FLAG_NAME)));
    EXPECT_TRUE(c.state._phone_visible);
    EXPECT_EQ(c.buttons.phone.back(), PHONE_BUTTON_SHOWN);
    EXPECT_EQ(c.logs().back(), "📱 Telefon de Serviciu (RigPhone): AFIȘAT PE ECRAN [INS]");
    EXPECT_EQ(c.syncs, 3);
}

TEST(CompanionControl, ACompanionStartedByHandIsFoundByItsExactName) {
    struct Case {
        const char* image;
        bool counts;
    };
    const Case cases[] = {{"cabphone", true}, {"cabphone.exe", true}, {"CabPhone.EXE", true},
                          {"cabphone_tests", false}, {"mycabphone", false}, {"bash", false}};
    for (const auto& k : cases) {
        Control c;
        c.install_companion();
        c.processes.procs[77] = k.image;
        c.control.toggle_cabphone();
        EXPECT_EQ(c.processes.started.empty(), k.counts) << k.image;
        EXPECT_EQ(fs::exists(c.flag(calvora::shared::PHONE_TOGGLE_FLAG_NAME)), k.counts) << k.image;
    }
    Control failing;  // a process list that fails counts as no companion
    failing.install_companion();
    failing.processes.list_fails = true;
    failing.control.toggle_cabphone();
    EXPECT_EQ(failing.processes.started.size(), 1u);
}

TEST(CompanionControl, MissingExecutableIsLoggedAndTheNextPressTriesAgain) {
    Control c;
    c.control.toggle_cabphone();
    EXPECT_TRUE(c.processes.started.empty());
    EXPECT_EQ(c.logs().back(), "⚠️ cabphone negasit in: " + c.ctx.folders.install.string());
    EXPECT_EQ(c.buttons.phone.back(), PHONE_BUTTON_STARTED);
    c.install_companion();
    c.control.toggle_cabphone();
    EXPECT_EQ(c.processes.started.size(), 1u);
}

TEST(CompanionControl, StartRemovesALeftoverCloseFlag) {
    Control c;
    c.install_companion();
    c.control.close_phone_process();  // written even with no companion running
    ASSERT_EQ(read_text(c.flag(calvora::shared::PHONE_CLOSE_FLAG_NAME)), "close");
    c.control.start_real_iphone_process();
    EXPECT_FALSE(fs::exists(c.flag(calvora::shared::PHONE_CLOSE_FLAG_NAME)));
}

TEST(CompanionControl, CloseEndsOursAndEveryOtherCompanionButNothingElse) {
    Control c;
    c.install_companion();
    c.control.toggle_cabphone();  // ours: pid 5000
    c.processes.procs[77] = "cabphone.exe";     // started by hand
    c.processes.procs[78] = "cabphone_tests";  // a different program
    c.processes.procs[getpid()] = "cabphone";  // never ourselves
    c.control.close_phone_process();
    EXPECT_EQ(read_text(c.flag(calvora::shared::PHONE_CLOSE_FLAG_NAME)), "close");
    EXPECT_EQ(c.processes.killed, (std::vector<int>{5000, 77}));
    EXPECT_FALSE(c.control.phone_process());
    EXPECT_FALSE(c.state._phone_visible);
    EXPECT_EQ(c.buttons.phone.back(), PHONE_BUTTON_IDLE);
}

TEST(CompanionControl, ToggleOverlayStoresLogsSyncsAndSaves) {
    Control c;
    c.control.toggle_overlay();  // HUD was enabled: now off
    EXPECT_FALSE(c.state.overlay_enabled);
    EXPECT_EQ(c.logs().back(), "🖥️ In-Game HUD Overlay: ASCUNS [F9]");
    EXPECT_EQ(c.buttons.hud.back(), HUD_BUTTON_OFF);
    EXPECT_EQ(c.syncs, 1);
    EXPECT_EQ(c.saves, 1);
    c.control.toggle_overlay();
    EXPECT_TRUE(c.state.overlay_enabled);
    EXPECT_EQ(c.logs().back(), "🖥️ In-Game HUD Overlay: ACTIVAT [F9]");
    EXPECT_EQ(c.buttons.hud.back(), HUD_BUTTON_ON);

    Control early;  // before the HUD exists nothing happens
    early.hud_enabled.reset();
    early.control.toggle_overlay();
    EXPECT_TRUE(early.logs().empty());
    EXPECT_EQ(early.saves, 0);
    EXPECT_TRUE(early.buttons.hud.empty());
}

// With a real stand-in process. The process list is limited to programs under this test's own
// folders, so the close sequence can never reach another test's companion.
namespace {
ProcessOps scoped_system_ops() {
    ProcessOps ops = ProcessOps::system();
    const std::string root = calvora::test::test_root().string();
    ops.list = [root]() -> std::optional<std::vector<ProcessInfo>> {
        auto all = calvora::platform::list_processes();
        if (!all) return all;
        std::vector<ProcessInfo> mine;
        for (auto& p : *all) {
            if (p.exe_path.rfind(root, 0) == 0) mine.push_back(p);
        }
        return mine;
    };
    return ops;
}

struct RealControl : OverlayContext {
    RecordingButtons buttons;
    CompanionControl control{ctx, buttons, CompanionHooks{}, scoped_system_ops()};
    RealControl() : OverlayContext(calvora::shared::Folders{calvora::test::make_temp_dir("install"),
                                                              calvora::test::program_dir(),
                                                              calvora::test::test_folders().temp}) {
        fs::copy_file(OVERLAY_STANDIN_EXE, ctx.folders.install / "cabphone");
    }
    fs::path temp(const char* name) const { return ctx.folders.temp / name; }
};
}  // namespace

TEST(CompanionControlProcess, StartToggleAndClose) {
    RealControl c;
    // A close flag left by an earlier close would end the new companion at once.
    calvora::test::write_text(c.temp(calvora::shared::PHONE_CLOSE_FLAG_NAME), "close");
    c.control.toggle_cabphone();
    ASSERT_TRUE(c.control.phone_process());
    const int pid = *c.control.phone_process();
    EXPECT_TRUE(calvora::platform::process_alive(pid));

    c.control.toggle_cabphone();  // running: the flag, which the companion takes away
    EXPECT_TRUE(calvora::test::wait_until([&] { return fs::exists(c.temp("toggles.log")); },
                                          std::chrono::seconds(5)));
    EXPECT_TRUE(calvora::test::wait_until(
        [&] { return !fs::exists(c.temp(calvora::shared::PHONE_TOGGLE_FLAG_NAME)); }, std::chrono::seconds(5)));
    EXPECT_TRUE(calvora::platform::process_alive(pid));

    c.control.close_phone_process();
    EXPECT_TRUE(calvora::test::wait_until([&] { return !calvora::platform::process_alive(pid); },
                                          std::chrono::seconds(5)));
    EXPECT_FALSE(c.control.phone_process());
    EXPECT_EQ(c.buttons.phone.back(), PHONE_BUTTON_IDLE);
}

TEST(CompanionControlProcess, ACompanionStartedByHandIsToggledNotStartedAgainAndClosed) {
    RealControl c;
    const int by_hand = calvora::platform::start_detached((c.ctx.folders.install / "cabphone").string(), {});
    ASSERT_GT(by_hand, 0);
    ASSERT_TRUE(calvora::test::wait_until([&] { return c.control.companion_running(); }, std::chrono::seconds(5)));
    c.control.toggle_cabphone();
    EXPECT_FALSE(c.control.phone_process());  // nothing started by us
    EXPECT_TRUE(calvora::test::wait_until([&] { return fs::exists(c.temp("toggles.log")); },
                                          std::chrono::seconds(5)));
    c.control.close_phone_process();
    EXPECT_TRUE(calvora::test::wait_until([&] { return !calvora::platform::process_alive(by_hand); },
                                          std::chrono::seconds(5)));
}
