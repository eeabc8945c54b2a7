// Companion start, toggle and close, and the HUD toggle: with fake process facilities for the
// rules, and with a real stand-in companion process for the flags, for which companion is ours
// and for a pid that was given to another program.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>
#include <stdexcept>

#include "calvora/platform/desktop.h"
#include "calvora/platform/processes.h"
#include "calvora/shared/shared_files.h"
#include "overlay/companion_control.h"
#include "child_process.h"
#include "pid_reuse.h"
#include "overlay_fixture.h"

using namespace calvora::tracker::overlay;
using calvora::platform::ProcessIdentity;
using calvora::platform::ProcessInfo;
using calvora::test::OverlayContext;
using calvora::test::read_text;
namespace fs = std::filesystem;

namespace {

// Looks are kept in the order they were set, so a test reads back() for what the button shows now,
// and an empty list proves that it was never painted.
class RecordingButtons final : public OverlayButtonsView {
public:
    void set_phone_button(const ButtonLook& look) override { phone.push_back(look); }
    void set_hud_button(const ButtonLook& look) override { hud.push_back(look); }
    std::vector<ButtonLook> phone, hud;
};

// A process table the test controls: running pids, the one registered in the runtime folder,
// and what was started and signalled.
struct FakeProcesses {
    // Both the held processes and find_registered consult this set at the moment they are asked. A
    // test can therefore end a process without the control's knowledge by erasing its pid here.
    std::set<int> running;
    // Naming a pid here does not make it run. It must be in running as well, or find_registered
    // gives nothing, as with a registration whose process has ended.
    std::optional<int> registered;
    std::vector<std::string> started;
    std::vector<int> terminated;
    // The first start gets pid 5000 and the second 5001. The tests below name these numbers
    // directly, so a change here must be carried into them.
    int next_pid = 5000;
    bool look_fails = false;

    // Holds only a reference to the table and a pid, so a handle must not outlive the
    // FakeProcesses that made it. Several handles to one pid agree, because none of them keeps a
    // state of its own.
    class Held final : public calvora::platform::HeldProcess {
    public:
        Held(FakeProcesses& table, int pid) : m_table(table), m_pid(pid) {}
        // The second part of the identity is always 1, so these fakes cannot tell a reused pid
        // from the first process that had it. That case is left to
        // APidReusedAfterOurCompanionEndedIsLeftAlone, which uses real processes.
        ProcessIdentity identity() const override { return {m_pid, 1}; }
        bool running() override { return m_table.running.count(m_pid) > 0; }
        // The attempt is recorded before the pid is looked up, so terminated also shows a signal
        // sent to a process that had already ended. The result is true only if the pid was still
        // running.
        bool terminate(int) override {
            m_table.terminated.push_back(m_pid);
            return m_table.running.erase(m_pid) > 0;
        }

    private:
        FakeProcesses& m_table;
        int m_pid;
    };

    // The lambdas capture this, so the table must stay at its address for as long as the control
    // may call them.
    ProcessOps ops() {
        ProcessOps o;
        o.start = [this](const std::string& exe) -> std::unique_ptr<calvora::platform::HeldProcess> {
            started.push_back(exe);
            running.insert(next_pid);
            // The increment comes after the use, so the handle has the same pid that was just put
            // into running, and the next start gets a new one.
            return std::make_unique<Held>(*this, next_pid++);
        };
        o.find_registered = [this]() -> std::unique_ptr<calvora::platform::HeldProcess> {
            // Comes before the registration check, so a failing look throws even when a running
            // companion is registered. It stands for a runtime folder that cannot be examined.
            if (look_fails) throw std::runtime_error("no runtime folder");
            if (!registered || !running.count(*registered)) return nullptr;
            return std::make_unique<Held>(*this, *registered);
        };
        return o;
    }
};

// Order matters: buttons, processes and the counters come before control, because members are
// built in declaration order and control is given references to them. They are also destroyed
// after it, so the handles it holds never point to a dead table.
struct Control : OverlayContext {
    RecordingButtons buttons;
    FakeProcesses processes;
    int syncs = 0, saves = 0;
    std::optional<bool> hud_enabled = true;  // nullopt: no HUD yet
    CompanionControl control{ctx, buttons,
                             CompanionHooks{[this] { ++syncs; },
                                            [this]() -> std::optional<bool> {
                                                // Flips the state and returns the new one, so true
                                                // becomes false on the first call. An empty value
                                                // stays empty, which tells the control that there is
                                                // no HUD to toggle.
                                                if (hud_enabled) hud_enabled = !*hud_enabled;
                                                return hud_enabled;
                                            },
                                            [this] { ++saves; }},
                             processes.ops()};

