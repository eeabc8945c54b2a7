// A scripted drive: a JSON timeline of truck states and job events, played into frames.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shm_writer.h"

namespace calvora::tools {

// A scenario file that cannot be played; what() names the file, the step and the key.
class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ScenarioStep {
    double duration = 0.0;
    // Ends the step early once this file exists (a test's signal to go on); `duration` is then
    // the longest it lasts.
    std::string until_file;
    nlohmann::json changes;  // the step's keys other than "duration", already checked
};

struct Scenario {
    std::string name;
    std::string description;
    std::uint32_t revision = 12;
    double rate_hz = 20.0;
    double game_minutes_per_second = 0.25;
    nlohmann::json start;  // initial truck state, same keys as a step
    std::vector<ScenarioStep> steps;

    double total_seconds() const;
};

Scenario parse_scenario(const nlohmann::json& doc, const std::string& origin = "scenario");
Scenario load_scenario_file(const std::string& path);

// What the player asks of the world outside the block at a step boundary.
enum class GameChange { None, Stop, Start };

// Plays a scenario tick by tick: call begin_step(i) at each step's start (it applies the
// step's changes), then tick(dt) and publish the frame; the step's game events are fired
// (take_events) after its first frame is written, as the plugin flips them with the wipe.
class ScenarioPlayer {
public:
    explicit ScenarioPlayer(const Scenario& scenario);

    void reset();
    GameChange begin_step(std::size_t index);
    std::vector<SimEvent> take_events();
    void tick(double dt);
    const SimFrame& frame() const { return m_frame; }

private:
    void apply(const nlohmann::json& changes, GameChange* game);
    void wipe_job();

    const Scenario& m_scenario;
    SimFrame m_frame;
    double m_speed_ms = 0.0;
    double m_heading_deg = 0.0;
    double m_game_minutes = 0.0;
    bool m_auto_rpm = true;
    std::vector<SimEvent> m_pending;
};

}  // namespace calvora::tools
