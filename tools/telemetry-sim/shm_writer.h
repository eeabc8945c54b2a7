// The writing side of the telemetry block: what the game's plugin does, for the simulator
// and for tests that need real shared memory.
#pragma once

#include <cstdint>
#include <string>

#include "calvora/platform/telemetry_reader.h"

namespace calvora::tools {

struct SimTrailer {
    bool attached = false;
    float cargo_damage = 0.0f;
    float wear_chassis = 0.0f;
    float wear_wheels = 0.0f;
    float wear_body = 0.0f;
};

// Raw values in the plugin's own units (m/s, fractions, metres, game minutes).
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
    std::int64_t cancelled_penalty = 0, delivered_revenue = 0;
    std::int32_t delivered_xp = 0;
    std::uint32_t delivered_time = 0;
    float delivered_distance_km = 0.0f;
    std::int64_t ferry_pay = 0, train_pay = 0;
    bool on_job = false;
    SimTrailer trailer[platform::telemetry_layout::TRAILER_COUNT];
};

enum class SimEvent { Delivered, Finished, Cancelled, Ferry, Train };

// Creates the block (mode 0600) on construction and removes it on destruction.
class TelemetryShmWriter {
public:
    // Throws std::runtime_error when the block cannot be created. An existing block of the
    // same name is replaced (a crashed run may have left one).
    explicit TelemetryShmWriter(std::string name = platform::DEFAULT_TELEMETRY_SHM_NAME,
                                std::uint32_t revision = 12, std::uint32_t game = 1);
    ~TelemetryShmWriter();
    TelemetryShmWriter(const TelemetryShmWriter&) = delete;
    TelemetryShmWriter& operator=(const TelemetryShmWriter&) = delete;

    // Publishes one frame; also advances the timestamps and ends revision-10 events.
    void write(const SimFrame& frame);
    // A game event: a toggle flip from revision 11 on, a ten-frame pulse in revision 10.
    void fire(SimEvent event);
    void set_sdk_active(bool active);
    // Unlinks the block (as the game does when it closes); the mapping stays until destruction.
    void remove();

    unsigned char* raw() { return m_map; }
    const std::string& name() const { return m_name; }
    std::uint32_t revision() const { return m_revision; }

private:
    std::string m_name;
    std::uint32_t m_revision;
    int m_fd = -1;
    unsigned char* m_map = nullptr;
    bool m_linked = false;
    std::uint64_t m_time_us = 0;
    int m_pulse_frames[5] = {0, 0, 0, 0, 0};
};

}  // namespace calvora::tools