    // The script is never run, since the fake start only records the path. What counts is that a
    // file named cabphone exists, because without one the control logs that it is missing and
    // starts nothing.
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
    EXPECT_EQ(c.control.phone_process(), (ProcessIdentity{5000, 1}));
    EXPECT_TRUE(c.state._phone_visible);
    EXPECT_EQ(c.buttons.phone.back(), PHONE_BUTTON_STARTED);
    // The whole log is compared, so a first press must give these two lines and no others.
    EXPECT_EQ(c.logs(), (std::vector<std::string>{"📱 Pornire Telefon de Serviciu (RigPhone)... [INS]",
                                                   "📱 Telefon Real RigPhone Pro Max (iOS 18 OLED Overlay) inițializat [INS]!"}));

    // Pid 5000 is still in running, so this press goes to the flag and starts nothing. Visibility
    // was true after the start, so it turns false and the log says hidden.
    c.control.toggle_cabphone();
    EXPECT_EQ(c.processes.started.size(), 1u);
    EXPECT_EQ(read_text(c.flag(calvora::shared::PHONE_TOGGLE_FLAG_NAME)), "toggle");
    EXPECT_FALSE(c.state._phone_visible);
    EXPECT_EQ(c.buttons.phone.back(), PHONE_BUTTON_IDLE);
    EXPECT_EQ(c.logs().back(), "📱 Telefon de Serviciu (RigPhone): ASCUNS [INS]");

