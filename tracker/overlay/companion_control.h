// Control of the phone companion (`cabphone`, beside the tracker in the install folder):
// start it, toggle it or close it through the flag files in the private temporary folder, and
// the HUD toggle with its button and setting. All operations run on the UI thread.
//
// API:
//   CompanionControl(AppContext&, OverlayButtonsView&, CompanionHooks, ProcessOps = system)
//   toggle_cabphone()            Insert / Ctrl+Shift+P / RigPhone button
//   start_real_iphone_process()  start the companion (removes a leftover close flag first)
//   close_phone_process()        sign-out / sanction: close flag, end the one we started and
//                                the one registered in our runtime folder
//   end_phone_process()          tracker closing: end the companion this tracker started
//   toggle_overlay()             F9 / HUD button / Ctrl+O
//   phone_process()              identity of the companion this tracker started last, if any
// A companion is ours when it runs for this user from this runtime folder: the one we started,
// or the one that holds the companion's single-instance lock there. One found by name alone is
// someone else's (another session's), and it is never signalled.
// Uses ctx.log, ctx.folders (install: the executable; temp: the flags) and
// ctx.state._phone_visible / overlay_enabled.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "calvora/platform/processes.h"
#include "core/app_context.h"

namespace calvora::tracker::overlay {

struct ButtonLook {
    std::string background, text_color, text;
    bool operator==(const ButtonLook&) const = default;
};

// The top bar's RigPhone and HUD buttons (the window side skips a call while its button does
// not exist yet).
class OverlayButtonsView {
public:
    virtual ~OverlayButtonsView() = default;
    virtual void set_phone_button(const ButtonLook& look) = 0;
    virtual void set_hud_button(const ButtonLook& look) = 0;
};

struct CompanionHooks {
    std::function<void()> sync_hud_overlay = [] {};
    // The HUD's toggle(): the new enabled state; nullopt while there is no HUD yet.
    std::function<std::optional<bool>()> toggle_hud = [] { return std::optional<bool>(); };
    std::function<void()> save_config = [] {};
};

// The process facilities, injectable so tests never touch other processes.
struct ProcessOps {
    // Starts the companion and holds it; null when it could not be started.
    std::function<std::unique_ptr<platform::HeldProcess>(const std::string& exe)> start;
    // The companion registered in this user's runtime folder, held, while it still runs; null
    // when there is none.
    std::function<std::unique_ptr<platform::HeldProcess>()> find_registered;
    static ProcessOps system();
};

inline const ButtonLook PHONE_BUTTON_STARTED{"#064e3b", "#34d399", "📱 RigPhone [ACTIV]"};
inline const ButtonLook PHONE_BUTTON_SHOWN{"#064e3b", "#34d399", "📱 RigPhone [DESCHIS]"};
inline const ButtonLook PHONE_BUTTON_IDLE{"#0e172a", "#22c55e", "📱 RigPhone [INS]"};
inline const ButtonLook HUD_BUTTON_ON{"#064e3b", "#34d399", "🖥️ HUD [ACTIV]"};
inline const ButtonLook HUD_BUTTON_OFF{"#1f293d", "#38bdf8", "🖥️ HUD [F9]"};

class CompanionControl {
public:
    CompanionControl(AppContext& ctx, OverlayButtonsView& buttons, CompanionHooks hooks,
                     ProcessOps ops = ProcessOps::system());

    void toggle_cabphone();
    void start_real_iphone_process();
    void close_phone_process();
    void end_phone_process();
    void toggle_overlay();

    std::optional<platform::ProcessIdentity> phone_process() const;
    std::filesystem::path companion_exe() const;
    // Whether a companion of ours runs: the one we started, else the registered one.
    bool companion_running();

private:
    bool write_flag(const char* name, const std::string& content);

    AppContext& m_ctx;
    OverlayButtonsView& m_buttons;
    CompanionHooks m_hooks;
    ProcessOps m_ops;
    std::unique_ptr<platform::HeldProcess> m_phone_process;
};

}  // namespace calvora::tracker::overlay
