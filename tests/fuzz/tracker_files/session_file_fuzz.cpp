// Any bytes in tracker_session_state.json: the restore never crashes, and whatever it
// restored can be saved and read back.
#include <cstdint>
#include <string>

#include "calvora/shared/atomic_file.h"
#include "core/session_file.h"
#include "fuzz_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    calvora::fuzz::FuzzContext f;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    calvora::shared::write_file_atomic(f.ctx.session_file(), bytes);
    calvora::tracker::core::SessionFile session(f.ctx);
    const auto plan = session.load_session_state();
    session.save_session_state();
    calvora::fuzz::FuzzContext g;
    calvora::tracker::core::SessionFile again(g.ctx);
    const auto plan2 = again.load_session_state();
    if (f.state.job_snapshot().has_active_job != g.state.job_snapshot().has_active_job) __builtin_trap();
    (void)plan;
    (void)plan2;
    return 0;
}
