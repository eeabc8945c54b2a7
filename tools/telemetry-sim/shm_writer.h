// The writing side of the telemetry block: what the game's plugin does, call by call, for the
// simulator and for tests that need real shared memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "calvora/platform/telemetry_reader.h"
#include "shared_block.h"

namespace calvora::tools {

struct SimTrailer {
    bool attached = false;
    float cargo_damage = 0.0f;
    float wear_chassis = 0.0f;
    float wear_wheels = 0.0f;
    float wear_body = 0.0f;
};

// What the game has told the plugin, in the plugin's own units (m/s, fractions, metres, game
// minutes). Truck and job values arrive as configuration, the rest as channel values.
struct SimFrame {
    bool paused = false;
    std::uint32_t time_abs = 0;
    std::uint32_t planned_distance_km = 0;
    std::int32_t gear = 0;
    float fuel = 0.0f, fuel_capacity = 0.0f;
    float speed = 0.0f, engine_rpm = 0.0f;
    float wear_engine = 0.0f, wear_transmission = 0.0f, wear_cabin = 0.0f, wear_chassis = 0.0f,
          wear_wheels = 0.0f;
    float truck_odometer = 0.0f, route_distance = 0.0f;
    float cargo_damage = 0.0f;
    bool cargo_loaded = false;
    double x = 0.0, y = 0.0, z = 0.0, rotation_x = 0.0;
    std::string truck_brand_id, truck_brand, truck_id, truck_name;
    std::string cargo_id, cargo;
    std::string city_dst_id, city_dst, comp_dst_id, comp_dst;
    std::string city_src_id, city_src, comp_src_id, comp_src;
    std::string job_market;
    std::uint64_t job_income = 0;
    bool on_job = false;
    SimTrailer trailer[platform::telemetry_layout::TRAILER_COUNT];
};

// The figures a delivery event carries.
struct DeliveryFigures {
    std::int64_t revenue = 0;
    std::int32_t xp = 0;
    float cargo_damage = 0.0f;  // 0..1
    float distance_km = 0.0f;
    std::uint32_t time_min = 0;
};

enum class SimEvent { Delivered, Finished, Cancelled, Ferry, Train };

// Called right after each named step has been written, with the step's name (see STEP_NAMES), so
// a test can look at a block that is half way through a frame, an event or a shutdown.
using StepHook = std::function<void(std::string_view step)>;

// Every name the hook can be called with, in the order they can happen.
inline constexpr std::string_view STEP_NAMES[] = {
    "start.header",   "config.truck",   "config.job",     "config.job_empty", "config.trailer",
    "frame.paused",   "frame.start",    "event.flip",     "event.wipe",       "event.figures",
    "figures",        "frame.channels", "frame.end",      "shutdown.header",  "shutdown.unlink",
    "crash"};

// Creates (or takes over) the block on construction; the destructor shuts it down as the game
// does when it closes, unless crash() was called.
class TelemetryShmWriter {
public:
    // Throws std::runtime_error when the block cannot be created. A block of the same name that
    // is still there (a crashed game left it) is taken over and reset, as a newly started game
    // does: only the header, sdkActive and paused are set. Step "start.header".
    explicit TelemetryShmWriter(std::string name = platform::DEFAULT_TELEMETRY_SHM_NAME,
                                std::uint32_t revision = 12, std::uint32_t game = 1, StepHook hook = {});
    ~TelemetryShmWriter();
    TelemetryShmWriter(const TelemetryShmWriter&) = delete;
    TelemetryShmWriter& operator=(const TelemetryShmWriter&) = delete;

    void set_step_hook(StepHook hook) { m_hook = std::move(hook); }

    // Configuration events, before the frame starts.
    void configure_truck(const SimFrame& f);  // "config.truck"
    // A job configuration: the job's texts and figures, onJob and the cargo-loaded flag as in `f`.
    void configure_job(const SimFrame& f);  // "config.job"
    // An empty job configuration (the job is gone: delivered earlier, or a save without it was
    // loaded): onJob false and jobFinished flips; nothing else changes. "config.job_empty"
    void configure_empty_job();
    // Zeroes the slot's whole record until the next channel values. "config.trailer"
    void configure_trailer(std::size_t slot = 0);

    // The frame, in the game's order: paused flag, frame start, gameplay events, channels, end.
    void set_paused(bool paused);  // "frame.paused"
    // Render time always moves by `elapsed_us`; the simulation times only when not paused.
    void frame_start(std::uint64_t elapsed_us);  // "frame.start"
    // Job events: "event.flip" (the event's flag and jobFinished), "event.wipe" (the job's
    // values), "event.figures" (the event's own figures).
    void job_delivered(const DeliveryFigures& figures);
    void job_cancelled(std::int64_t penalty);
    // Ferry or train: "event.flip", then the pay amount "event.figures".
    void transport(SimEvent ferry_or_train, std::int64_t pay);
    // Delivered figures left by an earlier delivery, written without an event. "figures"
    void write_delivered_figures(const DeliveryFigures& figures);
    void write_channels(const SimFrame& f);  // "frame.channels"
    void frame_end();                        // "frame.end"; ends revision-10 pulses

    // One whole frame of `f` for tests: its configuration values (no flag flips), the paused
    // flag, 50 ms of time, the channels unless paused.
    void write(const SimFrame& f);
    // One raw flag: a toggle flip from revision 11 on, a ten-frame pulse in revision 10.
    void fire(SimEvent event);
    void set_sdk_active(bool active);

    // The game closing normally: sdkActive false, header, timestamps and time_abs zeroed
    // ("shutdown.header"), then the block unlinked ("shutdown.unlink"). Later calls do nothing.
    void shutdown();
    // The game dying: the block stays, linked, alive and frozen; this writer lets go of it. "crash"
    void crash();
    // Unlinks the block without touching it; the mapping stays until destruction.
    void remove();

    unsigned char* raw() { return m_map; }
    const std::string& name() const { return m_name; }
    std::uint32_t revision() const { return m_revision; }

private:
    void step(std::string_view name);
    void wipe_job();
    void put_delivered_figures(const DeliveryFigures& figures);

    std::string m_name;
    std::uint32_t m_revision;
    StepHook m_hook;
    std::unique_ptr<SharedBlock> m_block;
    unsigned char* m_map = nullptr;
    bool m_linked = false;
    bool m_paused = true;
    std::uint64_t m_render_us = 0, m_simulation_us = 0;
    int m_pulse_frames[5] = {0, 0, 0, 0, 0};
};

}  // namespace calvora::tools
