// Starting, toggling and closing the phone companion; the HUD toggle.
#include "overlay/companion_control.h"

#include "calvora/shared/atomic_file.h"
#include "calvora/shared/shared_files.h"

namespace calvora::tracker::overlay {

namespace fs = std::filesystem;

namespace {
// How long an ended companion gets between SIGTERM and SIGKILL: the UI thread waits for it.
constexpr int KILL_GRACE_MS = 150;
}  // namespace

// Hooks and process operations may be left empty: each is tested before its call, and a missing
// `start` counts as a failed start.
CompanionControl::CompanionControl(AppContext& ctx, OverlayButtonsView& buttons, CompanionHooks hooks,
                                   ProcessOps ops)
    : m_ctx(ctx), m_buttons(buttons), m_hooks(std::move(hooks)), m_ops(std::move(ops)) {}

fs::path CompanionControl::companion_exe() const {
    return m_ctx.folders.install / shared::COMPANION_PROGRAM;
}

bool CompanionControl::write_flag(const char* name, const std::string& content) {
    // With an empty folder the path would be relative and the flag would land in the working
    // directory.
    if (m_ctx.folders.temp.empty()) return false;
    try {
        return shared::write_file_atomic(m_ctx.folders.temp / name, content);
    } catch (...) {
        return false;
    }
}

std::optional<platform::ProcessIdentity> CompanionControl::phone_process() const {
    if (!m_phone_process) return std::nullopt;
    return m_phone_process->identity();
}

bool CompanionControl::companion_running() {
    try {
        // The companion started here is asked first; the registered one covers a companion this
        // object holds no handle for.
        if (m_phone_process && m_phone_process->running()) return true;
        return m_ops.find_registered && m_ops.find_registered() != nullptr;
    } catch (...) {
        // A failing look counts as no companion.
    }
    return false;
}

void CompanionControl::toggle_cabphone() {
    try {
        // The HUD hook is a side step: if it throws, the phone is still toggled.
        if (m_hooks.sync_hud_overlay) m_hooks.sync_hud_overlay();
    } catch (...) {
    }
    if (!companion_running()) {
        m_ctx.log("📱 Pornire Telefon de Serviciu (RigPhone)... [INS]");
        start_real_iphone_process();
        m_ctx.state._phone_visible = true;
        m_buttons.set_phone_button(PHONE_BUTTON_STARTED);
        return;
    }
    // A running companion is told through a flag file that says "toggle" without a direction, so
    // the tracker flips its own _phone_visible to keep track of what is on screen.
    write_flag(shared::PHONE_TOGGLE_FLAG_NAME, "toggle");
    const bool now_visible = !m_ctx.state._phone_visible.load();
    m_ctx.state._phone_visible = now_visible;
    m_ctx.log(std::string("📱 Telefon de Serviciu (RigPhone): ") + (now_visible ? "AFIȘAT PE ECRAN" : "ASCUNS") +
              " [INS]");
    m_buttons.set_phone_button(now_visible ? PHONE_BUTTON_SHOWN : PHONE_BUTTON_IDLE);
}

void CompanionControl::start_real_iphone_process() {
    const fs::path exe = companion_exe();
    // With an error code, a failing look counts as a missing program and does not throw.
    std::error_code ec;
    if (!fs::is_regular_file(exe, ec)) {
        m_ctx.log("⚠️ " + std::string(shared::COMPANION_PROGRAM) + " negasit in: " + m_ctx.folders.install.string());
        return;
    }
    // A close flag left from an earlier close would end the new companion at its first look.
    if (!m_ctx.folders.temp.empty()) fs::remove(m_ctx.folders.temp / shared::PHONE_CLOSE_FLAG_NAME, ec);
    std::unique_ptr<platform::HeldProcess> started;
    try {
        // A throw, a null result and an empty `start` all leave `started` null and share the one
        // error path below.
        if (m_ops.start) started = m_ops.start(exe.string());
    } catch (...) {
    }
    if (!started) {
        m_ctx.log("⚠️ Eroare la pornirea telefonului: nu s-a putut porni " + exe.string());
        return;
    }
    // Replaced only after a successful start, so a failed one keeps the earlier handle.
    m_phone_process = std::move(started);
    m_ctx.log("📱 Telefon Real RigPhone Pro Max (iOS 18 OLED Overlay) inițializat [INS]!");
}

void CompanionControl::end_phone_process() {
    if (!m_phone_process) return;
    try {
        m_phone_process->terminate(KILL_GRACE_MS);
    } catch (...) {
    }
    // Dropped even when terminate threw, so companion_running no longer asks this handle.
    m_phone_process.reset();
}

void CompanionControl::close_phone_process() {
    // Written before the signal. The flag may outlast the companion, which is why
    // start_real_iphone_process removes it before the next start.
    write_flag(shared::PHONE_CLOSE_FLAG_NAME, "close");
    // The held process goes first, then the lookup below finds one still registered. Each gets its
    // own grace of 150 ms.
    end_phone_process();
    // Also one started by hand or by an earlier tracker, when it is registered in our runtime
    // folder; another session's companion is not ours to end.
    try {
        if (m_ops.find_registered) {
            if (const auto registered = m_ops.find_registered()) registered->terminate(KILL_GRACE_MS);
        }
    } catch (...) {
    }
    // Reset whether or not a companion was found, so the next toggle starts from hidden.
    m_ctx.state._phone_visible = false;
    m_buttons.set_phone_button(PHONE_BUTTON_IDLE);
}

void CompanionControl::toggle_overlay() {
    std::optional<bool> enabled;
    try {
        enabled = m_hooks.toggle_hud ? m_hooks.toggle_hud() : std::nullopt;
    } catch (...) {
        return;
    }
    // No answer from the hook, like a throw, leaves the state, the button and the saved settings
    // as they were.
    if (!enabled) return;
    // Set before the hooks below run, so one that reads overlay_enabled sees the new value.
    m_ctx.state.overlay_enabled = *enabled;
    m_ctx.log(std::string("🖥️ In-Game HUD Overlay: ") + (*enabled ? "ACTIVAT" : "ASCUNS") + " [F9]");
    m_buttons.set_hud_button(*enabled ? HUD_BUTTON_ON : HUD_BUTTON_OFF);
    try {
        if (m_hooks.sync_hud_overlay) m_hooks.sync_hud_overlay();
    } catch (...) {
    }
    // A separate try, so a failed sync does not keep the choice from being saved.
    try {
        if (m_hooks.save_config) m_hooks.save_config();
    } catch (...) {
    }
}

}  // namespace calvora::tracker::overlay