    // Plays the part of the companion, which takes the flag away once seen. If it stayed, the
    // existence check after the next press would pass on the old file.
    fs::remove(c.flag(calvora::shared::PHONE_TOGGLE_FLAG_NAME));
    c.control.toggle_cabphone();
    EXPECT_TRUE(fs::exists(c.flag(calvora::shared::PHONE_TOGGLE_FLAG_NAME)));
    EXPECT_TRUE(c.state._phone_visible);
    EXPECT_EQ(c.buttons.phone.back(), PHONE_BUTTON_SHOWN);
    EXPECT_EQ(c.logs().back(), "📱 Telefon de Serviciu (RigPhone): AFIȘAT PE ECRAN [INS]");
    EXPECT_EQ(c.syncs, 3);
}

TEST(CompanionControl, OnlyTheCompanionRegisteredInOurRuntimeFolderCountsAsRunning) {
    struct Case {
        const char* what;
        std::optional<int> registered;
        bool registered_runs, look_fails, counts;
    };
    // Each row ends in one of two ways. Where counts is true, nothing is started and the toggle
    // flag is written. Where it is false, a companion is started and no flag appears. The last row
    // shows that an exception from the look counts as no companion and does not escape the toggle.
    const Case cases[] = {
        {"registered here and running", 77, true, false, true},
        {"registered here, since ended", 77, false, false, false},
        {"none registered here (another session's runs elsewhere)", std::nullopt, true, false, false},
        {"the look fails", 77, true, true, false},
    };
    for (const auto& k : cases) {
        Control c;
        c.install_companion();
        c.processes.registered = k.registered;
        // In the row with no registered pid, registered_runs has no effect, as there is no pid to
        // put into the table.
        if (k.registered_runs && k.registered) c.processes.running.insert(*k.registered);
        c.processes.look_fails = k.look_fails;
        c.control.toggle_cabphone();
        EXPECT_EQ(c.processes.started.empty(), k.counts) << k.what;
        EXPECT_EQ(fs::exists(c.flag(calvora::shared::PHONE_TOGGLE_FLAG_NAME)), k.counts) << k.what;
    }
}

TEST(CompanionControl, OursThatEndedIsStartedAgain) {
    Control c;
    c.install_companion();
    c.control.toggle_cabphone();
    // The control still holds its handle to pid 5000, but the handle now reports that it is not
    // running. Nothing is registered either, so the next press must start a new companion, not
    // write a flag for nobody.
    c.processes.running.erase(5000);
    c.control.toggle_cabphone();
    EXPECT_EQ(c.processes.started.size(), 2u);
    EXPECT_EQ(c.control.phone_process(), (ProcessIdentity{5001, 1}));
}

TEST(CompanionControl, MissingExecutableIsLoggedAndTheNextPressTriesAgain) {
    Control c;
    c.control.toggle_cabphone();
    EXPECT_TRUE(c.processes.started.empty());
    EXPECT_EQ(c.logs().back(), "⚠️ cabphone negasit in: " + c.ctx.folders.install.string());
    // The button takes the started look even though nothing was started, so the log line is what
    // tells the user that the press failed.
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
    // With the flag left in place, a new companion would see it on its first look and leave at
    // once. The start must therefore remove it before the companion can look.
    c.control.start_real_iphone_process();
    EXPECT_FALSE(fs::exists(c.flag(calvora::shared::PHONE_CLOSE_FLAG_NAME)));
}

TEST(CompanionControl, CloseEndsTheOneWeStartedAndTheRegisteredOneOnly) {
    Control c;
    c.install_companion();
    c.control.toggle_cabphone();  // ours: pid 5000
    c.processes.running.insert({77, 78});
    c.processes.registered = 77;  // started by hand in our runtime folder; 78 is not registered
    c.control.close_phone_process();
    EXPECT_EQ(read_text(c.flag(calvora::shared::PHONE_CLOSE_FLAG_NAME)), "close");
    // The vector also fixes the order, with the companion we started first and the registered one
    // after it. Pid 78 runs but is registered nowhere, so it must not appear.
    EXPECT_EQ(c.processes.terminated, (std::vector<int>{5000, 77}));
    EXPECT_EQ(c.processes.running, std::set<int>{78});
    EXPECT_FALSE(c.control.phone_process());
    EXPECT_FALSE(c.state._phone_visible);
    EXPECT_EQ(c.buttons.phone.back(), PHONE_BUTTON_IDLE);
}

TEST(CompanionControl, ClosingTheTrackerEndsOnlyTheCompanionItStarted) {
    Control c;
    c.install_companion();
    c.control.toggle_cabphone();
    c.processes.running.insert(77);
    c.processes.registered = 77;
    // Unlike close_phone_process, this writes no close flag. A flag in the shared folder would
    // also end pid 77, which the user started and which must survive the tracker.
    c.control.end_phone_process();
    EXPECT_EQ(c.processes.terminated, std::vector<int>{5000});
    EXPECT_FALSE(c.control.phone_process());
    EXPECT_FALSE(fs::exists(c.flag(calvora::shared::PHONE_CLOSE_FLAG_NAME)));
}

TEST(CompanionControl, ToggleOverlayStoresLogsSyncsAndSaves) {
    Control c;
    // The hook turns true into false, and the control stores what the hook returns. The log, the
    // button, one sync and one save then follow from that value.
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

// With a real stand-in process, which registers itself in the test's own runtime folder as the
// real companion does; the real process facilities then reach no other test's companion.
namespace {
struct RealControl : OverlayContext {
    RecordingButtons buttons;
    CompanionControl control{ctx, buttons, CompanionHooks{}, ProcessOps::system()};
    RealControl() : OverlayContext(calvora::shared::Folders{calvora::test::make_temp_dir("install"),
                                                              calvora::test::program_dir(),
                                                              calvora::test::test_folders().temp}) {
        // The copy must be called cabphone, since that is the name the control looks for in the
        // install folder. It is also the image name that the process list shows for it.
        fs::copy_file(OVERLAY_STANDIN_EXE, ctx.folders.install / "cabphone");
    }
    fs::path temp(const char* name) const { return ctx.folders.temp / name; }
};

const char* const LOCK_FILE = "Calvora_Cabphone_SingleInstance.lock";
}  // namespace

TEST(CompanionControlProcess, StartToggleAndClose) {
    RealControl c;
    // A close flag left by an earlier close would end the new companion at once.
    calvora::test::write_text(c.temp(calvora::shared::PHONE_CLOSE_FLAG_NAME), "close");
    c.control.toggle_cabphone();
    ASSERT_TRUE(c.control.phone_process());
    // Taken before the close, because phone_process() is empty afterwards and the test still has
    // to watch this pid end.
    const int pid = c.control.phone_process()->pid;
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
    fs::remove(c.temp(calvora::shared::PHONE_CLOSE_FLAG_NAME));  // an earlier close's flag would end it
    // Started past the control, which therefore holds no handle to it and can find it only through
    // its registration.
    const int by_hand = calvora::platform::start_detached((c.ctx.folders.install / "cabphone").string(), {});
    ASSERT_GT(by_hand, 0);
    // The pid exists before the program has taken its lock. A toggle in that gap would find
    // nothing registered and start a second companion.
    ASSERT_TRUE(calvora::test::wait_until([&] { return c.control.companion_running(); }, std::chrono::seconds(5)));
    c.control.toggle_cabphone();
    EXPECT_FALSE(c.control.phone_process());  // nothing started by us
    EXPECT_TRUE(calvora::test::wait_until([&] { return fs::exists(c.temp("toggles.log")); },
                                          std::chrono::seconds(5)));
    c.control.close_phone_process();
    EXPECT_TRUE(calvora::test::wait_until([&] { return !calvora::platform::process_alive(by_hand); },
                                          std::chrono::seconds(5)));
}

TEST(CompanionControlProcess, ACompanionOfAnotherRuntimeFolderIsNotOurs) {
    RealControl c;
    // Another session's phone: the same program, run with a runtime folder of its own.
    const fs::path other_runtime = calvora::test::make_temp_dir("other-runtime");
    fs::create_directories(other_runtime / "calvora");
    fs::permissions(other_runtime / "calvora", fs::perms::owner_all);
    calvora::test::ChildProcess::Options options;
    options.argv = {(c.ctx.folders.install / "cabphone").string()};
    options.env = {{"XDG_RUNTIME_DIR", other_runtime.string()}};
    calvora::test::ChildProcess other(options);
    ASSERT_GT(other.pid(), 0) << other.error();
    // Running and registered there, under the very name ours has.
    ASSERT_TRUE(calvora::test::wait_until(
        [&] {
            // The record is empty while the lock file is absent or cannot be parsed, so the wait
            // goes on until the child has written its own pid there.
            const auto record = calvora::platform::parse_identity(calvora::test::read_text(other_runtime / "calvora" / LOCK_FILE));
            return record && record->pid == other.pid();
        },
        std::chrono::seconds(5)));
    // Shows that the process list does contain the other phone under the same image name. A search
    // by name would have found it, so the start that follows proves that the runtime folder
    // decides.
    const auto all = calvora::platform::list_processes();
    ASSERT_TRUE(all);
    EXPECT_TRUE(std::any_of(all->begin(), all->end(),
                            [&](const ProcessInfo& p) { return p.pid == other.pid() && p.image_name == "cabphone"; }));

    c.control.toggle_cabphone();
    ASSERT_TRUE(c.control.phone_process()) << "a phone of another session is not ours: ours is started";
    const int ours = c.control.phone_process()->pid;
    c.control.close_phone_process();
    EXPECT_TRUE(calvora::test::wait_until([&] { return !calvora::platform::process_alive(ours); },
                                          std::chrono::seconds(5)));
    EXPECT_TRUE(other.running()) << "closing ours leaves the other session's phone alone";
    EXPECT_FALSE(fs::exists(other_runtime / "calvora" / "closed.log"));
}

TEST(CompanionControlProcess, APidReusedAfterOurCompanionEndedIsLeftAlone) {
    RealControl c;
    c.control.toggle_cabphone();
    ASSERT_TRUE(c.control.phone_process());
    const int pid = c.control.phone_process()->pid;
    // Our companion leaves on its own (its close flag), and its pid goes to another program.
    calvora::test::write_text(c.temp(calvora::shared::PHONE_CLOSE_FLAG_NAME), "close");
    ASSERT_TRUE(calvora::test::wait_until([&] { return !calvora::platform::process_alive(pid); },
                                          std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a later clock tick, as a real reuse
    // The control still holds the identity of the companion that ended, and this gives its pid to
    // a new child of the test. Without the right to choose a pid the case cannot be set up, so the
    // test is skipped.
    const pid_t stranger = calvora::test::spawn_with_pid(pid);
    if (stranger < 0) GTEST_SKIP() << "this test needs the right to choose a pid (root)";

    c.control.close_phone_process();
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child is still running, and its pid if it has ended.
    // Zero therefore means that the close did not kill the stranger by its number alone.
    EXPECT_EQ(::waitpid(stranger, &status, WNOHANG), 0) << "the program that got the pid was signalled";
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);
}
