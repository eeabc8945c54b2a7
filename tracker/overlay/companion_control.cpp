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

CompanionControl::CompanionControl(AppContext& ctx, OverlayButtonsView& buttons, CompanionHooks hooks,
                                   ProcessOps ops)
    : m_ctx(ctx), m_buttons(buttons), m_hooks(std::move(hooks)), m_ops(std::move(ops)) {}

fs::path CompanionControl::companion_exe() const {
    return m_ctx.folders.install / shared::COMPANION_PROGRAM;
}

bool CompanionControl::write_flag(const char* name, const std::string& content) {
    if (m_ctx.folders.temp.empty()) return false;
    try {
        return shared::write_file_atomic(m_ctx.folders.temp / name, content);
    } catch (...) {
        return false;
    }
}

bool CompanionControl::companion_running() {
    try {
        if (m_phone_process && m_ops.alive && m_ops.alive(*m_phone_process)) return true;
        if (!m_ops.list) return false;
        const auto procs = m_ops.list();
        if (!procs) return false;
        const int self = platform::current_pid();
        for (const auto& p : *procs) {
            if (p.pid != self && platform::is_program_image(p.image_name, shared::COMPANION_PROGRAM)) return true;
        }
    } catch (...) {
        // A process list that fails counts as no companion.
    }
    return false;
}

void CompanionControl::toggle_cabphone() {
    try {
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
    write_flag(shared::PHONE_TOGGLE_FLAG_NAME, "toggle");
    const bool now_visible = !m_ctx.state._phone_visible.load();
    m_ctx.state._phone_visible = now_visible;
    m_ctx.log(std::string("📱 Telefon de Serviciu (RigPhone): ") + (now_visible ? "AFIȘAT PE ECRAN" : "ASCUNS") +
              " [INS]");
    m_buttons.set_phone_button(now_visible ? PHONE_BUTTON_SHOWN : PHONE_BUTTON_IDLE);
}

void CompanionControl::start_real_iphone_process() {
    const fs::path exe = companion_exe();
    std::error_code ec;
    if (!fs::is_regular_file(exe, ec)) {
        m_ctx.log("⚠️ " + std::string(shared::COMPANION_PROGRAM) + " negasit in: " + m_ctx.folders.install.string());
        return;
    }
    // A close flag left from an earlier close would end the new companion at its first look.
    if (!m_ctx.folders.temp.empty()) fs::remove(m_ctx.folders.temp / shared::PHONE_CLOSE_FLAG_NAME, ec);
    const int pid = m_ops.start ? m_ops.start(exe.string(), {}) : -1;
    if (pid <= 0) {
        m_ctx.log("⚠️ Eroare la pornirea telefonului: nu s-a putut porni " + exe.string());
        return;
    }
    m_phone_process = pid;
    m_ctx.log("📱 Telefon Real RigPhone Pro Max (iOS 18 OLED Overlay) inițializat [INS]!");
}

void CompanionControl::close_phone_process() {
    write_flag(shared::PHONE_CLOSE_FLAG_NAME, "close");
    if (m_phone_process) {
        try {
            if (m_ops.kill) m_ops.kill(*m_phone_process, KILL_GRACE_MS);
        } catch (...) {
        }
        m_phone_process.reset();
    }
    // Also every companion this tracker did not start, matched by its exact image name.
    try {
        if (m_ops.list && m_ops.kill) {
            if (const auto procs = m_ops.list()) {
                const int self = platform::current_pid();
                for (const auto& p : *procs) {
                    if (p.pid != self && platform::is_program_image(p.image_name, shared::COMPANION_PROGRAM)) {
                        m_ops.kill(p.pid, KILL_GRACE_MS);
                    }
                }
            }
        }
    } catch (...) {
    }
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
    if (!enabled) return;
    m_ctx.state.overlay_enabled = *enabled;
    m_ctx.log(std::string("🖥️ In-Game HUD Overlay: ") + (*enabled ? "ACTIVAT" : "ASCUNS") + " [F9]");
    m_buttons.set_hud_button(*enabled ? HUD_BUTTON_ON : HUD_BUTTON_OFF);
    try {
        if (m_hooks.sync_hud_overlay) m_hooks.sync_hud_overlay();
    } catch (...) {
    }
    try {
        if (m_hooks.save_config) m_hooks.save_config();
    } catch (...) {
    }
}

}  // namespace calvora::tracker::overlay
