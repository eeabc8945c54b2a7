// Any bytes in tracker_config.json: loading never crashes, and a save afterwards always
// produces a file that loads again to the same values.
#include <cstdint>
#include <string>

#include "calvora/shared/atomic_file.h"
#include "core/settings_file.h"
#include "fuzz_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    calvora::fuzz::FuzzContext f;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    calvora::shared::write_file_atomic(f.ctx.config_file(), bytes);
    calvora::tracker::core::SettingsFile settings(f.ctx);
    settings.load_config();
    settings.save_config();

    calvora::fuzz::FuzzContext g;
    calvora::tracker::core::SettingsFile again(g.ctx);
    again.load_config();
    if (g.state.server_url.get() != f.state.server_url.get() ||
        g.state.username.get() != f.state.username.get() ||
        g.state.overlay_enabled.load() != f.state.overlay_enabled.load() ||
        g.state.overlay_pos_x.get() != f.state.overlay_pos_x.get())
        __builtin_trap();
    return 0;
}
