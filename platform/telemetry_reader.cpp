/*
 * Turns one snapshot into gauges: speed, gear and fuel must all be present or it throws, while a
 * missing pause flag reads as not paused.
 */
#include "calvora/platform/telemetry_reader.h"

namespace calvora::platform {

TelemetryGauges TelemetryReader::get_gauges() {
    const TelemetrySnapshot s = get_data();
    if (!s.speed || !s.gear || !s.fuel) throw std::runtime_error("sample lacks speed, gear or fuel");
    TelemetryGauges g;
    g.paused = s.paused.value_or(false);
    g.speed = *s.speed;
    g.gear = *s.gear;
    g.fuel = *s.fuel;
    g.fuelCapacity = s.fuelCapacity;
    return g;
}

}  // namespace calvora::platform
