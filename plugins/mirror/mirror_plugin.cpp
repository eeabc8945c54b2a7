// calvora-telemetry-mirror.dll: the game's side. Registers for frame end, paused and started,
// never for channels, and never makes the game fail to load it: any error is logged and the
// plugin stays inert.
#include <windows.h>

#include <new>

#include "block_mirror.h"
#include "game_plugin_api.h"

namespace {

using namespace calvora::mirror;

// One game, one plugin instance; the game calls us on its own thread only.
alignas(BlockMirror) unsigned char g_storage[sizeof(BlockMirror)];
BlockMirror* g_mirror = nullptr;
UnregisterFromEventFn g_unregister = nullptr;

void on_event(std::uint32_t event, const void*, void*) {
    if (!g_mirror) return;
    switch (event) {
        case EVENT_FRAME_END: g_mirror->frame_end(::GetTickCount64()); break;
        case EVENT_PAUSED: g_mirror->set_paused(true); break;
        case EVENT_STARTED: g_mirror->set_paused(false); break;
        default: break;
    }
}

void stop_mirror() {
    if (!g_mirror) return;
    g_mirror->~BlockMirror();  // shuts the Linux block down as the plugin does at exit
    g_mirror = nullptr;
}

}  // namespace

extern "C" __declspec(dllexport) std::int32_t scs_telemetry_init(std::uint32_t version, const void* raw_params) {
    if (version != API_VERSION_1_00 && version != API_VERSION_1_01) return RESULT_UNSUPPORTED;
    const auto* params = static_cast<const InitParams*>(raw_params);
    if (!params) return RESULT_OK;  // nothing to log to; stay inert
    const LogFn log = params->log;
    if (g_mirror) {
        if (log) log(LOG_WARNING, "[calvora-mirror] initialised twice; the first instance goes on");
        return RESULT_OK;
    }
    if (!params->register_for_event) {
        if (log) log(LOG_ERROR, "[calvora-mirror] the game offers no event registration; inert");
        return RESULT_OK;
    }
    g_mirror = new (g_storage) BlockMirror(L"Local\\SCSTelemetry", L"Z:\\dev\\shm\\SCSTelemetry", log);
    g_unregister = params->unregister_from_event;
    bool registered = params->register_for_event(EVENT_FRAME_END, on_event, nullptr) == RESULT_OK;
    if (registered) {
        // A paused game still counts as paused in the mirror even before the next frame end.
        registered = params->register_for_event(EVENT_PAUSED, on_event, nullptr) == RESULT_OK &&
                     params->register_for_event(EVENT_STARTED, on_event, nullptr) == RESULT_OK;
    }
    if (!registered) {
        if (log) log(LOG_ERROR, "[calvora-mirror] cannot register for the game's events; inert");
        stop_mirror();
        return RESULT_OK;
    }
    if (log) log(LOG_MESSAGE, "[calvora-mirror] loaded: mirrors the telemetry block to /dev/shm/SCSTelemetry");
    return RESULT_OK;
}

extern "C" __declspec(dllexport) void scs_telemetry_shutdown(void) {
    if (g_mirror && g_unregister) {
        for (std::uint32_t e : {EVENT_FRAME_END, EVENT_PAUSED, EVENT_STARTED}) g_unregister(e);
    }
    stop_mirror();
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    // Unloaded without a shutdown call: clean up as at a normal exit. At process exit (reserved
    // set) the block stays, as a native game's does when the process dies.
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) stop_mirror();
    return TRUE;
}
